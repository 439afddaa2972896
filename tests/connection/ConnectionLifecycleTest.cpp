// The pairing effect handler past the preparation: the run of an attempt to a stored credential,
// the start-up restore, remote and local disconnect, sign-in callbacks the web session did not
// take, and shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "PairingEffectHandlerHarness.h"
#include "support/async/Complete.h"

namespace lw::test {
namespace {

using Code = DesktopCompanionClientError::Code;
using Reason = ActionRequiredReason;

// Stands in for the browser's answer to a completed sign-in. It echoes the attempt's own state, so
// the state check passes, and carries code-0001, the code the exchange must then receive. A
// callback with any other state is refused as pairingSecurityRejected.
std::string signedIn(const std::string& state) {
  return "lumenwarden-companion://oauth/callback?code=code-0001&state=" + state;
}

// Asks the broker for the session it holds, not the keychain. The tests check this and
// storedCredential separately, because an outcome has to settle both: a removed credential with a
// live session, or the reverse, would be a half-finished disconnect.
std::optional<ActiveDeviceSession> cachedSession(PairingEffectHandlerHarness& h) {
  return complete(h.context, h.broker->currentSession());
}

// A harness already connected: the credential of device_0001 is stored and restored.
void connect(PairingEffectHandlerHarness& h) {
  // The credential has to be in the keychain before the restore starts, since the restore reads it
  // there and gets the session by refreshing it. The ASSERT below needs a function returning void,
  // and on failure it leaves only this helper, not the test that called it.
  storeCredential(*h.keychain, pairedCredential());
  h.handle(effect::RestoreConnectionFor{operationID(90)});
  ASSERT_TRUE(cachedSession(h));
  // Drops the statuses and the outcome that the restore reported, so that a test can compare
  // h.events as a whole with what its own effects caused.
  h.events.clear();
}

TEST(PairingRunTest, ASignInEndsWithTheCredentialStoredAndTheSessionPublished) {
  PairingEffectHandlerHarness h;
  h.saveAddress("https://lumen.example.com/");
  h.web->callback = signedIn;
  const Uuid begin = operationID(1);
  h.handle(effect::BeginPairingFor{begin});

  // The whole list is compared, so an extra event would fail the test as surely as a missing one.
  // The event carries the id of the effect that began the attempt.
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::PairingSucceededFor{begin}}});
  ASSERT_EQ(h.api->exchanges.size(), 1u);
  EXPECT_EQ(h.api->exchanges[0].code, "code-0001");
  const auto stored = storedCredential(*h.keychain);
  ASSERT_TRUE(stored);
  // The stored credential is put together from two sources: the refresh token comes from the
  // exchange, the address from the one saved before the pairing began.
  EXPECT_EQ(stored->refreshToken, "refresh-from-exchange");
  EXPECT_EQ(stored->deploymentURL, "https://lumen.example.com/");
  EXPECT_EQ(stored->deploymentID, DeploymentID{"deployment_0001"});
  const auto session = cachedSession(h);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->deviceID, "device_0001");
  // A finished attempt leaves nothing to retry and nothing running; these are two separate states
  // of the handler, so both are checked.
  EXPECT_FALSE(h.handler->pendingPairingOperation());
  EXPECT_FALSE(h.handler->isPairing());
}

