#include "app/RecordingPromptPresenter.h"

#include <utility>

#include "ui/AppLocalization.h"
#include "ui/PromptModels.h"

namespace lw {

std::shared_ptr<RecordingPromptPresenter> RecordingPromptPresenter::make(asio::any_io_executor executor,
                                                                         std::shared_ptr<UserIntentSink> sink,
                                                                         const AppLocalization& localization,
                                                                         std::shared_ptr<AlertPresenting> alerts,
                                                                         const Clock& clock, Sleeper& sleeper) {
  return std::shared_ptr<RecordingPromptPresenter>(new RecordingPromptPresenter(
      std::move(executor), std::move(sink), localization, std::move(alerts), clock, sleeper));
}

RecordingPromptPresenter::RecordingPromptPresenter(asio::any_io_executor executor, std::shared_ptr<UserIntentSink> sink,
                                                   const AppLocalization& localization,
                                                   std::shared_ptr<AlertPresenting> alerts, const Clock& clock,
                                                   Sleeper& sleeper)
    : executor_(std::move(executor)),
      sink_(std::move(sink)),
      localization_(localization),
      alerts_(std::move(alerts)),
      clock_(clock),
      sleeper_(sleeper) {}

RecordingPromptPresenter::~RecordingPromptPresenter() {
  stopCountdown();
  if (alert_) alert_->close();
}

void RecordingPromptPresenter::update(const AppState& state) {
  if (state.recordingPrompt == activePrompt_) return;
  dismiss();
  if (std::holds_alternative<prompt::None>(state.recordingPrompt) || terminated_) return;
  activePrompt_ = state.recordingPrompt;
  present();
}

void RecordingPromptPresenter::present() {
  std::optional<AlertTexts> texts = recordingPromptTexts(activePrompt_, localization_);
  if (!texts) return;
  std::uint64_t showing = ++showing_;
  std::weak_ptr<RecordingPromptPresenter> weak = weak_from_this();
  alert_ = alerts_->show(*texts, [weak, showing](bool confirmed) {
    if (auto self = weak.lock()) self->handleResponse(showing, confirmed);
  });
  if (std::holds_alternative<prompt::ConfirmStop>(activePrompt_)) {
    countdownStartedAt_ = clock_.continuousNow();
    updateStopCountdown();
    countdownTask_ = spawnTask(executor_, countdown(weak, showing, &sleeper_));
  }
}

void RecordingPromptPresenter::handleResponse(std::uint64_t showing, bool confirmed) {
  if (showing != showing_ || !alert_) return;
  stopCountdown();
  // The alert answered and closed itself; the prompt stays active, so that the same state does
  // not show it again.
  alert_.reset();
  if (std::optional<UserIntent> answer = recordingPromptAnswer(activePrompt_, confirmed)) sendAnswer(*answer);
}

void RecordingPromptPresenter::sendAnswer(const UserIntent& intent) {
  if (terminated_ || sink_->applicationHasTerminated()) return;
  sink_->send(intent);
}

void RecordingPromptPresenter::stopCountdown() {
  if (countdownTask_) countdownTask_->cancel();
  countdownTask_.reset();
  countdownStartedAt_.reset();
}

void RecordingPromptPresenter::updateStopCountdown() {
  const auto* stop = std::get_if<prompt::ConfirmStop>(&activePrompt_);
  if (stop == nullptr || !countdownStartedAt_) return;
  int remaining = stopCountdownRemaining(clock_.continuousNow() - *countdownStartedAt_);
  if (remaining < 1) {
    Uuid attempt = stop->attempt;
    stopCountdown();
    // The alert stays until the state takes the prompt away.
    sendAnswer(intent::ConfirmMicrophoneStop{attempt});
    return;
  }
  if (alert_) alert_->setConfirmTitle(stopCountdownButtonTitle(localization_, remaining));
}

asio::awaitable<void> RecordingPromptPresenter::countdown(std::weak_ptr<RecordingPromptPresenter> presenter,
                                                          std::uint64_t showing, Sleeper* sleeper) {
  while (true) {
    co_await sleeper->sleep(kCountdownTick);
    std::shared_ptr<RecordingPromptPresenter> self = presenter.lock();
    if (!self || self->showing_ != showing || !self->countdownStartedAt_) co_return;
    self->updateStopCountdown();
  }
}

void RecordingPromptPresenter::refreshLocalization() {
  if (!alert_) return;
  if (std::optional<AlertTexts> texts = recordingPromptTexts(activePrompt_, localization_)) alert_->setTexts(*texts);
  updateStopCountdown();
}

void RecordingPromptPresenter::dismiss() {
  stopCountdown();
  // Taken away without an answer: closing never reports one, and the showing ends first, so a
  // late report of this alert finds nothing to answer.
  ++showing_;
  if (alert_) alert_->close();
  alert_.reset();
  activePrompt_ = prompt::None{};
}

void RecordingPromptPresenter::terminate() {
  terminated_ = true;
  dismiss();
}

}  // namespace lw
