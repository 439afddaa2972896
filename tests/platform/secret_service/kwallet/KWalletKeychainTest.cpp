// The keychain and the spool's recording keys over the real KWallet (kwalletd5) serving the Secret
// Service, started by the test on a bus and a display of its own. A closed wallet lists its items
// as locked.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PrivateKWallet.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/secret_service/StoredRecordingKey.h"
#include "support/KeychainContract.h"
#include "support/RecordingKeyStoreContract.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// One KWallet for the whole run of this executable, its wallet made and open.
class KWalletEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { kwallet = std::make_unique<PrivateKWallet>(); }
  void TearDown() override { kwallet.reset(); }
  std::unique_ptr<PrivateKWallet> kwallet;
};

auto* const environment =
    static_cast<KWalletEnvironment*>(::testing::AddGlobalTestEnvironment(new KWalletEnvironment));

PrivateKWallet& kwallet() { return *environment->kwallet; }

// Nothing in these tests waits for a user who does not come: a short limit keeps each call brief.
constexpr std::chrono::seconds kCallLimit{4};
// Room for a loaded machine beyond a call's own limit.
constexpr std::chrono::seconds kSlack{10};

struct KWalletKeychainFactory {
  static std::unique_ptr<Keychain> make() { return std::make_unique<SecretServiceKeychain>(kCallLimit); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(KWallet, KeychainContract, KWalletKeychainFactory);
INSTANTIATE_TYPED_TEST_SUITE_P(KWallet, RecordingKeyStoreContract, KWalletKeychainFactory);

// A key stored while the wallet was open, then the wallet closed.
struct ClosedCase {
  const char* name;
  std::function<void()> close;
  // The user cancels every password dialog KWallet shows meanwhile; otherwise nobody answers it.
  bool userCancelsTheDialog = false;
};

void PrintTo(const ClosedCase& closed, std::ostream* out) { *out << closed.name; }

class KWalletClosedTest : public ::testing::TestWithParam<ClosedCase> {};

// Runs the call while the user cancels each password dialog that shows up, until the call answers.
Outcome whileTheUserCancelsEachDialog(const std::function<Outcome()>& call, int& cancelled) {
  auto answer = std::async(std::launch::async, call);
  const auto deadline = std::chrono::steady_clock::now() + kCallLimit + kSlack;
  cancelled = 0;
  while (answer.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    if (kwallet().cancelPasswordDialog(200ms)) ++cancelled;
  }
  if (answer.wait_for(kSlack) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not answer after its limit";
    return "no answer";
  }
  return answer.get();
}

// A closed wallet is never a lost key, and the item is there once the user opens it.
TEST_P(KWalletClosedTest, AClosedWalletIsUnavailableNeverAMissingKey) {
  const ClosedCase& closed = GetParam();
  StoredKey stored(kCallLimit);
  ASSERT_EQ(stored.copy(), "the key");

  closed.close();
  const std::vector<std::pair<const char*, std::function<Outcome()>>> calls = {
      {"copy", [&] { return stored.copy(); }},
      {"delete", [&] { return stored.remove(); }},
      {"load the recording key", [&] { return stored.load(); }},
  };
  const std::vector<Outcome> expected = {"unavailable", "unavailable", "keyUnavailable"};
  int cancelled = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    if (closed.userCancelsTheDialog) {
      int cancelledNow = 0;
      EXPECT_EQ(whileTheUserCancelsEachDialog(calls[i].second, cancelledNow), expected[i]);
      cancelled += cancelledNow;
    } else {
      EXPECT_EQ(calls[i].second(), expected[i]);
    }
  }
  if (closed.userCancelsTheDialog) {
    EXPECT_GE(cancelled, 1) << "KWallet showed no password dialog";
  }

  kwallet().unlockAsTheUser();
  EXPECT_EQ(stored.copy(), "the key");
  EXPECT_EQ(stored.load(), "the key");
}

INSTANTIATE_TEST_SUITE_P(
    KWallet, KWalletClosedTest,
    ::testing::Values(ClosedCase{"LockedOverTheSecretService", [] { kwallet().lockOverSecretService(); }},
                      ClosedCase{"ClosedByKWallet", [] { kwallet().closeAllWallets(); }},
                      ClosedCase{"PasswordDialogCancelledByTheUser", [] { kwallet().lockOverSecretService(); }, true}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

// With the wallet open, an empty search does prove the item gone.
TEST(KWalletKeychainTest, AnItemDeletedWhileTheWalletIsOpenIsAMissingKey) {
  StoredKey stored(kCallLimit);
  EXPECT_EQ(stored.remove(), "deleted");
  EXPECT_EQ(stored.copy(), "no item");
  EXPECT_EQ(stored.remove(), "no item");
  EXPECT_EQ(stored.load(), "missingKey");
}

}  // namespace
}  // namespace lw::test
