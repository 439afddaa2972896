// The runtime's state, its entry points, the checks every claim request shares and the local stop.

#include "association/ProductionAssociatedCaptureRuntime.h"

#include <asio/post.hpp>

#include <stdexcept>
#include <utility>

#include "connection/DesktopCompanionClientError.h"
#include "core/Check.h"

namespace lw {
namespace {

using ClaimError = AssociatedCaptureClaimError;
using ClientCode = DesktopCompanionClientError::Code;

// Start and retry both pass this gate, so a codec configuration without the production decision
// never leads to a create request.
bool isCodecAccepted(const CaptureCodecConfiguration& codec) {
  return codec.decision == CaptureCodecConfiguration::Decision::acceptedForProduction;
}

// The broker errors that say for certain what became of the device session; every other one
// leaves open whether the request reached the deployment.
bool isDefiniteClientError(ClientCode code) {
  // There is no default branch, so a compiler that warns about unhandled enumerators points at a
  // newly added code. Decide for each new one whether it settles the outcome; false is the
  // cautious answer, as it keeps the outcome open.
  switch (code) {
    case ClientCode::deploymentIdentityMismatch:
    case ClientCode::deploymentIdentityMismatchCleanupFailed:
    case ClientCode::credentialUpgradeRequired:
    case ClientCode::recoveryExpired:
    case ClientCode::revoked:
      return true;
    case ClientCode::incompatibleDeployment:
    case ClientCode::deploymentDisabled:
    case ClientCode::malformedResponse:
    case ClientCode::invalidDeploymentIdentity:
    case ClientCode::callbackCancelled:
    case ClientCode::callbackMalformed:
    case ClientCode::callbackStateMismatch:
    case ClientCode::callbackDenied:
    case ClientCode::callbackRegistrationFailed:
    case ClientCode::unavailable:
    case ClientCode::keychainUnavailable:
    case ClientCode::keychainMissingEntitlement:
    case ClientCode::keychainMalformed:
    case ClientCode::keychainReadFailed:
    case ClientCode::keychainWriteFailed:
    case ClientCode::keychainDeleteFailed:
    case ClientCode::idempotencyConflict:
    case ClientCode::pairingExpired:
    case ClientCode::pkceMismatch:
    case ClientCode::unsupportedProtocol:
    case ClientCode::temporaryUnavailable:
    case ClientCode::serverRejected:
      return false;
  }
  LW_UNREACHABLE("every code is listed above");
}

// Says for each case of a claim error whether the deployment may have acted on the request. A
// malformed answer counts as unknown, because something replied but not what it did. std::visit
// needs an overload for every alternative, so a new case does not compile until it is decided
// here.
struct ClaimErrorIsUnknown {
  bool operator()(const ClaimError::Retryable&) const { return true; }
  bool operator()(const ClaimError::Lifecycle&) const { return false; }
  bool operator()(const ClaimError::InvalidRequest&) const { return false; }
  bool operator()(const ClaimError::MalformedResponse&) const { return true; }
  bool operator()(const ClaimError::Unauthorized&) const { return false; }
  bool operator()(const ClaimError::Revoked&) const { return false; }
  bool operator()(const ClaimError::UnknownOutcome&) const { return true; }
  bool operator()(const ClaimError::Cancelled&) const { return false; }
  bool operator()(const ClaimError::Rejected&) const { return false; }
};

}  // namespace

// The way to obtain a runtime: it has to live in a shared_ptr, because the entry points hand
// weak_from_this() to their tasks and completions. Missing collaborators are refused here, so
// later code dereferences them without checking.
std::shared_ptr<ProductionAssociatedCaptureRuntime> ProductionAssociatedCaptureRuntime::make(
    Dependencies dependencies) {
  if (!dependencies.recording || !dependencies.transfer || !dependencies.sessions || !dependencies.spool ||
      !dependencies.transferBuilder || !dependencies.api || !dependencies.keys || !dependencies.clock ||
      !dependencies.sleeper || !dependencies.captureAssembler ||
      !dependencies.startClock || !dependencies.random) {
    throw std::invalid_argument("ProductionAssociatedCaptureRuntime: missing dependency");
  }
  return std::shared_ptr<ProductionAssociatedCaptureRuntime>(
      new ProductionAssociatedCaptureRuntime(std::move(dependencies)));
}

// spoolCalls_ is built from deps_, not from the moved-from parameter. Members are initialized in
// declaration order, so deps_ has to stay declared before spoolCalls_.
ProductionAssociatedCaptureRuntime::ProductionAssociatedCaptureRuntime(Dependencies dependencies)
    : deps_(std::move(dependencies)), spoolCalls_(deps_.blocking, deps_.spool) {}

// Cancels a heartbeat task that is still held, so it does not go on waiting for a runtime that is
// gone.
ProductionAssociatedCaptureRuntime::~ProductionAssociatedCaptureRuntime() {
  if (fields_.heartbeatTask) fields_.heartbeatTask->cancel();
}

// Rethrows the stored exception to recover its type. Doubt counts as unknown: a null pointer and
// an unrelated exception such as std::bad_alloc both give true. An Unauthorized claim error gives
// false, a temporaryUnavailable client error true.
bool ProductionAssociatedCaptureRuntime::isClaimOutcomeUnknown(const std::exception_ptr& error) {
  if (!error) return true;
  try {
    std::rethrow_exception(error);
  } catch (const ClaimError& claim) {
    return std::visit(ClaimErrorIsUnknown{}, claim.errorCase());
  } catch (const DesktopCompanionClientError& client) {
    return !isDefiniteClientError(client.code());
  } catch (...) {
    return true;
  }
}

// Posts the event rather than sending it, so the receiver is not entered again while it is still
// inside the entry point that it called. The handler owns copies of the sender and event and does
// not touch the runtime, which may be gone by then.
void ProductionAssociatedCaptureRuntime::sendLater(const ServiceEventSender& send, ServiceEvent event) const {
  asio::post(deps_.coreQueue, [send, event = std::move(event)] { send(event); });
}

// Entry points.

void ProductionAssociatedCaptureRuntime::resolveMeetingContext(Uuid attempt, const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  spawnTask(deps_.coreQueue, resolveMeetingContextTask(weak_from_this(), attempt, send));
}

void ProductionAssociatedCaptureRuntime::beginAssociatedRecording(const AssociatedRecordingPlan& plan, Uuid attempt,
                                                                  const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  // One associated run at a time: a preparation under way or an active recording refuses the
  // start. The flag is false because this attempt has sent nothing, so its outcome is not in
  // doubt.
  if (fields_.preparation || fields_.active || !isCodecAccepted(deps_.codec)) {
    sendLater(send, event::AssociatedRecordingPreparationFailedFor{attempt, false});
    return;
  }
  // A create whose outcome is open comes first: only its retry may go on.
  if (fields_.pendingCreate) {
    sendLater(send, event::AssociatedCreateRecoveryBlocked{});
    return;
  }
  if (fields_.lateCreated) {
    sendLater(send, event::AssociatedLateCreateRecoveryBlocked{});
    return;
  }
  // Claimed before the task is spawned, so a second start arriving before the task has made
  // progress is already refused. The attempt ID also lets later steps recognise that they have
  // been superseded.
  fields_.preparation = attempt;
  spawnTask(deps_.coreQueue, runAssociatedCreate(weak_from_this(), plan, attempt, fields_.keepAnyLength, send));
}

void ProductionAssociatedCaptureRuntime::retryAssociatedRecording(const AssociatedRecordingPlan& plan, Uuid attempt,
                                                                  const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  // A retry needs a stored create made from an equal plan; another plan under the stored identity
  // would be a different request. Whichever check fails, the refusal reports the outcome as
  // unknown, unlike a refused first start.
  if (fields_.preparation || fields_.active || !fields_.pendingCreate || !(fields_.pendingCreate->plan == plan) ||
      !isCodecAccepted(deps_.codec)) {
    sendLater(send, event::AssociatedRecordingPreparationFailedFor{attempt, true});
    return;
  }
  fields_.preparation = attempt;
  // A copy: the resend keeps the stored identity, and the stored record stays until an answer is
  // definite.
  spawnTask(deps_.coreQueue, sendAssociatedCreate(weak_from_this(), *fields_.pendingCreate, attempt, send));
}

// Does nothing for a recording that is not the active one, so a late call for an earlier recording
// cannot stop the current heartbeat. It must therefore run before fields_.active is cleared.
void ProductionAssociatedCaptureRuntime::stopHeartbeat(const std::string& recordingID) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  if (!isActiveRecording(recordingID)) return;
  cancelHeartbeatTask();
}

