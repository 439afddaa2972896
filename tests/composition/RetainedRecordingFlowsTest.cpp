/*
 * Drives RetainedRecordingFlows over a real spool holding one finalized recording: reprocess
 * requests, the re-upload of a source the server lost, and the status passes that watch processing
 * and clean up backups. A RetainedWorld first brings the recording to the retained state, then
 * spawns a flow on its own io_context and runs that until nothing is ready, so the events are
 * complete when the helper returns. Tests steer a run by scripting sessions, discovery and server
 * beforehand. They judge it by the events, the requests the server noted, and the ledger and
 * sidecar left in the spool.
 */
#include "composition/RetainedRecordingFlows.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "connection/DesktopCompanionAPI.h"
#include "core/Text.h"
#include "core/async/Task.h"
#include "spool/RecordingKeyStore.h"
#include "support/InMemoryKeychain.h"
#include "support/SeededRandomSource.h"
#include "support/SpoolStoreFixture.h"
#include "support/TempDirectory.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "upload/FakeRecordingServer.h"
#include "upload/ProductionRecordingLifecycle.h"
#include "upload/RecordingPartUploadScheduler.h"
#include "upload/RecordingUploadCoordinator.h"

namespace lw {
namespace {

using test::kRecordingID;
using test::runReady;

// loseSource() reads parts[3] and parts[1], so fewer than four parts would send it out of range.
constexpr std::int64_t kParts = 4;
// The server fake hands this out with a re-upload authorization, and the part requests are checked
// for the same value.
const std::string kSecret(48, 's');

// Its deployment id equals the one FakeDiscovery answers with, and its protocol version is 2;
// refusal cases break one of these matches at a time.
ActiveDeviceSession fixtureSession() {
  // The device and deployment the fixture's manifest was bound to.
  return ActiveDeviceSession{"access.token-0000", WallDate{} + std::chrono::hours(24 * 365 * 60),
                             DeploymentURL::validate("https://deployment.example/"), "device-0001",
                             DeploymentID{"deployment-01"}, 2};
}

// The broker's cached session and generation, as the test sets them; each generation read takes
// the next scripted value first.
class ScriptedSessions final : public DeviceSessionProviding {
 public:
  std::optional<ActiveDeviceSession> cached = fixtureSession();
  std::optional<std::uint64_t> generation = 1;
  std::deque<std::optional<std::uint64_t>> nextGenerations;

  // As a coroutine it reports a missing session when awaited, not at the call; both arguments are
  // ignored.
  asio::awaitable<ActiveDeviceSession> session(double, std::optional<std::string>) override {
    if (!cached) throw std::runtime_error("no session");
    co_return *cached;
  }
  asio::awaitable<std::optional<ActiveDeviceSession>> currentSession() override { co_return cached; }
  // A scripted value replaces `generation` and so outlasts the script. With nextGenerations = {1,
  // 2} the first read gives 1, the second 2, and later reads stay at 2, which looks like a session
  // replaced between two reads.
  asio::awaitable<std::optional<std::uint64_t>> activeGeneration() override {
    if (!nextGenerations.empty()) {
      generation = nextGenerations.front();
      nextGenerations.pop_front();
    }
    co_return generation;
  }
  // Leaves `cached` untouched, so a flow that discards its session would still find it on the next
  // read.
  asio::awaitable<void> discardSession(ActiveDeviceSession, std::uint64_t) override { co_return; }
};

class FakeDiscovery final : public DesktopCompanionAPI {
 public:
  Discovery discovery;
  bool fails = false;
  // Runs inside each discovery, before it answers.
  std::function<void()> onDiscover;

  // The default answer matches fixtureSession() and offers both capabilities, so an untouched fake
  // lets either flow proceed.
  FakeDiscovery() {
    discovery.deploymentID = DeploymentID{"deployment-01"};
    discovery.capabilities = {"pairing", "reprocessing", "reupload"};
  }
  asio::awaitable<Discovery> discover(DeploymentURL) override {
    // The hook comes before the failure check, so it also runs in a discovery that then fails.
    if (onDiscover) onDiscover();
    if (fails) throw std::runtime_error("discovery unreachable");
    co_return discovery;
  }
  // This method and the three after it have no co_return, so they throw at the call itself instead
  // of handing back an awaitable.
  asio::awaitable<PairingSession> createPairingSession(DeploymentURL, PairingSessionRequest, std::string) override {
    throw std::logic_error("not used");
  }
  asio::awaitable<TokenPair> exchangeAuthorizationCode(DeploymentURL, std::string, std::string, std::string) override {
    throw std::logic_error("not used");
  }
  asio::awaitable<TokenPair> refresh(DeploymentURL, StoredCredential, std::string) override {
    throw std::logic_error("not used");
  }
  asio::awaitable<void> revokeDeviceSession(DeploymentURL, std::string, std::string) override {
    throw std::logic_error("not used");
  }
};

// One shape for three kinds of request. The two kinds that carry no part leave sequence and
// bodyLength at -1 and the secret empty; zero couldn't mark absence, since 0 is the first part's
// sequence.
struct Sent {
  std::string kind;  // "reprocess", "reupload_authorization", "part"
  std::string idempotencyKey;
  std::string operation;
  std::int64_t sequence = -1;
  std::optional<std::string> secret;
  std::int64_t bodyLength = -1;
};

// The in-memory recordings server that finalized the recording, and what it does with a
// finalized recording afterwards: reprocess it, or lose its source and take required parts again.
class RetainedServer final : public RecordingUploadAPI {
 public:
  explicit RetainedServer(const Clock& clock) : base(clock) {}

  test::FakeRecordingServer base;
  // The source is gone until every required part came back.
  bool sourceLost = false;
  // Handed out with each authorization in this order, and shortened by each matching upload.
  std::vector<RecordingPartMetadata> requiredParts;
  std::function<void(RecordingStatus&)> editStatus;
  std::optional<std::string> reprocessAnswersFor;
  // Each request takes one failure off the front; once the queue is empty, requests succeed. One
  // entry therefore means fail once, then accept.
  std::deque<std::exception_ptr> reprocessFailures;
  std::deque<std::exception_ptr> authorizationFailures;
  std::vector<Sent> sent;

