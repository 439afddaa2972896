/*
 * Carries out the application's effects as coroutines on the core queue and answers with service
 * events. Pairing, restore and disconnect tasks hold the handler weakly and recheck after waits
 * whether they still count. That is decided by sessionGeneration_, which a new pairing, restore,
 * cancel, disconnect or shutdown moves on, and by the pending operation, which outlives a failed
 * run so that a retry can repeat it. No lock guards these fields, so calls must not overlap the
 * queue's tasks. The tasks need weak_from_this, so a shared_ptr must own the handler.
 */
#include "connection/PairingEffectHandler.h"

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "connection/PairingCallback.h"
#include "core/Check.h"
#include "core/async/KeychainAvailability.h"
#include "state/ServiceEvent.h"

namespace lw {
namespace {

using Code = DesktopCompanionClientError::Code;

// A cancelled task goes on to its next currency check, which ends it quietly and lets it free
// its own slot, instead of failing at its next wait.
asio::awaitable<void> keepRunningWhenCancelled() { co_await asio::this_coro::throw_if_cancelled(false); }

// Tells a task whether it was cancelled without ending it. It is itself an awaitable, so it can
// answer true just in a task that has first turned off asio's throwing; elsewhere, awaiting it
// after a cancellation throws.
asio::awaitable<bool> cancelledNow() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Rethrows the stored exception to find its type, so the pointer must not be null. An empty result
// means an exception of another type, which the callers treat differently: preparation fails the
// pairing, a running attempt asks for a retry, and a restore reports the connection as
// unavailable.
std::optional<Code> clientErrorCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DesktopCompanionClientError& clientError) {
    return clientError.code();
  } catch (...) {
    return std::nullopt;
  }
}

// Failures after which a retry repeats the same attempt; the operation stays pending.
bool isRetryableRunFailure(Code code) {
  return code == Code::unavailable || code == Code::keychainUnavailable || code == Code::keychainReadFailed ||
         code == Code::keychainWriteFailed || code == Code::temporaryUnavailable;
}

void cancel(std::optional<TaskHandle>& slot) {
  // Asks the task to stop and leaves the slot filled. Callers that need the slot at once reset or
  // refill it themselves; the others leave that to the task's end.
  if (slot) slot->cancel();
}

// The keychain's next word after `seen`: that it may answer, or that a call waits for an unlock.
// False once the availability is gone. Only a weak hold while it waits: the availability keeps its
// waiters, and they go with it.
asio::awaitable<bool> keychainWord(std::weak_ptr<KeychainAvailability> availability, std::uint64_t seen,
                                   bool unlockWait) {
  std::optional<asio::awaitable<void>> word;
  if (const std::shared_ptr<KeychainAvailability> held = availability.lock()) {
    word.emplace(unlockWait ? held->afterUnlockWait(seen) : held->after(seen));
  } else {
    co_return false;
  }
  co_await std::move(*word);
  co_return true;
}

}  // namespace

PairingEffectHandler::PairingEffectHandler(asio::any_io_executor coreQueue, PairingEffectServices services)
    : coreQueue_(std::move(coreQueue)), services_(std::move(services)) {}

namespace {
asio::awaitable<void> cancelWebSession(std::shared_ptr<WebAuthenticationSession> web) {
  web->cancel();
  co_return;
}
}  // namespace

PairingEffectHandler::~PairingEffectHandler() {
  // The slots go with the handler; the tasks only learn that they were cancelled.
  for (std::optional<TaskHandle>* slot : {&bootstrapTask_, &deploymentSaveTask_, &pairingTask_, &disconnectTask_,
                                          &permissionTask_, &permissionRefreshTask_, &startAtLoginTask_}) {
    cancel(*slot);
  }
  // A sign-in still waiting for the browser ends on the next turn of the core queue.
  if (services_.web) spawnTask(coreQueue_, cancelWebSession(services_.web));
}

ActionRequiredReason PairingEffectHandler::failureCode(Code code) {
  using Reason = ActionRequiredReason;
  // Has no default, so a compiler that checks enum switches can point out a new code. Codes that a
  // running attempt would retry are mapped as well, because preparePairing reports its failures
  // through here without asking for a retry: unavailable there becomes serviceUnavailable.
  switch (code) {
    case Code::incompatibleDeployment:
    case Code::deploymentDisabled:
      return Reason::pairingIncompatible;
    case Code::malformedResponse:
    case Code::credentialUpgradeRequired:
    case Code::revoked:
    case Code::keychainDeleteFailed:
      return Reason::pairingUnknown;
    case Code::invalidDeploymentIdentity:
    case Code::deploymentIdentityMismatch:
    case Code::deploymentIdentityMismatchCleanupFailed:
    case Code::callbackStateMismatch:
    case Code::idempotencyConflict:
    case Code::pkceMismatch:
    case Code::serverRejected:
      return Reason::pairingSecurityRejected;
    case Code::callbackCancelled:
      return Reason::pairingCancelled;
    case Code::callbackMalformed:
      return Reason::pairingCallbackUnusable;
    case Code::callbackDenied:
      return Reason::pairingDenied;
    case Code::callbackRegistrationFailed:
      return Reason::pairingCallbackUnavailable;
    case Code::recoveryExpired:
    case Code::pairingExpired:
      return Reason::pairingExpired;
    case Code::unavailable:
    case Code::temporaryUnavailable:
      return Reason::serviceUnavailable;
    case Code::keychainUnavailable:
    case Code::keychainMissingEntitlement:
    case Code::keychainMalformed:
    case Code::keychainReadFailed:
    case Code::keychainWriteFailed:
      return Reason::pairingCredentialPersistenceUnavailable;
    case Code::unsupportedProtocol:
      return Reason::pairingUnsupported;
  }
  // A number outside the enumeration.
  return Reason::pairingUnknown;
}