TEST(PairingRunTest, EachFinalFailureEndsTheAttemptWithItsReasonAndStoresNothing) {
  // One way for an attempt to fail. The callback is given the attempt's state and returns the URL
  // the browser would deliver; the other inputs change the session's expiry, the answer to the
  // exchange or the deployment named in the tokens, and expected is the reason reported.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> callback;
    bool expiresNow;
    std::optional<Code> exchangeError;
    std::string tokenDeployment;
    Reason expected;
  };
  // The first three cases are decided by the callback or its time, the last two by the exchange.
  // In the last one the exchange itself succeeds, but its tokens name deployment_0002, so even an
  // attempt that already holds tokens must end without storing them.
  const std::vector<Case> cases = {
      {"denied", [](const std::string& state) {
         return "lumenwarden-companion://oauth/callback?error=access_denied&state=" + state;
       }, false, std::nullopt, "deployment_0001", Reason::pairingDenied},
      {"wrong state", [](const std::string&) {
         return std::string("lumenwarden-companion://oauth/callback?code=code-0001&state=") + std::string(43, 'x');
       }, false, std::nullopt, "deployment_0001", Reason::pairingSecurityRejected},
      {"callback at the expiry instant", signedIn, true, std::nullopt, "deployment_0001", Reason::pairingExpired},
      {"verifier refused", signedIn, false, Code::pkceMismatch, "deployment_0001", Reason::pairingSecurityRejected},
      {"tokens of another deployment", signedIn, false, std::nullopt, "deployment_0002",
       Reason::pairingSecurityRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairingEffectHandlerHarness h;
    h.saveAddress("https://lumen.example.com/");
    h.web->callback = c.callback;
    // The fake clock moves only when told to, so the callback arrives with the time exactly equal
    // to expiresAt. Expecting pairingExpired fixes the limit as exclusive: a session is already
    // over at its expiry instant, not just after it.
    if (c.expiresNow) h.api->expiresAt = h.clock->wallNow();
    if (c.exchangeError) h.api->exchangeErrors.push_back(*c.exchangeError);
    h.api->exchangedDeploymentID = c.tokenDeployment;
    const Uuid begin = operationID(2);
    h.handle(effect::BeginPairingFor{begin});
    EXPECT_EQ(h.events, (std::vector<ServiceEvent>{ServiceEvent{event::PairingFailedFor{begin, c.expected}}}));
    // A final failure keeps no pending operation, unlike the temporary exchange failure in the
    // next test, which keeps one so that a retry can go on from it.
    EXPECT_FALSE(h.handler->pendingPairingOperation());
    EXPECT_FALSE(storedCredential(*h.keychain));
    EXPECT_FALSE(cachedSession(h));
  }
}

TEST(PairingRunTest, ARetryAfterAFailedExchangeSendsTheSameCodeVerifierAndKeyWithoutANewSignIn) {
  PairingEffectHandlerHarness h;
  h.saveAddress("https://lumen.example.com/");
  h.web->callback = signedIn;
  // A single scripted error: the first exchange uses it up and the retry's exchange succeeds.
  h.api->exchangeErrors = {Code::temporaryUnavailable};
  const Uuid begin = operationID(3);
  h.handle(effect::BeginPairingFor{begin});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::PairingRetryRequiredFor{begin}}});
  ASSERT_TRUE(h.handler->pendingPairingOperation());
  // The pending operation remembers how far the attempt came. At the exchange stage the sign-in is
  // already done, so a retry can start from the code it holds.
  EXPECT_TRUE(std::holds_alternative<PendingPairingStage::Exchange>(h.handler->pendingPairingOperation()->stage.value));

  h.events.clear();
  const Uuid retry = operationID(4);
  // The retry has an id of its own, and its outcome is reported under that id, not under the id of
  // the attempt that began the pairing.
  h.handle(effect::RetryPairingFor{retry});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::PairingSucceededFor{retry}}});
  ASSERT_EQ(h.api->exchanges.size(), 2u);
  EXPECT_EQ(h.api->exchanges[1].code, h.api->exchanges[0].code);
  EXPECT_EQ(h.api->exchanges[1].verifier, h.api->exchanges[0].verifier);
  // If the first request was carried out and only its answer was lost, the same idempotency key
  // lets the deployment recognise the second as a repeat. A new key would make it look like a
  // second use of the same code.
  EXPECT_EQ(h.api->exchanges[1].idempotencyKey, h.api->exchanges[0].idempotencyKey);
  // The counts still stand at one after the retry: no second pairing session was created and the
  // browser was not opened again.
  EXPECT_EQ(h.api->sessions.size(), 1u);
  EXPECT_EQ(h.web->opened.size(), 1u);
  EXPECT_TRUE(storedCredential(*h.keychain));
}

