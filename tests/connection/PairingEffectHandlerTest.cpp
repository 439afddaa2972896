// The pairing effect handler: its failure reasons, the bookkeeping of pairing, retry and cancel,
// the preparation of an attempt up to the sign-in, and the deployment-save and system-service
// effects.

#include "connection/PairingEffectHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "PairingEffectHandlerHarness.h"
#include "support/async/Complete.h"

namespace lw::test {
namespace {

using Code = DesktopCompanionClientError::Code;
using Reason = ActionRequiredReason;

ServiceEvent failed(const Uuid& operation, Reason reason) { return ServiceEvent{event::PairingFailedFor{operation, reason}}; }

TEST(PairingFailureCodeTest, EveryClientErrorHasItsReason) {
  const std::vector<std::pair<Code, Reason>> table = {
      {Code::incompatibleDeployment, Reason::pairingIncompatible},
      {Code::deploymentDisabled, Reason::pairingIncompatible},
      {Code::malformedResponse, Reason::pairingUnknown},
      {Code::invalidDeploymentIdentity, Reason::pairingSecurityRejected},
      {Code::deploymentIdentityMismatch, Reason::pairingSecurityRejected},
      {Code::deploymentIdentityMismatchCleanupFailed, Reason::pairingSecurityRejected},
      {Code::credentialUpgradeRequired, Reason::pairingUnknown},
      {Code::callbackCancelled, Reason::pairingCancelled},
      {Code::callbackMalformed, Reason::pairingCallbackUnusable},
      {Code::callbackStateMismatch, Reason::pairingSecurityRejected},
      {Code::callbackDenied, Reason::pairingDenied},
      {Code::callbackRegistrationFailed, Reason::pairingCallbackUnavailable},
      {Code::recoveryExpired, Reason::pairingExpired},
      {Code::revoked, Reason::pairingUnknown},
      {Code::unavailable, Reason::serviceUnavailable},
      {Code::keychainUnavailable, Reason::pairingCredentialPersistenceUnavailable},
      {Code::keychainMissingEntitlement, Reason::pairingCredentialPersistenceUnavailable},
      {Code::keychainMalformed, Reason::pairingCredentialPersistenceUnavailable},
      {Code::keychainReadFailed, Reason::pairingCredentialPersistenceUnavailable},
      {Code::keychainWriteFailed, Reason::pairingCredentialPersistenceUnavailable},
      {Code::keychainDeleteFailed, Reason::pairingUnknown},
      {Code::idempotencyConflict, Reason::pairingSecurityRejected},
      {Code::pairingExpired, Reason::pairingExpired},
      {Code::pkceMismatch, Reason::pairingSecurityRejected},
      {Code::unsupportedProtocol, Reason::pairingUnsupported},
      {Code::temporaryUnavailable, Reason::serviceUnavailable},
      {Code::serverRejected, Reason::pairingSecurityRejected},
  };
  // The rows follow the error's own order, so the table covers every case.
  for (std::size_t i = 0; i < table.size(); ++i) {
    ASSERT_EQ(static_cast<std::size_t>(table[i].first), i);
    EXPECT_EQ(PairingEffectHandler::failureCode(table[i].first), table[i].second) << toString(table[i].first);
  }
  EXPECT_EQ(PairingEffectHandler::failureCode(static_cast<Code>(table.size())), Reason::pairingUnknown);
}

TEST(PairingPreparationTest, TheIdentityHintsFollowTheCapabilityTheSpoolAndTheStoredCredential) {
  struct Case {
    const char* name;
    bool stableIdentity;
    std::set<std::string> candidates;
    std::optional<std::string> credentialAddress;  // a stored credential of deployment_0001 at this address
    bool expectSecret;
    std::optional<std::string> expectReconnect;
    std::optional<Reason> expectFailure;
    int expectKeychainReads;
  };
  const std::string address = "https://lumen.example.com/";
  const std::vector<Case> cases = {
      {"no capability: nothing is read", false, {"device_0009"}, address, false, std::nullopt, std::nullopt, 0},
      {"one stored device id wins", true, {"device_0009"}, address, true, "device_0009", std::nullopt, 0},
      {"two stored device ids", true, {"device_0008", "device_0009"}, std::nullopt, false, std::nullopt,
       Reason::pairingSecurityRejected, 0},
      {"the credential of this address", true, {}, address, true, "device_0001", std::nullopt, 1},
      {"a credential of another port", true, {}, "https://lumen.example.com:8443/", true, std::nullopt, std::nullopt, 1},
      {"nothing stored", true, {}, std::nullopt, true, std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairingEffectHandlerHarness h;
    h.saveAddress(address);
    if (c.stableIdentity) h.api->capabilities.push_back(std::string(kStableDeviceIdentityCapability));
    h.candidates->candidates = c.candidates;
    if (c.credentialAddress) {
      StoredCredential stored = pairedCredential();
      stored.deploymentURL = *c.credentialAddress;
      storeCredential(*h.keychain, stored);
    }
    const Uuid op = operationID(1);
    h.handle(effect::BeginPairingFor{op});

    EXPECT_EQ(h.candidates->calls, c.stableIdentity ? 1 : 0);
    if (c.expectFailure) {
      EXPECT_EQ(h.events, std::vector<ServiceEvent>{failed(op, *c.expectFailure)});
      EXPECT_FALSE(h.handler->pendingPairingOperation());
      EXPECT_TRUE(h.api->sessions.empty());
      EXPECT_FALSE(h.handler->isPairing());
      continue;
    }
    // The attempt is prepared, its session created and the sign-in waits for the browser.
    EXPECT_TRUE(h.events.empty());
    ASSERT_EQ(h.api->sessions.size(), 1u);
    const PairingSessionRequest& request = h.api->sessions[0].request;
    EXPECT_EQ(request.installationSecret.has_value(), c.expectSecret);
    EXPECT_EQ(request.reconnectDeviceID, c.expectReconnect);
    EXPECT_EQ(h.identity->calls, c.expectSecret ? 1 : 0);
    ASSERT_TRUE(h.handler->pendingPairingOperation());
    const auto& pending = *h.handler->pendingPairingOperation();
    EXPECT_EQ(pending.reducerAttempt, op);
    EXPECT_EQ(pending.deployment.value(), address);
    EXPECT_EQ(pending.deploymentID.rawValue, "deployment_0001");
    EXPECT_EQ(pending.sessionGeneration, h.handler->sessionGeneration());
    EXPECT_EQ(pending.request, request);
    EXPECT_EQ(request.state, pending.material.state);
    EXPECT_EQ(request.pkceChallenge, pending.material.challenge);
    // The session key is a second material's state: 43 characters, not the attempt's own state.
    EXPECT_EQ(h.api->sessions[0].idempotencyKey, pending.sessionIdempotencyKey);
    EXPECT_EQ(pending.sessionIdempotencyKey.size(), 43u);
    EXPECT_NE(pending.sessionIdempotencyKey, pending.material.state);
    EXPECT_EQ(h.web->opened, std::vector<std::string>{"https://lumen.example.com/desktop/authorize?session=pairing_0001"});
    EXPECT_EQ(h.web->states, std::vector<std::string>{pending.material.state});
  }
}

TEST(PairingPreparationTest, AnAddressThatCannotPairFailsTheAttemptWithItsReason) {
  struct Case {
    std::optional<std::string> saved;
    std::optional<Code> discoveryError;
    Reason reason;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, Reason::pairingIncompatible},
                        Case{"http://127.0.0.1:8080/", std::nullopt, Reason::pairingUnknown},
                        Case{"https://lumen.example.com/", Code::unsupportedProtocol, Reason::pairingUnsupported},
                        Case{"https://lumen.example.com/", Code::temporaryUnavailable, Reason::serviceUnavailable}}) {
    PairingEffectHandlerHarness h;
    // A stored address that no longer validates may stand in the file from an older version.
    if (c.saved) h.defaults->setString(kDeploymentURLKey, *c.saved);
    h.api->discoveryError = c.discoveryError;
    const Uuid op = operationID(2);
    h.handle(effect::BeginPairingFor{op});
    EXPECT_EQ(h.events, std::vector<ServiceEvent>{failed(op, c.reason)}) << c.saved.value_or("none");
    EXPECT_FALSE(h.handler->pendingPairingOperation());
    EXPECT_FALSE(h.handler->isPairing());
  }
}

TEST(PairingPreparationTest, AnAttemptThatWentStaleWhileReadingTheSecretEndsSilently) {
  PairingEffectHandlerHarness h;
  h.saveAddress("https://lumen.example.com/");
  h.api->capabilities.push_back(std::string(kStableDeviceIdentityCapability));
  h.identity->slow = true;
  const Uuid op = operationID(3);
  h.handle(effect::BeginPairingFor{op});
  ASSERT_EQ(h.identity->calls, 1);
  const std::uint64_t generation = h.handler->sessionGeneration();

  h.handle(effect::CancelPairingFor{op});
  EXPECT_EQ(h.handler->sessionGeneration(), generation + 1);
  EXPECT_EQ(h.web->cancels, 1);
  h.clock->advance(std::chrono::seconds(1));
  runReady(h.context);
  EXPECT_TRUE(h.events.empty());
  EXPECT_FALSE(h.handler->pendingPairingOperation());
  EXPECT_TRUE(h.api->sessions.empty());
}

TEST(PairingBookkeepingTest, APendingAttemptIsContinuedOnlyByARetryAndCancelledOnlyByItsOwnID) {
  PairingEffectHandlerHarness h;
  h.saveAddress("https://lumen.example.com/");
  h.api->sessionError = Code::temporaryUnavailable;
  const Uuid first = operationID(4);
  h.handle(effect::BeginPairingFor{first});
  // A transient failure leaves the attempt pending for a retry.
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::PairingRetryRequiredFor{first}}});
  ASSERT_TRUE(h.handler->pendingPairingOperation());
  const auto attempt = *h.handler->pendingPairingOperation();
  const std::uint64_t generation = h.handler->sessionGeneration();
  EXPECT_FALSE(h.handler->isPairing());

  // Connect again: told to retry, no new attempt, no new generation.
  const Uuid again = operationID(5);
  h.events.clear();
  h.handle(effect::BeginPairingFor{again});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::PairingRetryRequiredFor{again}}});
  EXPECT_EQ(h.handler->sessionGeneration(), generation);
  EXPECT_EQ(h.api->sessions.size(), 1u);

  // The retry sends the same body under the same key, answering with its own id.
  h.api->sessionError.reset();
  const Uuid retry = operationID(6);
  h.events.clear();
  h.handle(effect::RetryPairingFor{retry});
  EXPECT_TRUE(h.events.empty());
  ASSERT_EQ(h.api->sessions.size(), 2u);
  EXPECT_EQ(h.api->sessions[1].request, h.api->sessions[0].request);
  EXPECT_EQ(h.api->sessions[1].idempotencyKey, h.api->sessions[0].idempotencyKey);
  ASSERT_TRUE(h.handler->pendingPairingOperation());
  EXPECT_EQ(h.handler->pendingPairingOperation()->reducerAttempt, retry);
  EXPECT_EQ(h.handler->pendingPairingOperation()->id, attempt.id);
  EXPECT_EQ(h.handler->sessionGeneration(), generation);

  // A second retry while this one runs fails at once.
  const Uuid overlapping = operationID(7);
  h.handle(effect::RetryPairingFor{overlapping});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{failed(overlapping, Reason::pairingUnknown)});

  // Cancelling another id changes nothing; the running one's id ends it without a word.
  h.events.clear();
  h.handle(effect::CancelPairingFor{first});
  EXPECT_TRUE(h.handler->isPairing());
  EXPECT_EQ(h.web->cancels, 0);
  h.handle(effect::CancelPairingFor{retry});
  EXPECT_FALSE(h.handler->isPairing());
  EXPECT_FALSE(h.handler->pendingPairingOperation());
  EXPECT_EQ(h.handler->sessionGeneration(), generation + 1);
  EXPECT_EQ(h.web->cancels, 1);
  h.clock->advance(std::chrono::hours(25));
  runReady(h.context);
  EXPECT_TRUE(h.events.empty());
}

