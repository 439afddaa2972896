// The token refresh: one request per epoch however many ask, the idempotency key fixed in the
// keychain before the request leaves, and a fence that makes a refresh of an old lifetime store
// nothing.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"
#include "connection/DeviceSessionRefreshCoordinator.h"
#include "core/async/Task.h"
#include "support/SeededRandomSource.h"
#include "support/async/ManualClock.h"

namespace lw::test {
namespace {

using Code = DesktopCompanionClientError::Code;

// The cases run DeviceSessionRefreshCoordinator on a hand-driven io_context, with a scripted
// keychain behind the real credential store and a fake API that holds each request until the test
// answers it. A typical case seeds the keychain, starts refresh(), calls runReady so the request
// goes out, then answers or fails it and calls runReady again. What is checked is the caller's
// outcome together with the keychain item, because a refresh that reports the right error can
// still leave the wrong credential behind. The last case drives the lifecycle fence alone, without
// a coordinator.
StoredCredential refreshingCredential() { return pairedCredential(); }

// The default ids are the ones the paired credential is accepted with. Passing another device or
// deployment id gives an answer that succeeds as a request but must be refused as a mismatch.
TokenPair answer(std::string deviceID = "device_0001", std::string deploymentID = "deployment_0001") {
  TokenPair pair;
  pair.accessToken = "access-0002";
  pair.accessTokenExpiresAt = std::chrono::sys_days{std::chrono::January / 2 / 2024};
  pair.refreshToken = "refresh-0002";
  pair.deviceID = std::move(deviceID);
  pair.deploymentID = DeploymentID{std::move(deploymentID)};
  pair.scopes = {"recordings:write"};
  return pair;
}

// Only the refresh token differs from the paired credential. No pending key is set here, so
// comparing with this value also proves that the key was cleared.
StoredCredential renewed() {
  StoredCredential stored = refreshingCredential();
  stored.refreshToken = "refresh-0002";
  return stored;
}

// A key of 32 bytes is 256 bits; at 6 bits a character that needs 43 characters, and the URL-safe
// alphabet here leaves no room for '=' padding.
bool isBase64UrlKey(const std::string& key) {
  return key.size() == 43 && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                                 std::string::npos;
}

class DeviceSessionRefreshTest : public ::testing::Test {
 protected:
  std::optional<StoredCredential> stored() { return storedCredential(*keychain); }
  // Takes the key from the first recorded request, so it may be called only once a request was
  // sent; before that at(0) throws. Loops that clear the requests each round therefore get the key
  // of the current round.
  StoredCredential pending() const {
    StoredCredential withKey = refreshingCredential();
    withKey.pendingRefreshIdempotencyKey = api->requests.at(0).idempotencyKey;
    return withKey;
  }
  DeviceSessionRefreshLifecycleFence& fence() { return *coordinator.lifecycleFence(); }

