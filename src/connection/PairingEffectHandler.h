#pragma once

// Carries out the state machine's connection effects: the start-up restore, pairing (start,
// retry, cancel), remote and local disconnect, saving the deployment address, and the
// system-service effects (microphone permission, start at login, a permission's settings pane).
// It also answers sign-in callbacks the web session did not take, and shuts down in order. Each effect gets a
// little bookkeeping inside handle() and at most one task, which answers through `send`.
//
// Superseded work stays harmless: the handler numbers device-session lifetimes with its session
// generation; a task bound to one re-checks, after every wait, that it was not cancelled and
// that its generation (and, for a pairing run, its pending operation) is still current, and ends
// without a word otherwise.
//
// Core queue only. Tasks hold the handler weakly.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/PermissionServicing.h"
#include "app/StartAtLoginServicing.h"
#include "connection/CredentialStore.h"
#include "connection/DeploymentSettingsStore.h"
#include "connection/DesktopAPIRecords.h"
#include "connection/DesktopCompanionAPI.h"
#include "connection/DesktopCompanionClientError.h"
#include "connection/DeviceSessionBroker.h"
#include "connection/InstallationIdentity.h"
#include "connection/PairingCallbackDiagnostics.h"
#include "connection/PairingMaterial.h"
#include "connection/WebAuthenticationSession.h"
#include "core/Random.h"
#include "core/Uuid.h"
#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "records/DeploymentURL.h"
#include "state/ActionRequiredReason.h"
#include "state/AppEffectHandling.h"
#include "state/ExternalURLHandling.h"