TEST(DeploymentSaveTest, OnlyAValidAddressIsStoredInItsCanonicalForm) {
  PairingEffectHandlerHarness h;
  h.saveAddress("https://lumen.example.com/");
  for (const std::string text : {" https://other.example.com/", "https://other.example.com/?a=b", "http://other.example.com/",
                                 "http://127.0.0.1:8080/", "http://localhost/", ""}) {
    h.events.clear();
    h.handle(effect::SaveDeploymentFor{operationID(8), text});
    EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::DeploymentRejectedFor{operationID(8)}}}) << text;
  }
  EXPECT_EQ(complete(h.context, h.settings->loadDeploymentURL()), "https://lumen.example.com/");

  h.events.clear();
  h.handle(effect::SaveDeploymentFor{operationID(9), "HTTPS://Other.Example.COM"});
  EXPECT_EQ(h.events, (std::vector<ServiceEvent>{ServiceEvent{
                          event::DeploymentConfiguredFor{operationID(9), "https://other.example.com/"}}}));
  EXPECT_EQ(complete(h.context, h.settings->loadDeploymentURL()), "https://other.example.com/");
  // On disk, not only in memory.
  JsonFileUserDefaults reread(h.folder.path() / "config", "defaults.json", Logger(h.logSink, "user-defaults"));
  EXPECT_EQ(reread.string(kDeploymentURLKey).value(), "https://other.example.com/");

  // A second save while the first one writes is dropped; the first one still answers.
  h.events.clear();
  h.handler->handle(effect::SaveDeploymentFor{operationID(10), "https://a.example.com/"},
                    [&h](ServiceEvent e) { h.events.push_back(std::move(e)); });
  h.handler->handle(effect::SaveDeploymentFor{operationID(11), "https://b.example.com/"},
                    [&h](ServiceEvent e) { h.events.push_back(std::move(e)); });
  runReady(h.context);
  EXPECT_EQ(h.events, (std::vector<ServiceEvent>{ServiceEvent{
                          event::DeploymentConfiguredFor{operationID(10), "https://a.example.com/"}}}));
}

