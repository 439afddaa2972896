#include "app/SystemPermissionService.h"

#include "core/Check.h"
#include "core/async/Task.h"

namespace lw {

PermissionStatus toPermissionStatus(DiagnosticMicrophonePermissionStatus status) {
  switch (status) {
    case DiagnosticMicrophonePermissionStatus::notDetermined:
      return PermissionStatus::notDetermined;
    case DiagnosticMicrophonePermissionStatus::authorized:
      return PermissionStatus::granted;
    case DiagnosticMicrophonePermissionStatus::denied:
      return PermissionStatus::denied;
    case DiagnosticMicrophonePermissionStatus::unknown:
    case DiagnosticMicrophonePermissionStatus::requesting:
      return PermissionStatus::unavailable;
  }
  LW_UNREACHABLE("every microphone permission status is listed above");
}

asio::awaitable<PermissionRequestPresentationOutcome> ImmediatePermissionRequestPresenter::present() {
  co_return PermissionRequestPresentationOutcome::applicationActive;
}

std::shared_ptr<SystemPermissionService> SystemPermissionService::make(
    asio::any_io_executor mainExecutor, std::shared_ptr<DiagnosticMicrophonePermissionRequesting> microphone,
    std::shared_ptr<PermissionRequestPresenting> requestPresenter, std::shared_ptr<SettingsPageOpening> settings) {
  return std::shared_ptr<SystemPermissionService>(new SystemPermissionService(
      std::move(mainExecutor), std::move(microphone), std::move(requestPresenter), std::move(settings)));
}

// The audio server's answer asks no one, so reading it is the status itself.
asio::awaitable<PermissionStatus> SystemPermissionService::microphoneStatus() {
  co_return toPermissionStatus(co_await microphone_->request());
}

asio::awaitable<PermissionStatus> SystemPermissionService::applicationAudioStatus() {
  co_return PermissionStatus::notDetermined;
}

asio::awaitable<void> SystemPermissionService::openSettings(PermissionKind) {
  if (settings_) co_await settings_->open(SettingsPage::sound);
}

asio::awaitable<PermissionStatus> SystemPermissionService::requestMicrophoneAccess() {
  auto [answer, waiter] = AsyncStream<PermissionStatus>::make();
  if (!microphoneRequest_) {
    microphoneRequest_.emplace();
    // Its own task: a caller that is cancelled must not end the request for the others.
    spawnTask(mainExecutor_,
              runRequest(weak_from_this(), microphone_, requestPresenter_, ++microphoneRequestGeneration_));
  }
  microphoneRequest_->push_back(std::move(waiter));
  std::optional<PermissionStatus> status = co_await answer.next();
  co_return status.value_or(PermissionStatus::unavailable);
}

asio::awaitable<void> SystemPermissionService::runRequest(
    std::weak_ptr<SystemPermissionService> service, std::shared_ptr<DiagnosticMicrophonePermissionRequesting> microphone,
    std::shared_ptr<PermissionRequestPresenting> presenter, std::uint64_t generation) {
  PermissionStatus status = toPermissionStatus(co_await microphone->request());
  if (status == PermissionStatus::notDetermined) {
    PermissionRequestPresentationOutcome outcome = co_await presenter->present();
    if (outcome == PermissionRequestPresentationOutcome::applicationActive) {
      status = toPermissionStatus(co_await microphone->request());
    } else {
      // The user never saw the question: it is not asked behind their back.
      status = PermissionStatus::unavailable;
    }
    presenter->dismiss();
  }
  std::shared_ptr<SystemPermissionService> self = service.lock();
  if (!self || self->microphoneRequestGeneration_ != generation || !self->microphoneRequest_) co_return;
  std::vector<Waiter> waiters = std::move(*self->microphoneRequest_);
  self->microphoneRequest_.reset();
  for (const Waiter& waiter : waiters) waiter.yield(status);
}

}  // namespace lw
