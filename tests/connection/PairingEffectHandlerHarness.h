#pragma once

// A pairing effect handler over fakes of the desktop, the deployment and the system services,
// with the real credential store, device-session broker and deployment settings store (a
// defaults file in a private folder). Everything runs on the test's io_context.

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ConnectionTestSupport.h"
#include "connection/DeploymentSettingsStore.h"
#include "connection/DeviceSessionBroker.h"
#include "connection/PairingEffectHandler.h"
#include "core/JsonFileUserDefaults.h"
#include "core/async/KeychainAvailability.h"
#include "core/async/WriteBehindUserDefaults.h"
#include "state/ShellEffectHandler.h"
#include "support/RecordingLogSink.h"
#include "support/SeededRandomSource.h"
#include "support/TempDirectory.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {

// A distinct operation id per number.
inline Uuid operationID(std::uint8_t n) {
  Uuid::Bytes bytes{};
  bytes[15] = n;
  return Uuid::version4(bytes);
}

inline std::string discoveryJSON(const std::vector<std::string>& capabilities) {
  std::string list;
  for (const std::string& capability : capabilities) list += (list.empty() ? "\"" : ",\"") + capability + "\"";
  return R"({"deployment_id":"deployment_0001","protocol_version":2,"current_protocol":2,)"
         R"("minimum_protocol_for_new_recordings":2,"minimum_protocol_for_continuation":2,)"
         R"("new_recordings_enabled":true,"capabilities":[)" + list + R"(],)"
         R"("limits":{"max_part_bytes":8388608,"max_recording_bytes":4294967296,)"
         R"("max_recording_duration_ms":14400000,"max_concurrent_uploads":2},)"
         R"("server_time":"2026-12-16T12:00:00Z"})";
}

// Answers discovery and the session creation; records what was asked.
class FakePairingAPI final : public DesktopCompanionAPI {
 public:
  struct SessionRequest {
    std::string deployment;
    PairingSessionRequest request;
    std::string idempotencyKey;
  };

  asio::awaitable<Discovery> discover(DeploymentURL deployment) override {
    discovered.push_back(deployment.value());
    if (discoveryError) throw DesktopCompanionClientError(*discoveryError);
    co_return Discovery::fromJson(json::parseStrict(discoveryJSON(capabilities)));
  }
  asio::awaitable<PairingSession> createPairingSession(DeploymentURL deployment, PairingSessionRequest request,
                                                       std::string idempotencyKey) override {
    sessions.push_back(SessionRequest{deployment.value(), std::move(request), std::move(idempotencyKey)});
    if (sessionError) throw DesktopCompanionClientError(*sessionError);
    PairingSession session;
    session.pairingSessionID = "pairing_0001";
    session.authorizationURL = "https://lumen.example.com/desktop/authorize?session=pairing_0001";
    session.expiresAt = expiresAt;
    co_return session;
  }
  asio::awaitable<TokenPair> exchangeAuthorizationCode(DeploymentURL deployment, std::string code, std::string verifier,
                                                       std::string idempotencyKey) override {
    exchanges.push_back(Exchange{deployment.value(), std::move(code), std::move(verifier), std::move(idempotencyKey)});
    if (!exchangeErrors.empty()) {
      const auto error = exchangeErrors.front();
      exchangeErrors.erase(exchangeErrors.begin());
      throw DesktopCompanionClientError(error);
    }
    co_return tokens("refresh-from-exchange", exchangedDeploymentID);
  }
  asio::awaitable<TokenPair> refresh(DeploymentURL, StoredCredential credential, std::string) override {
    ++refreshes;
    if (refreshError) throw DesktopCompanionClientError(*refreshError);
    TokenPair pair = tokens("refresh-next", refreshedDeploymentID);
    pair.deviceID = credential.deviceID;
    co_return pair;
  }
  asio::awaitable<void> revokeDeviceSession(DeploymentURL deployment, std::string accessToken,
                                            std::string idempotencyKey) override {
    revocations.push_back(Revocation{deployment.value(), std::move(accessToken), std::move(idempotencyKey)});
    // Held back until the test moves the clock: time to overtake the request.
    if (holdRevocation) co_await clock->sleep(std::chrono::seconds(1));
    if (!revokeErrors.empty()) {
      const auto error = revokeErrors.front();
      revokeErrors.erase(revokeErrors.begin());
      throw DesktopCompanionClientError(error);
    }
  }

