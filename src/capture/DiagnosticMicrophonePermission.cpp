#include "capture/DiagnosticMicrophonePermission.h"

#include <exception>

#include "core/Check.h"
#include "core/async/ActorCall.h"
#include "core/async/Task.h"

namespace lw {

const char* toString(DiagnosticMicrophonePermissionStatus status) {
  switch (status) {
    case DiagnosticMicrophonePermissionStatus::unknown:
      return "unknown";
    case DiagnosticMicrophonePermissionStatus::requesting:
      return "requesting";
    case DiagnosticMicrophonePermissionStatus::notDetermined:
      return "notDetermined";
    case DiagnosticMicrophonePermissionStatus::authorized:
      return "authorized";
    case DiagnosticMicrophonePermissionStatus::denied:
      return "denied";
  }
  LW_UNREACHABLE("unknown DiagnosticMicrophonePermissionStatus");
}

std::shared_ptr<SystemDiagnosticMicrophonePermission> SystemDiagnosticMicrophonePermission::make(
    std::shared_ptr<DiagnosticMicrophonePermissionSystemProviding> provider, ActorStrand strand) {
  return std::shared_ptr<SystemDiagnosticMicrophonePermission>(
      new SystemDiagnosticMicrophonePermission(std::move(provider), std::move(strand)));
}

asio::awaitable<DiagnosticMicrophonePermissionStatus> SystemDiagnosticMicrophonePermission::request() {
  // The answer is waited for on the caller's side, so that the actor takes other callers meanwhile.
  AsyncStream<DiagnosticMicrophonePermissionStatus> answer = co_await callActor(strand_, join(shared_from_this()));
  std::optional<DiagnosticMicrophonePermissionStatus> status = co_await answer.next();
  // The question never fails; a stream ended without an answer means the actor went away.
  co_return status.value_or(DiagnosticMicrophonePermissionStatus::unknown);
}

asio::awaitable<AsyncStream<DiagnosticMicrophonePermissionStatus>> SystemDiagnosticMicrophonePermission::join(
    std::shared_ptr<SystemDiagnosticMicrophonePermission> self) {
  auto [answer, waiter] = AsyncStream<DiagnosticMicrophonePermissionStatus>::make();
  const bool asks = !self->requestInFlight_;
  if (asks) self->requestInFlight_.emplace();
  // Joined before the question starts: a provider that answers at once runs the question inline,
  // on this strand, before this call would come back to it.
  self->requestInFlight_->push_back(std::move(waiter));
  // Its own task: a caller's cancellation must not end the question for the others.
  if (asks) spawnTask(self->strand_, ask(self));
  co_return std::move(answer);
}

asio::awaitable<void> SystemDiagnosticMicrophonePermission::ask(
    std::shared_ptr<SystemDiagnosticMicrophonePermission> self) {
  // A provider that fails has no answer to give: its callers learn that (unknown) instead of
  // waiting for ever, and a later call asks again.
  DiagnosticMicrophonePermissionStatus status = DiagnosticMicrophonePermissionStatus::unknown;
  try {
    status = co_await self->provider_->request();
  } catch (const std::exception&) {
  }
  std::vector<Waiter> waiters = std::move(*self->requestInFlight_);
  self->requestInFlight_.reset();
  for (const Waiter& waiter : waiters) waiter.yield(status);
}

}  // namespace lw
