// The meeting-context lookup: which meeting the deployment would tie a recording to. The runtime
// keeps nothing of it; the state machine takes only the answer for the attempt it waits for.

#include <algorithm>

#include "association/ProductionAssociatedCaptureRuntime.h"
#include "core/Text.h"
#include "records/RecordingValidators.h"

namespace lw {

// Ends each early return and the normal finish with one event tagged `attempt`, so the receiver
// can match the outcome to its request. Once the weak pointer is locked, `self` keeps the runtime
// alive across every await below.
asio::awaitable<void> ProductionAssociatedCaptureRuntime::resolveMeetingContextTask(
    std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf, Uuid attempt, ServiceEventSender send) {
  const auto fail = [&send, attempt](bool unknown) {
    send(event::AssociatedMeetingContextFailedFor{attempt, unknown});
  };
  auto self = weakSelf.lock();
  if (!self) {
    fail(true);
    co_return;
  }
  // This session and the generation read next form the snapshot the request is made under; both
  // are compared again once the answer is in.
  const std::optional<ActiveDeviceSession> held = co_await self->cachedSession();
  if (!held) {
    fail(true);
    co_return;
  }
  const std::optional<std::uint64_t> generation = co_await self->deps_.sessions->activeGeneration();
  if (!generation) {
    fail(true);
    co_return;
  }

  // Made once, outside the closure, so every call of the operation carries the same identity.
  const std::optional<CaptureClaimOperationIdentity> identity =
      self->makeIdentity(CaptureClaimOperationIdentity::Purpose::meetingContext);
  if (!identity) {
    fail(true);
    co_return;
  }
  MeetingContextRequest request;
  request.target.classification = "unknown";
  request.observedAt = text::formatRfc3339Seconds(self->deps_.clock->wallNow());
  // A request that breaks the accepted vocabulary or timestamp form is stopped here, before
  // anything is sent.
  const auto& accepted = MeetingContextTarget::kClassifications;
  if (std::find(accepted.begin(), accepted.end(), request.target.classification) == accepted.end() ||
      !records::isRFC3339UTCTimestamp(request.observedAt)) {
    fail(true);
    co_return;
  }

  std::optional<MeetingContextResponse> response;
  std::exception_ptr error;
  try {
    const std::shared_ptr<AssociatedCaptureClaimAPI> api = self->deps_.api;
    // Owns copies of all it needs except the session, which `performClaimRequest` passes in.
    ClaimOperation<MeetingContextResponse> operation = [api, request, identity = *identity](
                                                           const ActiveDeviceSession& session) {
      return api->meetingContext(session.deployment, session.accessToken, request, identity);
    };
    response = co_await self->performClaimRequest(*held, *generation, std::move(operation));
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (error) {
    // The one exit that can report a known outcome; the others pass true.
    fail(isClaimOutcomeUnknown(error));
    co_return;
  }
  // An answer for a session that was replaced meanwhile belongs to no one.
  const std::optional<ActiveDeviceSession> after = co_await self->cachedSession();
  const std::optional<std::uint64_t> generationAfter = co_await self->deps_.sessions->activeGeneration();
  // An empty `generationAfter` also counts as a change, since `generation` is set by now: 4 before
  // and 5 or nothing after drops the answer.
  if (!after || !after->hasSameIdentity(*held) || generationAfter != generation) {
    fail(true);
    co_return;
  }
  send(event::AssociatedMeetingContextResolvedFor{attempt, std::move(*response)});
}

}  // namespace lw
