// The whole road of an ad-hoc recording through the production composition: the coordinator
// restores the connection against the fake deployment over TLS on loopback, another
// application takes the microphone, the system mix is recorded from synthetic sources on
// virtual time and encoded by FFmpeg into the spool, the microphone goes quiet, the recording
// stops after the delay and closes, passes the guarded hand-over, is uploaded part by part and
// finalized, and its local backup is retained.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/MicrophoneActivityMonitoring.h"
#include "composition/AutomaticTransferRetries.h"
#include "composition/NormalAppEffectHandler.h"
#include "composition/ProductionEnvironmentFakes.h"
#include "connection/CredentialStore.h"
#include "connection/DeploymentSettingsStore.h"
#include "core/Text.h"
#include "core/async/BlockingPool.h"
#include "platform/curl/CurlHttpTransport.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "spool/EncryptedSpool.h"
#include "state/AppCoordinator.h"
#include "state/OnboardingSchemaStoring.h"
#include "state/RecordingAutomationPreferencesStoring.h"
#include "support/deployment/FakeDeployment.h"
#include "support/deployment/TestCertificateAuthority.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// Starts without asking and stops without asking, thirty seconds after the microphone is quiet.
RecordingAutomationPreferences automaticRecording() {
  RecordingAutomationPreferences preferences;
  preferences.asksBeforeStart = false;
  preferences.asksBeforeStop = false;
  preferences.stopDelay = RecordingStopDelay::thirtySeconds;
  return preferences;
}

class FixedStores final : public RecordingAutomationPreferencesStoring, public OnboardingSchemaStoring {
 public:
  RecordingAutomationPreferences load() const override { return automaticRecording(); }
  void save(const RecordingAutomationPreferences&) override {}
  bool isOnboardingComplete() const override { return true; }
  void markOnboardingComplete() override {}
  bool notificationAuthorizationDeferred() const override { return false; }
  void setNotificationAuthorizationDeferred(bool) override {}
};

// The microphone activity the test reports, delivered as the monitor delivers it.
class ReportedMicrophoneActivity final : public MicrophoneActivityMonitoring {
 public:
  asio::awaitable<AsyncStream<MicrophoneActivityObservation>> observations() override {
    if (continuation_) continuation_->finish();
    auto [stream, continuation] = AsyncStream<MicrophoneActivityObservation>::make();
    continuation_ = continuation;
    co_return std::move(stream);
  }
  asio::awaitable<void> stop() override {
    if (continuation_) continuation_->finish();
    continuation_.reset();
    co_return;
  }
  bool report(MicrophoneActivityState state, ContinuousInstant at) {
    return continuation_ && continuation_->yield(MicrophoneActivityObservation{state, at});
  }

 private:
  std::optional<AsyncStream<MicrophoneActivityObservation>::Continuation> continuation_;
};

class AdHocRecordingRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake's tokens are valid until 13:00 of this day.
    process.clock->setWallNow(*text::parseRfc3339("2026-12-16T12:00:00Z"));
    auto transport = [this] { return std::make_shared<CurlHttpTransport>(authority.certificatePEM()); };
    composed = makeProduction(process.environment(transport(), transport(), transport(),
                                                  std::make_shared<FfmpegM4AAudioFileCoder>()));

    // A device paired earlier: its credential in the keychain and the deployment's address saved.
    StoredCredential credential;
    credential.protocolVersion = 2;
    credential.deploymentURL = deployment.baseURL();
    credential.refreshToken = "refresh-token-0000";
    credential.deviceID = "device_0001";
    credential.deploymentID = DeploymentID{"deployment_0001"};
    SecretServiceCredentialStore credentials(context.get_executor(), process.keychain);
    runUntil(credentials.save(credential));
    UserDefaultsDeploymentSettingsStore settings(composed.environment.defaults);
    runUntil(settings.saveDeploymentURL(deployment.baseURL()));

    AppState startup;
    startup.recordingAutomationPreferences = automaticRecording();
    startup.onboardingSchemaIsCurrent = true;
    AppCoordinatorServices services;
    services.mainExecutor = context.get_executor();
    services.effectHandler = composed.router;
    services.recordingAutomationPreferencesStore = stores;
    services.onboardingSchemaStore = stores;
    services.microphoneStopSleeper = process.clock.get();
    services.pairingAttemptSleeper = process.clock.get();
    services.bootstrapSleeper = process.clock.get();
    services.microphoneActivityMonitor = microphone;
    services.clock = process.clock.get();
    services.newUuid = [random = composed.environment.random] {
      Uuid::Bytes bytes{};
      random->fill(bytes);
      return Uuid::version4(bytes);
    };
    services.transitions = pureAppTransitions();
    coordinator = AppCoordinator::make(startup, std::move(services));
    composed.transferRetries->attach(coordinator);
  }

  // Answers still under way when the test ends find the handler shut down.
  void TearDown() override {
    if (coordinator) coordinator->terminate();
    for (int turn = 0; turn < 20; ++turn) step();
  }

  // Runs what is ready; waits a little for the network when nothing is.
  void step() {
    context.restart();
    if (context.poll() == 0) {
      context.restart();
      context.run_one_for(std::chrono::milliseconds(5));
    }
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) step();
    return done();
  }

  template <class T>
  T runUntil(asio::awaitable<T> work) {
    std::optional<T> result;
    asio::co_spawn(context, std::move(work), [&result](std::exception_ptr error, T value) {
      if (error) std::rethrow_exception(error);
      result = std::move(value);
    });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
    return std::move(*result);
  }
  void runUntil(asio::awaitable<void> work) {
    bool done = false;
    asio::co_spawn(context, std::move(work), [&done](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
      done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done; }));
  }

  // Advances virtual time in the capture's 10 ms steps, running what each step makes ready.
  void advance(std::chrono::milliseconds duration) {
    for (auto passed = 0ms; passed < duration; passed += 10ms) {
      process.clock->advance(10ms);
      context.restart();
      context.poll();
    }
  }

  const AppState& state() const { return coordinator->state(); }

  // Restores the session, records a minute of the system mix while another application holds
  // the microphone, and lets the recording stop and close.
  void recordAMinute(const std::function<void()>& beforeTheStop = {}) {
    coordinator->start();
    ASSERT_TRUE(waitFor([&] { return state().connection == ConnectionState::paired; }));
    ASSERT_TRUE(waitFor([&] {
      return state().adHocRecordingRuntimeCapability == AdHocRecordingRuntimeCapability::prepared;
    }));

    // Another application takes the microphone: the system mix is recorded at once.
    ASSERT_TRUE(microphone->report(microphone_activity::Active{{1, "Meeting App"}}, process.clock->continuousNow()));
    ASSERT_TRUE(waitFor([&] { return std::holds_alternative<session::Recording>(state().session); }));
    advance(65s);
    if (beforeTheStop) beforeTheStop();

    // The microphone goes quiet, as the monitor reports every two seconds; thirty seconds later
    // the recording stops and closes.
    for (int report = 0; report < 16; ++report) {
      ASSERT_TRUE(microphone->report(microphone_activity::Inactive{}, process.clock->continuousNow()));
      advance(2s);
    }
    ASSERT_TRUE(waitFor([&] { return !std::holds_alternative<session::Recording>(state().session); }));
  }

  // The one recording folder, once there is exactly one.
  std::optional<std::string> theRecording() const {
    std::vector<std::string> recordings;
    for (const auto& entry : std::filesystem::directory_iterator(composed.spool->root())) {
      if (entry.is_directory()) recordings.push_back(entry.path().filename().string());
    }
    if (recordings.size() != 1) return std::nullopt;
    return recordings.front();
  }

  bool isRetained(const std::string& id) const {
    const std::optional<RecordingRetentionSidecar> sidecar = composed.spool->loadRetentionSidecar(id);
    return sidecar && sidecar->retention().state == RecordingRetentionSidecar::Retention::State::retained;
  }

  // The part uploads and whether a finalize went out, as the deployment saw them.
  std::pair<std::size_t, bool> partsAndFinalize() const {
    std::size_t parts = 0;
    bool finalized = false;
    for (const RecordedRequest& request : deployment.requests()) {
      if (request.method == "PUT" && request.path.find("/parts/") != std::string::npos) ++parts;
      if (request.method == "POST" && request.path.ends_with("/finalize")) finalized = true;
    }
    return {parts, finalized};
  }

  // The one recording's id once its local backup is retained after a confirmed finalization.
  std::optional<std::string> retainedRecording() const {
    const std::optional<std::string> found = theRecording();
    if (!found || !isRetained(*found)) return std::nullopt;
    return found;
  }

  // Lets virtual time pass while the transfer runs, until the recording is retained.
  std::optional<std::string> waitForRetainedRecording() {
    std::optional<std::string> recording;
    waitFor([&] {
      process.clock->advance(10ms);
      recording = retainedRecording();
      return recording.has_value();
    }, 60s);
    return recording;
  }

  std::optional<BackgroundUploadWork::Phase> rowPhase(const std::string& recordingID) const {
    for (const BackgroundUploadWork& row : state().backgroundUploads) {
      if (row.recordingID == recordingID) return row.phase;
    }
    return std::nullopt;
  }

  // The deployment's part uploads, by path: each part once.
  std::map<std::string, int> partUploads() const {
    std::map<std::string, int> uploads;
    for (const RecordedRequest& request : deployment.requests()) {
      if (request.method == "PUT" && request.path.find("/parts/") != std::string::npos) ++uploads[request.path];
    }
    return uploads;
  }

  asio::io_context context;
  TestCertificateAuthority authority{"Lumenwarden Test CA"};
  FakeDeployment deployment{authority};
  TestProcess process{context.get_executor()};
  ProductionComposition composed;
  std::shared_ptr<FixedStores> stores = std::make_shared<FixedStores>();
  std::shared_ptr<ReportedMicrophoneActivity> microphone = std::make_shared<ReportedMicrophoneActivity>();
  std::shared_ptr<AppCoordinator> coordinator;
};