  // Declared first so that it is destroyed last: the store and the coordinator below both hold
  // executors of this context.
  asio::io_context context;
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  std::shared_ptr<SecretServiceCredentialStore> store =
      std::make_shared<SecretServiceCredentialStore>(context.get_executor(), keychain);
  // The fake shares the keychain so that it can note, at the moment of sending, what was stored
  // then; that is the only way to see the order of write and request.
  std::shared_ptr<FakeRefreshAPI> api = std::make_shared<FakeRefreshAPI>(keychain);
  // The fixed seed makes the keys the same on each run, while successive draws within one test
  // still differ.
  DeviceSessionRefreshCoordinator coordinator{makeStrand(context.get_executor()), api, store,
                                              std::make_shared<SeededRandomSource>(7)};
};

TEST_F(DeviceSessionRefreshTest, TenConcurrentCallersShareOneRequestWhoseKeyWasStoredBeforeItLeft) {
  storeCredential(*keychain, refreshingCredential());
  std::vector<Started<std::optional<TokenPair>>> callers;
  for (int i = 0; i < 10; ++i) callers.push_back(start(context, coordinator.refresh()));
  runReady(context);

  ASSERT_EQ(api->requests.size(), 1U);
  // A copy, because the second refresh below adds to the list and a reference into it could be
  // left dangling.
  const FakeRefreshAPI::Request request = api->requests[0];
  EXPECT_TRUE(isBase64UrlKey(request.idempotencyKey)) << request.idempotencyKey;
  EXPECT_EQ(request.storedWhenSent, pending()) << "the key is in the keychain before the request is sent";
  EXPECT_EQ(request.credential.refreshToken, "refresh-0001");
  EXPECT_EQ(request.deployment, "https://lumen.example.com/");

  api->answer(answer());
  runReady(context);
  for (auto& caller : callers) {
    ASSERT_TRUE(caller.done());
    EXPECT_EQ(caller.get(), answer());
  }
  EXPECT_EQ(stored(), renewed()) << "the rotated token is stored and the key cleared";

  // The refresh is over: the next caller starts a new one.
  auto next = start(context, coordinator.refresh());
  runReady(context);
  EXPECT_EQ(api->requests.size(), 2U);
  // The first key was cleared on success, so this refresh has to draw its own; reusing the old one
  // would present a new refresh as a repeat of the finished one.
  EXPECT_NE(api->requests[1].idempotencyKey, request.idempotencyKey);
  api->fail(Code::temporaryUnavailable);
  runReady(context);
  EXPECT_EQ(next.outcome(), "temporary_unavailable");
}

// After a temporary failure the client can't know whether the server already rotated the token.
// Repeating the same key with the same token marks the retry as the same refresh.
TEST_F(DeviceSessionRefreshTest, AFailedAttemptKeepsItsKeyAndTheRetryRepeatsKeyAndTokenWithoutWriting) {
  storeCredential(*keychain, refreshingCredential());
  auto first = start(context, coordinator.refresh());
  runReady(context);
  api->fail(Code::temporaryUnavailable);
  runReady(context);
  EXPECT_EQ(first.outcome(), "temporary_unavailable");
  // The old refresh token is still there, now with the key beside it, which is what the retry
  // starts from.
  EXPECT_EQ(stored(), pending());

  const int writesBefore = keychain->writes;
  auto retry = start(context, coordinator.refresh());
  runReady(context);
  ASSERT_EQ(api->requests.size(), 2U);
  EXPECT_EQ(api->requests[1].idempotencyKey, api->requests[0].idempotencyKey);
  EXPECT_EQ(api->requests[1].credential.refreshToken, "refresh-0001");
  // Checked before the answer is given, since storing the rotated token afterwards is a write of
  // its own.
  EXPECT_EQ(keychain->writes, writesBefore) << "a stored key is sent as it is";
  api->answer(answer());
  runReady(context);
  EXPECT_EQ(retry.get(), answer());
  EXPECT_EQ(stored(), renewed());
}

TEST_F(DeviceSessionRefreshTest, FinalAnswersRemoveTheCredentialUnlessSomebodyReplacedIt) {
  struct Case {
    const char* name;
    std::function<void(FakeRefreshAPI&)> serverSays;
    const char* outcome;
  };
  // The first two entries are errors from the server. The last two are successful answers carrying
  // a foreign id, which must end the credential just the same.
  const std::vector<Case> cases = {
      {"revoked", [](FakeRefreshAPI& a) { a.fail(Code::revoked); }, "revoked"},
      {"recovery expired", [](FakeRefreshAPI& a) { a.fail(Code::recoveryExpired); }, "recovery_expired"},
      {"another device", [](FakeRefreshAPI& a) { a.answer(answer("device_0002")); }, "deployment_identity_mismatch"},
      {"another deployment", [](FakeRefreshAPI& a) { a.answer(answer("device_0001", "deployment_0002")); },
       "deployment_identity_mismatch"},
  };
  StoredCredential replacement = refreshingCredential();
  replacement.refreshToken = "refresh-from-a-new-pairing";
  for (const Case& test : cases) {
    for (const bool replacedMeanwhile : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (replacedMeanwhile ? ", replaced meanwhile" : ""));
      // Without this the count below would include earlier rounds.
      api->requests.clear();
      storeCredential(*keychain, refreshingCredential());
      auto caller = start(context, coordinator.refresh());
      runReady(context);
      ASSERT_EQ(api->requests.size(), 1U);
      // The swap happens while the request is in flight, so the coordinator still works with the
      // old credential when the answer comes.
      if (replacedMeanwhile) storeCredential(*keychain, replacement);
      test.serverSays(*api);
      runReady(context);
      if (replacedMeanwhile) {
        // The server's verdict was about the old credential, so it is neither reported nor applied
        // to the new one. Even "revoked" turns into "credential_upgrade_required" here.
        EXPECT_EQ(caller.outcome(), "credential_upgrade_required");
        EXPECT_EQ(stored(), replacement);
      } else {
        EXPECT_EQ(caller.outcome(), test.outcome);
        EXPECT_EQ(stored(), std::nullopt);
      }
    }
  }
}

TEST_F(DeviceSessionRefreshTest, AMismatchWhoseCleanupFailsSaysSo) {
  storeCredential(*keychain, refreshingCredential());
  auto caller = start(context, coordinator.refresh());
  runReady(context);
  // Set once the request is out, so the fault hits the deletion that the mismatch below triggers.
  keychain->failNext(KeychainOperation::deleteItem, kCredentialService, KeychainError::Code::unavailable);
  api->answer(answer("device_0002"));
  runReady(context);
  EXPECT_EQ(caller.outcome(), "deployment_identity_mismatch_cleanup_failed");
  // The failed deletion leaves the item as it was when the request left, key included.
  EXPECT_EQ(stored(), pending());
}

TEST_F(DeviceSessionRefreshTest, InvalidationCancelsTheRequestStoresNothingAndTheNextCallerStartsAfresh) {
  storeCredential(*keychain, refreshingCredential());
  auto cancelled = start(context, coordinator.refresh());
  runReady(context);
  ASSERT_EQ(api->waitingCount(), 1U);
  // Starts a new epoch and cancels the task registered for the old one; the cancellation reaches
  // the request when the context runs next.
  fence().invalidate();
  runReady(context);
  EXPECT_EQ(api->waitingCount(), 0U) << "the running request was cancelled";
  EXPECT_EQ(cancelled.outcome(), "cancelled");
  EXPECT_EQ(stored(), pending()) << "the key stays for the next attempt; nothing else changed";

  auto next = start(context, coordinator.refresh());
  runReady(context);
  ASSERT_EQ(api->requests.size(), 2U) << "a refresh of the new epoch, not the old one joined";
  // Cancellation left the key in the keychain, so the new epoch continues with it instead of
  // drawing another.
  EXPECT_EQ(api->requests[1].idempotencyKey, api->requests[0].idempotencyKey);
  api->answer(answer());
  runReady(context);
  EXPECT_EQ(next.get(), answer());
}

TEST_F(DeviceSessionRefreshTest, AnAnswerArrivingAfterInvalidationIsDropped) {
  // The fake now ignores cancellation, which lets an answer arrive after the epoch has moved on.
  // Here the epoch check has to stop it, not the cancelled request.
  api->cancellable = false;
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "revoked" : "success");
    api->requests.clear();
    storeCredential(*keychain, refreshingCredential());
    auto caller = start(context, coordinator.refresh());
    runReady(context);
    fence().invalidate();
    if (failing) {
      api->fail(Code::revoked);
    } else {
      api->answer(answer());
    }
    runReady(context);
    // Success and revocation end alike, because an answer from an old epoch isn't acted on
    // whatever it says.
    EXPECT_EQ(caller.outcome(), "credential_upgrade_required");
    EXPECT_EQ(stored(), pending()) << "neither the new token stored nor the credential deleted";
  }
}