  asio::awaitable<RecordingStatus> createRecording(DeploymentURL deployment, std::string token,
                                                   RecordingCreateRequest request,
                                                   RecordingOperationIdentity identity) override {
    co_return co_await base.createRecording(deployment, token, std::move(request), std::move(identity));
  }
  asio::awaitable<RecordingStatusRead> readRecording(DeploymentURL deployment, std::string token,
                                                     std::string recordingID, bool fresh) override {
    // The base server doesn't know that the source was lost. The changes below touch just this
    // answer, not the record the base holds.
    RecordingStatusRead read = co_await base.readRecording(deployment, token, recordingID, fresh);
    if (sourceLost) {
      read.status.sourceAvailability = "unavailable";
      read.status.processingState = "source_reupload_required";
    }
    // Runs last and so wins over the lost-source fields: a hook that sets processingState to
    // "failed" still leaves sourceAvailability at "unavailable".
    if (editStatus) editStatus(read.status);
    co_return read;
  }
  asio::awaitable<RecordingStatus> finalizeRecording(DeploymentURL deployment, std::string token,
                                                     std::string recordingID, RecordingFinalizeRequest request,
                                                     RecordingOperationIdentity identity) override {
    co_return co_await base.finalizeRecording(deployment, token, recordingID, std::move(request), std::move(identity));
  }
  asio::awaitable<RecordingPartAcknowledgement> uploadPart(DeploymentURL deployment, std::string token,
                                                           std::string recordingID, RecordingPartMetadata metadata,
                                                           ReplayablePartBody body, std::string operation,
                                                           std::string key,
                                                           std::optional<std::string> reupload) override {
    // The secret tells the two uploads apart: without one it is a first upload and goes to the
    // base server, with one it is a re-upload and is noted here.
    if (!reupload) {
      co_return co_await base.uploadPart(deployment, token, recordingID, metadata, std::move(body), operation, key,
                                         reupload);
    }
    sent.push_back({"part", key, operation, metadata.sequence, reupload, body.contentLength});
    // Compares the whole metadata, so a part sent with, say, another digest doesn't count, and the
    // source stays lost. When the last required part is gone from the list, the next status read
    // shows the base server's state again.
    std::erase(requiredParts, metadata);
    if (requiredParts.empty()) sourceLost = false;
    // The digest is echoed from the metadata; the body itself isn't read here, only its stated
    // length was noted.
    co_return RecordingPartAcknowledgement{recordingID, metadata.track, metadata.sequence, metadata.plaintextSHA256,
                                           "2026-12-16T12:01:00Z"};
  }
  asio::awaitable<RecordingReprocessResponse> reprocessRecording(DeploymentURL, std::string, std::string recordingID,
                                                                 RecordingOperationIdentity identity) override {
    // Noted before a scripted failure is thrown, so a request that failed still counts as having
    // reached the server.
    sent.push_back({"reprocess", identity.idempotencyKey, identity.operation, -1, std::nullopt, -1});
    if (!reprocessFailures.empty()) {
      const std::exception_ptr failure = reprocessFailures.front();
      reprocessFailures.pop_front();
      std::rethrow_exception(failure);
    }
    RecordingReprocessResponse response;
    // Answers for the recording asked about, unless a test names another one to provoke a
    // mismatch.
    response.recordingID = reprocessAnswersFor.value_or(recordingID);
    response.attempt = {"attempt_0001", 1, "queued", "2026-12-16T12:00:00Z", "2026-12-16T12:00:00Z", std::nullopt,
                        "pipeline-7", std::nullopt, std::nullopt};
    response.serverObservedAt = "2026-12-16T12:00:00Z";
    co_return response;
  }
  asio::awaitable<RecordingReuploadAuthorization> requestReuploadAuthorization(
      DeploymentURL, std::string, std::string recordingID, std::string digest,
      RecordingOperationIdentity identity) override {
    // Noted ahead of the failure, as in reprocessRecording(), so the refusal table can tell a
    // request that failed from one that wasn't made.
    sent.push_back({"reupload_authorization", identity.idempotencyKey, identity.operation, -1, std::nullopt, -1});
    if (!authorizationFailures.empty()) {
      const std::exception_ptr failure = authorizationFailures.front();
      authorizationFailures.pop_front();
      std::rethrow_exception(failure);
    }
    // Echoes the caller's digest and lists the parts still required at this moment; parts already
    // taken back are no longer among them.
    co_return RecordingReuploadAuthorization{recordingID,  "reupload_auth_0001",   kSecret,
                                             digest,       requiredParts,          "2026-12-16T13:00:00Z",
                                             "2026-12-16T12:00:00Z"};
  }