TEST(PairingRunTest, AnAttemptCancelledWhileSavingTakesBackItsCredential) {
  PairingEffectHandlerHarness h;
  h.saveAddress("https://lumen.example.com/");
  h.web->callback = signedIn;
  const Uuid begin = operationID(5);
  // This test passes its effects straight to the handler, so that it decides itself when the
  // context runs and can stop in the middle of the save.
  auto send = [&h](ServiceEvent event) { h.events.push_back(std::move(event)); };
  h.handler->handle(effect::BeginPairingFor{begin}, send);
  // The credential has reached the keychain; the attempt has not looked up since.
  const int writesBefore = h.keychain->writes;
  // An io_context that has run out of work stays stopped until restarted, and run_one would return
  // 0 at once. The loop then runs one handler at a time and stops right after the first keychain
  // write; the assertion inside it ends the test if no work is left before a write comes.
  h.context.restart();
  while (h.keychain->writes == writesBefore) ASSERT_EQ(h.context.run_one(), 1u);
  // Makes sure the credential really was written before the cancellation. Without this, finding no
  // credential at the end could also mean that none was ever stored.
  ASSERT_TRUE(storedCredential(*h.keychain));
  h.handler->handle(effect::CancelPairingFor{begin}, send);
  runReady(h.context);

  // Otherwise the next launch would reconnect the device the user just let go.
  EXPECT_TRUE(h.events.empty());
  EXPECT_FALSE(storedCredential(*h.keychain));
  EXPECT_FALSE(cachedSession(h));
}

TEST(ConnectionRestoreTest, EachStoredStateEndsInItsOutcomeAfterTheStatuses) {
  // One state found at launch and what the restore makes of it. The outcome is a function because
  // the event must carry the id of the restore, which is created only inside the loop. An empty
  // expectRestoredAddress means that no DeploymentRestoredFor may appear.
  struct Case {
    const char* name;
    std::optional<std::string> savedAddress;
    std::optional<StoredCredential> credential;
    std::optional<Code> refreshError;
    std::string refreshedDeployment;
    std::optional<std::string> expectRestoredAddress;
    std::function<ServiceEvent(const Uuid&)> outcome;
    bool expectSession;
  };
  StoredCredential elsewhere = pairedCredential();
  elsewhere.deploymentURL = "https://other.example.com/";
  auto absent = [](const Uuid& op) { return ServiceEvent{event::ConnectionRestoreAbsentFor{op}}; };
  auto restoredAt = [](std::string address) {
    return [address](const Uuid& op) { return ServiceEvent{event::ConnectionRestoredFor{op, address}}; };
  };
  auto revoked = [](const Uuid& op) { return ServiceEvent{event::ConnectionRevokedForBootstrap{op}}; };
  auto signIn = [](const Uuid& op) { return ServiceEvent{event::AuthenticationRequiredForBootstrap{op}}; };
  auto unavailable = [](const Uuid& op) { return ServiceEvent{event::ConnectionRestoreUnavailableFor{op}}; };
  // The second case shows that the saved address is not needed for a connection: its query makes
  // it invalid, so it is not reported, yet the credential still restores the session. The last
  // three differ only in the refresh error, and each error has its own event, so that the
  // bootstrap can tell a revoked device from an expired sign-in or an unreachable deployment.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, "deployment_0001", std::nullopt, absent, false},
      {"address that no longer validates", "https://lumen.example.com/?a=1", pairedCredential(), std::nullopt,
       "deployment_0001", std::nullopt, restoredAt("https://lumen.example.com/"), true},
      {"saved and stored addresses differ", "https://lumen.example.com/", elsewhere, std::nullopt, "deployment_0001",
       "https://lumen.example.com/", restoredAt("https://other.example.com/"), true},
      {"revoked", std::nullopt, pairedCredential(), Code::revoked, "deployment_0001", std::nullopt, revoked, false},
      {"recovery expired", std::nullopt, pairedCredential(), Code::recoveryExpired, "deployment_0001", std::nullopt,
       signIn, false},
      {"deployment unreachable", std::nullopt, pairedCredential(), Code::unavailable, "deployment_0001", std::nullopt,
       unavailable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairingEffectHandlerHarness h;
    if (c.savedAddress) h.saveAddress(*c.savedAddress);
    if (c.credential) storeCredential(*h.keychain, *c.credential);
    h.api->refreshError = c.refreshError;
    h.api->refreshedDeploymentID = c.refreshedDeployment;
    const Uuid op = operationID(10);
    h.handle(effect::RestoreConnectionFor{op});
    // The order is part of the expectation: both statuses come first, then the restored address if
    // there is one, and the outcome last.
    std::vector<ServiceEvent> expected = {
        ServiceEvent{event::PermissionStatusChangedForBootstrap{op, PermissionStatus::denied,
                                                                PermissionStatus::notDetermined}},
        ServiceEvent{event::StartAtLoginStatusChangedForBootstrap{op, StartAtLoginStatus::disabled}}};
    if (c.expectRestoredAddress) {
      expected.push_back(ServiceEvent{event::DeploymentRestoredFor{op, *c.expectRestoredAddress}});
    }
    expected.push_back(c.outcome(op));
    EXPECT_EQ(h.events, expected);
    EXPECT_EQ(cachedSession(h).has_value(), c.expectSession);
    // The bound allows for the case with nothing stored as well as for those that ask the
    // deployment. A refresh that fails is not repeated within the same restore, not even when the
    // deployment is unreachable.
    EXPECT_LE(h.api->refreshes, 1);
  }
}