// Takes the first effect type that matches. Where a slot is tested here and already filled, the
// new effect is dropped without an event; the slot opens again when the running task resets it.
void PairingEffectHandler::handle(const AppEffect& effect, const ServiceEventSender& send) {
  if (const auto* e = effect.getIf<effect::BeginPairingFor>()) return beginPairing(e->operation, send);
  if (const auto* e = effect.getIf<effect::RetryPairingFor>()) return retryPairing(e->operation, send);
  if (const auto* e = effect.getIf<effect::CancelPairingFor>()) return cancelPendingPairing(e->operation);
  if (const auto* e = effect.getIf<effect::CancelBootstrapFor>()) return cancelBootstrap(e->operation);
  if (const auto* e = effect.getIf<effect::RestoreConnectionFor>()) return restore(e->operation, send);
  if (const auto* e = effect.getIf<effect::DisconnectFor>()) return disconnect(e->pendingOperation, e->attempt, send);
  if (const auto* e = effect.getIf<effect::DisconnectLocallyFor>()) return disconnectLocally(e->operation, send);
  if (const auto* e = effect.getIf<effect::SaveDeploymentFor>()) {
    if (deploymentSaveTask_) return;
    deploymentSaveTask_ =
        spawnTask(coreQueue_, saveDeployment(weak_from_this(), e->address, services_.settings, e->operation, send));
    return;
  }
  if (const auto* e = effect.getIf<effect::RequestSystemPermissionsFor>()) {
    if (permissionTask_) return;
    permissionTask_ =
        spawnTask(coreQueue_, requestPermissions(weak_from_this(), services_.permissions, e->operation, send));
    return;
  }
  if (effect.is<effect::RefreshSystemPermissionStatus>()) {
    if (permissionRefreshTask_) return;
    permissionRefreshTask_ = spawnTask(coreQueue_, refreshPermissions(weak_from_this(), services_.permissions, send));
    return;
  }
  if (const auto* e = effect.getIf<effect::SetStartAtLoginFor>()) {
    if (startAtLoginTask_) return;
    startAtLoginTask_ =
        spawnTask(coreQueue_, setStartAtLogin(weak_from_this(), services_.login, e->enabled, e->operation, send));
    return;
  }
  if (const auto* e = effect.getIf<effect::OpenPermissionSettings>()) {
    spawnTask(coreQueue_, openPermissionSettings(services_.permissions, e->kind));
    return;
  }
  // The coordinator runs these deadlines itself.
  if (effect.is<effect::ScheduleBootstrapDeadline>() || effect.is<effect::SchedulePairingDeadline>() ||
      effect.is<effect::CancelPairingDeadline>()) {
    return;
  }
  // Everything else, termination included, is the fallback's.
  services_.fallback->handle(effect, send);
}

// The web session sees the URL first, and just noActivePairing leads further here. If an operation
// is pending, the pairing is then failed under the attempt the reducer knows; with nothing
// pending, as during preparation, the callback itself is reported as unusable.
void PairingEffectHandler::handleExternalURL(const std::string& url, const ServiceEventSender& send) {
  if (services_.web->handleCallback(url) != WebAuthenticationCallbackDisposition::noActivePairing) return;
  if (!pendingPairingOperation_) {
    // After the user cancelled a pairing, the browser's late callbacks are no news.
    if (!ignoresUnownedCallbacksAfterPairingCancellation_) send(ServiceEvent{event::PairingCallbackUnusable{}});
    return;
  }
  // The pairing task clears its own slots when it ends.
  cancel(pairingTask_);
  // Copied first, because the reset destroys the operation that holds it. The generation stays as
  // it is: without its pending operation the run already fails isRunCurrent.
  const Uuid attempt = pendingPairingOperation_->reducerAttempt;
  pendingPairingOperation_.reset();
  send(ServiceEvent{event::PairingFailedFor{attempt, ActionRequiredReason::pairingCallbackUnusable}});
}

// Clears the pairing and permission slots at once instead of waiting for the tasks. The new
// generation and the missing pending operation make a pairing run that is still suspended stale,
// so it sends no event when it resumes.
void PairingEffectHandler::shutdown() {
  cancel(pairingTask_);
  pairingTask_.reset();
  pairingTaskOperation_.reset();
  pendingPairingOperation_.reset();
  (void)advanceSessionGeneration();
  services_.web->cancel();
  cancel(permissionTask_);
  permissionTask_.reset();
  cancel(permissionRefreshTask_);
  permissionRefreshTask_.reset();
  // A running disconnect finds itself stale at its next check; restore, save and start at
  // login run to their end.
}

std::uint64_t PairingEffectHandler::advanceSessionGeneration() {
  // A token refresh of the lifetime that ends now is cancelled and stores nothing.
  services_.deviceSessions->refreshCoordinator()->lifecycleFence()->invalidate();
  // Returns the new number: with 4 in the field the caller gets 5, and a task that was started
  // with 4 fails isCurrent from then on. The broker is told separately, through its own
  // advanceGeneration.
  return ++sessionGeneration_;
}

bool PairingEffectHandler::isCurrent(std::uint64_t generation, bool cancelled) const {
  return !cancelled && generation == sessionGeneration_;
}

// The id survives a retry, while reducerAttempt is replaced by it, so the id is what ties a run to
// the pending operation. A run also goes stale within one generation, for instance when
// handleExternalURL or a newly saved address drops that operation.
bool PairingEffectHandler::isRunCurrent(const PairingOperation& operation, bool cancelled) const {
  return isCurrent(operation.sessionGeneration, cancelled) && pendingPairingOperation_ &&
         pendingPairingOperation_->id == operation.id;
}

void PairingEffectHandler::finishPairingTaskIfCurrent(const Uuid& operation) {
  // A cancelled task can end after its slot was given to a successor; comparing the operation
  // keeps it from clearing the newer task. An empty field equals no operation, so the call then
  // does nothing.
  if (pairingTaskOperation_ != operation) return;
  pairingTask_.reset();
  pairingTaskOperation_.reset();
}

// Pairing displaces a restore and a pending disconnect. The disconnect's slot is left filled,
// since that task frees it by its token; the bootstrap slot is emptied here.
void PairingEffectHandler::beginPairing(const Uuid& operation, const ServiceEventSender& send) {
  ignoresUnownedCallbacksAfterPairingCancellation_ = false;
  cancel(bootstrapTask_);
  bootstrapTask_.reset();
  bootstrapTaskOperation_.reset();
  pendingDisconnectOperation_.reset();
  cancel(disconnectTask_);
  if (pairingTask_) return;
  // This test must come before advanceSessionGeneration: a new generation would make the pending
  // attempt stale, and its retry would end at continuePairing's first check.
  if (pendingPairingOperation_) {
    // A pending attempt is continued only by a retry.
    send(ServiceEvent{event::PairingRetryRequiredFor{operation}});
    return;
  }
  const std::uint64_t generation = advanceSessionGeneration();
  pairingTaskOperation_ = operation;
  pairingTask_ = spawnTask(coreQueue_, runPairing(weak_from_this(), operation, generation, send));
}

