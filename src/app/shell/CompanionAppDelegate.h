#pragma once

// The application's life cycle as the core queue sees it: the one-time start, activation,
// termination, the sign-in callbacks and the rows of the status menu that act on the
// coordinator. It forwards every published state to the GUI, which shows the status item and
// the main window, and to the two prompt presenters. Core queue only; the coordinator is held
// weakly.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/LifecycleCallbackRouter.h"
#include "state/AppCoordinator.h"
#include "state/AppState.h"
#include "state/UserIntent.h"

namespace lw {

class BackupDeletionPresenter;
class RecordingPromptPresenter;

// The GUI as the core queue reaches it. Implementations hand each call over to the GUI thread;
// they are called from the core queue only.
class CompanionShellPresenting {
 public:
  virtual ~CompanionShellPresenting() = default;
  // A copy of each published state, in order.
  virtual void applyState(const AppState& state) = 0;
  // The main window on the dashboard: where the permission explanation and the quit
  // confirmation are shown.
  virtual void presentDashboard() = 0;
};

class CompanionAppDelegate final : public std::enable_shared_from_this<CompanionAppDelegate> {
 public:
  using Startup = std::function<void()>;

  CompanionAppDelegate(asio::any_io_executor mainExecutor,
                       std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics);

  LifecycleCallbackRouter& callbackRouter() { return callbackRouter_; }

  struct Configuration {
    std::shared_ptr<AppCoordinator> coordinator;
    Startup startup;
    std::shared_ptr<CompanionShellPresenting> shell;
    std::shared_ptr<RecordingPromptPresenter> recordingPromptPresenter;
    std::shared_ptr<BackupDeletionPresenter> backupDeletionPresenter;
    // Told of each intent the user sends through the delegate, before the coordinator hears it.
    std::function<void(const UserIntent&)> userIntentSent;
  };
  // Attaches the coordinator to the router (waiting callbacks go to it), stores the start-up,
  // subscribes to the published state (which delivers the current state at once) and ends with
  // a start attempt, which does nothing before launching has begun.
  void configure(Configuration configuration);

  // Schedules the start once per process: only after launching has begun and with a start-up.
  // The start runs in a later turn of the core queue.
  void startIfReady();
  void applicationWillFinishLaunching();
  // Refreshes the permission and notification readings straight through the effect handler;
  // the notification reading also restarts the retention sweep.
  void applicationDidBecomeActive();
  // Reads the permissions again, and nothing else: for a look at the tray menu, which is not the
  // application becoming active.
  void refreshPermissionStatus();
  // Dismisses the recording prompt, ends the state subscription and terminates the coordinator
  // once. Later calls do nothing more.
  void applicationWillTerminate();

  // A recording row of the status menu, enabled when the menu was built: sends its intent; when
  // a manual start needs the permission explanation, the dashboard shows it.
  void performRecordingCommand(const UserIntent& intent);
  // Another launch of the application asks for the window: the dashboard comes forward.
  void showMainWindow();
  // The quit row: the state machine decides; a quit that needs confirming shows the dashboard.
  void requestQuit();
  // The language in force changed: the recording prompt takes the new texts.
  void applyLocalization();

  bool lifecycleReady() const { return lifecycleReady_; }
  bool didStart() const { return didStart_; }

 private:
  void applyState(const AppState& state);

  asio::any_io_executor mainExecutor_;
  LifecycleCallbackRouter callbackRouter_;
  std::weak_ptr<AppCoordinator> coordinator_;
  Startup startup_;
  std::shared_ptr<CompanionShellPresenting> shell_;
  std::shared_ptr<RecordingPromptPresenter> recordingPromptPresenter_;
  std::shared_ptr<BackupDeletionPresenter> backupDeletionPresenter_;
  std::function<void(const UserIntent&)> userIntentSent_;
  std::optional<AppCoordinator::Subscription> stateObservation_;
  bool lifecycleReady_ = false;
  bool didStart_ = false;
};

}  // namespace lw