void ProductionAssociatedCaptureRuntime::cancelAssociatedRecording(const std::string& recordingID, Uuid attempt,
                                                                   const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  // No request is sent for a recording this runtime does not hold, yet the failure is flagged
  // true: nothing here tells what became of that claim.
  if (!isActiveRecording(recordingID)) {
    sendLater(send, event::AssociatedCancellationFailedFor{recordingID, attempt, true});
    return;
  }
  spawnTask(deps_.coreQueue, cancelTask(weak_from_this(), recordingID, attempt, send));
}

// Abandons a start locally and sends no event. With the preparation cleared, a later
// failAssociatedPreparation for the same attempt returns early, so it reports nothing either. A
// stored pending create is left alone, and the next start is then answered with
// AssociatedCreateRecoveryBlocked.
void ProductionAssociatedCaptureRuntime::cancelAssociatedRecordingStart(Uuid attempt) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  // An empty optional differs from every ID, so this also returns when nothing is being prepared.
  if (fields_.preparation != attempt) return;
  if (fields_.ownsAssociatedCapture) {
    deps_.recording->cancelRecording();
    fields_.ownsAssociatedCapture = false;
  }
  fields_.preparation.reset();
  resetActiveRun();
  cancelHeartbeatTask();
}

// Closes the local capture of the active recording without cancelling its claim. The heartbeat
// stops first, then a completion is registered, then the recording's phase decides what has to be
// set going. The result arrives later in finishLocalStop, which alone clears the run.
void ProductionAssociatedCaptureRuntime::stopAssociatedRecordingLocally(const std::string& recordingID,
                                                                        const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  if (!isActiveRecording(recordingID) || !fields_.ownsAssociatedCapture) {
    sendLater(send, event::UnknownExternalOutcome{UnknownOperation::recordingStop});
    return;
  }
  stopHeartbeat(recordingID);
  // Holds a weak pointer, so a close that completes after the runtime is destroyed does nothing.
  LocalEvidenceCloseCompletion finish = [weakSelf = weak_from_this(), recordingID,
                                         send](LocalEvidenceCloseOutcome outcome) {
    if (auto self = weakSelf.lock()) self->finishLocalStop(recordingID, send, outcome);
  };
  // Nothing to close now: the outcome is open, and it is told from a task, like every answer.
  const auto finishNow = [this, finish] {
    asio::post(deps_.coreQueue, [finish] { finish(LocalEvidenceCloseOutcome::unknown); });
  };
  const auto& recording = deps_.recording->active();
  if (!recording) {
    finishNow();
    return;
  }
  // Taken once and passed to each call, so the close and the stop name the same recording.
  const std::int64_t generation = recording->generation;
  // Registered before the stop is asked for, so the completion is in place however soon the close
  // finishes.
  deps_.recording->requestLocalEvidenceClose(generation, finish);
  switch (recording->phase) {
    case LifecyclePhase::starting:
    case LifecyclePhase::capturing:
      deps_.recording->stopRecording(generation);
      return;
    case LifecyclePhase::stopping:
    case LifecyclePhase::closing:
      // The close under way calls the completion.
      return;
    case LifecyclePhase::closeRecovery:
      // The events of this close are discarded; its result is told through the completion
      // registered above.
      deps_.recording->closeRecording(generation, [](const ServiceEvent&) {});
      return;
    case LifecyclePhase::ready:
    case LifecyclePhase::transferReady:
      // These phases have no capture or close to wait for, so the stop is reported as unknown.
      finishNow();
      return;
  }
  LW_UNREACHABLE("every phase is listed above");
}

