#pragma once

// The one runtime of associated recordings: it looks up the meeting context, creates the claimed
// server recording and starts its capture, keeps the claim alive, cancels it, and settles short
// associated recordings waiting in the spool. Core queue only. Its entry points never answer
// synchronously: every outcome reaches the state machine as a ServiceEvent through the send
// callback of the effect, from a task of its own.
//
// Every flow is a task that holds the runtime weakly and, after each wait, checks again that its
// attempt is current and that the broker still holds the same device session under the same
// generation; a failed check ends the flow as an unknown outcome, so that nothing is sent under a
// session that was replaced or dropped meanwhile.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "association/AssociatedCaptureClaimAPI.h"
#include "association/AssociatedCaptureClaimError.h"
#include "association/AssociatedCaptureRecording.h"
#include "association/CaptureClaimLeaseSchedule.h"
#include "association/CaptureClaimOperationIdentity.h"
#include "capture/CaptureClocks.h"
#include "capture/CaptureModel.h"
#include "connection/ActiveDeviceSession.h"
#include "connection/DeviceSessionProviding.h"
#include "core/Random.h"
#include "core/SequenceChecker.h"
#include "core/Time.h"
#include "core/async/BlockingService.h"
#include "core/async/Clock.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
#include "recording/ProductionRecordingEffectHandler.h"
#include "recording/SystemProductionAdHocCaptureAssembler.h"
#include "records/RecordingOperationIdentity.h"
#include "spool/EncryptedSpool.h"
#include "state/AppEffectHandling.h"
#include "upload_api/RecordingCreateRequest.h"

