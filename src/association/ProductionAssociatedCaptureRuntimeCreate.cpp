// The claimed create, its resend and the reconciliation of a create that answered too late.
// Until they are built, each ends its attempt at once and sends nothing to the deployment: a
// begin fails definitely, while a resend and a reconciliation, whose server outcome is still
// open, report it as unknown and keep what is stored of it.

#include "association/ProductionAssociatedCaptureRuntime.h"

namespace lw {

asio::awaitable<void> ProductionAssociatedCaptureRuntime::runAssociatedCreate(
    std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf, AssociatedRecordingPlan /*plan*/, Uuid attempt,
    bool /*keepAnyLength*/, ServiceEventSender send) {
  auto self = weakSelf.lock();
  if (!self || self->fields_.preparation != attempt) co_return;
  self->fields_.preparation.reset();
  send(event::AssociatedRecordingPreparationFailedFor{attempt, false});
}

asio::awaitable<void> ProductionAssociatedCaptureRuntime::sendAssociatedCreate(
    std::weak_ptr<ProductionAssociatedCaptureRuntime> weakSelf, PendingAssociatedCreate /*pending*/, Uuid attempt,
    ServiceEventSender send) {
  auto self = weakSelf.lock();
  if (!self || self->fields_.preparation != attempt) co_return;
  self->fields_.preparation.reset();
  send(event::AssociatedRecordingPreparationFailedFor{attempt, true});
}

asio::awaitable<void> ProductionAssociatedCaptureRuntime::reconcileLateCreatedRecording(
    std::string /*clientRecordingID*/, std::string /*createIdempotencyKey*/, std::string /*serverRecordingID*/,
    ActiveDeviceSession /*session*/, std::uint64_t /*generation*/,
    std::optional<std::string> /*trackedClientRecordingID*/, ServiceEventSender send) {
  send(event::AssociatedLateCreateReconciliationFailed{true});
  co_return;
}

}  // namespace lw