TEST_F(AdHocRecordingRoadTest, MicrophoneActivityEndsInAFinalizedRetainedRecording) {
  // Each part held a while by the deployment: the recording's parts still go up one at a time.
  deployment.delayParts(1500ms);
  recordAMinute();

  // Its parts go to the deployment, which finalizes it; the local backup is retained.
  const std::optional<std::string> recording = waitForRetainedRecording();
  ASSERT_TRUE(recording);
  // The state machine shows it as a retained backup.
  EXPECT_TRUE(waitFor([&] { return rowPhase(*recording) == BackgroundUploadWork::Phase::backupRetained; }, 5s));

  const SpoolManifest manifest = composed.spool->loadManifest(*recording);
  EXPECT_EQ(manifest.clientRecordingID, *recording);
  EXPECT_EQ(manifest.deviceID, "device_0001");
  bool finalized = false;
  for (const RecordedRequest& request : deployment.requests()) {
    if (request.method == "POST" && request.path.ends_with("/finalize")) finalized = true;
  }
  const std::map<std::string, int> parts = partUploads();
  EXPECT_EQ(parts.size(), manifest.parts.size());
  EXPECT_GE(parts.size(), 3U) << "65 seconds of the system mix";
  EXPECT_TRUE(std::all_of(parts.begin(), parts.end(), [](const auto& part) { return part.second == 1; }));
  EXPECT_EQ(deployment.mostPartsAtOnce(), 1U) << "one part upload at a time, as the recording asked";
  EXPECT_TRUE(finalized);
}

