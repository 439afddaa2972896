#pragma once

// Turns the state's recording prompt into an alert and the user's answer into an intent. The stop
// prompt counts ten seconds down on its button and confirms the stop by itself when they are up.
//
// Runs on one executor (the one the views run on); the countdown waits on the injected Sleeper.
// Only a button answers: taking the alert away — a new prompt, the state clearing it, the
// application ending — sends nothing, and after terminate() nothing is sent at all.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/async/Clock.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"
#include "state/AppState.h"
#include "state/RecordingPromptState.h"
#include "ui/Alerts.h"
#include "ui/UserIntentSink.h"

namespace lw {

class AppLocalization;

class RecordingPromptPresenter final : public std::enable_shared_from_this<RecordingPromptPresenter> {
 public:
  // The countdown's refresh interval.
  static constexpr std::chrono::milliseconds kCountdownTick{200};

  // Everything passed by reference outlives the presenter.
  static std::shared_ptr<RecordingPromptPresenter> make(asio::any_io_executor executor,
                                                        std::shared_ptr<UserIntentSink> sink,
                                                        const AppLocalization& localization,
                                                        std::shared_ptr<AlertPresenting> alerts, const Clock& clock,
                                                        Sleeper& sleeper);
  ~RecordingPromptPresenter();

  // Every published state: a changed prompt replaces the one shown; the same prompt again
  // leaves it (and its countdown) as it is.
  void update(const AppState& state);
  // The language changed: the texts of the alert shown, the countdown's count included.
  void refreshLocalization();
  void dismiss();
  // The application ends: the alert goes away and no answer is sent any more.
  void terminate();

  const RecordingPromptState& activePrompt() const { return activePrompt_; }

 private:
  RecordingPromptPresenter(asio::any_io_executor executor, std::shared_ptr<UserIntentSink> sink,
                           const AppLocalization& localization, std::shared_ptr<AlertPresenting> alerts,
                           const Clock& clock, Sleeper& sleeper);

  void present();
  void handleResponse(std::uint64_t showing, bool confirmed);
  void stopCountdown();
  void updateStopCountdown();
  void sendAnswer(const UserIntent& intent);
  static asio::awaitable<void> countdown(std::weak_ptr<RecordingPromptPresenter> presenter, std::uint64_t showing,
                                         Sleeper* sleeper);

  const asio::any_io_executor executor_;
  const std::shared_ptr<UserIntentSink> sink_;
  const AppLocalization& localization_;
  const std::shared_ptr<AlertPresenting> alerts_;
  const Clock& clock_;
  Sleeper& sleeper_;

  RecordingPromptState activePrompt_ = prompt::None{};
  std::unique_ptr<AlertHandle> alert_;
  std::optional<TaskHandle> countdownTask_;
  std::optional<ContinuousInstant> countdownStartedAt_;
  // Tells one showing from the next: an answer or a tick of an earlier showing is ignored.
  std::uint64_t showing_ = 0;
  bool terminated_ = false;
};

}  // namespace lw
