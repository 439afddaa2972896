// Turning a created server recording into a local capture: the create record comes to describe
// the server recording, the local recording is made and the record removed, a first heartbeat
// proves the claim alive, the device session's upload side is installed, and the production
// recording owner prepares and begins the capture of the system mix. Whether the capture really
// started is told by its own events, which the run's filter reads.

#include "association/ProductionAssociatedCaptureRuntime.h"

#include <utility>

namespace lw {

asio::awaitable<void> ProductionAssociatedCaptureRuntime::startAssociatedCapture(AssociatedCaptureRecording created,
                                                                                 PendingAssociatedCreate pending,
                                                                                 Uuid attempt,
                                                                                 ServiceEventSender send) {
  const auto keepAlive = shared_from_this();
  const auto isCurrent = [this, attempt] { return fields_.preparation == attempt; };
  const std::string clientRecordingID = pending.context.clientRecordingID;
  const std::string key = pending.identity.idempotencyKey;
  const SpoolManifest manifest = initialManifest(pending, created, deps_.codec);

  // The record first names the server recording, so that a crash before the local recording
  // exists still knows which claim it holds.
  const auto advance = [manifest, key](EncryptedSpool& spool) {
    spool.advanceAssociatedCreate(manifest, key, AssociatedCreateRecovery::State::serverCreated);
  };
  const auto create = [manifest, keepAnyLength = pending.keepAnyLength](EncryptedSpool& spool) {
    spool.createAssociatedRecording(manifest, keepAnyLength);
  };
  const auto remove = [clientRecordingID, key](EncryptedSpool& spool) {
    spool.removeServerCreatedAssociatedCreate(clientRecordingID, key);
  };
  bool stored = true;
  try {
    co_await spoolCalls_.call(advance);
    co_await spoolCalls_.call(create);
    co_await spoolCalls_.call(remove);
  } catch (const std::exception&) {
    stored = false;
  }
  if (!stored || !isCurrent() || !co_await isSessionCurrent(pending.session, pending.sessionGeneration)) {
    failAssociatedPreparation(attempt, true, send);
    co_return;
  }

  std::optional<HeartbeatReceipt> receipt;
  std::exception_ptr error;
  try {
    // Named first: g++ 12 destroys a closure twice when it is a temporary of a full-expression
    // that awaits.
    std::function<bool()> isPreparationCurrent = [weakSelf = weak_from_this(), attempt] {
      const auto self = weakSelf.lock();
      return self && self->fields_.preparation == attempt;
    };
    receipt = co_await sendHeartbeat(created.recordingID, pending.session, pending.sessionGeneration,
                                     std::move(isPreparationCurrent));
    // Only the lease is checked here; the loop computes its own schedule once the start is
    // confirmed.
    (void)CaptureClaimLeaseSchedule::of(receipt->heartbeat, receipt->attemptStartedAt);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (error) {
    failAssociatedPreparation(attempt, isClaimOutcomeUnknown(error), send);
    co_return;
  }

  std::shared_ptr<ClosedRecordingTransferHandling> transferHandler;
  try {
    transferHandler = co_await deps_.transferBuilder->build(pending.session, deps_.sessions);
  } catch (const std::exception&) {
    transferHandler.reset();
  }
  if (!transferHandler || !isCurrent() ||
      !co_await isSessionCurrent(pending.session, pending.sessionGeneration)) {
    failAssociatedPreparation(attempt, true, send);
    co_return;
  }
  deps_.transfer->install(transferHandler, pending.session, pending.sessionGeneration, deps_.sessions);
  const RecordingCaptureStack stack = assembleRecordingCaptureStack(*deps_.captureAssembler, deps_.spool,
                                                                    deps_.codec);

  bool accepted = false;
  try {
    accepted = co_await deps_.recording->prepareRecording(pending.context, stack.sessionBuilder,
                                                          stack.manifestCloser, nullptr);
  } catch (const std::exception&) {
    accepted = false;
  }
  if (!accepted) {
    // A refusal means the owner holds another recording, or another preparation replaced this
    // one: nothing of this attempt is there to cancel, and cancelling would end someone else's.
    failAssociatedPreparation(attempt, true, send);
    co_return;
  }
  if (!isCurrent()) {
    cancelOwnRecording(clientRecordingID);
    co_return;
  }
  fields_.ownsAssociatedCapture = true;
  if (!co_await isSessionCurrent(pending.session, pending.sessionGeneration)) {
    failAssociatedPreparation(attempt, true, send);
    co_return;
  }
  if (!isCurrent()) co_return;

  // The run, recorded at once with the hand-over, with no wait in between.
  fields_.nextRunGeneration += 1;
  fields_.activeRunGeneration = fields_.nextRunGeneration;
  fields_.activeClientRecordingID = clientRecordingID;
  fields_.startWasConfirmed = false;
  fields_.active = AssociatedCaptureActive{created.recordingID};
  fields_.activeSession = pending.session;
  fields_.activeSessionGeneration = pending.sessionGeneration;
  const RunContext run{attempt, fields_.nextRunGeneration, created.recordingID, *receipt, send};
  ServiceEventSender filter = [weakSelf = weak_from_this(), run](const ServiceEvent& event) {
    if (const auto self = weakSelf.lock()) self->handleRunEvent(event, run);
  };
  deps_.recording->handle(effect::BeginRecording{RecordingCandidate{"system-mix"}}, filter);
}

}  // namespace lw