void ProductionAssociatedCaptureRuntime::finishLocalStop(const std::string& recordingID, const ServiceEventSender& send,
                                                         LocalEvidenceCloseOutcome outcome) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  // Checked again because time has passed since the stop was asked for: the run may have been
  // invalidated or replaced, and its answer must not clear another one.
  if (!isActiveRecording(recordingID)) return;
  switch (outcome) {
    // The run and its ownership are kept, so the same recording can be stopped again. The
    // heartbeat has already been stopped and is not restarted here.
    case LocalEvidenceCloseOutcome::unknown:
      send(event::UnknownExternalOutcome{UnknownOperation::recordingStop});
      return;
    case LocalEvidenceCloseOutcome::closed:
      // Comes before the resets. A heartbeat still waiting for its resend has no use once the run
      // is closed. State is cleared before the event goes out, so a receiver that starts a new
      // recording at once finds no active one.
      dropPendingHeartbeat(recordingID);
      fields_.activeRunGeneration.reset();
      fields_.active.reset();
      fields_.activeSession.reset();
      fields_.activeSessionGeneration.reset();
      fields_.ownsAssociatedCapture = false;
      send(event::RecordingStopped{});
      return;
  }
  LW_UNREACHABLE("every outcome is listed above");
}

void ProductionAssociatedCaptureRuntime::reconcileLateCreate(const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  spawnTask(deps_.coreQueue, lateCreateRetryTask(weak_from_this(), send));
}

