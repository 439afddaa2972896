#pragma once

// Asks before a retained local backup or a failed recording is deleted, and sends the answer.
// Recording prompts take precedence: while one is up, no deletion question is shown. Only a
// button answers; taking the alert away sends nothing, and after terminate() nothing is sent.

#include <cstdint>
#include <memory>
#include <optional>

#include "state/AppState.h"
#include "ui/Alerts.h"
#include "ui/PromptModels.h"
#include "ui/UserIntentSink.h"

namespace lw {

class AppLocalization;

class BackupDeletionPresenter final : public std::enable_shared_from_this<BackupDeletionPresenter> {
 public:
  static std::shared_ptr<BackupDeletionPresenter> make(std::shared_ptr<UserIntentSink> sink,
                                                       const AppLocalization& localization,
                                                       std::shared_ptr<AlertPresenting> alerts);
  ~BackupDeletionPresenter();

  void update(const AppState& state);
  void refreshLocalization();
  void dismiss();
  void terminate();

  const std::optional<BackupDeletionPrompt>& activePrompt() const { return activePrompt_; }

 private:
  BackupDeletionPresenter(std::shared_ptr<UserIntentSink> sink, const AppLocalization& localization,
                          std::shared_ptr<AlertPresenting> alerts)
      : sink_(std::move(sink)), localization_(localization), alerts_(std::move(alerts)) {}

  void present();
  void handleResponse(std::uint64_t showing, bool confirmed);

  const std::shared_ptr<UserIntentSink> sink_;
  const AppLocalization& localization_;
  const std::shared_ptr<AlertPresenting> alerts_;
  std::optional<BackupDeletionPrompt> activePrompt_;
  std::unique_ptr<AlertHandle> alert_;
  std::uint64_t showing_ = 0;
  bool terminated_ = false;
};

}  // namespace lw
