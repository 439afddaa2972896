#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "DismissIgnoringSecretService.h"
#include "PrivateSecretService.h"
#include "UnansweredKeyringPrompter.h"
#include "connection/CredentialStore.h"
#include "connection/DesktopCompanionClientError.h"
#include "connection/InstallationIdentity.h"
#include "support/SeededRandomSource.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "support/KeychainContract.h"
#include "support/RecordingKeyStoreContract.h"
#include "support/SpoolStoreFixture.h"
#include "support/TempDirectory.h"
#include "spool/EncryptedSpool.h"
#include "upload/LifecycleFixture.h"

namespace lw::test {
namespace {

// One private Secret Service for the whole run of this executable.
class SecretServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { service = std::make_unique<PrivateSecretService>(); }
  void TearDown() override { service.reset(); }
  std::unique_ptr<PrivateSecretService> service;
};

auto* const environment = static_cast<SecretServiceEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment));

struct SecretServiceKeychainFactory {
  static std::unique_ptr<Keychain> make() { return std::make_unique<SecretServiceKeychain>(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(SecretService, KeychainContract, SecretServiceKeychainFactory);
// The recording keys of the spool, over the real store.
INSTANTIATE_TYPED_TEST_SUITE_P(SecretService, RecordingKeyStoreContract, SecretServiceKeychainFactory);

KeychainError::Code errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const KeychainError& error) {
    return error.code();
  }
  ADD_FAILURE() << "expected a KeychainError";
  return KeychainError::Code::failure;
}

std::vector<std::uint8_t> asVector(const std::optional<crypto::SecureBytes>& item) {
  if (!item) return {};
  return {item->span().begin(), item->span().end()};
}

void lockDefaultCollection() {
  // The shared proxy may still speak to a keyring daemon an earlier test restarted.
  secret_service_disconnect();
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

const std::string kService = "com.lumenwarden.companion.recording-key.v1";
const std::vector<std::uint8_t> kKey(32, 0xa5);

TEST(SecretServiceKeychainTest, ItemsLiveInTheLoginKeyringAndSurviveADaemonRestart) {
  SecretServiceKeychain keychain;
  keychain.add(kService, "recording-restart", kKey);
  environment->service->stopKeyring();
  environment->service->startKeyring();
  // The same keychain object goes on over a fresh connection.
  EXPECT_EQ(asVector(keychain.copy(kService, "recording-restart")), kKey);
}

TEST(SecretServiceKeychainTest, AnUnreachableOrLockedKeyringIsUnavailableNeverEmpty) {
  using Code = KeychainError::Code;
  SecretServiceKeychain keychain;
  keychain.add(kService, "recording-kept", kKey);
  // Nobody may conclude from these that the key is gone.
  auto expectAllUnavailable = [&] {
    EXPECT_EQ(errorOf([&] { keychain.copy(kService, "recording-kept"); }), Code::unavailable);
    EXPECT_EQ(errorOf([&] { keychain.update(kService, "recording-kept", kKey); }),
              Code::unavailable);
    EXPECT_EQ(errorOf([&] { keychain.deleteItem(kService, "recording-kept"); }), Code::unavailable);
    EXPECT_EQ(errorOf([&] { keychain.add(kService, "recording-new", kKey); }), Code::unavailable);
  };

  environment->service->stopKeyring();
  expectAllUnavailable();
  environment->service->startKeyring();

  // Unlocking needs a prompt, and this session has nobody to answer it.
  lockDefaultCollection();
  expectAllUnavailable();

  environment->service->stopKeyring();
  environment->service->startKeyring();  // unlocked again
  EXPECT_EQ(asVector(keychain.copy(kService, "recording-kept")), kKey);
  EXPECT_EQ(keychain.copy(kService, "recording-new"), std::nullopt);
}

// The desktop connection's items over the real store: the device credential and an installation
// secret survive a daemon restart, and a missing Secret Service is reported as such by every
// operation, never as an absent item, and nothing is kept anywhere else meanwhile.
template <class T>
T runToEnd(asio::io_context& context, asio::awaitable<T> call) {
  std::future<T> result = asio::co_spawn(context, std::move(call), asio::use_future);
  context.restart();
  context.run();
  return result.get();
}

template <class T>
std::string connectionOutcome(asio::io_context& context, asio::awaitable<T> call) {
  try {
    runToEnd(context, std::move(call));
    return "ok";
  } catch (const DesktopCompanionClientError& error) {
    return std::string(toString(error.code()));
  }
}

TEST(SecretServiceConnectionItemsTest, CredentialAndInstallationSecretLiveInTheKeyringOrFailAsUnavailable) {
  asio::io_context context;
  auto keychain = std::make_shared<SecretServiceKeychain>();
  SecretServiceCredentialStore credentials(context.get_executor(), keychain);
  SecretServiceInstallationIdentityStore identities(context.get_executor(), keychain,
                                                    std::make_shared<SeededRandomSource>(5));
  const DeploymentURL address = DeploymentURL::validate("https://lumen.example.com/");
  const DeploymentID deployment{"deployment_0001"};

  StoredCredential stored;
  stored.protocolVersion = 2;
  stored.deploymentURL = address.value();
  stored.refreshToken = "refresh-0001";
  stored.deviceID = "device_0001";
  stored.deploymentID = deployment;
  runToEnd(context, credentials.save(stored));
  StoredCredential renewed = stored;
  renewed.refreshToken = "refresh-0002";
  EXPECT_TRUE(runToEnd(context, credentials.replace(renewed, stored)));
  const std::string secret = runToEnd(context, identities.installationSecret(address, deployment));

  environment->service->stopKeyring();
  EXPECT_EQ(connectionOutcome(context, credentials.load()), "keychain_unavailable");
  EXPECT_EQ(connectionOutcome(context, credentials.save(stored)), "keychain_unavailable");
  EXPECT_EQ(connectionOutcome(context, credentials.replace(stored, renewed)), "keychain_unavailable");
  EXPECT_EQ(connectionOutcome(context, credentials.deleteIfMatching(renewed)), "keychain_unavailable");
  EXPECT_EQ(connectionOutcome(context, credentials.deleteCredential()), "keychain_unavailable");
  EXPECT_EQ(connectionOutcome(context, identities.installationSecret(address, deployment)), "keychain_unavailable");
  EXPECT_EQ(connectionOutcome(context, identities.installationSecret(address, DeploymentID{"deployment_0002"})),
            "keychain_unavailable");
  EXPECT_FALSE(credentials.mutationGate().isLocked());
  environment->service->startKeyring();

  EXPECT_EQ(runToEnd(context, credentials.load()), renewed);
  EXPECT_EQ(runToEnd(context, identities.installationSecret(address, deployment)), secret);
  EXPECT_TRUE(runToEnd(context, credentials.deleteIfMatching(renewed)));
  EXPECT_EQ(runToEnd(context, credentials.load()), std::nullopt);
}

// Capture over the real keyring: once a recording is made its key stays in memory while it is
// captured, so a keyring locked meanwhile (a prompt nobody answers) holds up no commit.
TEST(SecretServiceKeychainTest, ALockedKeyringDuringCaptureHoldsUpNoCommit) {
  TempDirectory temp;
  SpoolLockRegistry locks;
  auto random = std::make_shared<SystemRandomness>();
  EncryptedSpool spool(temp.path() / "Recordings",
                       std::make_shared<SecretServiceRecordingKeyStore>(
                           std::make_shared<SecretServiceKeychain>(), random),
                       random, std::make_shared<FileSystemCapacity>(),
                       std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
  const SpoolManifest manifest = openSpoolManifest("rec-keyring-001");
  spool.createRecording(manifest);

  lockDefaultCollection();
  for (std::int64_t sequence = 0; sequence < 2; ++sequence) {
    for (SpoolTrack track : {SpoolTrack::microphone, SpoolTrack::system}) {
      const SpoolPrivatePartFile handle =
          spool.reservePart(manifest.clientRecordingID, track, sequence, manifest.codec);
      std::ofstream(handle.destination, std::ios::binary) << std::string(700, 'a');
      const std::uint64_t start = static_cast<std::uint64_t>(sequence) * 30'000'000'000ULL;
      const SpoolPartTiming timing{
          SpoolPartTiming::Available{1, start, start + 30'000'000'000ULL, 480'000}};
      EXPECT_NO_THROW(spool.commitPart(handle, sequence * 30'000, 30'000, timing));
    }
  }
  EXPECT_EQ(spool.loadManifest(manifest.clientRecordingID).parts.size(), 4u);

  // Capture ended: the key is asked of the keyring again, which stays locked.
  spool.closeManifest(manifest.clientRecordingID, "2026-03-01T09:15:01Z", {"UTC", 0},
                      "2026-03-01T09:16:01Z", {}, {});
  EXPECT_THROW(spool.streamDecryptedPart(manifest.clientRecordingID, SpoolTrack::microphone, 0,
                                         [](std::span<const std::uint8_t>) {}),
               SpoolError);
  environment->service->stopKeyring();
  environment->service->startKeyring();  // unlocked again
  std::size_t read = 0;
  spool.streamDecryptedPart(manifest.clientRecordingID, SpoolTrack::microphone, 0,
                            [&](std::span<const std::uint8_t> chunk) { read += chunk.size(); });
  EXPECT_EQ(read, 700u);
}

// A keyring daemon that stops answering mid-session (stopped where it stands, still on the bus):
// each call gives up at the keychain's own time limit, well before the bus's 25 s reply timeout,
// answers unavailable, and the first call after the daemon resumes finds the item as it was.
TEST(SecretServiceKeychainTest, AKeyringThatStopsAnsweringIsUnavailableAtTheTimeLimitThenAnswersAgain) {
  using Code = KeychainError::Code;
  using Clock = std::chrono::steady_clock;
  // Far below the bus's own timeout, so that only the keychain's limit can end the calls in time.
  constexpr std::chrono::seconds kLimit{2};
  constexpr std::chrono::seconds kBusReplyTimeout{25};
  SecretServiceKeychain keychain(kLimit);
  keychain.add(kService, "recording-silent", kKey);

  struct Resume {
    ~Resume() { environment->service->resumeKeyring(); }
  } resumeWhateverHappens;
  environment->service->pauseKeyring();
  for (const auto& [what, call] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"copy", [&] { keychain.copy(kService, "recording-silent"); }},
           {"add", [&] { keychain.add(kService, "recording-unheard", kKey); }},
           {"delete", [&] { keychain.deleteItem(kService, "recording-silent"); }}}) {
    SCOPED_TRACE(what);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(errorOf(call), Code::unavailable);
    EXPECT_LT(Clock::now() - start, kBusReplyTimeout - std::chrono::seconds(5));
  }
  environment->service->resumeKeyring();

  EXPECT_EQ(asVector(keychain.copy(kService, "recording-silent")), kKey);
  keychain.deleteItem(kService, "recording-silent");
  keychain.deleteItem(kService, "recording-unheard");
}

// A provider that never completes its prompt, not even once dismissed: each call still gets its
// answer, unavailable, at its own time limit, and no later call waits behind it — the keychain
// goes on as soon as a provider answers again. The one prompt serves every call that meets the
// locked item meanwhile, and is never dismissed for a caller past its limit.
TEST(SecretServiceKeychainTest, APromptNeverCompletedHoldsUpNoCallPastItsLimitAndIsNeverDismissed) {
  using Code = KeychainError::Code;
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::seconds kLimit{2};
  // Room for a loaded machine; a call stuck behind the prompt never comes back at all.
  constexpr std::chrono::seconds kSlack{4};
  SecretServiceKeychain keychain(kLimit);

  environment->service->stopKeyring();
  struct Restart {
    bool stopped = true;
    ~Restart() {
      if (stopped) environment->service->startKeyring();
    }
  } keyring;
  {
    DismissIgnoringSecretService standIn(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    for (const auto& [what, call] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"copy", [&] { keychain.copy(kService, "recording-prompted"); }},
             {"delete", [&] { keychain.deleteItem(kService, "recording-prompted"); }}}) {
      SCOPED_TRACE(what);
      const Clock::time_point start = Clock::now();
      EXPECT_EQ(errorOf(call), Code::unavailable);
      const Clock::duration took = Clock::now() - start;
      // It waited for the prompt, not for anything before it, and no longer than its limit.
      EXPECT_GE(took, kLimit - std::chrono::milliseconds(100));
      EXPECT_LT(took, kLimit + kSlack);
    }
    EXPECT_EQ(standIn.prompts(), 1);
    EXPECT_EQ(standIn.awaitDismissals(1), 0);
  }

