// The claimed create, its resend and the reconciliation of a create that answered too late.
//
// The create is the one request whose effect on the server may be real although its answer never
// arrives, so its idempotency identity is written to the spool before it is sent and is reused for
// every resend until an answer is definite. A create that succeeds after its attempt was given up
// is recorded too, and its claim cancelled, so that the deployment never waits for a capture that
// will not come.

#include "association/ProductionAssociatedCaptureRuntime.h"

#include <algorithm>
#include <utility>

#include "core/Text.h"
#include "records/RecordingValidators.h"

namespace lw {
namespace {

using ClaimError = AssociatedCaptureClaimError;

// Both halves are built around one client recording id: the identity binds the idempotency key to
// the same id that the request sends.
struct CreateValues {
  RecordingCreateRequest request;
  RecordingOperationIdentity identity;
};

// The request and identity of a new create; throws when any value fails its rules.
CreateValues buildCreate(const AssociatedRecordingPlan& plan, std::string clientRecordingID,
                         const CaptureStartInstant& start, CaptureClaimIdempotencyKeyProviding& keys) {
  // Runs before anything reaches the spool or the server, so a throw here leaves nothing to undo.
  RecordingCreateRequest request;
  request.clientRecordingID = std::move(clientRecordingID);
  request.startedAt = text::formatRfc3339Seconds(start.date);
  // The request carries the offset in whole minutes, so an offset with leftover seconds is refused
  // instead of rounded. For example 19800 passes as 330 and -12600 as -210, while 19815 leaves 15
  // and throws.
  if (start.utcOffsetSeconds % 60 != 0) throw ClaimError::invalidRequest();
  request.startTimeZone = RecordingStartTimeZone::validate(start.timeZoneIdentifier, start.utcOffsetSeconds / 60);
  std::string key = keys.makeKey();
  request.observedTarget = RecordingObservedTarget::validated("unknown", std::nullopt);
  request.association = RecordingAssociation{RecordingAssociation::MeetingContext{plan.recommendation.associationToken}};
  if (!records::isRFC3339UTCTimestamp(request.startedAt)) throw ClaimError::invalidRequest();
  // The id is read from the request here, so the request must not be moved away before this point.
  RecordingOperationIdentity identity =
      RecordingOperationIdentity::validated(request.clientRecordingID, "create", std::move(key));
  return CreateValues{std::move(request), std::move(identity)};
}

}  // namespace

// Gate in front of a new create: it asks the spool two questions and goes on to
// prepareAssociatedCreate only when both are answered and both answers are clear. A spool that
// cannot be read blocks just as an open record does, because a second create must not start beside
// one that may still be unsettled.
asio::awaitable<void> ProductionAssociatedCaptureRuntime::runAssociatedCreate(
    std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf, AssociatedRecordingPlan plan, Uuid attempt,
    bool keepAnyLength, ServiceEventSender send) {
  auto self = weakSelf.lock();
  if (!self) co_return;
  // Ends the attempt without a create. An attempt that was replaced or cancelled during the wait
  // stays silent, since resetting preparation then would free a slot that belongs to another
  // attempt. The slot is freed before the event goes out.
  const auto blocked = [&self, &send, attempt](ServiceEvent event) {
    if (self->fields_.preparation != attempt) return;
    self->fields_.preparation.reset();
    send(std::move(event));
  };
  // A create that answered too late, or one whose outcome is still open, is settled first.
  std::optional<LateAssociatedCreateRecovery> late;
  // Kept apart from the empty optional, which means that the spool was read and holds no late
  // create.
  bool lateUnreadable = false;
  try {
    late = co_await self->spoolCalls_.call(
        [](EncryptedSpool& spool) { return spool.lateAssociatedCreateRecoveries(); });
  } catch (const std::exception&) {
    lateUnreadable = true;
  }
  if (late || lateUnreadable) {
    blocked(event::AssociatedLateCreateRecoveryBlocked{});
    co_return;
  }
  // Three outcomes: empty when the read failed, true when an earlier create is still open, false
  // when the way is free. A failed read is reported with the late-create event, an open create
  // with its own.
  std::optional<bool> unresolved;
  try {
    unresolved = co_await self->spoolCalls_.call(
        [](EncryptedSpool& spool) { return spool.hasUnresolvedAssociatedCreate(); });
  } catch (const std::exception&) {
    unresolved.reset();
  }
  if (!unresolved) {
    blocked(event::AssociatedLateCreateRecoveryBlocked{});
    co_return;
  }
  if (*unresolved) {
    blocked(event::AssociatedCreateRecoveryBlocked{});
    co_return;
  }
  co_await prepareAssociatedCreate(weakSelf, std::move(plan), attempt, keepAnyLength, std::move(send));
}

// Collects the session, its generation, the request and the key, then writes the key to the spool
// and only afterwards hands over to sendAssociatedCreate. Failures up to that write are reported
// with unknown false, because no request has left yet and the server cannot have acted.
asio::awaitable<void> ProductionAssociatedCaptureRuntime::prepareAssociatedCreate(
    std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf, AssociatedRecordingPlan plan, Uuid attempt,
    bool keepAnyLength, ServiceEventSender send) {
  auto self = weakSelf.lock();
  if (!self || self->fields_.preparation != attempt) co_return;
  const std::optional<ActiveDeviceSession> session = co_await self->cachedSession();
  if (!session) {
    self->failAssociatedPreparation(attempt, false, send);
    co_return;
  }
  // Read in a separate wait after the session, so the two may not belong together if the session
  // was replaced in between. The isSessionCurrent check in sendAssociatedCreate compares the pair
  // with the broker before the request is sent.
  const std::optional<std::uint64_t> generation = co_await self->deps_.sessions->activeGeneration();
  if (!generation) {
    self->failAssociatedPreparation(attempt, false, send);
    co_return;
  }
  // The attempt is not tested again until the record is written: a cancel meanwhile is seen when
  // the create is about to be sent.
  std::optional<CreateValues> values;
  try {
    const std::string clientRecordingID = self->deps_.random->uuid().lowercaseString();
    values = buildCreate(plan, clientRecordingID, self->deps_.startClock->now(), *self->deps_.keys);
  } catch (const std::exception&) {
    values.reset();
  }
  if (!values) {
    self->failAssociatedPreparation(attempt, false, send);
    co_return;
  }
  // The closure takes copies because values is still needed afterwards for the pending create.
  const auto begin = [id = values->identity.clientRecordingID,
                      key = values->identity.idempotencyKey](EncryptedSpool& spool) {
    spool.beginAssociatedCreate(id, key);
  };
  bool written = true;
  try {
    co_await self->spoolCalls_.call(begin);
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) {
    self->failAssociatedPreparation(attempt, false, send);
    co_return;
  }
  // Written to disk: from here the create is pending whatever became of the attempt.
  const std::string startedAt = values->request.startedAt;
  // Copied out like startedAt, because the initializer below moves the request. Its members are
  // initialized in order, so startedAt, which comes after the request, could no longer be read
  // from it there.
  const std::string clientRecordingID = values->request.clientRecordingID;
  self->fields_.pendingCreate =
      PendingAssociatedCreate{std::move(plan),          *session, *generation, ProductionRecordingContext{clientRecordingID},
                              std::move(values->request), std::move(values->identity), startedAt, keepAnyLength};
  // The pending create is passed by value: the flow keeps its own copy even when
  // fields_.pendingCreate is reset or replaced during a wait.
  co_await sendAssociatedCreate(weakSelf, *self->fields_.pendingCreate, attempt, std::move(send));
}

// Sends a pending create and sorts the result into four ways out: outcome unknown, definite
// refusal, success for an attempt that is still current, and success that came too late. Only the
// unknown outcome keeps pendingCreate after an answer or error, so that its key can be sent again.
asio::awaitable<void> ProductionAssociatedCaptureRuntime::sendAssociatedCreate(
    std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf, PendingAssociatedCreate pending, Uuid attempt,
    ServiceEventSender send) {
  auto self = weakSelf.lock();
  if (!self) co_return;
  Fields& fields = self->fields_;
  const auto isCurrent = [&fields, attempt] { return fields.preparation == attempt; };
  // Compares the whole identity, so that a create which took the field during the wait is not
  // cleared by the answer to this one.
  const auto isStillPending = [&fields, &pending] {
    return fields.pendingCreate && fields.pendingCreate->identity == pending.identity;
  };
  // This is where a cancel that arrived while the record was being written takes effect. The
  // failure is reported as unknown and pendingCreate is left in place, because the key is already
  // on disk.
  if (!isCurrent() || !fields.pendingCreate ||
      fields.pendingCreate->context.clientRecordingID != pending.context.clientRecordingID) {
    self->failAssociatedPreparation(attempt, true, send);
    co_return;
  }
  if (!co_await self->isSessionCurrent(pending.session, pending.sessionGeneration)) {
    self->failAssociatedPreparation(attempt, true, send);
    co_return;
  }

  std::optional<AssociatedCaptureRecording> created;
  std::exception_ptr error;
  try {
    const std::shared_ptr<AssociatedCaptureClaimAPI> api = self->deps_.api;
    // Request and identity are captured by value because performClaimRequest may run the operation
    // twice, the second time with a replaced token. Both sends then carry the same key and body.
    ClaimOperation<AssociatedCaptureRecording> operation = [api, request = pending.request,
                                                            identity = pending.identity](
                                                               const ActiveDeviceSession& session) {
      return api->createAssociatedRecording(session.deployment, session.accessToken, request, identity);
    };
    created = co_await self->performClaimRequest(pending.session, pending.sessionGeneration, std::move(operation));
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (error) {
    if (isClaimOutcomeUnknown(error)) {
      // The server may hold the recording: the create stays pending for a resend with its key.
      if (!isCurrent()) co_return;
      // Only the attempt ends here, pendingCreate stays. When another attempt has already taken
      // over, the check above leaves without an event and without touching its preparation.
      fields.preparation.reset();
      send(event::AssociatedCreateOutcomeUnknownFor{attempt});
      co_return;
    }
    // A definite refusal means no server recording exists under this key, so there is nothing left
    // to resend.
    if (isStillPending()) fields.pendingCreate.reset();
    self->failAssociatedPreparation(attempt, false, send);
    co_return;
  }

  // The answer settles the create in memory whether or not the attempt survived. The spool record
  // is still there, and both paths below advance it with the same key.
  if (isStillPending()) fields.pendingCreate.reset();
  // A success cannot simply be dropped when the attempt or session is gone, because the server now
  // holds a claim. It goes to recordLateCreate, which has it cancelled, instead of starting a
  // capture.
  if (!isCurrent() || !co_await self->isSessionCurrent(pending.session, pending.sessionGeneration)) {
    co_await self->recordLateCreate(std::move(*created), std::move(pending), std::move(send));
    co_return;
  }
  co_await self->startAssociatedCapture(std::move(*created), std::move(pending), attempt, std::move(send));
}

// Writes the late create to the spool before trying to cancel its claim, so that a crash in
// between leaves a record from which lateCreateRetryTask can resume. If that write fails, nothing
// is cancelled in this pass and the failure is reported as unknown.
asio::awaitable<void> ProductionAssociatedCaptureRuntime::recordLateCreate(AssociatedCaptureRecording created,
                                                                           PendingAssociatedCreate pending,
                                                                           ServiceEventSender send) {
  // Holds the runtime for the whole coroutine, since members are used after each wait.
  const auto keepAlive = shared_from_this();
  const auto advance = [manifest = initialManifest(pending, created, deps_.codec),
                        key = pending.identity.idempotencyKey](EncryptedSpool& spool) {
    spool.advanceAssociatedCreate(manifest, key, AssociatedCreateRecovery::State::lateCreated);
  };
  bool recorded = true;
  try {
    co_await spoolCalls_.call(advance);
  } catch (const std::exception&) {
    recorded = false;
  }
  if (!recorded) {
    send(event::AssociatedLateCreateReconciliationFailed{true});
    co_return;
  }
  // Stored as copies, because both values are read again below. The copy in memory lets a later
  // retry use the session of the create without asking the spool.
  fields_.lateCreated = LateAssociatedCreate{pending, created};
  send(event::AssociatedLateCreateReconciliationStarted{});
  co_await reconcileLateCreatedRecording(pending.context.clientRecordingID, pending.identity.idempotencyKey,
                                         created.recordingID, pending.session, pending.sessionGeneration,
                                         pending.context.clientRecordingID, std::move(send));
}

// Cancels the server claim first and removes the spool record last, so that a failure at any step
// leaves the record for another try. A tracked id is given when the late create is also in memory;
// it is empty for one found only on disk.
asio::awaitable<void> ProductionAssociatedCaptureRuntime::reconcileLateCreatedRecording(
    std::string clientRecordingID, std::string createIdempotencyKey, std::string serverRecordingID,
    ActiveDeviceSession session, std::uint64_t generation, std::optional<std::string> trackedClientRecordingID,
    ServiceEventSender send) {
  const auto keepAlive = shared_from_this();
  const auto fail = [&send](bool unknown) { send(event::AssociatedLateCreateReconciliationFailed{unknown}); };
  if (!co_await isSessionCurrent(session, generation)) {
    fail(true);
    co_return;
  }
  // Fixed before anything is sent, so that a repeated reconciliation sends the same key.
  CaptureClaimOperationIdentity identity;
  // An earlier try for the same server recording left its key here and it is reused. A pending
  // cancel for a different recording is replaced by the new one.
  if (fields_.pendingCancel && fields_.pendingCancel->recordingID == serverRecordingID) {
    identity = fields_.pendingCancel->identity;
  } else {
    const std::optional<CaptureClaimOperationIdentity> fresh = makeIdentity(CaptureClaimOperationIdentity::Purpose::cancel);
    if (!fresh) {
      fail(true);
      co_return;
    }
    identity = *fresh;
    fields_.pendingCancel = PendingLifecycleOperation{serverRecordingID, identity, deps_.clock->wallNow()};
  }

  std::optional<CaptureClaimCancellation> answer;
  std::exception_ptr error;
  try {
    const std::shared_ptr<AssociatedCaptureClaimAPI> api = deps_.api;
    ClaimOperation<CaptureClaimCancellation> operation = [api, serverRecordingID,
                                                          identity](const ActiveDeviceSession& fresh) {
      return api->cancel(fresh.deployment, fresh.accessToken, serverRecordingID, identity);
    };
    answer = co_await performClaimRequest(session, generation, std::move(operation));
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  // pendingCancel is kept on every failure, definite or not, so the next try in this process
  // repeats the cancel under the same key.
  if (error) {
    fail(isClaimOutcomeUnknown(error));
    co_return;
  }
  // An answer that names another recording does not prove that this claim is gone, so the record
  // stays.
  if (answer->recordingID != serverRecordingID) {
    fail(true);
    co_return;
  }
  // The session may have changed while the cancel was under way. The record is then kept although
  // the claim may already be cancelled, and a retry sends the cancel again.
  if (!co_await isSessionCurrent(session, generation)) {
    fail(true);
    co_return;
  }
  // A tracked late create must still be this one: a record replaced meanwhile is not removed.
  const bool tracked = !trackedClientRecordingID ||
                       (fields_.lateCreated &&
                        fields_.lateCreated->pending.context.clientRecordingID == *trackedClientRecordingID &&
                        fields_.lateCreated->created.recordingID == serverRecordingID);
  // Without a tracked id this check passes at once, since there is no copy in memory to compare
  // with.
  if (!tracked) {
    fail(true);
    co_return;
  }
  const auto remove = [clientRecordingID, createIdempotencyKey](EncryptedSpool& spool) {
    spool.removeLateCreatedAssociatedCreate(clientRecordingID, createIdempotencyKey);
  };
  try {
    co_await spoolCalls_.call(remove);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (error) {
    fail(isClaimOutcomeUnknown(error));
    co_return;
  }
  // Cleared only after the record is gone. Had the removal failed, the key and the copy in memory
  // would both still be needed for the next try.
  clearPendingLifecycleOperation(serverRecordingID, identity, PendingField::cancel);
  if (trackedClientRecordingID) fields_.lateCreated.reset();
  send(event::AssociatedLateCreateReconciled{});
  // Removing the record may have been the last thing that kept work protected, so the state is
  // worked out anew.
  co_await refreshProtectedWork(std::move(send));
}

// Derives the protected state from a recovery scan and reports it even when it did not change. It
// starts from protected and moves to none only on proof, so a failed scan counts as protected.
asio::awaitable<void> ProductionAssociatedCaptureRuntime::refreshProtectedWork(ServiceEventSender send) {
  const auto keepAlive = shared_from_this();
  ProtectedWorkState state = ProtectedWorkState::protected_;
  try {
    const std::vector<RecoveryItem> items =
        co_await spoolCalls_.call([](EncryptedSpool& spool) { return spool.scanForRecovery(); });
    // An empty scan gives true and so reports none, as do two items that are both removed
    // receipts. One item in any other state is enough to keep the work protected.
    const bool allRemoved = std::all_of(items.begin(), items.end(), [](const RecoveryItem& item) {
      return item.state == RecoveryState::removedReceipt;
    });
    if (allRemoved) state = ProtectedWorkState::none;
  } catch (const std::exception&) {
    state = ProtectedWorkState::protected_;
  }
  send(event::ProtectedWorkChanged{state});
}

}  // namespace lw