namespace lw {

// The capability that asks for the installation secret and a reconnect device id.
inline constexpr std::string_view kStableDeviceIdentityCapability = "stable-device-identity";

struct PendingPairingStage {
  struct CreateSession {
    bool operator==(const CreateSession&) const = default;
  };
  struct Exchange {
    std::string authorizationCode;
    bool operator==(const Exchange&) const = default;
  };
  std::variant<CreateSession, Exchange> value;
  bool operator==(const PendingPairingStage&) const = default;
};

// The services and values the handler works with, made once by the composition.
class KeychainAvailability;

struct PairingEffectServices {
  std::shared_ptr<DesktopCompanionAPI> api;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<InstallationIdentityStoring> installationIdentity;
  std::shared_ptr<ReconnectDeviceCandidateProviding> reconnectCandidates;
  std::shared_ptr<DeploymentSettingsStore> settings;
  std::shared_ptr<WebAuthenticationSession> web;
  std::shared_ptr<PermissionServicing> permissions;
  std::shared_ptr<StartAtLoginServicing> login;
  std::shared_ptr<PairingCallbackDiagnosticsRecording> callbackDiagnostics;
  std::shared_ptr<DeviceSessionBroker> deviceSessions;
  // Beyond the ten above: the PKCE material and attempt ids, the wall clock of the callback's
  // expiry check, what the pairing request says about this computer, and the handler that
  // answers every effect this one does not take.
  std::shared_ptr<RandomSource> random;
  std::shared_ptr<const Clock> clock;
  PairingHostDescription host;
  std::shared_ptr<AppEffectHandling> fallback;
  // Told when a keyring that could not answer may answer again, and when a call begins to wait
  // for an unlock: a restore that meets a locked keyring says so and goes on once it may answer.
  // Null leaves such a restore unavailable.
  std::shared_ptr<KeychainAvailability> keychainAvailability;
};

class PairingEffectHandler final : public AppEffectHandling,
                                   public ExternalURLHandling,
                                   public std::enable_shared_from_this<PairingEffectHandler> {
 public:
  // One pairing attempt: what a retry must repeat (request body, PKCE material, idempotency
  // keys) and the stage where the next run starts. Lives only in memory; never logged.
  struct PairingOperation {
    Uuid reducerAttempt;
    Uuid id;
    DeploymentURL deployment;
    DeploymentID deploymentID;
    PairingMaterial material;
    PairingSessionRequest request;
    std::string sessionIdempotencyKey;
    std::optional<std::string> exchangeIdempotencyKey;
    std::uint64_t sessionGeneration = 0;
    PendingPairingStage stage;
    bool operator==(const PairingOperation&) const = default;
  };

  // One remote disconnect across its retries: every effort sends the same access token under
  // the same idempotency key until the outcome is definite. Lives only in memory.
  struct PendingDisconnectOperation {
    Uuid id;
    ActiveDeviceSession session;
    std::string idempotencyKey;
    std::uint64_t sessionGeneration = 0;
    bool operator==(const PendingDisconnectOperation&) const = default;
  };

  PairingEffectHandler(asio::any_io_executor coreQueue, PairingEffectServices services);
  ~PairingEffectHandler() override;
  PairingEffectHandler(const PairingEffectHandler&) = delete;
  PairingEffectHandler& operator=(const PairingEffectHandler&) = delete;

  void handle(const AppEffect& effect, const ServiceEventSender& send) override;
  void handleExternalURL(const std::string& url, const ServiceEventSender& send) override;
  void shutdown() override;

  // The reason a pairing failure shows for a desktop connection error.
  static ActionRequiredReason failureCode(DesktopCompanionClientError::Code code);

  // For tests: what the handler holds now.
  std::uint64_t sessionGeneration() const { return sessionGeneration_; }
  const PairingEffectServices& services() const { return services_; }
  const std::optional<PairingOperation>& pendingPairingOperation() const { return pendingPairingOperation_; }
  bool isPairing() const { return pairingTaskOperation_.has_value(); }
  const std::optional<PendingDisconnectOperation>& pendingDisconnectOperation() const {
    return pendingDisconnectOperation_;
  }
  bool isDisconnecting() const { return disconnectTask_.has_value(); }

 private:
  std::uint64_t advanceSessionGeneration();
  void beginPairing(const Uuid& operation, const ServiceEventSender& send);
  void retryPairing(const Uuid& operation, const ServiceEventSender& send);
  void cancelPendingPairing(const Uuid& operation);
  void cancelBootstrap(const Uuid& operation);
  void restore(const Uuid& operation, const ServiceEventSender& send);
  void disconnect(const Uuid& pendingOperation, const Uuid& attempt, const ServiceEventSender& send);
  void disconnectLocally(const Uuid& operation, const ServiceEventSender& send);
  void finishDisconnectTaskIfCurrent(const Uuid& token);
  bool isEffortCurrent(const PendingDisconnectOperation& operation, bool cancelled) const;
  void finishPairingTaskIfCurrent(const Uuid& operation);
  // Not cancelled, and `generation` is still the handler's.
  bool isCurrent(std::uint64_t generation, bool cancelled) const;
  // isCurrent, and `operation` is still the pending one.
  bool isRunCurrent(const PairingOperation& operation, bool cancelled) const;

  static asio::awaitable<void> runPairing(std::weak_ptr<PairingEffectHandler> weak, Uuid operation,
                                          std::uint64_t generation, ServiceEventSender send);
  static asio::awaitable<void> preparePairing(std::weak_ptr<PairingEffectHandler> weak, Uuid operation,
                                              std::uint64_t generation, ServiceEventSender send);
  static asio::awaitable<void> resumePendingPairing(std::weak_ptr<PairingEffectHandler> weak, Uuid operation,
                                                    PairingOperation pending, ServiceEventSender send);
  static asio::awaitable<void> continuePairing(std::weak_ptr<PairingEffectHandler> weak, PairingOperation operation,
                                               ServiceEventSender send);
  // The handler still exists, the task was not cancelled and `generation` is still the handler's.
  static asio::awaitable<bool> stillCurrent(std::weak_ptr<PairingEffectHandler> weak, std::uint64_t generation);
  // The bootstrap's restore: the statuses, the address and the connection. A keyring that does not
  // answer is waited for, the bootstrap told so, until it answers or another generation took over.
  static asio::awaitable<void> restoreConnection(std::weak_ptr<PairingEffectHandler> weak, std::uint64_t generation,
                                                 ServiceEventSender send, Uuid operation);
  // The permission and login-item statuses and the saved address; false when no longer current.
  static asio::awaitable<bool> restoreStatuses(std::weak_ptr<PairingEffectHandler> weak, std::uint64_t generation,
                                               ServiceEventSender send, Uuid operation,
                                               PairingEffectServices services);
  // The stored credential's session, refreshed and handed to the broker: true when it was restored,
  // false when there is none, nothing when no longer current. Both answered. Throws a client error.
  static asio::awaitable<std::optional<bool>> restoreCredential(std::weak_ptr<PairingEffectHandler> weak,
                                                                std::uint64_t generation, ServiceEventSender send,
                                                                Uuid operation, PairingEffectServices services);
  static asio::awaitable<void> answerRestoreFailure(std::weak_ptr<PairingEffectHandler> weak,
                                                    std::uint64_t generation, ServiceEventSender send,
                                                    Uuid operation, std::shared_ptr<DeviceSessionBroker> broker,
                                                    std::optional<DesktopCompanionClientError::Code> code);
  // The stored credential with the refreshed tokens, handed to the broker; its address, or nothing
  // when a newer generation took over. Throws a client error.
  static asio::awaitable<std::optional<std::string>> publishRestoredSession(const PairingEffectServices& services,
                                                                          std::uint64_t generation,
                                                                          const TokenPair& tokens);
  // Tells the bootstrap, once, that its restore waits for the keyring: when a keychain call begins
  // to wait for an unlock while the restore reads its credential. Such a call answers only at the
  // unlock or at its time limit, and the launch must not look unpaired meanwhile.
  static asio::awaitable<void> reportKeychainWait(std::weak_ptr<PairingEffectHandler> weak,
                                                  std::uint64_t generation, ServiceEventSender send, Uuid operation,
                                                  std::weak_ptr<KeychainAvailability> availability,
                                                  std::uint64_t seen);
  static asio::awaitable<void> runDisconnect(std::weak_ptr<PairingEffectHandler> weak, Uuid token,
                                             Uuid pendingOperation, Uuid attempt, ServiceEventSender send);
  static asio::awaitable<void> runLocalDisconnect(std::weak_ptr<PairingEffectHandler> weak, Uuid token,
                                                  std::uint64_t generation,
                                                  std::optional<PendingDisconnectOperation> pending, Uuid operation,
                                                  ServiceEventSender send);
  // Removes the stored credential when it is the given session's; throws a client error.
  static asio::awaitable<void> deleteLocalCredential(std::shared_ptr<CredentialStore> credentials,
                                                     ActiveDeviceSession session);
  static asio::awaitable<void> advanceBrokerGeneration(std::shared_ptr<PairingEffectHandler> self,
                                                       std::uint64_t generation);

  static asio::awaitable<void> saveDeployment(std::weak_ptr<PairingEffectHandler> weak, std::string text,
                                              std::shared_ptr<DeploymentSettingsStore> settings, Uuid operation,
                                              ServiceEventSender send);
  static asio::awaitable<void> requestPermissions(std::weak_ptr<PairingEffectHandler> weak,
                                                  std::shared_ptr<PermissionServicing> permissions, Uuid operation,
                                                  ServiceEventSender send);
  static asio::awaitable<void> refreshPermissions(std::weak_ptr<PairingEffectHandler> weak,
                                                  std::shared_ptr<PermissionServicing> permissions,
                                                  ServiceEventSender send);
  static asio::awaitable<void> setStartAtLogin(std::weak_ptr<PairingEffectHandler> weak,
                                               std::shared_ptr<StartAtLoginServicing> login, bool enabled,
                                               Uuid operation, ServiceEventSender send);
  static asio::awaitable<void> openPermissionSettings(std::shared_ptr<PermissionServicing> permissions,
                                                      PermissionKind kind);

  asio::any_io_executor coreQueue_;
  PairingEffectServices services_;

  std::uint64_t sessionGeneration_ = 0;
  std::optional<PairingOperation> pendingPairingOperation_;
  std::optional<TaskHandle> bootstrapTask_;
  std::optional<Uuid> bootstrapTaskOperation_;
  // The bootstrap restore whose credential is being read.
  std::optional<Uuid> credentialReadOperation_;
  std::optional<TaskHandle> deploymentSaveTask_;
  std::optional<TaskHandle> pairingTask_;
  std::optional<Uuid> pairingTaskOperation_;
  bool ignoresUnownedCallbacksAfterPairingCancellation_ = false;
  std::optional<TaskHandle> disconnectTask_;
  std::optional<Uuid> disconnectTaskToken_;
  std::optional<PendingDisconnectOperation> pendingDisconnectOperation_;
  std::optional<TaskHandle> permissionTask_;
  std::optional<TaskHandle> permissionRefreshTask_;
  std::optional<TaskHandle> startAtLoginTask_;
};

}  // namespace lw