TEST(DeploymentSaveTest, ASaveTheDiskRefusesIsReportedAsRefused) {
  PairingEffectHandlerHarness h;
  h.saveAddress("https://lumen.example.com/");
  // The defaults folder turns into a link to somewhere else: the file refuses to write through it.
  std::filesystem::create_directories(h.folder.path() / "elsewhere");
  std::filesystem::remove_all(h.folder.path() / "config");
  std::filesystem::create_directory_symlink(h.folder.path() / "elsewhere", h.folder.path() / "config");
  h.handle(effect::SaveDeploymentFor{operationID(12), "https://other.example.com/"});
  EXPECT_EQ(h.events, std::vector<ServiceEvent>{ServiceEvent{event::DeploymentRejectedFor{operationID(12)}}});
  // What a pairing would load is still the address the user last saw accepted.
  EXPECT_EQ(complete(h.context, h.settings->loadDeploymentURL()), "https://lumen.example.com/");
}

TEST(DeploymentSaveTest, SavingAnotherAddressDiscardsTheAttemptPendingForTheOldOne) {
  PairingEffectHandlerHarness h;
  h.saveAddress("https://lumen.example.com/");
  h.api->sessionError = Code::unavailable;
  h.handle(effect::BeginPairingFor{operationID(13)});
  ASSERT_TRUE(h.handler->pendingPairingOperation());

  // The same address, written differently, keeps it.
  h.handle(effect::SaveDeploymentFor{operationID(14), "HTTPS://LUMEN.example.com"});
  EXPECT_TRUE(h.handler->pendingPairingOperation());

  h.handle(effect::SaveDeploymentFor{operationID(15), "https://other.example.com/"});
  EXPECT_FALSE(h.handler->pendingPairingOperation());
  // Connect now starts a fresh attempt against the new address, not "retry required".
  h.api->sessionError.reset();
  h.events.clear();
  h.handle(effect::BeginPairingFor{operationID(16)});
  EXPECT_TRUE(h.events.empty());
  EXPECT_EQ(h.api->discovered.back(), "https://other.example.com/");
  EXPECT_EQ(h.api->sessions.back().deployment, "https://other.example.com/");
}