TEST_F(AdHocRecordingRoadTest, AnUploadCutOffByAnOutageFinishesByItselfOnceTheDeploymentIsBack) {
  // The deployment goes out of reach while the first parts are on their way.
  deployment.delayParts(1500ms);
  recordAMinute();
  ASSERT_TRUE(waitFor([&] { return !partUploads().empty(); }));
  deployment.setReachable(false);

  // The run ends asking for a retry: the row shows the failure, and each retry that falls due
  // during the ninety seconds fails again.
  const auto failedRow = [&] {
    for (const BackgroundUploadWork& row : state().backgroundUploads) {
      if (row.phase == BackgroundUploadWork::Phase::uploadFailed) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor(failedRow));
  for (auto passed = 0s; passed < 90s; passed += 1s) {
    process.clock->advance(1s);
    for (int turn = 0; turn < 10; ++turn) step();
  }

  // Back after ninety seconds: within the retry back-off's longest wait, the upload goes on by
  // itself and the recording is finalized, no part sent twice. The user was told of the failure
  // once, not at every retry, and of the success.
  deployment.setReachable(true);
  const std::size_t before = deployment.requests().size();
  const auto back = process.clock->continuousNow();
  ASSERT_TRUE(waitFor([&] {
    process.clock->advance(100ms);
    return deployment.requests().size() > before;
  }));
  EXPECT_LE(process.clock->continuousNow() - back, Duration(31s)) << "the back-off's longest wait";
  const std::optional<std::string> recording = waitForRetainedRecording();
  ASSERT_TRUE(recording);
  const std::map<std::string, int> parts = partUploads();
  EXPECT_EQ(parts.size(), composed.spool->loadManifest(*recording).parts.size());
  for (const auto& [path, uploads] : parts) EXPECT_EQ(uploads, 1) << path;
  ASSERT_TRUE(waitFor([&] { return rowPhase(*recording) == BackgroundUploadWork::Phase::backupRetained; }, 5s));
  for (int turn = 0; turn < 10; ++turn) step();
  const std::vector<RecordingNotificationKind>& told = process.notifications->delivered;
  EXPECT_EQ(std::count(told.begin(), told.end(), RecordingNotificationKind::uploadFailed), 1);
  EXPECT_EQ(std::count(told.begin(), told.end(), RecordingNotificationKind::uploadSucceeded), 1);
}

// The keyring is locked as the recording ends (its key leaves memory with the capture): the upload
// is put off as for a network outage, nothing asks the user to act, and the retry that falls due
// once the keyring answers again uploads and finalizes it.
TEST_F(AdHocRecordingRoadTest, AKeyringLockedDuringTheUploadDelaysItUntilItAnswers) {
  recordAMinute([&] { process.keychain->setAnswering(false); });
  std::string id;
  const auto putOff = [&] {
    const std::optional<std::string> found = theRecording();
    if (!found) return false;
    id = *found;
    const std::optional<RecordingRetentionSidecar> sidecar = composed.spool->loadRetentionSidecar(id);
    return sidecar && sidecar->transfer().state == RecordingRetentionSidecar::Transfer::State::retryScheduled;
  };
  ASSERT_TRUE(waitFor(putOff, 60s));
  EXPECT_EQ(partsAndFinalize(), (std::pair<std::size_t, bool>{0, false}));
  const std::optional<RecordingDurableOperationLedger> ledger = composed.spool->loadOperationLedger(id);
  ASSERT_TRUE(ledger);
  for (const RecordingDurableOperationState& entry : ledger->entries()) {
    EXPECT_EQ(entry.actionRequiredCode(), std::nullopt) << entry.identity().operation;
  }

  // Unlocked: the retry falls due and runs by itself, with nothing asked of the user.
  process.keychain->setAnswering(true);
  ASSERT_TRUE(waitFor([&] {
    process.clock->advance(10ms);
    return isRetained(id);
  }, 60s));
  const auto [parts, finalized] = partsAndFinalize();
  EXPECT_EQ(parts, composed.spool->loadManifest(id).parts.size());
  EXPECT_TRUE(finalized);
}

}  // namespace
}  // namespace lw::test