// The login keyring locked at the launch, its prompt unanswered past the keychain's limit: the
// bootstrap hears that its restore waits for the keyring, not that it is unavailable, and the
// same restore answers once the keychain says it may answer, as often as it is still locked then.
TEST(ConnectionRestoreTest, ARestoreTheLockedKeyringLeftUnansweredGoesOnOnceTheKeychainMayAnswer) {
  PairingEffectHandlerHarness h;
  storeCredential(*h.keychain, pairedCredential());
  // The credential is already stored, so the restore has something to find; from here on only the
  // keychain's silence holds it back.
  h.keychain->items.setAnswering(false);
  const Uuid op = operationID(20);
  h.handle(effect::RestoreConnectionFor{op});
  ASSERT_FALSE(h.events.empty());
  // Only the last event is checked, because the statuses are reported before it.
  EXPECT_EQ(h.events.back(), ServiceEvent{event::ConnectionRestoreAwaitsKeychainFor{op}});
  EXPECT_FALSE(cachedSession(h));
  h.events.clear();

  // Told while it is locked again at once: the restore waits for the next word, said once.
  h.keychain->items.setAnswering(true);
  // The keychain is locked again before the context runs, so the restore, once woken, meets a
  // locked keychain a second time. It must go back to waiting without repeating the event it has
  // already sent.
  h.keychain->items.setAnswering(false);
  runReady(h.context);
  EXPECT_TRUE(h.events.empty());
  h.keychain->items.setAnswering(true);
  runReady(h.context);
  const ServiceEvent restored{event::ConnectionRestoredFor{op, "https://lumen.example.com/"}};
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{restored});
  EXPECT_TRUE(cachedSession(h));
  // One refresh in all: the reads that stopped at the locked keychain never got as far as the
  // deployment.
  EXPECT_EQ(h.api->refreshes, 1);
}