  TokenPair tokens(std::string refreshToken, std::string deploymentID) const {
    TokenPair pair;
    pair.accessToken = "access-" + std::to_string(exchanges.size() + static_cast<std::size_t>(refreshes));
    pair.accessTokenExpiresAt = expiresAt + std::chrono::hours(1);
    pair.refreshToken = std::move(refreshToken);
    pair.deviceID = "device_0001";
    pair.deploymentID = DeploymentID{std::move(deploymentID)};
    return pair;
  }

  struct Exchange {
    std::string deployment;
    std::string code;
    std::string verifier;
    std::string idempotencyKey;
  };
  struct Revocation {
    std::string deployment;
    std::string accessToken;
    std::string idempotencyKey;
  };
  std::shared_ptr<ManualClock> clock;
  std::vector<Exchange> exchanges;
  std::vector<DesktopCompanionClientError::Code> exchangeErrors;
  std::string exchangedDeploymentID = "deployment_0001";
  int refreshes = 0;
  std::optional<DesktopCompanionClientError::Code> refreshError;
  std::string refreshedDeploymentID = "deployment_0001";
  std::vector<Revocation> revocations;
  std::vector<DesktopCompanionClientError::Code> revokeErrors;
  bool holdRevocation = false;

  std::vector<std::string> capabilities{"pairing", "recordings"};
  std::optional<DesktopCompanionClientError::Code> discoveryError;
  std::optional<DesktopCompanionClientError::Code> sessionError;
  WallDate expiresAt{};
  std::vector<std::string> discovered;
  std::vector<SessionRequest> sessions;
};

class FakeReconnectCandidates final : public ReconnectDeviceCandidateProviding {
 public:
  asio::awaitable<std::set<std::string>> reconnectDeviceCandidates(DeploymentURL, DeploymentID) override {
    ++calls;
    co_return candidates;
  }
  std::set<std::string> candidates;
  int calls = 0;
};

class FakeInstallationIdentity final : public InstallationIdentityStoring {
 public:
  asio::awaitable<std::string> installationSecret(DeploymentURL, DeploymentID) override {
    ++calls;
    // The read takes a moment: time for the test to make the attempt stale meanwhile.
    if (slow) co_await clock->sleep(std::chrono::seconds(1));
    co_return std::string(43, 's');
  }
  std::shared_ptr<ManualClock> clock;
  bool slow = false;
  int calls = 0;
};

// Records each authorization and keeps it waiting until cancel().
class FakeWebSession final : public WebAuthenticationSession {
 public:
  explicit FakeWebSession(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  asio::awaitable<std::string> authorize(std::string url, std::string, std::string expectedState, WallDate) override {
    opened.push_back(url);
    states.push_back(expectedState);
    // With an answer set, the user signs in at once.
    if (callback) co_return callback(expectedState);
    co_await clock_->sleep(std::chrono::hours(24));
    throw DesktopCompanionClientError(DesktopCompanionClientError::Code::pairingExpired);
  }
  WebAuthenticationCallbackDisposition handleCallback(const std::string& url) override {
    offered.push_back(url);
    return disposition;
  }
  void cancel() override { ++cancels; }

  std::vector<std::string> opened;
  std::vector<std::string> states;
  std::vector<std::string> offered;
  std::function<std::string(const std::string& expectedState)> callback;
  WebAuthenticationCallbackDisposition disposition = WebAuthenticationCallbackDisposition::noActivePairing;
  int cancels = 0;

 private:
  std::shared_ptr<ManualClock> clock_;
};

class FakePermissions final : public PermissionServicing {
 public:
  asio::awaitable<PermissionStatus> microphoneStatus() override { co_return microphone; }
  asio::awaitable<PermissionStatus> requestMicrophoneAccess() override {
    ++requests;
    co_return PermissionStatus::granted;
  }
  asio::awaitable<PermissionStatus> applicationAudioStatus() override { co_return PermissionStatus::notDetermined; }
  asio::awaitable<void> openSettings(PermissionKind kind) override {
    opened.push_back(kind);
    co_return;
  }
  PermissionStatus microphone = PermissionStatus::denied;
  int requests = 0;
  std::vector<PermissionKind> opened;
};

class FakeStartAtLogin final : public StartAtLoginServicing {
 public:
  asio::awaitable<StartAtLoginStatus> status() override { co_return StartAtLoginStatus::disabled; }
  asio::awaitable<StartAtLoginStatus> setEnabled(bool enabled) override {
    co_return enabled ? StartAtLoginStatus::enabled : StartAtLoginStatus::disabled;
  }
};

class CountingLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override { ++terminations; }
  int terminations = 0;
};