TEST(SystemServiceEffectsTest, EachServiceEffectIsAnsweredOnceWithWhatTheServiceSaid) {
  PairingEffectHandlerHarness h;
  h.handle(effect::RequestSystemPermissionsFor{operationID(17)});
  h.handle(effect::RefreshSystemPermissionStatus{});
  h.handle(effect::SetStartAtLoginFor{operationID(18), false});
  h.handle(effect::OpenPermissionSettings{PermissionKind::microphone});
  // Deadlines are the coordinator's.
  h.handle(effect::ScheduleBootstrapDeadline{operationID(19)});
  h.handle(effect::SchedulePairingDeadline{operationID(19)});
  h.handle(effect::CancelPairingDeadline{operationID(19)});
  // Effects without an operation id are the fallback's.
  h.handle(effect::BeginPairing{});
  h.handle(effect::TerminateApplication{});
  EXPECT_EQ(h.events,
            (std::vector<ServiceEvent>{
                ServiceEvent{event::PermissionStatusChangedFor{operationID(17), PermissionStatus::granted,
                                                               PermissionStatus::notDetermined}},
                ServiceEvent{event::PermissionStatusChanged{PermissionStatus::denied, PermissionStatus::notDetermined}},
                ServiceEvent{event::StartAtLoginStatusChangedFor{operationID(18), StartAtLoginStatus::disabled}},
                ServiceEvent{event::ServiceUnavailable{UnavailableOperation::pairing}},
            }));
  EXPECT_EQ(h.permissions->opened, std::vector<PermissionKind>{PermissionKind::microphone});
  EXPECT_EQ(h.lifecycle->terminations, 1);

  // Each slot is free again.
  h.events.clear();
  h.handle(effect::RequestSystemPermissionsFor{operationID(20)});
  EXPECT_EQ(h.permissions->requests, 2);
  EXPECT_EQ(h.events.size(), 1u);
}

}  // namespace
}  // namespace lw::test