// Ends whatever is running or being prepared and drops the stored heartbeat and cancel requests,
// without sending an event. The pending create and the late created recording survive on purpose
// of the start checks: beginAssociatedRecording still refuses while either is set.
void ProductionAssociatedCaptureRuntime::invalidate() {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  if (fields_.ownsAssociatedCapture) {
    deps_.recording->cancelRecording();
    fields_.ownsAssociatedCapture = false;
  }
  // The capture was cancelled just above and the heartbeat stops below, so a confirmed run ends
  // here too: kept, it would refuse every later associated start until a restart.
  resetActiveRun();
  fields_.preparation.reset();
  cancelHeartbeatTask();
  fields_.pendingHeartbeat.reset();
  fields_.pendingCancel.reset();
}

// Ends a confirmed run when its recording has been closed by the ordinary recording path. The
// event is matched by client recording ID, whereas the heartbeat helpers take the recordingID of
// the active claim; the two must not be swapped. An unconfirmed start is ignored.
void ProductionAssociatedCaptureRuntime::observe(const ServiceEvent& event) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  const auto* closed = event.getIf<event::ClosedRecordingReadyForUpload>();
  if (!closed || !fields_.startWasConfirmed || fields_.activeClientRecordingID != closed->recordingID ||
      !fields_.active) {
    return;
  }
  // A copy, because resetting fields_.active below destroys the original string. The heartbeat has
  // to be stopped while the recording is still active, or stopHeartbeat returns without doing
  // anything.
  const std::string recordingID = fields_.active->recordingID;
  stopHeartbeat(recordingID);
  dropPendingHeartbeat(recordingID);
  fields_.activeRunGeneration.reset();
  fields_.activeClientRecordingID.reset();
  fields_.active.reset();
  fields_.activeSession.reset();
  fields_.activeSessionGeneration.reset();
  fields_.ownsAssociatedCapture = false;
  fields_.startWasConfirmed = false;
}

// Shared routines.

void ProductionAssociatedCaptureRuntime::failAssociatedPreparation(Uuid attempt, bool unknown,
                                                                   const ServiceEventSender& send) {
  // Lets just the attempt that still holds the preparation fail. A second failure of the same
  // attempt, or one that arrives after a cancel, finds another value or none and sends nothing.
  if (fields_.preparation != attempt) return;
  fields_.preparation.reset();
  fields_.activeRunGeneration.reset();
  fields_.active.reset();
  fields_.activeSession.reset();
  fields_.activeSessionGeneration.reset();
  if (fields_.ownsAssociatedCapture) {
    // While it is owned, the production recording is the one this runtime prepared: the owner
    // takes no other preparation beside it.
    deps_.recording->cancelRecording();
    fields_.ownsAssociatedCapture = false;
  }
  cancelHeartbeatTask();
  // Sent last, with the preparation and run already cleared, so a receiver may begin another
  // attempt from within the handler.
  send(event::AssociatedRecordingPreparationFailedFor{attempt, unknown});
}

// The recording owner may meanwhile hold a different recording, so it is cancelled only if the
// client ID matches. With nothing active this does nothing.
void ProductionAssociatedCaptureRuntime::cancelOwnRecording(const std::string& clientRecordingID) {
  const auto& recording = deps_.recording->active();
  if (recording && recording->context.clientRecordingID == clientRecordingID) deps_.recording->cancelRecording();
}

// Answers false rather than throwing, unlike ensureSessionCurrent. The held session is taken by
// value because the coroutine suspends twice, and a reference could outlive the caller's object. A
// missing generation compares unequal and gives false.
asio::awaitable<bool> ProductionAssociatedCaptureRuntime::isSessionCurrent(ActiveDeviceSession held,
                                                                           std::uint64_t generation) {
  const std::optional<ActiveDeviceSession> cached = co_await cachedSession();
  if (!cached || !cached->hasSameIdentity(held)) co_return false;
  co_return co_await deps_.sessions->activeGeneration() == generation;
}