// The keyring asks its user while the restore reads the credential: the bootstrap is told at
// once, not when the read gives up, and the read's own answer then restores the connection.
TEST(ConnectionRestoreTest, ACredentialReadWaitingForAnUnlockIsToldAtOnce) {
  PairingEffectHandlerHarness h;
  storeCredential(*h.keychain, pairedCredential());
  const Uuid op = operationID(21);
  // The read's keychain call begins to wait for the user, then gets its answer: the unlock came.
  h.keychain->onCopy = [&h] { h.keychain->items.beginUnlockWait(); };
  h.handle(effect::RestoreConnectionFor{op});
  const std::vector<ServiceEvent> told(h.events.begin(), h.events.end());
  ASSERT_GE(told.size(), 2U);
  // The event is searched for rather than expected at a fixed place, since it is sent as soon as
  // the read starts to wait and its position among the statuses is not part of the rule. The
  // outcome, in contrast, has to be last.
  EXPECT_NE(std::find(told.begin(), told.end(), ServiceEvent{event::ConnectionRestoreAwaitsKeychainFor{op}}),
            told.end());
  const ServiceEvent restored{event::ConnectionRestoredFor{op, "https://lumen.example.com/"}};
  EXPECT_EQ(told.back(), restored);

  // A wait of another call while no restore reads its credential says nothing.
  h.events.clear();
  // Without the hook, the wait below comes from the test alone and no credential read is behind
  // it.
  h.keychain->onCopy = nullptr;
  h.keychain->items.beginUnlockWait();
  runReady(h.context);
  EXPECT_TRUE(h.events.empty());
}

TEST(ConnectionRestoreTest, OnlyTheLatestOfTwoRestoresReports) {
  PairingEffectHandlerHarness h;
  storeCredential(*h.keychain, pairedCredential());
  auto send = [&h](ServiceEvent event) { h.events.push_back(std::move(event)); };
  // Both restores are handed over before the context runs, so the second replaces the first while
  // that one is still under way.
  h.handler->handle(effect::RestoreConnectionFor{operationID(11)}, send);
  h.handler->handle(effect::RestoreConnectionFor{operationID(12)}, send);
  runReady(h.context);
  ASSERT_FALSE(h.events.empty());
  EXPECT_EQ(h.events.back(),
            (ServiceEvent{event::ConnectionRestoredFor{operationID(12), "https://lumen.example.com/"}}));
  for (const ServiceEvent& e : h.events) {
    EXPECT_FALSE(e == (ServiceEvent{event::ConnectionRestoredFor{operationID(11), "https://lumen.example.com/"}}));
  }
  // The replaced restore ended before it reached the deployment; two refreshes would have sent the
  // same stored refresh token twice.
  EXPECT_EQ(h.api->refreshes, 1);
}

// Cancelling the start-up restore by its own id silences it and drops any session cached so far;
// another id leaves it to report.
TEST(ConnectionRestoreTest, OnlyACancellationWithTheRestoresIDEndsIt) {
  for (const bool sameID : {true, false}) {
    SCOPED_TRACE(sameID ? "its own id" : "another id");
    PairingEffectHandlerHarness h;
    // Starting from a connected harness leaves a session cached before the restore begins, which
    // is what the cancellation by the restore's own id has to drop.
    connect(h);
    auto send = [&h](ServiceEvent event) { h.events.push_back(std::move(event)); };
    const Uuid restore = operationID(11);
    h.handler->handle(effect::RestoreConnectionFor{restore}, send);
    h.handler->handle(effect::CancelBootstrapFor{sameID ? restore : operationID(12)}, send);
    runReady(h.context);
    if (sameID) {
      // Not even the statuses are reported, because the cancellation arrives before the context
      // has run any of the restore.
      EXPECT_TRUE(h.events.empty());
      EXPECT_FALSE(cachedSession(h)) << "the session cached before the cancellation stayed";
    } else {
      ASSERT_FALSE(h.events.empty());
      EXPECT_EQ(h.events.back(), (ServiceEvent{event::ConnectionRestoredFor{restore, "https://lumen.example.com/"}}));
      EXPECT_TRUE(cachedSession(h));
    }
  }
}