TEST_F(DeviceSessionRefreshTest, CredentialsThatCannotBeRefreshedSendNothing) {
  struct Case {
    const char* name;
    std::optional<StoredCredential> stored;
    const char* outcome;
  };
  StoredCredential oldProtocol = refreshingCredential();
  oldProtocol.protocolVersion = 1;
  StoredCredential noDeploymentID = refreshingCredential();
  noDeploymentID.deploymentID.reset();
  StoredCredential plainHTTP = refreshingCredential();
  plainHTTP.deploymentURL = "http://lumen.example.com/";
  // Having no credential is not an error: the refresh completes normally without asking the
  // server. The other three entries fail, each because of the one field changed above.
  const std::vector<Case> cases = {
      {"no credential", std::nullopt, "ok"},
      {"protocol 1", oldProtocol, "credential_upgrade_required"},
      {"no deployment id", noDeploymentID, "credential_upgrade_required"},
      {"address no longer valid", plainHTTP, "other"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    (void)keychain->items.deleteItem(kCredentialService, kCredentialAccount);
    // The item was deleted just before, so the first case really runs with an empty keychain and
    // no case sees the item of the one before.
    if (test.stored) storeCredential(*keychain, *test.stored);
    auto caller = start(context, coordinator.refresh());
    runReady(context);
    ASSERT_TRUE(caller.done());
    EXPECT_EQ(caller.outcome(), test.outcome);
    EXPECT_TRUE(api->requests.empty());
    EXPECT_EQ(stored(), test.stored) << "nothing written";
  }
}

TEST_F(DeviceSessionRefreshTest, AKeyThatCannotBeStoredStopsTheRefreshBeforeTheRequest) {
  for (const auto fault : {KeychainError::Code::unavailable, KeychainError::Code::failure}) {
    storeCredential(*keychain, refreshingCredential());
    // The credential already exists, so adding the key to it is an update. The fault is set after
    // seeding, so that seeding itself can't use it up.
    keychain->failNext(KeychainOperation::update, kCredentialService, fault);
    auto caller = start(context, coordinator.refresh());
    runReady(context);
    EXPECT_EQ(caller.outcome(), fault == KeychainError::Code::unavailable ? "keychain_unavailable"
                                                                          : "keychain_write_failed");
    EXPECT_TRUE(api->requests.empty());
    // The credential has no key, so a later refresh starts from a clean state.
    EXPECT_EQ(stored(), refreshingCredential());
  }
}

TEST_F(DeviceSessionRefreshTest, ACredentialChangedBeforeTheKeyIsStoredIsLeftAloneAndNothingIsSent) {
  StoredCredential changed = refreshingCredential();
  changed.refreshToken = "refresh-from-a-new-pairing";
  storeCredential(*keychain, changed);
  // The refresh loaded the old credential just before the new pairing saved its own.
  const std::string old = json::canonical(refreshingCredential().toJson());
  // Only the next read gets the old bytes; the item itself already holds the new pairing. The
  // refresh thus loads one credential and finds another when it comes to store its key.
  keychain->answerNextCopy(kCredentialService,
                           crypto::SecureBytes(std::span(reinterpret_cast<const std::uint8_t*>(old.data()), old.size())));
  EXPECT_EQ(outcomeOf(context, coordinator.refresh()), "credential_upgrade_required");
  EXPECT_TRUE(api->requests.empty());
  EXPECT_EQ(stored(), changed);
}

// Leaves the answer where the test can read it after the task is gone. The value stays empty if
// refresh() throws, so a filled one proves the caller got past its co_await. The coordinator is a
// raw pointer and must outlive the task.
asio::awaitable<void> keepAnswer(DeviceSessionRefreshCoordinator* coordinator,
                                 std::shared_ptr<std::optional<TokenPair>> kept) {
  *kept = co_await coordinator->refresh();
}

TEST_F(DeviceSessionRefreshTest, AWaitingCallerThatIsCancelledStillGetsTheAnswerAndTheRefreshGoesOn) {
  storeCredential(*keychain, refreshingCredential());
  auto kept = std::make_shared<std::optional<TokenPair>>();
  const TaskHandle waiting = spawnTask(context.get_executor(), keepAnswer(&coordinator, kept));
  auto other = start(context, coordinator.refresh());
  runReady(context);
  // The request is already out and has a second caller. Passing this cancellation on would take
  // the answer away from both and leave the rotated token unstored.
  waiting.cancel();
  runReady(context);
  ASSERT_EQ(api->waitingCount(), 1U) << "the request was not cancelled with its caller";
  api->answer(answer());
  runReady(context);
  EXPECT_EQ(*kept, answer());
  EXPECT_EQ(other.get(), answer());
  EXPECT_EQ(stored(), renewed());
}

TEST_F(DeviceSessionRefreshTest, ACallerCancelledBeforeTheRefreshStartsSendsNothing) {
  storeCredential(*keychain, refreshingCredential());
  const TaskHandle task = spawnTask(context.get_executor(), voidOf(coordinator.refresh()));
  // Cancelled before the context has run at all, so the refresh has had no chance to load the
  // credential or write a key.
  task.cancel();
  runReady(context);
  EXPECT_TRUE(task.isFinished());
  EXPECT_TRUE(api->requests.empty());
  EXPECT_EQ(stored(), refreshingCredential());
}

TEST(DeviceSessionRefreshLifecycleFence, RegisteringForAnOldEpochCancelsTheTaskAtOnce) {
  asio::io_context context;
  // This clock is not advanced here, so the one-hour sleeps can't end by themselves; a finished
  // task was cancelled.
  ManualClock clock;
  DeviceSessionRefreshLifecycleFence fence;
  const std::uint64_t epoch = fence.currentEpoch();
  fence.invalidate();
  EXPECT_EQ(fence.currentEpoch(), epoch + 1);
  const TaskHandle stale = spawnTask(context.get_executor(), clock.sleep(std::chrono::hours(1)));
  runReady(context);
  // The epoch was read before the invalidation, as by a refresh that registers too late. The
  // invalidation could not see this task, so registering has to cancel it.
  fence.registerRefresh(stale, 1, epoch);
  runReady(context);
  EXPECT_TRUE(stale.isFinished());

  // A current registration is cancelled by the next invalidation, and cleared only by its own id.
  const TaskHandle current = spawnTask(context.get_executor(), clock.sleep(std::chrono::hours(1)));
  runReady(context);
  fence.registerRefresh(current, 2, fence.currentEpoch());
  // Id 3 doesn't match the registered 2, so nothing is cleared and the invalidation below still
  // finds the task. Otherwise a refresh that ends late could remove the registration of its
  // successor.
  fence.clearActiveRefresh(3);
  fence.invalidate();
  runReady(context);
  EXPECT_TRUE(current.isFinished());
}

}  // namespace
}  // namespace lw::test
