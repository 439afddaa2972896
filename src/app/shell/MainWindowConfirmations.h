#pragma once

// The three questions the main window asks while the state holds them: quitting while work
// would be lost, disconnecting on this computer only, and starting an associated recording. The
// first the state asks for is shown as an alert; its first button sends the confirming intent,
// its second (and Escape, or closing the alert) the declining one. Each showing sends one answer
// at most: a button's intent is never followed by a cancel, and a question is not asked again
// until the answer has been processed. An alert taken away because the state moved on, or
// because the window closed, sends nothing; the state keeps the question and the alert comes
// back with the window.
//
// GUI thread only; the alerts come from the injected presenter.

#include <functional>
#include <memory>
#include <optional>

#include "state/AppState.h"
#include "ui/Alerts.h"
#include "ui/UserIntentSink.h"

namespace lw {

class AppLocalization;

class MainWindowConfirmations final : public std::enable_shared_from_this<MainWindowConfirmations> {
 public:
  enum class Kind { quit, localDisconnect, associatedStart };
  // Calls its argument once every intent sent through the sink so far has been processed and
  // the states it published have been delivered.
  using AfterSentIntents = std::function<void(std::function<void()>)>;

  static std::shared_ptr<MainWindowConfirmations> make(const AppLocalization& localization,
                                                       std::shared_ptr<UserIntentSink> sink,
                                                       std::shared_ptr<AlertPresenting> alerts,
                                                       AfterSentIntents afterSentIntents);
  ~MainWindowConfirmations();

  // Every delivered state.
  void update(const AppState& state);
  // The window opened again: a question still held is shown again.
  void windowDidPresent();
  // The window is closing: the alert goes without an answer.
  void windowWillClose();
  // The language in force changed: an open alert takes the new texts.
  void refreshLocalization();

  std::optional<Kind> shown() const { return shown_; }

 private:
  MainWindowConfirmations(const AppLocalization& localization, std::shared_ptr<UserIntentSink> sink,
                          std::shared_ptr<AlertPresenting> alerts, AfterSentIntents afterSentIntents);
  void reconcile();
  AlertTexts alertTexts(Kind kind) const;
  void show(Kind kind);
  void close();
  void answered(Kind kind, bool confirmed);

  const AppLocalization& localization_;
  std::shared_ptr<UserIntentSink> sink_;
  std::shared_ptr<AlertPresenting> alerts_;
  AfterSentIntents afterSentIntents_;
  std::optional<AppState> state_;
  std::optional<Kind> shown_;
  std::unique_ptr<AlertHandle> alert_;
  bool windowOpen_ = false;
  // An answer is on its way: nothing is asked until it has been processed.
  bool awaitingAnswer_ = false;
};

// The question the state asks for first, in the order quit, local disconnect, associated start.
std::optional<MainWindowConfirmations::Kind> requestedConfirmation(const AppState& state);

}  // namespace lw