// A pairing begun while the restore runs ends the restore without a word, and takes its place:
// a late cancellation of that restore no longer touches the session the pairing made.
TEST(PairingRunTest, APairingBegunDuringTheRestoreReplacesIt) {
  PairingEffectHandlerHarness h;
  // Gives the restore a credential it could refresh, so that the zero refreshes below show it was
  // ended and did not merely find nothing.
  storeCredential(*h.keychain, pairedCredential());
  h.saveAddress("https://lumen.example.com/");
  h.web->callback = signedIn;
  auto send = [&h](ServiceEvent event) { h.events.push_back(std::move(event)); };
  const Uuid restore = operationID(1);
  const Uuid pairing = operationID(2);
  h.handler->handle(effect::RestoreConnectionFor{restore}, send);
  h.handler->handle(effect::BeginPairingFor{pairing}, send);
  runReady(h.context);
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::PairingSucceededFor{pairing}}});
  EXPECT_EQ(h.api->refreshes, 0) << "the restore went on";
  EXPECT_EQ(h.web->opened.size(), 1u);

  h.handle(effect::CancelBootstrapFor{restore});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::PairingSucceededFor{pairing}}});
  const auto session = cachedSession(h);
  ASSERT_TRUE(session) << "the cancelled restore took the pairing's session";
  // No refresh has run, so this access token can only come from the pairing's exchange.
  EXPECT_EQ(session->accessToken, "access-1");
}

TEST(RemoteDisconnectTest, ARetrySendsTheSameTokenAndKeyUntilTheDeploymentConfirms) {
  PairingEffectHandlerHarness h;
  connect(h);
  h.api->revokeErrors = {Code::temporaryUnavailable};
  // A disconnect carries two ids. The first names the disconnect itself and stays the same over
  // its retries; the second names the single attempt, and the events answer to that one.
  const Uuid pending = operationID(20);
  h.handle(effect::DisconnectFor{pending, operationID(21)});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::DisconnectRetryRequiredFor{operationID(21)}}});
  ASSERT_TRUE(h.handler->pendingDisconnectOperation());
  // The credential stays until the deployment has confirmed, so the device is not forgotten here
  // while it is still registered there.
  EXPECT_TRUE(storedCredential(*h.keychain));

  // Another disconnect's id is answered at once, sending nothing.
  h.events.clear();
  h.handle(effect::DisconnectFor{operationID(29), operationID(22)});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::DisconnectRetryRequiredFor{operationID(22)}}});
  EXPECT_EQ(h.api->revocations.size(), 1u);

  h.events.clear();
  h.handle(effect::DisconnectFor{pending, operationID(23)});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::DisconnectSucceededFor{operationID(23)}}});
  ASSERT_EQ(h.api->revocations.size(), 2u);
  // The retry uses the token and key kept with the pending operation, so the deployment can treat
  // both requests as one revocation.
  EXPECT_EQ(h.api->revocations[1].accessToken, h.api->revocations[0].accessToken);
  EXPECT_EQ(h.api->revocations[1].idempotencyKey, h.api->revocations[0].idempotencyKey);
  EXPECT_EQ(h.api->revocations[0].idempotencyKey.size(), 43u);
  EXPECT_FALSE(storedCredential(*h.keychain));
  EXPECT_FALSE(cachedSession(h));
  EXPECT_FALSE(h.handler->pendingDisconnectOperation());
  EXPECT_FALSE(h.handler->isDisconnecting());
}

