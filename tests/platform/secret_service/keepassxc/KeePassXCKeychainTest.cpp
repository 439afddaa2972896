// The keychain and the spool's recording keys over the real KeePassXC serving the Secret Service,
// started by the test on a bus and a display of its own. KeePassXC leaves a locked database, or
// none open, out of its searches entirely: its answer is the same as for no such item, and only
// the state of its collections tells the two apart.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PrivateKeePassXC.h"
#include "platform/secret_service/StoredRecordingKey.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "spool/RecordingKeyStore.h"
#include "spool/SpoolError.h"
#include "support/KeychainContract.h"
#include "support/RecordingKeyStoreContract.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;
using Opened = PrivateKeePassXC::Opened;

// One KeePassXC for the whole run of this executable, started with its database unlocked.
class KeePassXCEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    keepassxc = std::make_unique<PrivateKeePassXC>();
    keepassxc->start(Opened::unlocked);
  }
  void TearDown() override { keepassxc.reset(); }
  std::unique_ptr<PrivateKeePassXC> keepassxc;
};

auto* const environment =
    static_cast<KeePassXCEnvironment*>(::testing::AddGlobalTestEnvironment(new KeePassXCEnvironment));

PrivateKeePassXC& keepassxc() { return *environment->keepassxc; }

// Nothing in these tests waits for a user who does not come: a short limit keeps each call brief.
constexpr std::chrono::seconds kCallLimit{4};
// Room for a loaded machine beyond a call's own limit.
constexpr std::chrono::seconds kSlack{10};

struct KeePassXCKeychainFactory {
  static std::unique_ptr<Keychain> make() { return std::make_unique<SecretServiceKeychain>(kCallLimit); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(KeePassXC, KeychainContract, KeePassXCKeychainFactory);
INSTANTIATE_TYPED_TEST_SUITE_P(KeePassXC, RecordingKeyStoreContract, KeePassXCKeychainFactory);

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

  bool awaitCalled() {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, kSlack, [&] { return calls_ > 0; });
  }

 private:
  Keychain& keychain_;
  std::uint64_t token_ = 0;
  std::mutex mutex_;
  std::condition_variable called_;
  int calls_ = 0;
};

// A key stored while the database was open, then KeePassXC left locked, or with no database open.
struct LockedCase {
  const char* name;
  PrivateKeePassXC::Settings settings;
  std::function<void()> lock;
  // The user closes every unlock dialog KeePassXC shows meanwhile.
  bool userClosesTheDialog = false;
  // KeePassXC is started again to be left so: the app is launched after it.
  bool restartsKeePassXC = false;
};

void PrintTo(const LockedCase& locked, std::ostream* out) { *out << locked.name; }

class KeePassXCLockedTest : public ::testing::TestWithParam<LockedCase> {};

// Runs the call while the user closes each unlock dialog that shows up, until the call answers;
// how many were closed goes to `closed`.
Outcome whileTheUserClosesEachDialog(const std::function<Outcome()>& call, int& closed) {
  auto answer = std::async(std::launch::async, call);
  const auto deadline = std::chrono::steady_clock::now() + kCallLimit + kSlack;
  closed = 0;
  while (answer.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    if (keepassxc().closeUnlockDialog(200ms)) ++closed;
  }
  if (answer.wait_for(kSlack) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not answer after its limit";
    return "no answer";
  }
  return answer.get();
}

// A locked database is never a lost key: nothing KeePassXC answers while its collection is locked
// (its search answers as for no item) may be taken for one, and the item is there once unlocked.
TEST_P(KeePassXCLockedTest, ALockedDatabaseIsUnavailableNeverAMissingKey) {
  const LockedCase& locked = GetParam();
  keepassxc().start(Opened::unlocked, locked.settings);
  StoredKey stored(kCallLimit);
  ASSERT_EQ(stored.copy(), "the key");

  if (locked.restartsKeePassXC) stored.quit();
  locked.lock();
  if (locked.restartsKeePassXC) stored.launch();
  const std::vector<std::pair<const char*, std::function<Outcome()>>> calls = {
      {"copy", [&] { return stored.copy(); }},
      {"delete", [&] { return stored.remove(); }},
      {"load the recording key", [&] { return stored.load(); }},
  };
  const std::vector<Outcome> expected = {"unavailable", "unavailable", "keyUnavailable"};
  int closed = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    if (locked.userClosesTheDialog) {
      int closedNow = 0;
      EXPECT_EQ(whileTheUserClosesEachDialog(calls[i].second, closedNow), expected[i]);
      closed += closedNow;
    } else {
      EXPECT_EQ(calls[i].second(), expected[i]);
    }
  }
  // KeePassXC may answer a search that comes right after a closed dialog without showing another.
  if (locked.userClosesTheDialog) {
    EXPECT_GE(closed, 1) << "KeePassXC showed no unlock dialog";
  }

  keepassxc().unlockThroughKeePassXC();
  EXPECT_EQ(stored.copy(), "the key");
  EXPECT_EQ(stored.load(), "the key");
}