namespace lw {

class ProductionAssociatedCaptureRuntime final
    : public std::enable_shared_from_this<ProductionAssociatedCaptureRuntime> {
 public:
  // What the runtime is built with, once, by the composition root.
  struct Dependencies {
    asio::any_io_executor coreQueue;
    std::shared_ptr<ProductionRecordingEffectHandler> recording;
    std::shared_ptr<DeferredClosedRecordingTransferOwner> transfer;
    std::shared_ptr<DeviceSessionProviding> sessions;
    // The runtime's own calls reach it through a BlockingService on `blocking`; the capture's
    // part sink and the closer's store are the same spool, called from their own sequences.
    std::shared_ptr<EncryptedSpool> spool;
    asio::any_io_executor blocking;
    std::shared_ptr<ProductionAdHocCaptureAssembling> captureAssembler;
    CaptureCodecConfiguration codec;
    std::shared_ptr<AuthenticatedClosedRecordingTransferBuilding> transferBuilder;
    std::shared_ptr<AssociatedCaptureClaimAPI> api;
    std::shared_ptr<CaptureClaimIdempotencyKeyProviding> keys;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<Sleeper> sleeper;
    // The start instant and zone of a create request.
    std::shared_ptr<const CaptureStartClock> startClock;
    // Client recording ids.
    std::shared_ptr<RandomSource> random;
  };

  // A heartbeat answer and the local instant its operation was first attempted.
  struct HeartbeatReceipt {
    CaptureClaimHeartbeat heartbeat;
    WallDate attemptStartedAt;
  };

  // A heartbeat or cancel whose outcome is not settled; a resend reuses its identity.
  struct PendingLifecycleOperation {
    std::string recordingID;
    CaptureClaimOperationIdentity identity;
    WallDate attemptStartedAt;
    bool operator==(const PendingLifecycleOperation&) const = default;
  };

  // A create that was sent, or was about to be, whose server outcome is unknown.
  struct PendingAssociatedCreate {
    AssociatedRecordingPlan plan;
    ActiveDeviceSession session;
    std::uint64_t sessionGeneration = 0;
    ProductionRecordingContext context;
    RecordingCreateRequest request;
    RecordingOperationIdentity identity;
    std::string startedAt;
    bool keepAnyLength = false;
  };

  // A create whose server recording arrived after its attempt had been given up.
  struct LateAssociatedCreate {
    PendingAssociatedCreate pending;
    AssociatedCaptureRecording created;
  };

  // Everything the runtime tracks between effects. The current run is the group from `active`
  // to `ownsAssociatedCapture`.
  struct Fields {
    // The keep-any-length choice of the latest begin or retry effect; the router sets it.
    bool keepAnyLength = true;
    std::optional<Uuid> preparation;
    std::optional<AssociatedCaptureActive> active;
    std::optional<ActiveDeviceSession> activeSession;
    std::optional<std::uint64_t> activeSessionGeneration;
    std::optional<std::uint64_t> activeRunGeneration;
    std::optional<std::string> activeClientRecordingID;
    std::uint64_t nextRunGeneration = 0;
    bool startWasConfirmed = false;
    bool ownsAssociatedCapture = false;
    std::optional<TaskHandle> heartbeatTask;
    std::optional<PendingLifecycleOperation> pendingHeartbeat;
    std::optional<PendingLifecycleOperation> pendingCancel;
    std::optional<PendingAssociatedCreate> pendingCreate;
    std::optional<LateAssociatedCreate> lateCreated;
  };

  enum class PendingField { heartbeat, cancel };

  static std::shared_ptr<ProductionAssociatedCaptureRuntime> make(Dependencies dependencies);
  ProductionAssociatedCaptureRuntime(const ProductionAssociatedCaptureRuntime&) = delete;
  ProductionAssociatedCaptureRuntime& operator=(const ProductionAssociatedCaptureRuntime&) = delete;
  ~ProductionAssociatedCaptureRuntime();

  // Entry points, one per effect.
  void resolveMeetingContext(Uuid attempt, const ServiceEventSender& send);
  void beginAssociatedRecording(const AssociatedRecordingPlan& plan, Uuid attempt, const ServiceEventSender& send);
  void retryAssociatedRecording(const AssociatedRecordingPlan& plan, Uuid attempt, const ServiceEventSender& send);
  void stopHeartbeat(const std::string& recordingID);
  void cancelAssociatedRecording(const std::string& recordingID, Uuid attempt, const ServiceEventSender& send);
  void cancelAssociatedRecordingStart(Uuid attempt);
  void stopAssociatedRecordingLocally(const std::string& recordingID, const ServiceEventSender& send);
  void reconcileLateCreate(const ServiceEventSender& send);
  void invalidate();
  // Sees every capture event of an associated run before the coordinator does.
  void observe(const ServiceEvent& event);
  // Settles the short associated recordings queued in the spool, one after the other; reports
  // each one removed. Never throws; cancelling the awaiting task stops it before the next one.
  asio::awaitable<void> processPendingWork(ServiceEventSender send);

  void setKeepAnyLength(bool keepAnyLength) { fields_.keepAnyLength = keepAnyLength; }
  // The short-recording rule for a closed recording: true when the short recording is gone,
  // false when the spool kept it.
  asio::awaitable<bool> reconcilePendingRecording(std::string clientRecordingID);
  const Fields& fields() const { return fields_; }
  const Dependencies& dependencies() const { return deps_; }
  // Puts the runtime into a state that only flows not run by a test could reach.
  Fields& fieldsForTesting() { return fields_; }

  // Whether a failure may hide an action of the server: the `unknown` of every failure event.
  static bool isClaimOutcomeUnknown(const std::exception_ptr& error);

  // The spool manifest an associated recording starts with; a late create records the same one.
  static SpoolManifest initialManifest(const PendingAssociatedCreate& pending, const AssociatedCaptureRecording& created,
                                       const CaptureCodecConfiguration& codec);

 private:
  explicit ProductionAssociatedCaptureRuntime(Dependencies dependencies);

  template <class Result>
  using ClaimOperation = std::function<asio::awaitable<Result>(const ActiveDeviceSession&)>;

  // Runs one claim request under the device session the flow holds, with one token replacement
  // when the deployment refuses the token. The operation's identity is the same for both sends.
  template <class Result>
  asio::awaitable<Result> performClaimRequest(ActiveDeviceSession held, std::uint64_t generation,
                                              ClaimOperation<Result> operation);
  // Throws AssociatedCaptureClaimError::unknownOutcome unless `held` is still the broker's
  // session under `generation`, and `candidate`, when given, is the same device session.
  asio::awaitable<void> ensureSessionCurrent(ActiveDeviceSession held, std::uint64_t generation,
                                             std::optional<ActiveDeviceSession> candidate);
  // The broker's cached session, when it speaks the usable protocol.
  asio::awaitable<std::optional<ActiveDeviceSession>> cachedSession();

  void dropPendingHeartbeat(const std::string& recordingID);
  void clearPendingLifecycleOperation(const std::string& recordingID, const CaptureClaimOperationIdentity& identity,
                                      PendingField field);
  void resetActiveRun();
  // A fresh key under `purpose`; none when no key can be made.
  std::optional<CaptureClaimOperationIdentity> makeIdentity(CaptureClaimOperationIdentity::Purpose purpose) const;
  void cancelHeartbeatTask();
  // Delivers an event from a task of its own, never from inside the entry point.
  void sendLater(const ServiceEventSender& send, ServiceEvent event) const;
  void finishLocalStop(const std::string& recordingID, const ServiceEventSender& send,
                       LocalEvidenceCloseOutcome outcome);
  bool isActiveRecording(const std::string& recordingID) const {
    return fields_.active && fields_.active->recordingID == recordingID;
  }

  // Flows.
  static asio::awaitable<void> resolveMeetingContextTask(std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf,
                                                         Uuid attempt, ServiceEventSender send);
  static asio::awaitable<void> cancelTask(std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf,
                                          std::string recordingID, Uuid attempt, ServiceEventSender send);
  static asio::awaitable<void> lateCreateRetryTask(std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf,
                                                   ServiceEventSender send);
  // The create, its resend and the reconciliation of a late create.
  static asio::awaitable<void> runAssociatedCreate(std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf,
                                                   AssociatedRecordingPlan plan, Uuid attempt, bool keepAnyLength,
                                                   ServiceEventSender send);
  static asio::awaitable<void> sendAssociatedCreate(std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf,
                                                    PendingAssociatedCreate pending, Uuid attempt,
                                                    ServiceEventSender send);
  asio::awaitable<void> reconcileLateCreatedRecording(std::string clientRecordingID, std::string createIdempotencyKey,
                                                      std::string serverRecordingID, ActiveDeviceSession session,
                                                      std::uint64_t generation,
                                                      std::optional<std::string> trackedClientRecordingID,
                                                      ServiceEventSender send);
  static asio::awaitable<void> prepareAssociatedCreate(std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf,
                                                       AssociatedRecordingPlan plan, Uuid attempt, bool keepAnyLength,
                                                       ServiceEventSender send);
  // The common exit of a failed preparation: undoes what belongs to the attempt, if it is current.
  void failAssociatedPreparation(Uuid attempt, bool unknown, const ServiceEventSender& send);
  // Cancels the production recording only while it is the one this runtime prepared.
  void cancelOwnRecording(const std::string& clientRecordingID);
  // Whether the broker still caches `held` under `generation`; decides nothing itself.
  asio::awaitable<bool> isSessionCurrent(ActiveDeviceSession held, std::uint64_t generation);
  asio::awaitable<void> recordLateCreate(AssociatedCaptureRecording created, PendingAssociatedCreate pending,
                                         ServiceEventSender send);
  asio::awaitable<void> refreshProtectedWork(ServiceEventSender send);
  asio::awaitable<void> startAssociatedCapture(AssociatedCaptureRecording created, PendingAssociatedCreate pending,
                                               Uuid attempt, ServiceEventSender send);

  // One heartbeat with at most one repeat after a transient failure; `proceed` is asked before
  // every send.
  asio::awaitable<HeartbeatReceipt> sendHeartbeat(std::string recordingID, ActiveDeviceSession held,
                                                  std::uint64_t generation, std::function<bool()> proceed);
  // What the capture run reports, before the state machine sees it.
  struct RunContext {
    Uuid attempt;
    std::uint64_t runGeneration = 0;
    std::string recordingID;
    HeartbeatReceipt receipt;
    ServiceEventSender send;
  };
  void handleRunEvent(const ServiceEvent& event, const RunContext& run);
  void startHeartbeat(const HeartbeatReceipt& receipt, const std::string& recordingID, const ServiceEventSender& send);
  static asio::awaitable<void> runHeartbeatLoop(std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf,
                                                CaptureClaimLeaseSchedule schedule, std::string recordingID,
                                                ServiceEventSender send);

  SequenceChecker sequence_;
  const Dependencies deps_;
  BlockingService<EncryptedSpool> spoolCalls_;
  Fields fields_;
};

template <class Result>
asio::awaitable<Result> ProductionAssociatedCaptureRuntime::performClaimRequest(ActiveDeviceSession held,
                                                                                std::uint64_t generation,
                                                                                ClaimOperation<Result> operation) {
  // The broker's token must outlive the request by this much, so that it is not refused on the way.
  constexpr double kMinimumValiditySeconds = 30.0;
  co_await ensureSessionCurrent(held, generation, std::nullopt);
  const ActiveDeviceSession fresh = co_await deps_.sessions->session(kMinimumValiditySeconds, std::nullopt);
  co_await ensureSessionCurrent(held, generation, fresh);
  try {
    co_return co_await operation(fresh);
  } catch (const AssociatedCaptureClaimError& error) {
    if (!error.is<AssociatedCaptureClaimError::Unauthorized>() && !error.is<AssociatedCaptureClaimError::Revoked>()) {
      throw;
    }
  }
  // The token was refused: one replacement, then the same request once more.
  co_await ensureSessionCurrent(held, generation, std::nullopt);
  const ActiveDeviceSession second = co_await deps_.sessions->session(kMinimumValiditySeconds, fresh.accessToken);
  co_await ensureSessionCurrent(held, generation, second);
  co_return co_await operation(second);
}

}  // namespace lw
