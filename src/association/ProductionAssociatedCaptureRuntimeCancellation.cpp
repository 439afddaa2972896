// Cancelling the capture claim of the active recording, and the retry of a late create's
// reconciliation. A cancel keeps its idempotency key until its outcome is definite, so a resend
// can never cancel twice or cancel something else.

#include "association/ProductionAssociatedCaptureRuntime.h"

namespace lw {

asio::awaitable<void> ProductionAssociatedCaptureRuntime::cancelTask(
    std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf, std::string recordingID, Uuid attempt,
    ServiceEventSender send) {
  const auto fail = [&send, &recordingID, attempt](bool unknown) {
    send(event::AssociatedCancellationFailedFor{recordingID, attempt, unknown});
  };
  auto self = weakSelf.lock();
  if (!self) co_return;
  Fields& fields = self->fields_;
  if (!self->isActiveRecording(recordingID) || !fields.activeSession || !fields.activeSessionGeneration) {
    fail(true);
    co_return;
  }
  const ActiveDeviceSession held = *fields.activeSession;
  const std::uint64_t generation = *fields.activeSessionGeneration;
  const std::optional<ActiveDeviceSession> cached = co_await self->cachedSession();
  if (!cached || !cached->hasSameIdentity(held)) {
    fail(true);
    co_return;
  }
  if (co_await self->deps_.sessions->activeGeneration() != generation) {
    fail(true);
    co_return;
  }

  // Read again after the waits: an overlapping cancel of this recording may have fixed the key.
  CaptureClaimOperationIdentity identity;
  if (fields.pendingCancel && fields.pendingCancel->recordingID == recordingID) {
    identity = fields.pendingCancel->identity;
  } else {
    const std::optional<CaptureClaimOperationIdentity> fresh =
        self->makeIdentity(CaptureClaimOperationIdentity::Purpose::cancel);
    if (!fresh) {
      fail(true);
      co_return;
    }
    identity = *fresh;
    fields.pendingCancel = PendingLifecycleOperation{recordingID, identity, self->deps_.clock->wallNow()};
  }

  std::optional<CaptureClaimCancellation> answer;
  std::exception_ptr error;
  try {
    const std::shared_ptr<AssociatedCaptureClaimAPI> api = self->deps_.api;
    ClaimOperation<CaptureClaimCancellation> operation = [api, recordingID,
                                                          identity](const ActiveDeviceSession& session) {
      return api->cancel(session.deployment, session.accessToken, recordingID, identity);
    };
    answer = co_await self->performClaimRequest(held, generation, std::move(operation));
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (error) {
    const bool unknown = isClaimOutcomeUnknown(error);
    // An open outcome keeps the identity, so the next cancel sends the same key.
    if (!unknown) self->clearPendingLifecycleOperation(recordingID, identity, PendingField::cancel);
    fail(unknown);
    co_return;
  }
  const bool stillOurs = self->isActiveRecording(recordingID) ||
                         (fields.pendingCancel && fields.pendingCancel->recordingID == recordingID &&
                          fields.pendingCancel->identity == identity);
  self->clearPendingLifecycleOperation(recordingID, identity, PendingField::cancel);
  if (answer->recordingID != recordingID || !stillOurs) {
    fail(true);
    co_return;
  }
  self->stopHeartbeat(recordingID);
  send(event::AssociatedCancellationSucceededFor{recordingID, attempt});
}

asio::awaitable<void> ProductionAssociatedCaptureRuntime::lateCreateRetryTask(
    std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf, ServiceEventSender send) {
  const auto fail = [&send] { send(event::AssociatedLateCreateReconciliationFailed{true}); };
  auto self = weakSelf.lock();
  if (!self) co_return;
  const Fields& fields = self->fields_;
  if (fields.preparation || fields.active || fields.ownsAssociatedCapture) {
    fail();
    co_return;
  }
  // One still in memory is reconciled only under the session it was created with.
  if (fields.lateCreated) {
    const LateAssociatedCreate late = *fields.lateCreated;
    send(event::AssociatedLateCreateReconciliationStarted{});
    co_await self->reconcileLateCreatedRecording(
        late.pending.context.clientRecordingID, late.pending.identity.idempotencyKey, late.created.recordingID,
        late.pending.session, late.pending.sessionGeneration, late.pending.context.clientRecordingID, send);
    co_return;
  }

  // One found only on disk, after a restart, is reconciled under the current session of the same
  // device and deployment.
  std::optional<LateAssociatedCreateRecovery> record;
  try {
    record = co_await self->spoolCalls_.call(
        [](EncryptedSpool& spool) { return spool.lateAssociatedCreateRecoveries(); });
  } catch (const std::exception&) {
    record.reset();
  }
  if (!record) {
    fail();
    co_return;
  }
  const std::optional<ActiveDeviceSession> session = co_await self->cachedSession();
  const std::optional<std::uint64_t> generation = co_await self->deps_.sessions->activeGeneration();
  if (!session || !generation || session->deviceID != record->deviceID ||
      session->deploymentID.rawValue != record->deploymentID) {
    fail();
    co_return;
  }
  send(event::AssociatedLateCreateReconciliationStarted{});
  co_await self->reconcileLateCreatedRecording(record->clientRecordingID, record->createIdempotencyKey,
                                               record->serverRecordingID, *session, *generation, std::nullopt, send);
}

}  // namespace lw