TEST(RemoteDisconnectTest, EachConfirmedRevocationEndsWithADefiniteAnswer) {
  // Same deployment but another device, as if the stored credential had been replaced after this
  // session was made.
  StoredCredential otherDevice = pairedCredential("refresh-9");
  otherDevice.deviceID = "device_0002";
  struct Case {
    const char* name;
    std::optional<Code> serverError;
    std::optional<StoredCredential> storedAtRevocation;
    bool revoked;
    std::optional<std::string> expectRemainingDevice;
  };
  const std::vector<Case> cases = {
      {"confirmed", std::nullopt, pairedCredential(), false, std::nullopt},
      {"already revoked", Code::revoked, pairedCredential(), true, std::nullopt},
      {"confirmed, nothing stored", std::nullopt, std::nullopt, false, std::nullopt},
      // Another device's credential is never removed, and does not hold the disconnect open.
      {"confirmed, another device stored", std::nullopt, otherDevice, false, "device_0002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairingEffectHandlerHarness h;
    connect(h);
    // The keychain is changed only after connecting, so the cached session still belongs to
    // device_0001 while the stored credential may be missing or belong to device_0002.
    if (c.storedAtRevocation) {
      storeCredential(*h.keychain, *c.storedAtRevocation);
    } else {
      (void)h.keychain->deleteItem(kCredentialService, kCredentialAccount);
    }
    if (c.serverError) h.api->revokeErrors = {*c.serverError};
    const Uuid attempt = operationID(31);
    h.handle(effect::DisconnectFor{operationID(30), attempt});
    const ServiceEvent expected = c.revoked ? ServiceEvent{event::DisconnectRevokedFor{attempt}}
                                            : ServiceEvent{event::DisconnectSucceededFor{attempt}};
    EXPECT_EQ(h.events, std::vector<ServiceEvent>{expected});
    const auto remaining = storedCredential(*h.keychain);
    // Compares device ids, with an empty value for no credential. In the last case device_0002
    // must still be there, although the disconnect of device_0001 is reported as succeeded.
    EXPECT_EQ(remaining ? std::optional<std::string>(remaining->deviceID) : std::nullopt, c.expectRemainingDevice);
    EXPECT_FALSE(cachedSession(h));
    EXPECT_FALSE(h.handler->pendingDisconnectOperation());
  }
}

// Without a session there is no access token to revoke with. The attempt still gets an answer, but
// no pending operation is kept, since there is no request to repeat.
TEST(RemoteDisconnectTest, WithoutACachedSessionNothingIsSentAndNothingKept) {
  PairingEffectHandlerHarness h;
  h.handle(effect::DisconnectFor{operationID(40), operationID(41)});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::DisconnectRetryRequiredFor{operationID(41)}}});
  EXPECT_TRUE(h.api->revocations.empty());
  EXPECT_FALSE(h.handler->pendingDisconnectOperation());
}

TEST(LocalDisconnectTest, ALocalDisconnectOvertakesAWaitingRevocationAndRemovesOnlyTheCredential) {
  PairingEffectHandlerHarness h;
  connect(h);
  // Keeps the revocation unanswered, so that the remote disconnect is still running when the local
  // one arrives.
  h.api->holdRevocation = true;
  h.handle(effect::DisconnectFor{operationID(50), operationID(51)});
  ASSERT_EQ(h.api->revocations.size(), 1u);
  // A second remote effort while one runs is dropped.
  h.handle(effect::DisconnectFor{operationID(50), operationID(52)});
  EXPECT_EQ(h.api->revocations.size(), 1u);

  const Uuid local = operationID(53);
  h.handle(effect::DisconnectLocallyFor{local});
  // Moves the fake clock on and runs what became ready, so that a late report or a repeated
  // request of the overtaken revocation would show up in the checks below.
  h.clock->advance(std::chrono::seconds(2));
  runReady(h.context);
  // The local disconnect is the only one to report; neither remote attempt, 51 or 52, is answered.
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::LocalDisconnectSucceededFor{local}}});
  EXPECT_FALSE(storedCredential(*h.keychain));
  EXPECT_FALSE(cachedSession(h));
  EXPECT_EQ(h.api->revocations.size(), 1u);
  EXPECT_FALSE(h.handler->isDisconnecting());
}

TEST(LocalDisconnectTest, AKeychainThatCannotDeleteIsReportedAndTheSessionStays) {
  PairingEffectHandlerHarness h;
  connect(h);
  // The fault is used up by the next deletion for this service, which is the one the local
  // disconnect makes.
  h.keychain->failNext(KeychainOperation::deleteItem, kCredentialService, KeychainError::Code::unavailable);
  const Uuid local = operationID(60);
  h.handle(effect::DisconnectLocallyFor{local});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::LocalDisconnectFailedFor{local}}});
  EXPECT_TRUE(storedCredential(*h.keychain));
  // A failed deletion changes nothing. Dropping the session while the credential stays would look
  // like a disconnect until the next launch reconnected the device.
  EXPECT_TRUE(cachedSession(h));
}