void PairingEffectHandler::retryPairing(const Uuid& operation, const ServiceEventSender& send) {
  if (pairingTask_ || !pendingPairingOperation_) {
    send(ServiceEvent{event::PairingFailedFor{operation, ActionRequiredReason::pairingUnknown}});
    return;
  }
  // The retry continues the attempt under the generation it was started with.
  PairingOperation pending = *pendingPairingOperation_;
  // Later events must carry the operation of this retry, and the stored copy must too, as
  // handleExternalURL reads the attempt from it. The id, keys, material and stage stay, so the
  // retry repeats the same request.
  pending.reducerAttempt = operation;
  pendingPairingOperation_ = pending;
  pairingTaskOperation_ = operation;
  pairingTask_ = spawnTask(coreQueue_, resumePendingPairing(weak_from_this(), operation, std::move(pending), send));
}

void PairingEffectHandler::cancelPendingPairing(const Uuid& operation) {
  // Acts just on the run that holds the slot under this operation, so a late cancel for an earlier
  // run cannot stop a newer one.
  if (pairingTaskOperation_ != operation) return;
  ignoresUnownedCallbacksAfterPairingCancellation_ = true;
  cancel(pairingTask_);
  pairingTask_.reset();
  pairingTaskOperation_.reset();
  pendingPairingOperation_.reset();
  (void)advanceSessionGeneration();
  services_.web->cancel();
}

void PairingEffectHandler::cancelBootstrap(const Uuid& operation) {
  if (bootstrapTaskOperation_ != operation) return;
  cancel(bootstrapTask_);
  bootstrapTask_.reset();
  bootstrapTaskOperation_.reset();
  const std::uint64_t generation = advanceSessionGeneration();
  // Drops a session the cancelled restore may already have handed to the broker.
  spawnTask(coreQueue_, advanceBrokerGeneration(shared_from_this(), generation));
}

// Takes the handler by value so that the coroutine frame owns it until the broker has answered.
// This is a strong hold, unlike in the long tasks, where it would keep the handler alive through a
// sign-in.
asio::awaitable<void> PairingEffectHandler::advanceBrokerGeneration(std::shared_ptr<PairingEffectHandler> self,
                                                                    std::uint64_t generation) {
  co_await self->services_.deviceSessions->advanceGeneration(generation);
}

asio::awaitable<void> PairingEffectHandler::runPairing(std::weak_ptr<PairingEffectHandler> weak, Uuid operation,
                                                       std::uint64_t generation, ServiceEventSender send) {
  co_await keepRunningWhenCancelled();
  std::shared_ptr<DeviceSessionBroker> broker;
  if (auto self = weak.lock()) {
    broker = self->services_.deviceSessions;
  } else {
    co_return;
  }
  co_await broker->advanceGeneration(generation);
  const bool cancelled = co_await cancelledNow();
  auto self = weak.lock();
  if (!self) co_return;
  if (!self->isCurrent(generation, cancelled)) {
    self->finishPairingTaskIfCurrent(operation);
    co_return;
  }
  // Without this the task would own the handler for the whole sign-in, including the time the
  // browser is open, and the destructor that cancels the task could not run.
  self.reset();
  co_await preparePairing(weak, operation, generation, send);
  if (auto after = weak.lock()) after->finishPairingTaskIfCurrent(operation);
}

// Gathers what an attempt needs: the saved address, the deployment's discovery answer, the device
// identity where the deployment supports one, and fresh random material. The result becomes
// pending in the last step, so a failure before that leaves nothing to retry and is sent as a
// failed pairing, even for a code such as unavailable.
asio::awaitable<void> PairingEffectHandler::preparePairing(std::weak_ptr<PairingEffectHandler> weak, Uuid operation,
                                                           std::uint64_t generation, ServiceEventSender send) {
  PairingEffectServices services;
  if (auto self = weak.lock()) {
    services = self->services_;
  } else {
    co_return;
  }

  std::optional<PairingOperation> prepared;
  std::exception_ptr failure;
  try {
    const std::optional<std::string> text = co_await services.settings->loadDeploymentURL();
    if (!co_await stillCurrent(weak, generation)) co_return;
    if (!text) throw DesktopCompanionClientError(Code::incompatibleDeployment);
    const DeploymentURL deployment = DeploymentURL::validate(*text, false);

    const Discovery discovery = co_await services.api->discover(deployment);
    if (!co_await stillCurrent(weak, generation)) co_return;
    discovery.checkCompatibility();

    // Both stay empty when the deployment does not list the stable identity capability, and the
    // request is then built without them.
    std::optional<std::string> installationSecret;
    std::optional<std::string> reconnectDeviceID;
    if (std::find(discovery.capabilities.begin(), discovery.capabilities.end(), kStableDeviceIdentityCapability) !=
        discovery.capabilities.end()) {
      const std::set<std::string> candidates =
          co_await services.reconnectCandidates->reconnectDeviceCandidates(deployment, discovery.deploymentID);
      if (!co_await stillCurrent(weak, generation)) co_return;
      // Two or more candidates leave no way to tell which device this is, so the attempt ends. One
      // is used as it stands; with none, the stored credential supplies the id if its deployment
      // id and address both match.
      if (candidates.size() > 1) throw DesktopCompanionClientError(Code::deploymentIdentityMismatch);
      if (candidates.size() == 1) {
        reconnectDeviceID = *candidates.begin();
      } else {
        const std::optional<StoredCredential> stored = co_await services.credentials->load();
        if (stored && stored->deploymentID == discovery.deploymentID && stored->deploymentURL == deployment.value()) {
          reconnectDeviceID = stored->deviceID;
        }
      }
      if (!co_await stillCurrent(weak, generation)) co_return;
      installationSecret = co_await services.installationIdentity->installationSecret(deployment, discovery.deploymentID);
      if (!co_await stillCurrent(weak, generation)) co_return;
    }

    // The state and challenge go out with the session request; the verifier is held back until the
    // code exchange, as PKCE requires. The request reads the material, so it has to be built
    // before the move below.
    PairingMaterial material = PairingMaterial::generate(*services.random);
    const Uuid attempt = services.random->uuid();
    PairingSessionRequest request = makePairingSessionRequest(material.state, material.challenge, installationSecret,
                                                              reconnectDeviceID, services.host);
    // The session key is a second material's state, never the attempt's own.
    std::string sessionKey = PairingMaterial::generate(*services.random).state;
    prepared = PairingOperation{operation,          attempt,
                                deployment,         discovery.deploymentID,
                                std::move(material), std::move(request),
                                std::move(sessionKey), std::nullopt,
                                generation,         PendingPairingStage{PendingPairingStage::CreateSession{}}};
    auto self = weak.lock();
    if (!self) co_return;
    // No wait lies between the last currency check and this store, so the operation cannot
    // overwrite that of a newer attempt.
    self->pendingPairingOperation_ = prepared;
  } catch (...) {
    // C++ does not allow co_await inside a catch block, so the exception is kept and answered
    // after it. continuePairing and restoreConnection do the same.
    failure = std::current_exception();
  }
  if (failure) {
    const bool cancelled = co_await cancelledNow();
    auto self = weak.lock();
    if (!self || !self->isCurrent(generation, cancelled)) co_return;
    self->pendingPairingOperation_.reset();
    const std::optional<Code> code = clientErrorCode(failure);
    send(ServiceEvent{event::PairingFailedFor{operation, code ? failureCode(*code) : ActionRequiredReason::pairingUnknown}});
    co_return;
  }
  co_await continuePairing(weak, std::move(*prepared), send);
}