// Builds the manifest from two sources: the client ID, device, deployment and start time come from
// the pending create, the claim, meeting and server recording ID from the deployment's answer.
SpoolManifest ProductionAssociatedCaptureRuntime::initialManifest(const PendingAssociatedCreate& pending,
                                                                  const AssociatedCaptureRecording& created,
                                                                  const CaptureCodecConfiguration& codec) {
  SpoolManifest manifest;
  manifest.formatVersion = 2;
  manifest.protocolVersion = 2;
  manifest.clientRecordingID = pending.context.clientRecordingID;
  manifest.deviceID = pending.session.deviceID;
  manifest.deploymentID = pending.session.deploymentID.rawValue;
  manifest.createdAt = pending.startedAt;
  manifest.startedAt = pending.startedAt;
  manifest.startTimeZone = pending.request.startTimeZone;
  // The target is recorded as "unknown" with no bundle ID, observed at the start time that also
  // serves as the creation time.
  manifest.observedTarget = SpoolObservedTarget{std::string(RecordingObservedTarget::kPlatform), "unknown",
                                                std::nullopt, pending.startedAt};
  manifest.association = SpoolAssociation{created.binding.captureClaimID, created.binding.meetingID};
  manifest.associationWasPresent = true;
  manifest.serverRecordingID = created.recordingID;
  manifest.codec = SpoolCodec{codec.container, codec.codec, codec.outputSampleRate, codec.channels, codec.bitrate};
  return manifest;
}

// Clears the run but not ownsAssociatedCapture, the preparation or the heartbeat. Callers deal
// with those themselves and cancel an owned capture first.
void ProductionAssociatedCaptureRuntime::resetActiveRun() {
  fields_.activeRunGeneration.reset();
  fields_.active.reset();
  fields_.activeSession.reset();
  fields_.activeSessionGeneration.reset();
  fields_.startWasConfirmed = false;
}

// Turns a failure to make or validate a key into an empty result, so a caller has to handle the
// missing identity before it sends anything.
std::optional<CaptureClaimOperationIdentity> ProductionAssociatedCaptureRuntime::makeIdentity(
    CaptureClaimOperationIdentity::Purpose purpose) const {
  try {
    return CaptureClaimOperationIdentity::validated(purpose, deps_.keys->makeKey());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Can be called repeatedly: once the handle is dropped, a further call finds nothing to cancel.
void ProductionAssociatedCaptureRuntime::cancelHeartbeatTask() {
  if (fields_.heartbeatTask) fields_.heartbeatTask->cancel();
  fields_.heartbeatTask.reset();
}

// Matches by recording alone, whatever the identity, since the run itself is ending. To settle a
// single request, clearPendingLifecycleOperation compares the identity too.
void ProductionAssociatedCaptureRuntime::dropPendingHeartbeat(const std::string& recordingID) {
  if (fields_.pendingHeartbeat && fields_.pendingHeartbeat->recordingID == recordingID) {
    fields_.pendingHeartbeat.reset();
  }
}

void ProductionAssociatedCaptureRuntime::clearPendingLifecycleOperation(const std::string& recordingID,
                                                                        const CaptureClaimOperationIdentity& identity,
                                                                        PendingField field) {
  // A reference, so the reset below empties the field itself. If the heartbeat with key A is
  // answered after one with key B was stored, the identities differ and B stays.
  std::optional<PendingLifecycleOperation>& pending =
      field == PendingField::heartbeat ? fields_.pendingHeartbeat : fields_.pendingCancel;
  // An older operation's outcome never clears a newer one of another identity.
  if (pending && pending->recordingID == recordingID && pending->identity == identity) pending.reset();
}

// A session of another protocol version is treated as no session, so both currency checks refuse
// it without a test of their own.
asio::awaitable<std::optional<ActiveDeviceSession>> ProductionAssociatedCaptureRuntime::cachedSession() {
  std::optional<ActiveDeviceSession> session = co_await deps_.sessions->currentSession();
  if (session && session->protocolVersion != ActiveDeviceSession::kUsableProtocolVersion) session.reset();
  co_return session;
}

// Throws unless the generation and identity a request was made under still hold. If generation 4
// was held and 5 is current, the result is unknownOutcome, which isClaimOutcomeUnknown reports as
// open rather than as a refusal. Arguments are taken by value because they are used after
// suspension.
asio::awaitable<void> ProductionAssociatedCaptureRuntime::ensureSessionCurrent(
    ActiveDeviceSession held, std::uint64_t generation, std::optional<ActiveDeviceSession> candidate) {
  const std::optional<std::uint64_t> current = co_await deps_.sessions->activeGeneration();
  if (current != generation) throw ClaimError::unknownOutcome();
  const std::optional<ActiveDeviceSession> cached = co_await cachedSession();
  if (!cached || !cached->hasSameIdentity(held)) throw ClaimError::unknownOutcome();
  // The candidate is optional: without one this check is skipped, and with one it has to match the
  // held session, not merely the cached one.
  if (candidate && !candidate->hasSameIdentity(held)) throw ClaimError::unknownOutcome();
}

}  // namespace lw