TEST(CallbackHandOffTest, ACallbackTheSessionDidNotTakeIsAnsweredByWhatIsPending) {
  const std::string url = "lumenwarden-companion://oauth/callback?code=c&state=s";
  PairingEffectHandlerHarness h;
  auto send = [&h](ServiceEvent event) { h.events.push_back(std::move(event)); };

  // Taken by the session: nothing here.
  h.web->disposition = WebAuthenticationCallbackDisposition::duplicateIgnored;
  h.handler->handleExternalURL(url, send);
  EXPECT_TRUE(h.events.empty());

  // The web session knows of no pairing and the handler has none pending, so the event carries no
  // operation id.
  h.web->disposition = WebAuthenticationCallbackDisposition::noActivePairing;
  h.handler->handleExternalURL(url, send);
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::PairingCallbackUnusable{}}});

  // With a pairing waiting for the browser, the pairing ends with the attempt's own id.
  h.events.clear();
  h.saveAddress("https://lumen.example.com/");
  const Uuid begin = operationID(70);
  // No callback is set on the web session here, so the attempt stays pending, waiting for the
  // browser, and the URL handed in next meets it there.
  h.handle(effect::BeginPairingFor{begin});
  ASSERT_TRUE(h.handler->pendingPairingOperation());
  h.handler->handleExternalURL(url, send);
  runReady(h.context);
  EXPECT_EQ(h.events, (std::vector<ServiceEvent>{
                          ServiceEvent{event::PairingFailedFor{begin, Reason::pairingCallbackUnusable}}}));
  EXPECT_FALSE(h.handler->pendingPairingOperation());
  EXPECT_FALSE(h.handler->isPairing());

  // After the user cancelled a pairing, late callbacks are dropped until the next start.
  h.events.clear();
  const Uuid second = operationID(71);
  h.handle(effect::BeginPairingFor{second});
  h.handle(effect::CancelPairingFor{second});
  h.handler->handleExternalURL(url, send);
  EXPECT_TRUE(h.events.empty());
  // Starting a restore ends the silence that followed the cancellation. Its own events are
  // cleared, so the last check sees only the answer to the callback.
  h.handle(effect::RestoreConnectionFor{operationID(72)});
  h.events.clear();
  h.handler->handleExternalURL(url, send);
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::PairingCallbackUnusable{}}});
}

TEST(ShutdownTest, ShutdownEndsThePairingAndSilencesAWaitingRevocation) {
  PairingEffectHandlerHarness h;
  connect(h);
  h.api->holdRevocation = true;
  h.handle(effect::DisconnectFor{operationID(80), operationID(81)});
  ASSERT_TRUE(h.handler->pendingDisconnectOperation());
  // A copy, so that the operation can be compared by value after the shutdown.
  const auto pending = *h.handler->pendingDisconnectOperation();
  const std::uint64_t generation = h.handler->sessionGeneration();

  h.handler->shutdown();
  // The web session is cancelled even though no pairing is running, and exactly once.
  EXPECT_EQ(h.web->cancels, 1);
  EXPECT_EQ(h.handler->sessionGeneration(), generation + 1);
  h.clock->advance(std::chrono::seconds(2));
  runReady(h.context);
  EXPECT_TRUE(h.events.empty());
  // Shutdown stops the reporting but does not settle the disconnect: the pending operation is
  // unchanged and the credential stays, because the deployment has confirmed nothing.
  EXPECT_EQ(h.handler->pendingDisconnectOperation(), pending);
  EXPECT_TRUE(storedCredential(*h.keychain));
}

}  // namespace
}  // namespace lw::test