// The task behind retryPairing. It skips the broker and the preparation, because the generation,
// keys and material of the stored operation still apply.
asio::awaitable<void> PairingEffectHandler::resumePendingPairing(std::weak_ptr<PairingEffectHandler> weak,
                                                                 Uuid operation, PairingOperation pending,
                                                                 ServiceEventSender send) {
  co_await keepRunningWhenCancelled();
  if (weak.expired()) co_return;
  co_await continuePairing(weak, std::move(pending), send);
  if (auto self = weak.lock()) self->finishPairingTaskIfCurrent(operation);
}

// Runs one stage and then calls itself for the next. A first run creates the session, waits for
// the browser, stores the code as the Exchange stage and comes back for the exchange. A retry
// enters at the stored stage, so once a code has been accepted, a failed exchange is repeated
// without opening the browser again.
asio::awaitable<void> PairingEffectHandler::continuePairing(std::weak_ptr<PairingEffectHandler> weak,
                                                            PairingOperation operation, ServiceEventSender send) {
  PairingEffectServices services;
  if (auto self = weak.lock()) {
    if (!self->isRunCurrent(operation, co_await cancelledNow())) co_return;
    services = self->services_;
  } else {
    co_return;
  }
  // Cancellation is passed in because a plain lambda cannot await it. The captured references
  // point into this coroutine's frame and so last through the waits.
  auto current = [&weak, &operation](bool cancelled) {
    auto self = weak.lock();
    return self && self->isRunCurrent(operation, cancelled);
  };
  const bool exchangeStage = std::holds_alternative<PendingPairingStage::Exchange>(operation.stage.value);

  std::exception_ptr failure;
  std::optional<PairingOperation> next;
  try {
    if (!exchangeStage) {
      // The key was fixed during preparation, so a retry after a lost answer sends the same one
      // and the server can recognise the repeat.
      const PairingSession session = co_await services.api->createPairingSession(
          operation.deployment, operation.request, operation.sessionIdempotencyKey);
      if (!current(co_await cancelledNow())) co_return;
      const std::string callback = co_await services.web->authorize(
          session.authorizationURL, std::string(kPairingCallbackScheme), operation.material.state, session.expiresAt);
      if (!current(co_await cancelledNow())) co_return;
      // A callback at the very instant of expiry is expired.
      if (!(services.clock->wallNow() < session.expiresAt)) throw DesktopCompanionClientError(Code::pairingExpired);
      // Throws for a denied, malformed or foreign callback. None of those codes counts as
      // retryable, so the pending operation is dropped below and a new attempt starts from the
      // beginning.
      std::string code = parsePairingCallback(callback, operation.material.state, kPairingCallbackScheme);
      // The exchange key and the stage are set together on a copy, which then replaces the pending
      // operation before the code is sent. If the exchange fails, the retry finds the code and the
      // same key there.
      next = operation;
      next->exchangeIdempotencyKey = PairingMaterial::generate(*services.random).state;
      next->stage = PendingPairingStage{PendingPairingStage::Exchange{std::move(code)}};
      auto self = weak.lock();
      if (!self) co_return;
      self->pendingPairingOperation_ = next;
    } else {
      if (!operation.exchangeIdempotencyKey) throw DesktopCompanionClientError(Code::callbackMalformed);
      services.callbackDiagnostics->record(PairingCallbackDiagnostic::tokenExchangeStarted);
      const auto& stage = std::get<PendingPairingStage::Exchange>(operation.stage.value);
      const TokenPair tokens = co_await services.api->exchangeAuthorizationCode(
          operation.deployment, stage.authorizationCode, operation.material.verifier, *operation.exchangeIdempotencyKey);
      if (!current(co_await cancelledNow())) co_return;
      // The tokens must come from the deployment that discovery named. The check stands before the
      // save, so a refresh token of another deployment does not reach the keychain.
      if (tokens.deploymentID != operation.deploymentID) {
        throw DesktopCompanionClientError(Code::deploymentIdentityMismatch);
      }
      StoredCredential credential;
      credential.protocolVersion = 2;
      credential.deploymentURL = operation.deployment.value();
      credential.refreshToken = tokens.refreshToken;
      credential.deviceID = tokens.deviceID;
      credential.deploymentID = operation.deploymentID;
      // Saved before the session is published: if the save fails with a retryable code, the
      // operation is still pending and no session is live, and the retry repeats the exchange with
      // its old key.
      co_await services.credentials->save(credential);
      if (!current(co_await cancelledNow())) {
        // A disconnect or cancel that overtook the save must not find the credential back at
        // the next launch: the attempt takes back what it stored, unless it was replaced since.
        try {
          (void)co_await services.credentials->deleteIfMatching(credential);
        } catch (const std::exception&) {
        }
        co_return;
      }
      // From here isRunCurrent is false for this run, as it needs a pending operation. The last
      // check therefore uses isCurrent, which looks at the generation and the cancellation.
      if (auto self = weak.lock()) self->pendingPairingOperation_.reset();
      ActiveDeviceSession session{tokens.accessToken, tokens.accessTokenExpiresAt, operation.deployment,
                                  tokens.deviceID,    operation.deploymentID,      2};
      // The broker answers with a generation. If it is not this run's, success is not sent, and
      // neither is it when the handler's own generation moved on during the wait.
      const std::uint64_t accepted =
          co_await services.deviceSessions->publish(std::move(session), operation.sessionGeneration);
      const bool cancelled = co_await cancelledNow();
      auto self = weak.lock();
      if (self && accepted == operation.sessionGeneration && self->isCurrent(operation.sessionGeneration, cancelled)) {
        services.callbackDiagnostics->record(PairingCallbackDiagnostic::tokenExchangeSucceeded);
        send(ServiceEvent{event::PairingSucceededFor{operation.reducerAttempt}});
      }
      co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (exchangeStage) services.callbackDiagnostics->record(PairingCallbackDiagnostic::tokenExchangeFailed);
    const bool cancelled = co_await cancelledNow();
    auto self = weak.lock();
    if (!self || !self->isRunCurrent(operation, cancelled)) co_return;
    const std::optional<Code> code = clientErrorCode(failure);
    if (!code) {
      send(ServiceEvent{event::PairingRetryRequiredFor{operation.reducerAttempt}});
      co_return;
    }
    if (isRetryableRunFailure(*code)) {
      send(ServiceEvent{event::PairingRetryRequiredFor{operation.reducerAttempt}});
      co_return;
    }
    if (*code == Code::keychainMissingEntitlement) {
      send(ServiceEvent{event::PairingCredentialPersistenceRetryRequiredFor{operation.reducerAttempt}});
      co_return;
    }
    // The remaining codes end the attempt for good. Dropping the operation lets the next
    // beginPairing start afresh instead of answering that a retry is required.
    self->pendingPairingOperation_.reset();
    send(ServiceEvent{event::PairingFailedFor{operation.reducerAttempt, failureCode(*code)}});
    co_return;
  }
  // The callback was accepted: the same run goes on with the exchange.
  co_await continuePairing(weak, std::move(*next), send);
}

void PairingEffectHandler::restore(const Uuid& operation, const ServiceEventSender& send) {
  ignoresUnownedCallbacksAfterPairingCancellation_ = false;
  cancel(bootstrapTask_);
  bootstrapTaskOperation_ = operation;
  pendingDisconnectOperation_.reset();
  cancel(disconnectTask_);
  const std::uint64_t generation = advanceSessionGeneration();
  bootstrapTask_ = spawnTask(coreQueue_, restoreConnection(weak_from_this(), generation, send, operation));
  // Optional service: without it no reporter runs, and restoreConnection treats an unavailable
  // keychain as a failure. The wait count is read here, at the start, so that a wait beginning
  // before the reporter's first turn still counts as new.
  if (const std::shared_ptr<KeychainAvailability>& availability = services_.keychainAvailability) {
    spawnTask(coreQueue_, reportKeychainWait(weak_from_this(), generation, send, operation, availability,
                                             availability->unlockWaits()));
  }
}

// Tries to restore until it gets an answer. The first round reads the statuses and the credential,
// later ones just the credential. An unavailable keychain leads to a wait and another round, while
// success, absence and other failures end the task. The bootstrap slot stays filled across the
// waits, so cancelBootstrap can still reach it.
asio::awaitable<void> PairingEffectHandler::restoreConnection(std::weak_ptr<PairingEffectHandler> weak,
                                                              std::uint64_t generation, ServiceEventSender send,
                                                              Uuid operation) {
  co_await keepRunningWhenCancelled();
  PairingEffectServices services;
  if (auto self = weak.lock()) {
    services = self->services_;
  } else {
    co_return;
  }
  auto finish = [&weak, generation] {
    auto self = weak.lock();
    if (!self || self->sessionGeneration_ != generation) return;
    self->bootstrapTask_.reset();
    self->bootstrapTaskOperation_.reset();
  };
  // While the credential is read (and written back by the refresh), a call that waits for the
  // keyring to be unlocked is this restore's.
  auto readingCredential = [&weak, generation, operation](bool reading) {
    auto self = weak.lock();
    if (!self || self->sessionGeneration_ != generation) return;
    self->credentialReadOperation_ = reading ? std::optional(operation) : std::nullopt;
  };

  co_await services.deviceSessions->advanceGeneration(generation);
  if (!co_await stillCurrent(weak, generation)) co_return;

  // Only a weak hold while it waits: the availability keeps its waiters.
  const std::weak_ptr<KeychainAvailability> availability = services.keychainAvailability;
  // Read before the attempt. If the keychain comes back while the attempt is failing and the
  // number goes from 3 to 4, waiting for a word after 3 ends at once; a number read after the
  // failure would miss that change.
  std::uint64_t seen = services.keychainAvailability ? services.keychainAvailability->generation() : 0;
  bool statusesRead = false;
  bool toldWaiting = false;
  for (;;) {
    std::exception_ptr failure;
    try {
      if (!statusesRead) {
        statusesRead = true;
        if (!co_await restoreStatuses(weak, generation, send, operation, services)) co_return;
      }
      readingCredential(true);
      const std::optional<bool> restored = co_await restoreCredential(weak, generation, send, operation, services);
      readingCredential(false);
      // An empty result means the restore was overtaken, and it ends in silence. Both true and
      // false are answers, restored or absent, whose event is already out.
      if (!restored) co_return;
      finish();
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    readingCredential(false);
    const std::optional<Code> code = clientErrorCode(failure);
    if (code != Code::keychainUnavailable || availability.expired()) {
      co_await answerRestoreFailure(weak, generation, send, operation, services.deviceSessions, code);
      finish();
      co_return;
    }
    // The keyring did not answer: a wait, not a failure. The restore goes on, its bootstrap open,
    // once the keychain says that it may answer.
    if (!co_await stillCurrent(weak, generation)) co_return;
    if (!std::exchange(toldWaiting, true)) send(ServiceEvent{event::ConnectionRestoreAwaitsKeychainFor{operation}});
    // The copied services hold the availability strongly; keeping them through the wait would
    // defeat the weak pointer. They are fetched again afterwards, and if the handler has gone they
    // stay empty and the null check ends the task.
    services = {};
    if (!co_await keychainWord(availability, seen, false) || !co_await stillCurrent(weak, generation)) co_return;
    if (const std::shared_ptr<PairingEffectHandler> self = weak.lock()) services = self->services_;
    if (!services.keychainAvailability) co_return;
    seen = services.keychainAvailability->generation();
  }
}

// Reports permissions, start at login and the saved address ahead of the credential, so these
// reach the reducer even while the keychain is locked. False means the restore was overtaken; a
// missing address is no reason to stop and just sends nothing.
asio::awaitable<bool> PairingEffectHandler::restoreStatuses(std::weak_ptr<PairingEffectHandler> weak,
                                                            std::uint64_t generation, ServiceEventSender send,
                                                            Uuid operation, PairingEffectServices services) {
  const PermissionStatus microphone = co_await services.permissions->microphoneStatus();
  const PermissionStatus applicationAudio = co_await services.permissions->applicationAudioStatus();
  const StartAtLoginStatus login = co_await services.login->status();
  if (!co_await stillCurrent(weak, generation)) co_return false;
  send(ServiceEvent{event::PermissionStatusChangedForBootstrap{operation, microphone, applicationAudio}});
  send(ServiceEvent{event::StartAtLoginStatusChangedForBootstrap{operation, login}});

  const std::optional<std::string> saved = co_await services.settings->loadDeploymentURL();
  if (!co_await stillCurrent(weak, generation)) co_return false;
  if (saved) {
    std::optional<DeploymentURL> address;
    try {
      address = DeploymentURL::validate(*saved, false);
    } catch (const std::exception&) {
      // An address that no longer validates is not shown; the restore goes on.
    }
    if (address) send(ServiceEvent{event::DeploymentRestoredFor{operation, address->value()}});
  }
  co_return true;
}

// Refreshes the tokens and publishes a session. The result is empty for an overtaken restore,
// false when there was nothing to refresh, and true once the restored event is sent; failures
// leave as exceptions for restoreConnection to sort.
asio::awaitable<std::optional<bool>> PairingEffectHandler::restoreCredential(std::weak_ptr<PairingEffectHandler> weak,
                                                                             std::uint64_t generation,
                                                                             ServiceEventSender send, Uuid operation,
                                                                             PairingEffectServices services) {
  const std::shared_ptr<DeviceSessionBroker>& broker = services.deviceSessions;
  const std::optional<TokenPair> tokens = co_await broker->refreshCoordinator()->refresh();
  if (!tokens) {
    co_await broker->clearIfCurrent(generation);
    if (!co_await stillCurrent(weak, generation)) co_return std::nullopt;
    send(ServiceEvent{event::ConnectionRestoreAbsentFor{operation}});
    co_return false;
  }
  if (!co_await stillCurrent(weak, generation)) co_return std::nullopt;
  const std::optional<std::string> address = co_await publishRestoredSession(services, generation, *tokens);
  if (!address) co_return std::nullopt;
  if (!co_await stillCurrent(weak, generation)) co_return std::nullopt;
  send(ServiceEvent{event::ConnectionRestoredFor{operation, *address}});
  co_return true;
}

asio::awaitable<void> PairingEffectHandler::answerRestoreFailure(std::weak_ptr<PairingEffectHandler> weak,
                                                                 std::uint64_t generation, ServiceEventSender send,
                                                                 Uuid operation,
                                                                 std::shared_ptr<DeviceSessionBroker> broker,
                                                                 std::optional<Code> code) {
  // With these codes the stored credential is of no further use and the user has to sign in. A
  // code outside this group and other than revoked, or none at all, ends as unavailable:
  // temporaryUnavailable, for example.
  const bool needsSignIn = code && (*code == Code::deploymentIdentityMismatch ||
                                    *code == Code::deploymentIdentityMismatchCleanupFailed ||
                                    *code == Code::credentialUpgradeRequired || *code == Code::recoveryExpired);
  const bool revoked = code == Code::revoked;
  if (needsSignIn || revoked) co_await broker->clearIfCurrent(generation);
  if (!co_await stillCurrent(weak, generation)) co_return;
  if (needsSignIn) {
    send(ServiceEvent{event::AuthenticationRequiredForBootstrap{operation}});
  } else if (revoked) {
    send(ServiceEvent{event::ConnectionRevokedForBootstrap{operation}});
  } else {
    // The broker keeps what it has: the stored connection may well work later.
    send(ServiceEvent{event::ConnectionRestoreUnavailableFor{operation}});
  }
}

// Builds the session from two sources: the access token from the refresh, the address and device
// id from the credential, loaded again because the refresh may have rewritten it. The reference
// parameters stay valid because restoreCredential awaits this at once and its frame keeps them
// alive.
asio::awaitable<std::optional<std::string>> PairingEffectHandler::publishRestoredSession(
    const PairingEffectServices& services, std::uint64_t generation, const TokenPair& tokens) {
  const std::optional<StoredCredential> credential = co_await services.credentials->load();
  if (!credential) throw DesktopCompanionClientError(Code::keychainReadFailed);
  if (!credential->deploymentID) throw DesktopCompanionClientError(Code::credentialUpgradeRequired);
  if (!(*credential->deploymentID == tokens.deploymentID)) {
    throw DesktopCompanionClientError(Code::deploymentIdentityMismatch);
  }
  ActiveDeviceSession session{tokens.accessToken, tokens.accessTokenExpiresAt,
                              DeploymentURL::validate(credential->deploymentURL, false), credential->deviceID,
                              *credential->deploymentID, 2};
  std::string address = session.deployment.value();
  if (co_await services.deviceSessions->publish(std::move(session), generation) != generation) co_return std::nullopt;
  co_return address;
}

// Watches for keychain calls that begin to wait for an unlock, beside the restore, which cannot
// report such a wait while it is caught in it. It ends after one event, or at the first wake that
// finds the restore finished or replaced.
asio::awaitable<void> PairingEffectHandler::reportKeychainWait(std::weak_ptr<PairingEffectHandler> weak,
                                                               std::uint64_t generation, ServiceEventSender send,
                                                               Uuid operation,
                                                               std::weak_ptr<KeychainAvailability> availability,
                                                               std::uint64_t seen) {
  for (;;) {
    if (!co_await keychainWord(availability, seen, true)) co_return;
    const std::shared_ptr<PairingEffectHandler> self = weak.lock();
    if (!self || self->sessionGeneration_ != generation || self->bootstrapTaskOperation_ != operation) co_return;
    if (self->credentialReadOperation_ == operation) {
      send(ServiceEvent{event::ConnectionRestoreAwaitsKeychainFor{operation}});
      co_return;
    }
    // Another call waits for the keyring; the restore's own read may still come to wait.
    if (const std::shared_ptr<KeychainAvailability> held = availability.lock()) {
      // Without the new count the next wait would answer at once for the same call, and the loop
      // would not rest.
      seen = held->unlockWaits();
    } else {
      co_return;
    }
  }
}

// The answer holds until the caller's next wait, which is why callers ask again after waiting. The
// strong pointer is gone on return, so the caller does not keep the handler alive through it.
asio::awaitable<bool> PairingEffectHandler::stillCurrent(std::weak_ptr<PairingEffectHandler> weak,
                                                         std::uint64_t generation) {
  const bool cancelled = co_await cancelledNow();
  const std::shared_ptr<PairingEffectHandler> self = weak.lock();
  co_return self && self->isCurrent(generation, cancelled);
}

void PairingEffectHandler::finishDisconnectTaskIfCurrent(const Uuid& token) {
  if (disconnectTaskToken_ != token) return;
  disconnectTask_.reset();
  disconnectTaskToken_.reset();
}

bool PairingEffectHandler::isEffortCurrent(const PendingDisconnectOperation& operation, bool cancelled) const {
  // The operation and the generation are both needed: beginPairing and restore drop the pending
  // operation, while disconnectLocally keeps it but gives it a new generation, which leaves the
  // running effort's copy behind.
  return !cancelled && pendingDisconnectOperation_ == operation && operation.sessionGeneration == sessionGeneration_;
}

void PairingEffectHandler::disconnect(const Uuid& pendingOperation, const Uuid& attempt,
                                      const ServiceEventSender& send) {
  if (disconnectTask_) return;
  const Uuid token = services_.random->uuid();
  disconnectTaskToken_ = token;
  disconnectTask_ = spawnTask(coreQueue_, runDisconnect(weak_from_this(), token, pendingOperation, attempt, send));
}

// Ends the connection on this device without asking the deployment. It takes the slot over from a
// remote effort, whose late end no longer matches the token.
void PairingEffectHandler::disconnectLocally(const Uuid& operation, const ServiceEventSender& send) {
  cancel(disconnectTask_);
  disconnectTask_.reset();
  const Uuid token = services_.random->uuid();
  disconnectTaskToken_ = token;
  const std::uint64_t generation = advanceSessionGeneration();
  const std::optional<PendingDisconnectOperation> pending = pendingDisconnectOperation_;
  // A later retry of the remote disconnect may still use it; every effort already running is
  // stale from here on.
  if (pendingDisconnectOperation_) pendingDisconnectOperation_->sessionGeneration = generation;
  disconnectTask_ =
      spawnTask(coreQueue_, runLocalDisconnect(weak_from_this(), token, generation, pending, operation, send));
}

// Revokes the session on the deployment, deletes the local credential and then ends the session
// lifetime, in that order. If the revocation fails, the credential and session are still there and
// the retry can send the same request; success is sent after the broker has moved on as well.
asio::awaitable<void> PairingEffectHandler::runDisconnect(std::weak_ptr<PairingEffectHandler> weak, Uuid token,
                                                          Uuid pendingOperation, Uuid attempt,
                                                          ServiceEventSender send) {
  co_await keepRunningWhenCancelled();
  PairingEffectServices services;
  std::optional<PendingDisconnectOperation> operation;
  {
    auto self = weak.lock();
    if (!self) co_return;
    services = self->services_;
    operation = self->pendingDisconnectOperation_;
  }
  auto retryRequired = [&weak, &send, &token, &attempt] {
    send(ServiceEvent{event::DisconnectRetryRequiredFor{attempt}});
    if (auto self = weak.lock()) self->finishDisconnectTaskIfCurrent(token);
  };
  if (operation && operation->id != pendingOperation) {
    retryRequired();
    co_return;
  }
  if (!operation) {
    // The first effort fixes the token and the key that every retry sends again.
    const std::optional<ActiveDeviceSession> session = co_await services.deviceSessions->currentSession();
    auto self = weak.lock();
    if (!self) co_return;
    // Without a session there is no access token to revoke with, so nothing is stored and the
    // caller is asked to retry.
    if (!session || co_await cancelledNow()) {
      retryRequired();
      co_return;
    }
    std::string key;
    try {
      key = PairingMaterial::generate(*services.random).state;
    } catch (const std::exception&) {
      retryRequired();
      co_return;
    }
    operation = PendingDisconnectOperation{pendingOperation, *session, std::move(key), self->sessionGeneration_};
    self->pendingDisconnectOperation_ = operation;
  }

  // Whether this effort may still act; a stale one ends without a word.
  auto current = [&weak, &operation](bool cancelled) {
    auto self = weak.lock();
    return self && self->isEffortCurrent(*operation, cancelled);
  };
  auto endQuietly = [&weak, &token] {
    if (auto self = weak.lock()) self->finishDisconnectTaskIfCurrent(token);
  };

  std::optional<ServiceEvent> outcome;
  std::exception_ptr failure;
  try {
    try {
      co_await services.api->revokeDeviceSession(operation->session.deployment, operation->session.accessToken,
                                                 operation->idempotencyKey);
      if (!current(co_await cancelledNow())) co_return endQuietly();
      co_await deleteLocalCredential(services.credentials, operation->session);
      outcome = ServiceEvent{event::DisconnectSucceededFor{attempt}};
    } catch (const DesktopCompanionClientError& error) {
      // A session the deployment already calls revoked needs no retry. The catch block swallows
      // that error and leaves `outcome` empty, and the deletion follows outside it, where awaiting
      // is allowed.
      if (error.code() != Code::revoked) throw;
    }
    if (!outcome) {
      // Already revoked on the deployment: only the local part is left.
      if (!current(co_await cancelledNow())) co_return endQuietly();
      co_await deleteLocalCredential(services.credentials, operation->session);
      outcome = ServiceEvent{event::DisconnectRevokedFor{attempt}};
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!current(co_await cancelledNow())) co_return endQuietly();
  if (failure) {
    // The operation stays: the retry sends the identical request.
    retryRequired();
    co_return;
  }

  std::uint64_t generation = 0;
  if (auto self = weak.lock()) {
    generation = self->advanceSessionGeneration();
  } else {
    co_return;
  }
  co_await services.deviceSessions->advanceGeneration(generation);
  auto self = weak.lock();
  if (!self) co_return;
  // If something else moved the generation while the broker worked, that newer action owns the
  // outcome and this one sends nothing. The slot is freed either way, if the token still matches.
  if (self->sessionGeneration_ == generation) {
    self->pendingDisconnectOperation_.reset();
    send(std::move(*outcome));
  }
  self->finishDisconnectTaskIfCurrent(token);
}

asio::awaitable<void> PairingEffectHandler::deleteLocalCredential(std::shared_ptr<CredentialStore> credentials,
                                                                  ActiveDeviceSession session) {
  const std::optional<StoredCredential> stored = co_await credentials->load();
  // Nothing stored counts as done, which lets a retry pass after an earlier effort already deleted
  // the credential.
  if (!stored) co_return;
  // The deployment has ended this device's session, so this device's credential is not stored:
  // one of another device or deployment is not ours to remove, and waiting for it to go away
  // would only repeat the revocation for ever.
  if (stored->deviceID != session.deviceID || !stored->deploymentID || !(*stored->deploymentID == session.deploymentID)) {
    co_return;
  }
  // The credential just loaded is the one to match, so one that was replaced in between is left in
  // place. The throw turns into a retry in runDisconnect.
  if (!co_await credentials->deleteIfMatching(stored)) throw DesktopCompanionClientError(Code::keychainDeleteFailed);
}

// Deletes the credential and, once that has worked, moves the broker to the generation that
// disconnectLocally has already set on the handler. Exceptions from the keychain count as not
// removed, so the caller gets one of two events, or none when this task was overtaken.
asio::awaitable<void> PairingEffectHandler::runLocalDisconnect(std::weak_ptr<PairingEffectHandler> weak, Uuid token,
                                                               std::uint64_t generation,
                                                               std::optional<PendingDisconnectOperation> pending,
                                                               Uuid operation, ServiceEventSender send) {
  co_await keepRunningWhenCancelled();
  PairingEffectServices services;
  if (auto self = weak.lock()) {
    services = self->services_;
  } else {
    co_return;
  }
  auto finish = [&weak, &token] {
    if (auto self = weak.lock()) self->finishDisconnectTaskIfCurrent(token);
  };
  if (!co_await stillCurrent(weak, generation)) co_return finish();

  bool removed = false;
  try {
    const std::optional<StoredCredential> stored = co_await services.credentials->load();
    if (!co_await stillCurrent(weak, generation)) co_return finish();
    if (!stored) {
      removed = true;
    } else if (pending && (stored->deviceID != pending->session.deviceID || !stored->deploymentID ||
                           !(*stored->deploymentID == pending->session.deploymentID))) {
      // Only the credential of the session being disconnected may go.
      removed = false;
    } else {
      // Reached as well when no remote disconnect is pending; there is then no device to compare
      // with, and whatever is stored goes.
      removed = co_await services.credentials->deleteIfMatching(stored);
    }
  } catch (...) {
    removed = false;
  }
  if (!co_await stillCurrent(weak, generation)) co_return finish();
  if (!removed) {
    // The pending remote disconnect and the cached session stay.
    send(ServiceEvent{event::LocalDisconnectFailedFor{operation}});
    co_return finish();
  }
  co_await services.deviceSessions->advanceGeneration(generation);
  if (!co_await stillCurrent(weak, generation)) co_return finish();
  if (auto self = weak.lock()) self->pendingDisconnectOperation_.reset();
  send(ServiceEvent{event::LocalDisconnectSucceededFor{operation}});
  finish();
}

// Checks the text, writes the address and reports one of two outcomes. It makes no currency check:
// a saved address counts even if a pairing or restore began meanwhile.
asio::awaitable<void> PairingEffectHandler::saveDeployment(std::weak_ptr<PairingEffectHandler> weak, std::string text,
                                                           std::shared_ptr<DeploymentSettingsStore> settings,
                                                           Uuid operation, ServiceEventSender send) {
  std::optional<DeploymentURL> deployment;
  try {
    deployment = DeploymentURL::validate(text, false);
  } catch (const std::exception&) {
    // Why the address was refused is not reported.
  }
  bool saved = false;
  if (deployment) {
    try {
      co_await settings->saveDeploymentURL(deployment->value());
      saved = true;
    } catch (const DeploymentSettingsSaveError&) {
      // Reported as a refusal below: the address the user sees must be the one on disk.
    }
  }
  auto self = weak.lock();
  if (saved) {
    // An attempt pending for another address must not be retried against it, nor keep a new
    // Connect answering "retry required".
    if (self && self->pendingPairingOperation_ && !(self->pendingPairingOperation_->deployment == *deployment)) {
      self->pendingPairingOperation_.reset();
    }
    send(ServiceEvent{event::DeploymentConfiguredFor{operation, deployment->value()}});
  } else {
    send(ServiceEvent{event::DeploymentRejectedFor{operation}});
  }
  // Needs no token, unlike the pairing slot: a new save cannot start until this line has emptied
  // it.
  if (self) self->deploymentSaveTask_.reset();
}

// Asks for the microphone and then just reads the audio status. This task keeps asio's throwing
// on, so a cancel shows up as system_error at a wait instead of through cancelledNow.
asio::awaitable<void> PairingEffectHandler::requestPermissions(std::weak_ptr<PairingEffectHandler> weak,
                                                               std::shared_ptr<PermissionServicing> permissions,
                                                               Uuid operation, ServiceEventSender send) {
  try {
    const PermissionStatus microphone = co_await permissions->requestMicrophoneAccess();
    const PermissionStatus applicationAudio = co_await permissions->applicationAudioStatus();
    if (!co_await cancelledNow()) {
      send(ServiceEvent{event::PermissionStatusChangedFor{operation, microphone, applicationAudio}});
    }
  } catch (const asio::system_error&) {
    // Cancelled: nothing is sent, the slot is still freed.
  }
  if (auto self = weak.lock()) self->permissionTask_.reset();
}

asio::awaitable<void> PairingEffectHandler::refreshPermissions(std::weak_ptr<PairingEffectHandler> weak,
                                                               std::shared_ptr<PermissionServicing> permissions,
                                                               ServiceEventSender send) {
  try {
    const PermissionStatus microphone = co_await permissions->microphoneStatus();
    const PermissionStatus applicationAudio = co_await permissions->applicationAudioStatus();
    if (!co_await cancelledNow()) send(ServiceEvent{event::PermissionStatusChanged{microphone, applicationAudio}});
  } catch (const asio::system_error&) {
  }
  if (auto self = weak.lock()) self->permissionRefreshTask_.reset();
}

asio::awaitable<void> PairingEffectHandler::setStartAtLogin(std::weak_ptr<PairingEffectHandler> weak,
                                                            std::shared_ptr<StartAtLoginServicing> login, bool enabled,
                                                            Uuid operation, ServiceEventSender send) {
  // Nothing cancels this task; were it cancelled, it would end here, sending nothing and
  // keeping its slot.
  const StartAtLoginStatus status = co_await login->setEnabled(enabled);
  if (co_await cancelledNow()) co_return;
  // Reports what the login service answered, which need not equal `enabled`.
  send(ServiceEvent{event::StartAtLoginStatusChangedFor{operation, status}});
  if (auto self = weak.lock()) self->startAtLoginTask_.reset();
}

// Holds the service by value, so it does not depend on the handler's lifetime. No event follows.
asio::awaitable<void> PairingEffectHandler::openPermissionSettings(std::shared_ptr<PermissionServicing> permissions,
                                                                   PermissionKind kind) {
  co_await permissions->openSettings(kind);
}

}  // namespace lw