struct PairingEffectHandlerHarness {
  PairingEffectHandlerHarness() {
    clock->setWallNow(WallDate{} + std::chrono::hours(24 * 20000));
    api->expiresAt = clock->wallNow() + std::chrono::minutes(10);
    identity->clock = clock;
    api->clock = clock;
    PairingEffectServices services;
    services.api = api;
    services.credentials = credentials;
    services.installationIdentity = identity;
    services.reconnectCandidates = candidates;
    services.settings = settings;
    services.web = web;
    services.permissions = permissions;
    services.login = login;
    services.callbackDiagnostics = std::make_shared<SystemPairingCallbackDiagnostics>(logSink);
    services.deviceSessions = broker;
    services.random = random;
    services.clock = clock;
    services.host = PairingHostDescription{"1.0.0", "Linux 6.1", "workstation"};
    services.fallback = std::make_shared<ShellEffectHandler>(lifecycle);
    services.keychainAvailability = KeychainAvailability::make(context.get_executor(), keychain);
    handler = std::make_shared<PairingEffectHandler>(context.get_executor(), std::move(services));
  }
  ~PairingEffectHandlerHarness() {
    // Waiting tasks end with their handler, so that none outlives the test.
    handler.reset();
    clock->advance(std::chrono::hours(48));
    runReady(context);
  }

  void handle(const AppEffect& effect) {
    handler->handle(effect, [this](ServiceEvent event) { events.push_back(std::move(event)); });
    runReady(context);
  }
  void saveAddress(const std::string& text) { complete(context, settings->saveDeploymentURL(text)); }

  asio::io_context context;
  TempDirectory folder;
  std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SeededRandomSource> random = std::make_shared<SeededRandomSource>(7);
  std::shared_ptr<FakePairingAPI> api = std::make_shared<FakePairingAPI>();
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  std::shared_ptr<SecretServiceCredentialStore> credentials =
      std::make_shared<SecretServiceCredentialStore>(context.get_executor(), keychain);
  std::shared_ptr<FakeInstallationIdentity> identity = std::make_shared<FakeInstallationIdentity>();
  std::shared_ptr<FakeReconnectCandidates> candidates = std::make_shared<FakeReconnectCandidates>();
  std::shared_ptr<WriteBehindUserDefaults> defaults = std::make_shared<WriteBehindUserDefaults>(
      context.get_executor(),
      std::make_shared<JsonFileUserDefaults>(folder.path() / "config", "defaults.json", Logger(logSink, "user-defaults")));
  std::shared_ptr<UserDefaultsDeploymentSettingsStore> settings =
      std::make_shared<UserDefaultsDeploymentSettingsStore>(defaults);
  std::shared_ptr<FakeWebSession> web = std::make_shared<FakeWebSession>(clock);
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<FakeStartAtLogin> login = std::make_shared<FakeStartAtLogin>();
  std::shared_ptr<CountingLifecycle> lifecycle = std::make_shared<CountingLifecycle>();
  std::shared_ptr<DeviceSessionBroker> broker = std::make_shared<DeviceSessionBroker>(
      makeStrand(context.get_executor()),
      std::make_shared<DeviceSessionRefreshCoordinator>(makeStrand(context.get_executor()), api, credentials, random),
      clock);
  std::shared_ptr<PairingEffectHandler> handler;
  std::vector<ServiceEvent> events;
};

}  // namespace lw::test