  // A provider that answers again is answered by the same keychain at once.
  environment->service->startKeyring();
  keyring.stopped = false;
  keychain.add(kService, "recording-after-prompt", kKey);
  EXPECT_EQ(asVector(keychain.copy(kService, "recording-after-prompt")), kKey);
  EXPECT_TRUE(keychain.deleteItem(kService, "recording-after-prompt"));
}

// Nothing of a leftover decodes: only commits that recorded their place are sealed at launch.
class NoLeftoverAudio final : public SpoolLeftoverAudioReading {
 public:
  std::optional<SpoolLeftoverAudio> readLeftover(int) override { return std::nullopt; }
};

// Recordings of a spool over the real keyring, each with one part captured.
struct MeetingSpool {
  explicit MeetingSpool(std::shared_ptr<Keychain> keychain)
      : keys(std::make_shared<SecretServiceRecordingKeyStore>(std::move(keychain), random)) {}

  std::unique_ptr<EncryptedSpool> spoolWith(SpoolLockRegistry& registry) const {
    return std::make_unique<EncryptedSpool>(root, keys, random, std::make_shared<FileSystemCapacity>(),
                                            std::make_shared<NoSpoolFault>(), SpoolPolicy{}, registry);
  }
  void create(EncryptedSpool& spool, const std::string& id) const {
    spool.createRecording(openSpoolManifest(id));
  }
  static std::string audio(const std::string& id) { return std::string(700, id.back()); }
  void captureFirstPart(EncryptedSpool& spool, const std::string& id) const {
    const SpoolPrivatePartFile handle = spool.reservePart(id, SpoolTrack::microphone, 0, codec);
    std::ofstream(handle.destination, std::ios::binary) << audio(id);
    const SpoolPartTiming timing{SpoolPartTiming::Available{1, 0, 30'000'000'000ULL, 480'000}};
    EXPECT_NO_THROW(spool.commitPart(handle, 0, 30'000, timing));
  }
  static std::string readFirstPart(EncryptedSpool& spool, const std::string& id) {
    std::string read;
    spool.streamDecryptedPart(id, SpoolTrack::microphone, 0, [&](std::span<const std::uint8_t> chunk) {
      read.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    });
    return read;
  }
  // A launch after the end: the recording a crash or a quit left with its key pending is sealed
  // with a key stored now.
  void expectSealedAtTheNextLaunch(const std::string& id) const {
    NoLeftoverAudio reader;
    SpoolLockRegistry launchRun;
    const auto launched = spoolWith(launchRun);
    const auto closed = launched->closeInterruptedRecordings(reader, std::chrono::system_clock::now());
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].recordingID, id);
    EXPECT_EQ(closed[0].failure, std::nullopt);
    EXPECT_EQ(closed[0].sealed,
              (std::vector<InterruptedRecordingClose::SealedPart>{{SpoolTrack::microphone, 0, 30'000}}));
    EXPECT_EQ(readFirstPart(*launched, id), audio(id));
  }
  void expectNoPlaintextLeft(const std::string& id) const {
    EXPECT_FALSE(std::filesystem::exists(root / id / "key-pending")) << id;
    EXPECT_TRUE(std::filesystem::is_empty(root / id / "private")) << id;
  }

  TempDirectory temp;
  const std::filesystem::path root = temp.path() / "Recordings";
  std::shared_ptr<SystemRandomness> random = std::make_shared<SystemRandomness>();
  std::shared_ptr<SecretServiceRecordingKeyStore> keys;
  const SpoolCodec codec = kPartCodec;
};

// A meeting that starts while the login keyring is locked: capture does not wait for it. One
// recording goes on in this process and is sealed once the keyring is unlocked; another is left
// by a process that ended before the unlock (its spool dropped without a close), and the next
// launch seals it with a key stored then.
TEST(SecretServiceKeychainTest, AMeetingStartedWhileTheKeyringIsLockedKeepsItsAudio) {
  MeetingSpool meetings(std::make_shared<SecretServiceKeychain>(std::chrono::seconds(2)));
  const auto spoolWith = [&](SpoolLockRegistry& registry) { return meetings.spoolWith(registry); };
  const auto create = [&](EncryptedSpool& spool, const std::string& id) { meetings.create(spool, id); };
  const auto captureFirstPart = [&](EncryptedSpool& spool, const std::string& id) {
    meetings.captureFirstPart(spool, id);
  };
  const auto& root = meetings.root;
  const auto& keys = meetings.keys;
  const std::string live = "rec-locked-live-1";
  const std::string ended = "rec-locked-ended-2";

  lockDefaultCollection();
  SpoolLockRegistry locks;
  const auto spool = spoolWith(locks);
  create(*spool, live);
  captureFirstPart(*spool, live);
  {
    SpoolLockRegistry endedRun;
    const auto endedSpool = spoolWith(endedRun);
    create(*endedSpool, ended);
    captureFirstPart(*endedSpool, ended);
  }
  for (const std::string& id : {live, ended}) {
    EXPECT_TRUE(spool->loadManifest(id).parts.empty()) << id;
    EXPECT_TRUE(std::filesystem::exists(root / id / "key-pending")) << id;
  }

  environment->service->stopKeyring();
  environment->service->startKeyring();  // unlocked again
  spool->retryPendingRecordingKeys().wait();
  EXPECT_EQ(spool->loadManifest(live).parts.size(), 1u);
  spool->closeManifest(live, "2026-03-01T09:15:01Z", {"UTC", 0}, "2026-03-01T09:16:01Z", {}, {});
  EXPECT_EQ(MeetingSpool::readFirstPart(*spool, live), MeetingSpool::audio(live));

  meetings.expectSealedAtTheNextLaunch(ended);
  for (const std::string& id : {live, ended}) {
    meetings.expectNoPlaintextLeft(id);
    keys->deleteKey(id);
  }
}

// The quit while a meeting's key waits for the locked keyring, its real prompt up and nobody
// answering, with the keychain's production call limit: the key worker's call and another caller's
// are answered at once, not at the limit, the spool goes without waiting for the keyring, and no
// further prompt is asked for. The key stays pending on disk, and the next launch after the unlock
// seals the part with a key stored then.
TEST(SecretServiceKeychainTest, AQuitDoesNotWaitForTheLockedKeyringAndKeepsTheKeyPending) {
  using Code = KeychainError::Code;
  UnansweredKeyringPrompter user(environment->service->busAddress());
  auto keychain = std::make_shared<SecretServiceKeychain>();
  MeetingSpool meetings(keychain);
  const std::string id = "rec-locked-quit-3";
  keychain->add(kService, "recording-quit", kKey);

  environment->service->lockLoginKeyring();
  SpoolLockRegistry locks;
  auto spool = meetings.spoolWith(locks);
  meetings.create(*spool, id);
  meetings.captureFirstPart(*spool, id);
  ASSERT_TRUE(user.awaitShown(1));
  auto waiting = std::async(std::launch::async, [&] { return errorOf([&] { keychain->copy(kService, "recording-quit"); }); });

  keychain->abandonWaits();
  // Far inside the call limit of a minute, on a loaded machine too.
  constexpr std::chrono::seconds kWellWithinTheLimit{20};
  ASSERT_EQ(waiting.wait_for(kWellWithinTheLimit), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Code::unavailable);
  auto released = std::async(std::launch::async, [&] { spool.reset(); });
  ASSERT_EQ(released.wait_for(kWellWithinTheLimit), std::future_status::ready);
  EXPECT_EQ(errorOf([&] { keychain->add(kService, "recording-after-quit", kKey); }), Code::unavailable);
  EXPECT_TRUE(std::filesystem::exists(meetings.root / id / "key-pending"));
  EXPECT_EQ(user.shown(), 1);

  environment->service->unlockLoginKeyringWithoutPrompt();
  EXPECT_TRUE(environment->service->keyringRunning());
  keychain = std::make_shared<SecretServiceKeychain>();
  meetings.keys = std::make_shared<SecretServiceRecordingKeyStore>(keychain, meetings.random);
  meetings.expectSealedAtTheNextLaunch(id);
  meetings.expectNoPlaintextLeft(id);
  meetings.keys->deleteKey(id);
  EXPECT_TRUE(keychain->deleteItem(kService, "recording-quit"));
}

// Counts the availability observer's calls.
class AvailabilityCount {
 public:
  explicit AvailabilityCount(Keychain& keychain) : keychain_(keychain) {
    token_ = keychain_.addAvailabilityObserver([this] {
      {
        const std::lock_guard lock(mutex_);
        ++calls_;
      }
      called_.notify_all();
    });
  }
  ~AvailabilityCount() { keychain_.removeAvailabilityObserver(token_); }
  AvailabilityCount(const AvailabilityCount&) = delete;
  AvailabilityCount& operator=(const AvailabilityCount&) = delete;

  int calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether it was called more than `seen` times, waited for up to a few seconds.
  bool awaitMoreThan(int seen) {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ > seen; });
  }

 private:
  Keychain& keychain_;
  std::uint64_t token_ = 0;
  std::mutex mutex_;
  std::condition_variable called_;
  int calls_ = 0;
};

// A Secret Service that comes back on the bus (the daemon restarted) may answer what it could not:
// the observers hear of it, and the keychain goes on over it.
TEST(SecretServiceKeychainTest, AProviderThatAppearsOnTheBusIsHeardOf) {
  SecretServiceKeychain keychain;
  AvailabilityCount availability(keychain);
  keychain.add(kService, "recording-provider", kKey);
  environment->service->stopKeyring();
  EXPECT_EQ(errorOf([&] { keychain.copy(kService, "recording-provider"); }), KeychainError::Code::unavailable);
  const int before = availability.calls();
  environment->service->startKeyring();
  EXPECT_TRUE(availability.awaitMoreThan(before));
  EXPECT_EQ(asVector(keychain.copy(kService, "recording-provider")), kKey);
  EXPECT_TRUE(keychain.deleteItem(kService, "recording-provider"));
}

// The login keyring locked as a screen locker leaves it, with gnome-keyring's real unlock prompt
// shown to a user who does not answer: every call past its limit is unavailable, never an absent
// item; one prompt serves them all and stays up; a call waiting on it goes on, and the observers
// hear of it, as soon as the keyring is unlocked another way — after which the daemon still runs.
TEST(SecretServiceKeychainTest, ALockedKeyringPromptsOnceAndResumesWhenUnlockedAnotherWay) {
  using Code = KeychainError::Code;
  constexpr std::chrono::seconds kLimit{3};
  UnansweredKeyringPrompter user(environment->service->busAddress());
  SecretServiceKeychain keychain(kLimit);
  AvailabilityCount availability(keychain);
  keychain.add(kService, "recording-locked", kKey);

  environment->service->lockLoginKeyring();
  EXPECT_EQ(errorOf([&] { keychain.copy(kService, "recording-locked"); }), Code::unavailable);
  ASSERT_TRUE(user.awaitShown(1));
  for (const auto& [what, call] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"copy", [&] { keychain.copy(kService, "recording-locked"); }},
           {"add", [&] { keychain.add(kService, "recording-new", kKey); }}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(errorOf(call), Code::unavailable);
  }
  EXPECT_EQ(user.shown(), 1);
  const int before = availability.calls();

  // A read and a store wait on the prompt; the keyring is unlocked meanwhile without it. Neither
  // waits on for the prompt still up: the store, which asks the collection, goes on as the read does.
  auto waiting = std::async(std::launch::async, [&] { return keychain.copy(kService, "recording-locked"); });
  auto storing = std::async(std::launch::async, [&] { keychain.add(kService, "recording-stored-on-unlock", kKey); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  environment->service->unlockLoginKeyringWithoutPrompt();
  EXPECT_EQ(asVector(waiting.get()), kKey);
  EXPECT_NO_THROW(storing.get());
  EXPECT_EQ(asVector(keychain.copy(kService, "recording-stored-on-unlock")), kKey);
  EXPECT_TRUE(keychain.deleteItem(kService, "recording-stored-on-unlock"));
  EXPECT_TRUE(availability.awaitMoreThan(before));

  EXPECT_EQ(user.shown(), 1);
  EXPECT_EQ(user.withdrawn(), 0);
  EXPECT_TRUE(environment->service->keyringRunning());
  EXPECT_TRUE(keychain.deleteItem(kService, "recording-locked"));
}

// An empty answer from a keyring with a locked collection says nothing of the item: a read or a
// delete of an item it never held waits for the unlocking like one of a locked item, and only the
// unlocked keyring's empty answer is taken for no item.
TEST(SecretServiceKeychainTest, AnEmptyAnswerOfALockedKeyringIsNoMissingItem) {
  using Code = KeychainError::Code;
  UnansweredKeyringPrompter user(environment->service->busAddress());
  SecretServiceKeychain keychain(std::chrono::seconds(2));
  environment->service->lockLoginKeyring();
  EXPECT_EQ(errorOf([&] { keychain.copy(kService, "recording-never-stored"); }), Code::unavailable);
  EXPECT_EQ(errorOf([&] { keychain.deleteItem(kService, "recording-never-stored"); }), Code::unavailable);
  EXPECT_EQ(errorOf([&] { keychain.update(kService, "recording-never-stored", kKey); }), Code::unavailable);
  EXPECT_EQ(user.shown(), 1);

  environment->service->unlockLoginKeyringWithoutPrompt();
  EXPECT_EQ(keychain.copy(kService, "recording-never-stored"), std::nullopt);
  EXPECT_FALSE(keychain.deleteItem(kService, "recording-never-stored"));
  EXPECT_EQ(errorOf([&] { keychain.update(kService, "recording-never-stored", kKey); }), Code::itemNotFound);
}

// The user cancels the unlock prompt: the calls waiting on it are answered unavailable, and no
// call of automatic work raises another prompt; the user's own asking does, once, and an
// unlocking another way lets the keychain ask again the next time the keyring is locked.
TEST(SecretServiceKeychainTest, ACancelledPromptIsNotAskedAgainUntilTheUserAsks) {
  using Code = KeychainError::Code;
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::seconds kLimit{20};
  UnansweredKeyringPrompter user(environment->service->busAddress(), UnansweredKeyringPrompter::User::declining);
  SecretServiceKeychain keychain(kLimit);
  keychain.add(kService, "recording-declined", kKey);

  environment->service->lockLoginKeyring();
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(errorOf([&] { keychain.copy(kService, "recording-declined"); }), Code::unavailable);
  EXPECT_EQ(user.shown(), 1);
  for (const auto& [what, call] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"copy", [&] { keychain.copy(kService, "recording-declined"); }},
           {"add", [&] { keychain.add(kService, "recording-after-decline", kKey); }},
           {"delete", [&] { keychain.deleteItem(kService, "recording-declined"); }}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(errorOf(call), Code::unavailable);
  }
  // Answered as the user answered, not at the limit.
  EXPECT_LT(Clock::now() - start, kLimit);
  EXPECT_EQ(user.shown(), 1);

  keychain.permitUnlockPrompt();
  EXPECT_EQ(errorOf([&] { keychain.copy(kService, "recording-declined"); }), Code::unavailable);
  EXPECT_EQ(user.shown(), 2);
  EXPECT_EQ(errorOf([&] { keychain.copy(kService, "recording-declined"); }), Code::unavailable);
  EXPECT_EQ(user.shown(), 2);

  environment->service->unlockLoginKeyringWithoutPrompt();
  EXPECT_EQ(asVector(keychain.copy(kService, "recording-declined")), kKey);
  environment->service->lockLoginKeyring();
  EXPECT_EQ(errorOf([&] { keychain.copy(kService, "recording-declined"); }), Code::unavailable);
  EXPECT_EQ(user.shown(), 3);
  environment->service->unlockLoginKeyringWithoutPrompt();
  EXPECT_TRUE(keychain.deleteItem(kService, "recording-declined"));
  EXPECT_TRUE(environment->service->keyringRunning());
}

// A recording's upload over the locked keyring, the prompt up and nobody answering: each run is put
// off at the call limit with nothing asked of the user and no second prompt; once the keyring is
// unlocked another way, the keychain says so and the next run uploads and finalizes it at once.
class LockedKeyringUploadTest : public LifecycleTest {};

TEST_F(LockedKeyringUploadTest, AnUploadHeldByALockedKeyringGoesOnOnceItIsUnlockedWithOnePrompt) {
  UnansweredKeyringPrompter user(environment->service->busAddress());
  auto real = std::make_shared<SecretServiceKeychain>(std::chrono::seconds(2));
  AvailabilityCount availability(*real);
  // The recording's key, in the real keyring.
  const auto key = keychain->copy(std::string(kRecordingKeyService), std::string(kRecordingID));
  ASSERT_TRUE(key);
  real->add(kRecordingKeyService, kRecordingID, key->span());
  server->readsBodies = true;
  UploadSide upload(root(), real, capacity, locks, clock, server);

  environment->service->lockLoginKeyring();
  // The first run, and a retry that falls due while the prompt is still up.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(upload.run(Phase::finalizeAfterUpload), Outcome::retryScheduled);
    EXPECT_TRUE(server->bodies.empty());
    const auto ledger = spool->loadOperationLedger(kRecordingID);
    ASSERT_TRUE(ledger);
    for (const RecordingDurableOperationState& recorded : ledger->entries()) {
      EXPECT_EQ(recorded.actionRequiredCode(), std::nullopt) << recorded.identity().operation;
    }
  }
  EXPECT_EQ(user.shown(), 1);
  const int before = availability.calls();

  environment->service->unlockLoginKeyringWithoutPrompt();
  ASSERT_TRUE(availability.awaitMoreThan(before));
  EXPECT_EQ(upload.run(Phase::finalizeAfterUpload), Outcome::finalizedBackupRetained);
  EXPECT_EQ(server->bodies.size(), static_cast<std::size_t>(kParts));
  EXPECT_EQ(server->requestsOf("finalize").size(), 1u);

  EXPECT_EQ(user.shown(), 1);
  EXPECT_EQ(user.withdrawn(), 0);
  EXPECT_TRUE(environment->service->keyringRunning());
  real->deleteItem(kRecordingKeyService, kRecordingID);
}

}  // namespace
}  // namespace lw::test