  // Copies the matching requests in the order they arrived, so an index into the result is a
  // position in time.
  std::vector<Sent> sentOf(const std::string& kind) const {
    std::vector<Sent> matching;
    for (const Sent& request : sent) {
      if (request.kind == kind) matching.push_back(request);
    }
    return matching;
  }
};

// Packs the error for the failure queues, from which the server fake rethrows it with its type
// intact.
std::exception_ptr serverError(RecordingUploadError::Case errorCase) {
  return std::make_exception_ptr(RecordingUploadError(std::move(errorCase)));
}

enum class Flow { reprocess, reupload };

// The manifest the spool tests start from.
struct RetainedManifestSource : test::SpoolStoreTest {
  using test::SpoolStoreTest::openManifest;
};

// Finalizing comes second because it needs the parts on the server. The lifecycle is passed by
// value, so the coroutine's frame keeps it alive across suspensions even when the caller's pointer
// is gone.
asio::awaitable<void> finalizeInto(std::shared_ptr<ProductionRecordingLifecycle> lifecycle) {
  co_await lifecycle->run(std::string(kRecordingID), Uuid{}, 1, RecordingLifecyclePhase::uploadMissingParts);
  co_await lifecycle->run(std::string(kRecordingID), Uuid{}, 1, RecordingLifecyclePhase::finalizeAfterUpload);
}

// A recording of four parts in a real spool, uploaded and finalized by the real lifecycle to the
// in-memory server, so that its backup is retained; then the flows over the same spool.
struct RetainedWorld {
  // Takes the recording through its stages in order: create, reserve, write and commit each part,
  // close the manifest, upload, finalize. The flows are made last, over a spool that already holds
  // the retained recording.
  RetainedWorld() {
    shared->createAdHocRecording(RetainedManifestSource::openManifest(), true);
    for (std::int64_t sequence = 0; sequence < kParts; ++sequence) {
      const SpoolPrivatePartFile handle =
          shared->reservePart(kRecordingID, SpoolTrack::microphone, sequence, test::kPartCodec);
      // The pattern's seed is the sequence plus one, 1 to 4, so each part gets its own seed.
      test::writeFileBytes(handle.destination, test::patternBytes(2'000, static_cast<std::uint32_t>(sequence) + 1));
      // Parts follow each other without a gap: they start at 0, 30'000, 60'000 and 90'000, each
      // 30'000 long.
      shared->commitPart(handle, sequence * 30'000, 30'000, test::partTiming(sequence));
    }
    shared->closeManifest(kRecordingID, "2023-12-31T23:50:00Z", {"Europe/Zurich", 60}, "2023-12-31T23:52:00Z", {},
                          {});
    const auto coordinator = RecordingUploadCoordinator::make(
        makeStrand(context.get_executor()), server, fixtureSession(), sessions, clock, [] { return std::uint64_t{1}; });
    const auto scheduler =
        std::make_shared<RecordingPartUploadScheduler>(makeStrand(context.get_executor()), coordinator);
    // The clock goes in as a shared pointer with an empty deleter: it owns nothing, so the
    // lifecycle must not be used after this world is gone.
    const auto lifecycle = std::make_shared<ProductionRecordingLifecycle>(
        makeStrand(context.get_executor()), context.get_executor(), shared, coordinator, scheduler,
        std::shared_ptr<const Clock>(&clock, [](const Clock*) {}), std::make_shared<test::SeededRandomSource>(++seed));
    // Without a "no-store" answer no read proves that the backup may go: it stays retained.
    server->base.noStore = false;
    spawnTask(context.get_executor(), finalizeInto(lifecycle));
    runReady(context);
    const auto sidecar = shared->loadRetentionSidecar(kRecordingID);
    // Checks the outcome in the spool, since the spawned coroutine returns nothing to this
    // constructor. A half-finished fixture would otherwise show up later as a puzzling refusal.
    if (!sidecar || sidecar->retention().state != RecordingRetentionSidecar::Retention::State::retained) {
      throw std::runtime_error("the fixture's recording was not finalized and retained ");
    }
    makeFlows();
  }

  // The state `finalized` reached, without uploading and finalizing again: a copy of its spool's
  // files, its keys and what its server holds, under flows of their own. Tables of cases start
  // each case from one.
  struct CopyOf {
    // A wrapper type, so that this kind of copying can't be mistaken for the copy constructor. The
    // reference is read only while the new world is being built.
    const RetainedWorld& finalized;
  };
  explicit RetainedWorld(CopyOf source) {
    // The recording's key is the one item of the spool's keychain.
    const auto key = source.finalized.keychain->copy(kRecordingKeyService, kRecordingID);
    // Copied files are of no use without the key they were encrypted under, so a missing key stops
    // the copy here.
    if (!key) throw std::runtime_error("the finalized world has no recording key");
    keychain->add(kRecordingKeyService, kRecordingID, std::span<const std::uint8_t>(key->data(), key->size()));
    // Goes to the folder that `shared` was already constructed over, and has to be done before the
    // flows read from it.
    std::filesystem::copy(source.finalized.temp.path() / "Recordings", temp.path() / "Recordings",
                          std::filesystem::copy_options::recursive);
    server->base.holdRecordOf(source.finalized.server->base);
    // Set again because this world has a server of its own; the setting made in the finalized
    // world belongs to another object.
    server->base.noStore = false;
    makeFlows();
  }

  // The flows keep a strand factory bound to `this` and a plain pointer to the clock member, so a
  // world must stay at its address for as long as they are used. Both constructors call this as
  // their last step.
  void makeFlows() {
    flows = RetainedRecordingFlows::make({shared, context.get_executor(), sessions, discovery, server,
                                          [this] { return makeStrand(context.get_executor()); }, &clock,
                                          std::make_shared<test::SeededRandomSource>(++seed),
                                          std::shared_ptr<const Clock>(&clock, [](const Clock*) {})});
  }

  // The sender writes to a local vector, so the flow has to finish inside runReady(); an event
  // sent later would reach a vector that no longer exists. The recording is named by the member
  // `recordingID`, not the constant, which lets a case aim a flow at a recording the spool doesn't
  // have.
  std::vector<ServiceEvent> run(Flow flow) {
    std::vector<ServiceEvent> events;
    ServiceEventSender send = [&events](ServiceEvent event) { events.push_back(std::move(event)); };
    if (flow == Flow::reprocess) {
      spawnTask(context.get_executor(), flows->requestRecordingReprocess(recordingID, send));
    } else {
      spawnTask(context.get_executor(), flows->reuploadRetainedRecording(recordingID, send));
    }
    runReady(context);
    return events;
  }
  // Gives an empty result both when there is no ledger and when the ledger lacks the operation.
  std::optional<RecordingDurableOperationState> entry(const std::string& operation) {
    const auto ledger = shared->loadOperationLedger(kRecordingID);
    return ledger ? ledger->entry(operation) : std::nullopt;
  }
  // The server asks for two of the four parts again, as the spool describes them.
  void loseSource() {
    const SpoolManifest manifest = shared->loadManifest(kRecordingID);
    server->sourceLost = true;
    // Sequence 3 stands before 1, an order that walking or sorting the manifest wouldn't produce,
    // so a test can see whose order the flow follows.
    server->requiredParts = {RecordingPartMetadata::fromSpoolPart(manifest.parts[3], manifest.codec),
                             RecordingPartMetadata::fromSpoolPart(manifest.parts[1], manifest.codec)};
  }
  // Deletion is prepared first and carried out second. Afterwards the audio is gone, but the
  // retention sidecar can still be loaded, and its receipt is what the later checks go by.
  void removeBackup() {
    shared->prepareExplicitDeletion(kRecordingID, clock.wallNow(), "6F9619FF-8B86-D011-B42D-00CF4FC964FF",
                                    clock.wallNow());
    shared->removeRetainedBackup(kRecordingID, clock.wallNow());
  }

  // Shared by all worlds and raised before each use, so the lifecycle and each set of flows get
  // different seeds. With one seed for both, their random sources would repeat the same sequence.
  static inline int seed = 0;
  test::TempDirectory temp;
  SpoolLockRegistry locks;
  std::shared_ptr<test::InMemoryKeychain> keychain = std::make_shared<test::InMemoryKeychain>();
  // The initializer runs during member initialization and uses temp, keychain and locks, so those
  // three have to be declared above it.
  std::shared_ptr<EncryptedSpool> shared = [this] {
    auto random = std::make_shared<SystemRandomness>();
    return std::make_shared<EncryptedSpool>(
        temp.path() / "Recordings", std::make_shared<SecretServiceRecordingKeyStore>(keychain, random), random,
        std::make_shared<test::FakeCapacity>(), std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
  }();
  asio::io_context context;
  // Has to precede `server`, whose initializer takes it.
  test::ManualClock clock;
  std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>();
  std::shared_ptr<FakeDiscovery> discovery = std::make_shared<FakeDiscovery>();
  std::shared_ptr<RetainedServer> server = std::make_shared<RetainedServer>(clock);
  std::shared_ptr<RetainedRecordingFlows> flows;
  std::string recordingID{kRecordingID};
};

// Every refusal of the two flows, with what it leaves: the one event, and whether the flow's
// request reached the server.
TEST(RetainedRecordingFlowsTest, RefusalsAnswerWithTheirReason) {
  using Setup = std::function<void(RetainedWorld&)>;
  struct Row {
    std::string name;
    Flow flow;
    Setup setup;
    std::string reason;
    bool requestSent = false;
  };
  // Returns a setup that swaps the session's device. The id is captured by value because the setup
  // runs long after this call ended.
  const auto otherSession = [](std::string deviceID) {
    return [deviceID](RetainedWorld& t) {
      t.sessions->cached->deviceID = deviceID;
    };
  };
  // Each setup departs from a retained recording that a reprocess would accept. Rows with
  // requestSent set are refused after the request went out; the others stop at a check before it.
  const std::vector<Row> rows = {
      {"no retention record", Flow::reprocess, [](auto& t) { t.recordingID = "rec-0002-abcdef"; },
       "authentication_required"},
      {"no cached session", Flow::reprocess, [](auto& t) { t.sessions->cached.reset(); }, "authentication_required"},
      {"session of another protocol", Flow::reprocess, [](auto& t) { t.sessions->cached->protocolVersion = 1; },
       "authentication_required"},
      {"no generation", Flow::reprocess, [](auto& t) { t.sessions->generation.reset(); }, "authentication_required"},
      {"discovery fails", Flow::reprocess, [](auto& t) { t.discovery->fails = true; }, "authentication_required"},
      {"discovery of another deployment", Flow::reprocess,
       [](auto& t) { t.discovery->discovery.deploymentID = DeploymentID{"deployment-02"}; }, "authentication_required"},
      {"no reprocessing capability", Flow::reprocess,
       [](auto& t) { t.discovery->discovery.capabilities = {"pairing", "reupload"}; }, "authentication_required"},
      {"unusable access token", Flow::reprocess, [](auto& t) { t.sessions->cached->accessToken = "bad token"; },
       "authentication_required"},
      {"manifest of another device", Flow::reprocess, otherSession("device-0002"), "local_source_mismatch"},
      {"removed backup, receipt of another device", Flow::reprocess,
       [otherSession](auto& t) {
         // With the audio gone the flow can't compare the manifest and goes by the receipt, hence
         // a different reason from the row above for the same foreign device.
         t.removeBackup();
         otherSession("device-0002")(t);
       },
       "recording_identity_mismatch"},
      {"status digest differs", Flow::reprocess,
       [](auto& t) { t.server->editStatus = [](RecordingStatus& s) { s.canonicalFinalizeSHA256 = std::string(64, 'a'); }; },
       "status_unavailable"},
      {"status without upload state", Flow::reprocess,
       [](auto& t) { t.server->editStatus = [](RecordingStatus& s) { s.uploadState.reset(); }; }, "status_unavailable"},
      {"retention end differs", Flow::reprocess,
       [](auto& t) {
         t.server->editStatus = [](RecordingStatus& s) { s.localBackupRetainUntil = "2030-01-01T00:00:00Z"; };
       },
       "status_unavailable"},
      {"generation changed during the read", Flow::reprocess, [](auto& t) { t.sessions->nextGenerations = {1, 2}; },
       "status_unavailable"},
      {"server lost the source", Flow::reprocess, [](auto& t) { t.server->sourceLost = true; },
       "source_reupload_required"},
      {"server needs an action", Flow::reprocess,
       [](auto& t) { t.server->reprocessFailures = {serverError(RecordingUploadError::ActionRequired{"digest_conflict"})}; },
       "digest_conflict", true},
      {"outcome unknown", Flow::reprocess,
       [](auto& t) { t.server->reprocessFailures = {serverError(RecordingUploadError::UnknownOutcome{})}; },
       "request_outcome_unknown", true},
      {"device revoked", Flow::reprocess,
       [](auto& t) { t.server->reprocessFailures = {serverError(RecordingUploadError::Revoked{})}; },
       "authentication_required", true},
      {"accepted for another recording", Flow::reprocess,
       [](auto& t) { t.server->reprocessAnswersFor = "server_recording_0002"; }, "local_cleanup_failed", true},

      {"backup removed", Flow::reupload, [](auto& t) { t.removeBackup(); }, "authentication_required"},
      {"no reupload capability", Flow::reupload,
       [](auto& t) { t.discovery->discovery.capabilities = {"pairing", "reprocessing"}; }, "authentication_required"},
      {"status digest differs", Flow::reupload,
       [](auto& t) {
         // Without the lost source this row would prove nothing: a source that is still available
         // is refused with the same reason, as the next row shows.
         t.loseSource();
         t.server->editStatus = [](RecordingStatus& s) { s.canonicalFinalizeSHA256.reset(); };
       },
       "status_unavailable"},
      {"source available without an earlier authorization", Flow::reupload, [](auto&) {}, "status_unavailable"},
      {"unavailable for another reason", Flow::reupload,
       [](auto& t) {
         t.loseSource();
         // Changes the processing state alone; the source stays unavailable, but no longer with
         // the state that asks for a re-upload.
         t.server->editStatus = [](RecordingStatus& s) { s.processingState = "failed"; };
       },
       "status_unavailable"},
      {"generation changed during the read", Flow::reupload,
       [](auto& t) {
         t.loseSource();
         // The first generation read gives 1 and the next gives 2, so the status that was read
         // belongs to a session that is no longer current.
         t.sessions->nextGenerations = {1, 2};
       },
       "status_unavailable"},
      {"source already in use", Flow::reupload,
       [](auto& t) {
         t.loseSource();
         // Takes the mark as another run would, so the flow finds the source held.
         t.shared->beginRetainedSourceUse(kRecordingID);
       },
       "local_source_mismatch"},
      {"authorization expired", Flow::reupload,
       [](auto& t) {
         t.loseSource();
         t.server->authorizationFailures = {
             serverError(RecordingUploadError::ActionRequired{"reupload_authorization_expired"})};
       },
       "reupload_authorization_expired", true},
      {"authorization outcome unknown", Flow::reupload,
       [](auto& t) {
         t.loseSource();
         t.server->authorizationFailures = {serverError(RecordingUploadError::UnknownOutcome{})};
       },
       "request_outcome_unknown", true},
      {"required part differs from the local one", Flow::reupload,
       [](auto& t) {
         t.loseSource();
         // Alters the first required part, sequence 3, and leaves sequence 1 correct. The
         // authorization has already been requested by then, but no part may follow.
         t.server->requiredParts[0].plaintextSHA256 = std::string(64, 'b');
       },
       "local_source_mismatch", true},
  };
  // Uploaded and finalized once, then copied for each row; being const, it can't be changed by a
  // row through this name.
  const RetainedWorld finalized;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RetainedWorld world(RetainedWorld::CopyOf{finalized});
    row.setup(world);
    const std::vector<ServiceEvent> events = world.run(row.flow);
    if (row.flow == Flow::reprocess) {
      // Compares the whole list, so a second event or a stray success fails the row too.
      EXPECT_EQ(events, (std::vector<ServiceEvent>{event::ReprocessRequestFailed{world.recordingID, row.reason}}));
      EXPECT_EQ(!world.server->sentOf("reprocess").empty(), row.requestSent);
    } else {
      EXPECT_EQ(events, (std::vector<ServiceEvent>{event::ReuploadFailed{world.recordingID, row.reason}}));
      EXPECT_EQ(!world.server->sentOf("reupload_authorization").empty(), row.requestSent);
      // Holds for each re-upload row, including the one where the second required part does match:
      // the list is judged before a part is sent.
      EXPECT_TRUE(world.server->sentOf("part").empty());
    }
  }
}

}  // namespace
}  // namespace lw

namespace lw {
namespace {

// A request whose outcome was unknown goes out again under its stored key; an accepted one
// clears it, and the next request is a new one.
TEST(RetainedRecordingFlowsTest, ReprocessRepeatsAnUnknownRequestUnderItsKey) {
  RetainedWorld world;
  world.server->reprocessFailures = {serverError(RecordingUploadError::UnknownOutcome{})};
  EXPECT_EQ(world.run(Flow::reprocess),
            (std::vector<ServiceEvent>{event::ReprocessRequestFailed{world.recordingID, "request_outcome_unknown"}}));
  // Read before the next run, because acceptance clears the entry and the key could no longer be
  // compared.
  const auto stored = world.entry("reprocess");
  ASSERT_TRUE(stored);

  EXPECT_EQ(world.run(Flow::reprocess), (std::vector<ServiceEvent>{event::ReprocessRequested{world.recordingID}}));
  // Clearing on acceptance is what makes the third run a request of its own.
  EXPECT_FALSE(world.entry("reprocess"));
  EXPECT_EQ(world.run(Flow::reprocess), (std::vector<ServiceEvent>{event::ReprocessRequested{world.recordingID}}));

  const std::vector<Sent> sent = world.server->sentOf("reprocess");
  ASSERT_EQ(sent.size(), 3u);
  // The first two requests share the stored key, so the server can recognize the repeat; the third
  // came after acceptance and needs a new one.
  EXPECT_EQ(sent[0].idempotencyKey, stored->identity().idempotencyKey);
  EXPECT_EQ(sent[1].idempotencyKey, stored->identity().idempotencyKey);
  EXPECT_NE(sent[2].idempotencyKey, stored->identity().idempotencyKey);
}

// With its audio gone, a recording is reprocessed on the strength of its receipt alone.
TEST(RetainedRecordingFlowsTest, ReprocessOfARemovedBackupGoesByItsReceipt) {
  RetainedWorld world;
  // The session still belongs to the receipt's device, unlike in the refusal table, so the missing
  // audio is the one difference from an ordinary reprocess.
  world.removeBackup();
  EXPECT_EQ(world.run(Flow::reprocess), (std::vector<ServiceEvent>{event::ReprocessRequested{world.recordingID}}));
  EXPECT_EQ(world.server->sentOf("reprocess").size(), 1u);
}

// The server lost the source: exactly the parts it names go out, in its order, each with the
// authorization's secret and the part's stored length; the ledger is left empty and the source
// is free again.
TEST(RetainedRecordingFlowsTest, ReuploadSendsTheRequiredPartsAndConfirmsTheSource) {
  RetainedWorld world;
  world.loseSource();
  const SpoolManifest manifest = world.shared->loadManifest(kRecordingID);

  EXPECT_EQ(world.run(Flow::reupload), (std::vector<ServiceEvent>{event::ReuploadCompleted{world.recordingID}}));

  const std::vector<Sent> parts = world.server->sentOf("part");
  ASSERT_EQ(parts.size(), 2u);
  // The server listed 3 before 1, and the parts have to go out that way round.
  EXPECT_EQ(parts[0].sequence, 3);
  EXPECT_EQ(parts[1].sequence, 1);
  for (const Sent& part : parts) {
    EXPECT_EQ(part.secret, kSecret);
    // The length is compared with the manifest entry found by the part's sequence, not by its
    // position among the requests.
    EXPECT_EQ(part.bodyLength, manifest.parts[static_cast<std::size_t>(part.sequence)].byteSize);
    EXPECT_TRUE(part.operation.starts_with("reupload_")) << part.operation;
    // The prefix takes 9 characters and leaves 64, the length of a SHA-256 digest in hex.
    EXPECT_EQ(part.operation.size(), 73u);
  }
  // Each part is a request of its own; with a shared key the server could take the second for a
  // repeat of the first.
  EXPECT_NE(parts[0].idempotencyKey, parts[1].idempotencyKey);
  // Nothing of the re-upload is left in the ledger.
  if (const auto ledger = world.shared->loadOperationLedger(kRecordingID)) {
    // The prefix covers the authorization's entry as well as those of the parts. Entries of other
    // operations may stay.
    for (const RecordingDurableOperationState& entry : ledger->entries()) {
      EXPECT_FALSE(entry.identity().operation.starts_with("reupload_")) << entry.identity().operation;
    }
  }
  // The mark was released after the outcome.
  EXPECT_NO_THROW(world.shared->beginRetainedSourceUse(kRecordingID));
}

// A run that got its authorization request out but not its answer leaves the entry; when the
// server holds the source again, the next run completes without uploading and clears it.
TEST(RetainedRecordingFlowsTest, ReuploadCompletesWhenAnEarlierRunRestoredTheSource) {
  RetainedWorld world;
  world.loseSource();
  world.server->authorizationFailures = {serverError(RecordingUploadError::UnknownOutcome{})};
  EXPECT_EQ(world.run(Flow::reupload),
            (std::vector<ServiceEvent>{event::ReuploadFailed{world.recordingID, "request_outcome_unknown"}}));
  EXPECT_TRUE(world.entry("reupload_authorization"));

  // Set directly, with the required parts still listed, so the source is back without an upload by
  // this client. The ledger entry from the first run makes the difference: without it the same
  // status is refused as "status_unavailable".
  world.server->sourceLost = false;
  EXPECT_EQ(world.run(Flow::reupload), (std::vector<ServiceEvent>{event::ReuploadCompleted{world.recordingID}}));
  EXPECT_FALSE(world.entry("reupload_authorization"));
  EXPECT_TRUE(world.server->sentOf("part").empty());
  EXPECT_NO_THROW(world.shared->beginRetainedSourceUse(kRecordingID));
}

// A second re-upload while one holds the source is refused, and leaves the first one's mark.
TEST(RetainedRecordingFlowsTest, OverlappingReuploadKeepsTheFirstRunsMark) {
  RetainedWorld world;
  world.loseSource();
  world.shared->beginRetainedSourceUse(kRecordingID);
  EXPECT_EQ(world.run(Flow::reupload),
            (std::vector<ServiceEvent>{event::ReuploadFailed{world.recordingID, "local_source_mismatch"}}));
  // Still throws, so the refused run didn't release a mark it hadn't taken.
  EXPECT_ANY_THROW(world.shared->beginRetainedSourceUse(kRecordingID));
}

}  // namespace
}  // namespace lw

namespace lw {
namespace {

// `changed` is filled by polls alone; after a full pass it keeps its default.
struct WatchRun {
  std::vector<ServiceEvent> events;
  std::vector<ProcessingWatch> watches;
  bool changed = false;
};

// `run` belongs to the caller and has to live until the coroutine ends. The sender lives in the
// coroutine's frame and is there for the whole pass.
asio::awaitable<void> fullPassInto(std::shared_ptr<RetainedRecordingFlows> flows, WatchRun* run) {
  ServiceEventSender send = [run](ServiceEvent event) { run->events.push_back(std::move(event)); };
  run->watches = co_await flows->refreshRetainedRecordingStatuses(send);
}

asio::awaitable<void> pollInto(std::shared_ptr<RetainedRecordingFlows> flows, std::vector<ProcessingWatch> watches,
                               WatchRun* run) {
  ServiceEventSender send = [run](ServiceEvent event) { run->events.push_back(std::move(event)); };
  ProcessingPollResult result = co_await flows->pollProcessingWatches(std::move(watches), send);
  // Reached only if the poll returns. If it ends by an exception, watches and changed keep their
  // defaults, while events already sent remain in the list.
  run->watches = std::move(result.remaining);
  run->changed = result.changed;
}

WatchRun fullPass(RetainedWorld& world) {
  WatchRun run;
  spawnTask(world.context.get_executor(), fullPassInto(world.flows, &run));
  // The coroutine writes through a pointer to the local `run`, so the pass must be over before
  // this function returns.
  runReady(world.context);
  return run;
}

// Starts from an empty WatchRun, so the result holds the events of this poll and none from the
// pass that produced the watches.
WatchRun poll(RetainedWorld& world, std::vector<ProcessingWatch> watches) {
  WatchRun run;
  spawnTask(world.context.get_executor(), pollInto(world.flows, std::move(watches), &run));
  runReady(world.context);
  return run;
}

// Replaces the server's whole status hook, so an edit set earlier no longer applies. The state is
// captured by value, as the hook outlives this call.
void serverReports(RetainedWorld& world, std::optional<std::string> processingState) {
  world.server->editStatus = [processingState](RecordingStatus& status) {
    status.processingState = processingState;
  };
}

// Needs a finalized recording, since it dereferences the sidecar and its digest unchecked. It also
// works once the backup is removed, because the sidecar stays.
std::string sidecarDigest(RetainedWorld& world) {
  return *world.shared->loadRetentionSidecar(kRecordingID)->finalization().canonicalFinalizeSHA256;
}

// A server whose fresh read proves that the backup may go; `onRead` runs inside each read.
void serverReleasesTheBackup(RetainedWorld& world, std::optional<std::string> processingState,
                             std::function<void()> onRead = {}) {
  // A release takes a "no-store" answer and a fresh observation time. The clock moves on an hour
  // first and the time is fixed here, so later reads repeat it; a second call moves it another
  // hour.
  world.server->base.noStore = true;
  world.clock.advance(std::chrono::hours(1));
  const std::string observedAt = text::formatRfc3339Seconds(world.clock.wallNow());
  world.server->editStatus = [processingState, observedAt, onRead](RecordingStatus& status) {
    status.processingState = processingState;
    status.serverObservedAt = observedAt;
    // Runs when the answer is already complete but not yet returned, so a hook that cancels does
    // so with the status still on its way to the flow.
    if (onRead) onRead();
  };
}

RecordingRetentionSidecar::Retention::State retentionState(RetainedWorld& world) {
  return world.shared->loadRetentionSidecar(kRecordingID)->retention().state;
}

// The count grows over the world's whole life, so callers compare it with one taken before the
// run.
std::size_t statusReads(const RetainedWorld& world) { return world.server->base.requestsOf("read").size(); }

// A recording still processing is reported with the deployment's capabilities and watched; the
// poll reports its end and lets the watch go.
TEST(RetainedRecordingStatusWatchTest, FullPassWatchesProcessingAndThePollEndsTheWatch) {
  RetainedWorld world;
  serverReports(world, "processing");
  const WatchRun pass = fullPass(world);
  // The server chose this id, so the expected watch takes it from the sidecar.
  const std::string serverID = *world.shared->loadRetentionSidecar(kRecordingID)->serverRecordingID();
  EXPECT_EQ(pass.events, (std::vector<ServiceEvent>{event::RetainedRecordingServerStatus{
                             world.recordingID, "processing", "available", true, true}}));
  const ProcessingWatch watch{world.recordingID, serverID, sidecarDigest(world), true, true};
  ASSERT_EQ(pass.watches, std::vector<ProcessingWatch>{watch});
  // Without a cleanup proof the backup stays.
  EXPECT_EQ(world.shared->loadRetentionSidecar(kRecordingID)->retention().state,
            RecordingRetentionSidecar::Retention::State::retained);

  // A status of another recording keeps the watch without progress.
  world.server->editStatus = [](RecordingStatus& status) {
    // "ready" would end the watch if the status were believed. Since the client id is foreign, the
    // watch has to survive unchanged.
    status.processingState = "ready";
    status.clientRecordingID = "another-recording";
  };
  WatchRun failed = poll(world, pass.watches);
  EXPECT_TRUE(failed.events.empty());
  EXPECT_FALSE(failed.changed);
  EXPECT_EQ(failed.watches, std::vector<ProcessingWatch>{watch});

  // Replaces the hook, which also removes the foreign client id, so the same watch can now be
  // answered.
  serverReports(world, "ready");
  const WatchRun ended = poll(world, pass.watches);
  EXPECT_EQ(ended.events, (std::vector<ServiceEvent>{event::RetainedRecordingServerStatus{
                              world.recordingID, "ready", "available", true, true}}));
  EXPECT_TRUE(ended.changed);
  EXPECT_TRUE(ended.watches.empty());
}

// A session replaced while the poll read the status empties the list without a report.
TEST(RetainedRecordingStatusWatchTest, PollThatLosesTheSessionEmptiesTheList) {
  RetainedWorld world;
  serverReports(world, "queued");
  const WatchRun pass = fullPass(world);
  ASSERT_EQ(pass.watches.size(), 1u);
  // Set after the full pass, which would otherwise have used up the scripted generations itself.
  world.sessions->nextGenerations = {1, 2};
  const WatchRun polled = poll(world, pass.watches);
  EXPECT_TRUE(polled.events.empty());
  EXPECT_FALSE(polled.changed);
  EXPECT_TRUE(polled.watches.empty());
}

// A server that proves the backup may go: the status is reported first, then the cleanup, and
// the backup is removed.
TEST(RetainedRecordingStatusWatchTest, FullPassRemovesABackupTheServerReleased) {
  RetainedWorld world;
  serverReleasesTheBackup(world, "ready");
  const WatchRun pass = fullPass(world);
  // The order counts: the status must be reported before the cleanup that it permits.
  EXPECT_EQ(pass.events, (std::vector<ServiceEvent>{
                             event::RetainedRecordingServerStatus{world.recordingID, "ready", "available", true, true},
                             event::AutomaticBackupCleanupSucceeded{world.recordingID}}));
  EXPECT_TRUE(pass.watches.empty());
  EXPECT_EQ(retentionState(world), RecordingRetentionSidecar::Retention::State::removed);
}

// A backup already removed is followed by its receipt: reported and watched, never cleaned up
// again, and polled by the receipt too.
TEST(RetainedRecordingStatusWatchTest, RemovedBackupIsFollowedByItsReceipt) {
  RetainedWorld world;
  // Removed before the server releases it, so a cleanup event below would mean that the pass acted
  // on a backup already gone.
  world.removeBackup();
  serverReleasesTheBackup(world, "queued");
  const WatchRun pass = fullPass(world);
  EXPECT_EQ(pass.events, (std::vector<ServiceEvent>{event::RetainedRecordingServerStatus{
                             world.recordingID, "queued", "available", true, true}}));
  const std::string serverID = *world.shared->loadRetentionSidecar(kRecordingID)->serverRecordingID();
  ASSERT_EQ(pass.watches,
            (std::vector<ProcessingWatch>{{world.recordingID, serverID, sidecarDigest(world), true, true}}));
  EXPECT_EQ(retentionState(world), RecordingRetentionSidecar::Retention::State::removed);

  // Lets the server release the backup again, now with a final state: the poll may report it and
  // drop the watch, but no cleanup may follow.
  serverReleasesTheBackup(world, "ready");
  const WatchRun polled = poll(world, pass.watches);
  EXPECT_EQ(polled.events, (std::vector<ServiceEvent>{event::RetainedRecordingServerStatus{
                               world.recordingID, "ready", "available", true, true}}));
  EXPECT_TRUE(polled.changed);
  EXPECT_TRUE(polled.watches.empty());
}

// A watch whose ids could never name a recording finds no local record: it is dropped without a
// request, and the poll goes on with the next watch.
TEST(RetainedRecordingStatusWatchTest, PollDropsAWatchWithAnInvalidIdUnread) {
  RetainedWorld world;
  serverReports(world, "processing");
  const WatchRun pass = fullPass(world);
  ASSERT_EQ(pass.watches.size(), 1u);
  // Taken from a real pass, so a spoiled copy differs from a working watch in one id alone.
  const ProcessingWatch valid = pass.watches.front();
  struct Case {
    const char* name;
    std::function<void(ProcessingWatch&)> spoil;
  };
  const std::vector<Case> cases = {
      {"client id with a dot", [](ProcessingWatch& w) { w.clientID = "rec.0001-abcdef"; }},
      {"client id too short", [](ProcessingWatch& w) { w.clientID = "rec-01"; }},
      {"client id too long", [](ProcessingWatch& w) { w.clientID = std::string(129, 'r'); }},
      {"server id with a slash", [](ProcessingWatch& w) { w.serverID = "server/recording_0001"; }},
      {"server id empty", [](ProcessingWatch& w) { w.serverID.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessingWatch invalid = valid;
    c.spoil(invalid);
    const std::size_t readsBefore = statusReads(world);
    // The invalid watch comes first, so an answer for the valid one shows that the poll didn't
    // stop at it. A single read for the two watches shows that the first was dropped without
    // asking the server.
    const WatchRun polled = poll(world, {invalid, valid});
    EXPECT_EQ(statusReads(world) - readsBefore, 1u);
    EXPECT_EQ(polled.events, (std::vector<ServiceEvent>{event::RetainedRecordingServerStatus{
                                 world.recordingID, "processing", "available", true, true}}));
    EXPECT_TRUE(polled.changed);
    EXPECT_EQ(polled.watches, std::vector<ProcessingWatch>{valid});
  }
}

// A pass cancelled part-way stops there: nothing is reported, watched or cleaned up after the
// cancellation, though the server would let the backup go.
TEST(RetainedRecordingStatusWatchTest, CancelledPassStopsWithoutReportOrCleanup) {
  enum class Pass { full, poll };
  struct Case {
    const char* name;
    Pass pass;
    bool duringDiscovery;  // else during the (first) status read
    std::size_t reads;
  };
  const std::vector<Case> cases = {
      {"full pass, during discovery", Pass::full, true, 0},
      {"full pass, during the status read", Pass::full, false, 1},
      {"poll, during the first of two reads", Pass::poll, false, 1},
  };
  const RetainedWorld finalized;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedWorld world(RetainedWorld::CopyOf{finalized});
    std::vector<ProcessingWatch> watches;
    if (c.pass == Pass::poll) {
      serverReports(world, "queued");
      watches = fullPass(world).watches;
      ASSERT_EQ(watches.size(), 1u);
      // The same watch twice gives the poll a second read to make; a count of one then shows that
      // the cancellation stopped it in between.
      watches.push_back(watches.front());
    }
    TaskHandle task;
    // Holds a reference to `task`, which is assigned only when the pass is spawned. The hooks fire
    // while the context runs, and by then the handle is filled.
    const auto cancel = [&task] { task.cancel(); };
    // Comes after the watches were collected, because a server reporting "ready" would have left
    // the preparing pass with nothing to watch.
    serverReleasesTheBackup(world, "ready", c.duringDiscovery ? std::function<void()>{} : cancel);
    if (c.duringDiscovery) world.discovery->onDiscover = cancel;
    // Counted here because a poll case has already read the status once while collecting its
    // watches.
    const std::size_t readsBefore = statusReads(world);

    WatchRun run;
    if (c.pass == Pass::full) {
      task = spawnTask(world.context.get_executor(), fullPassInto(world.flows, &run));
    } else {
      task = spawnTask(world.context.get_executor(), pollInto(world.flows, watches, &run));
    }
    runReady(world.context);
    // A cancelled pass must run to its end and not stay suspended in the context.
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(statusReads(world) - readsBefore, c.reads);
    EXPECT_TRUE(run.events.empty());
    EXPECT_TRUE(run.watches.empty());
    EXPECT_FALSE(run.changed);
    // The server's answer would have permitted the removal, so a retained backup shows that the
    // pass stopped before its cleanup.
    EXPECT_EQ(retentionState(world), RecordingRetentionSidecar::Retention::State::retained);
  }
}

// What keeps a recording out of the full pass, or clears its capabilities.
TEST(RetainedRecordingStatusWatchTest, FullPassSkipsWhatDoesNotMatch) {
  struct Case {
    const char* name;
    std::function<void(RetainedWorld&)> setUp;
    bool reported;
    bool capabilities;
  };
  // The rows fall into two groups. A discovery that fails or answers for another deployment costs
  // the recording its capabilities but not its report; a mismatch of digest, protocol, device or
  // generation leaves it unreported and unwatched.
  const std::vector<Case> cases = {
      {"discovery fails", [](RetainedWorld& w) { w.discovery->fails = true; }, true, false},
      {"discovery for another deployment",
       [](RetainedWorld& w) { w.discovery->discovery.deploymentID = DeploymentID{"deployment-02"}; }, true, false},
      {"server digest differs",
       [](RetainedWorld& w) {
         // This hook takes the place of the one set by serverReports(), so it has to set "queued"
         // again itself.
         w.server->editStatus = [](RecordingStatus& s) {
           s.processingState = "queued";
           s.canonicalFinalizeSHA256 = std::string(64, 'a');
         };
       },
       false, false},
      {"no protocol-2 session", [](RetainedWorld& w) { w.sessions->cached->protocolVersion = 1; }, false, false},
      {"session of another device", [](RetainedWorld& w) { w.sessions->cached->deviceID = "device-0002"; }, false,
       false},
      {"removed, receipt of another device",
       [](RetainedWorld& w) {
         w.removeBackup();
         w.sessions->cached->deviceID = "device-0002";
       },
       false, false},
      {"session replaced before the read", [](RetainedWorld& w) { w.sessions->nextGenerations = {1, 2}; }, false, false},
  };
  const RetainedWorld finalized;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedWorld world(RetainedWorld::CopyOf{finalized});
    serverReports(world, "queued");
    // Runs after serverReports(), since a setup may install a status hook of its own that must not
    // be replaced.
    c.setUp(world);
    const WatchRun pass = fullPass(world);
    if (c.reported) {
      // One column stands for both capability flags, as these cases clear or keep the two
      // together.
      EXPECT_EQ(pass.events, (std::vector<ServiceEvent>{event::RetainedRecordingServerStatus{
                                 world.recordingID, "queued", "available", c.capabilities, c.capabilities}}));
      EXPECT_EQ(pass.watches.size(), 1u);
    } else {
      EXPECT_TRUE(pass.events.empty());
      EXPECT_TRUE(pass.watches.empty());
    }
  }
}

}  // namespace
}  // namespace lw
