/*
 * Keeps the deletion question on screen in step with the state: update() compares the prompt the
 * state wants with the active one and, when they differ, takes the old alert down before showing
 * another. A running number, showing_, ties each answer to its alert, so only the current alert's
 * answer reaches the sink.
 */
#include "app/BackupDeletionPresenter.h"

#include <utility>

#include "ui/AppLocalization.h"

namespace lw {

std::shared_ptr<BackupDeletionPresenter> BackupDeletionPresenter::make(std::shared_ptr<UserIntentSink> sink,
                                                                       const AppLocalization& localization,
                                                                       std::shared_ptr<AlertPresenting> alerts) {
  return std::shared_ptr<BackupDeletionPresenter>(
      new BackupDeletionPresenter(std::move(sink), localization, std::move(alerts)));
}

BackupDeletionPresenter::~BackupDeletionPresenter() {
  if (alert_) alert_->close();
}

void BackupDeletionPresenter::update(const AppState& state) {
  std::optional<BackupDeletionPrompt> wanted = wantedBackupDeletionPrompt(state);
  if (wanted == activePrompt_) return;
  dismiss();
  if (!wanted || terminated_) return;
  activePrompt_ = std::move(wanted);
  present();
}

void BackupDeletionPresenter::present() {
  std::uint64_t showing = ++showing_;
  std::weak_ptr<BackupDeletionPresenter> weak = weak_from_this();
  alert_ = alerts_->show(backupDeletionPromptTexts(*activePrompt_, localization_), [weak, showing](bool confirmed) {
    if (auto self = weak.lock()) self->handleResponse(showing, confirmed);
  });
}

void BackupDeletionPresenter::handleResponse(std::uint64_t showing, bool confirmed) {
  if (showing != showing_ || !activePrompt_ || !alert_) return;
  // activePrompt_ stays set after an answer, so update() does not ask again while the state still
  // wants the same prompt.
  alert_.reset();
  if (terminated_ || sink_->applicationHasTerminated()) return;
  sink_->send(backupDeletionAnswer(*activePrompt_, confirmed));
}

void BackupDeletionPresenter::refreshLocalization() {
  if (alert_ && activePrompt_) alert_->setTexts(backupDeletionPromptTexts(*activePrompt_, localization_));
}

void BackupDeletionPresenter::dismiss() {
  // Moves the number on before closing, so a late answer no longer matches: an alert shown as 1
  // finds 2 here.
  ++showing_;
  activePrompt_.reset();
  if (alert_) alert_->close();
  alert_.reset();
}

void BackupDeletionPresenter::terminate() {
  terminated_ = true;
  dismiss();
}

}  // namespace lw