INSTANTIATE_TEST_SUITE_P(
    KeePassXC, KeePassXCLockedTest,
    ::testing::Values(
        LockedCase{"LockedOverTheSecretService", {.unlockBeforeSearch = false},
                   [] { keepassxc().lockOverSecretService(); }},
        LockedCase{"LockedByKeePassXC", {.unlockBeforeSearch = false}, [] { keepassxc().lockAllDatabases(); }},
        LockedCase{"OpenedLocked", {.unlockBeforeSearch = false},
                   [] { keepassxc().start(Opened::locked, {.unlockBeforeSearch = false}); }, false, true},
        LockedCase{"NoDatabaseOpen", {.unlockBeforeSearch = false},
                   [] { keepassxc().start(Opened::noDatabase, {.unlockBeforeSearch = false}); }, false, true},
        LockedCase{"UnlockDialogLeftUnanswered", {.unlockBeforeSearch = true},
                   [] { keepassxc().lockOverSecretService(); }},
        LockedCase{"UnlockDialogClosedByTheUser", {.unlockBeforeSearch = true},
                   [] { keepassxc().lockOverSecretService(); }, true},
        LockedCase{"NoDatabaseOpenAndItsDialogClosedByTheUser", {.unlockBeforeSearch = true},
                   [] { keepassxc().start(Opened::noDatabase, {.unlockBeforeSearch = true}); }, true, true}),
    [](const ::testing::TestParamInfo<LockedCase>& info) { return std::string(info.param.name); });

// With the database open, an empty search does prove the item gone.
TEST(KeePassXCKeychainTest, AnItemDeletedWhileTheDatabaseIsOpenIsAMissingKey) {
  for (const bool unlockBeforeSearch : {false, true}) {
    SCOPED_TRACE(unlockBeforeSearch ? "UnlockBeforeSearch on" : "UnlockBeforeSearch off");
    keepassxc().start(Opened::unlocked, {.unlockBeforeSearch = unlockBeforeSearch});
    StoredKey stored(kCallLimit);
    EXPECT_EQ(stored.remove(), "deleted");
    EXPECT_EQ(stored.copy(), "no item");
    EXPECT_EQ(stored.remove(), "no item");
    EXPECT_EQ(stored.load(), "missingKey");
  }
}

// KeePassXC quit and started again while the keychain is connected (its user restarts it, or it is
// updated): the keychain goes on over the new one, with the database opened unlocked or locked.
TEST(KeePassXCKeychainTest, AKeePassXCStartedAgainIsAnsweredByTheSameKeychain) {
  for (const Opened opened : {Opened::unlocked, Opened::locked}) {
    SCOPED_TRACE(opened == Opened::unlocked ? "opened unlocked" : "opened locked");
    keepassxc().start(Opened::unlocked);
    StoredKey stored(kCallLimit);
    keepassxc().start(opened);
    if (opened == Opened::locked) keepassxc().unlockThroughKeePassXC();
    EXPECT_EQ(stored.copy(), "the key");
  }
}

// A call that met the locked database goes on when it is unlocked some other way than through the
// keychain's own prompt, and whoever waits for the keyring hears of it.
struct UnlockCase {
  const char* name;
  PrivateKeePassXC::Settings settings;
  std::function<void()> lock;
  std::function<void()> unlock;
  // KeePassXC is started again to be left so: the app is launched after it.
  bool restartsKeePassXC = false;
};

void PrintTo(const UnlockCase& unlock, std::ostream* out) { *out << unlock.name; }

class KeePassXCUnlockedAnotherWayTest : public ::testing::TestWithParam<UnlockCase> {};

TEST_P(KeePassXCUnlockedAnotherWayTest, AWaitingCallGoesOnWithTheKeyAndTheObserversHearOfIt) {
  const UnlockCase& unlocking = GetParam();
  constexpr std::chrono::seconds kLimit{30};
  keepassxc().start(Opened::unlocked, unlocking.settings);
  StoredKey stored(kLimit);
  if (unlocking.restartsKeePassXC) stored.quit();
  unlocking.lock();
  if (unlocking.restartsKeePassXC) stored.launch();
  AvailabilityCount availability(stored.keychain());

  auto answer = std::async(std::launch::async, [&] { return stored.copy(); });
  // Long enough for an answer that does not wait to have come.
  if (answer.wait_for(2s) == std::future_status::ready) {
    ADD_FAILURE() << "the call did not wait for the locked database; it answered " << answer.get();
    return;
  }
  unlocking.unlock();
  ASSERT_EQ(answer.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(answer.get(), "the key");
  EXPECT_TRUE(availability.awaitCalled());
}

INSTANTIATE_TEST_SUITE_P(
    KeePassXC, KeePassXCUnlockedAnotherWayTest,
    ::testing::Values(
        UnlockCase{"UnlockedThroughKeePassXC", {.unlockBeforeSearch = false},
                   [] { keepassxc().lockOverSecretService(); }, [] { keepassxc().unlockThroughKeePassXC(); }},
        UnlockCase{"OpenedThroughKeePassXC", {.unlockBeforeSearch = false},
                   [] { keepassxc().start(Opened::noDatabase, {.unlockBeforeSearch = false}); },
                   [] { keepassxc().unlockThroughKeePassXC(); }, true},
        UnlockCase{"UserAnswersTheDialogOfTheSearch", {.unlockBeforeSearch = true},
                   [] { keepassxc().lockOverSecretService(); }, [] { keepassxc().answerUnlockDialog(); }}),
    [](const ::testing::TestParamInfo<UnlockCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::test
