#include "app/shell/CompanionAppDelegate.h"

#include <asio/post.hpp>

#include <utility>

#include "app/BackupDeletionPresenter.h"
#include "app/RecordingPromptPresenter.h"
#include "state/AppEffect.h"
#include "state/StateMachineInput.h"

namespace lw {

CompanionAppDelegate::CompanionAppDelegate(asio::any_io_executor mainExecutor,
                                           std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics)
    : mainExecutor_(std::move(mainExecutor)), callbackRouter_(std::move(diagnostics)) {}

void CompanionAppDelegate::configure(Configuration configuration) {
  coordinator_ = configuration.coordinator;
  callbackRouter_.attach(configuration.coordinator);
  startup_ = std::move(configuration.startup);
  shell_ = std::move(configuration.shell);
  recordingPromptPresenter_ = std::move(configuration.recordingPromptPresenter);
  backupDeletionPresenter_ = std::move(configuration.backupDeletionPresenter);
  userIntentSent_ = std::move(configuration.userIntentSent);
  if (configuration.coordinator) {
    std::weak_ptr<CompanionAppDelegate> weak = weak_from_this();
    stateObservation_ = configuration.coordinator->subscribe([weak](const AppState& state) {
      if (auto self = weak.lock()) self->applyState(state);
    });
  }
  startIfReady();
}

void CompanionAppDelegate::applyState(const AppState& state) {
  if (shell_) shell_->applyState(state);
  if (recordingPromptPresenter_) recordingPromptPresenter_->update(state);
  if (backupDeletionPresenter_) backupDeletionPresenter_->update(state);
}

void CompanionAppDelegate::startIfReady() {
  if (!lifecycleReady_ || didStart_ || !startup_) return;
  didStart_ = true;
  asio::post(mainExecutor_, [startup = startup_] { startup(); });
}

void CompanionAppDelegate::applicationWillFinishLaunching() {
  lifecycleReady_ = true;
  startIfReady();
}

void CompanionAppDelegate::applicationDidBecomeActive() {
  std::shared_ptr<AppCoordinator> coordinator = coordinator_.lock();
  if (!coordinator || coordinator->applicationHasTerminated()) return;
  coordinator->effectHandler().handle(effect::RefreshSystemPermissionStatus{}, coordinator->sendCallback());
  coordinator->effectHandler().handle(effect::RefreshNotificationAuthorization{}, coordinator->sendCallback());
}

void CompanionAppDelegate::refreshPermissionStatus() {
  std::shared_ptr<AppCoordinator> coordinator = coordinator_.lock();
  if (!coordinator || coordinator->applicationHasTerminated()) return;
  coordinator->effectHandler().handle(effect::RefreshSystemPermissionStatus{}, coordinator->sendCallback());
}

void CompanionAppDelegate::applicationWillTerminate() {
  stateObservation_.reset();
  if (recordingPromptPresenter_) recordingPromptPresenter_->dismiss();
  std::shared_ptr<AppCoordinator> coordinator = coordinator_.lock();
  if (coordinator && !coordinator->applicationHasTerminated()) coordinator->terminate();
}

void CompanionAppDelegate::performRecordingCommand(const UserIntent& intent) {
  std::shared_ptr<AppCoordinator> coordinator = coordinator_.lock();
  if (!coordinator) return;
  if (userIntentSent_) userIntentSent_(intent);
  if (!coordinator->applicationHasTerminated()) coordinator->send(StateMachineInput{intent});
  if (intent.is<intent::RequestManualRecording>() &&
      coordinator->state().permissionExplanation == PermissionExplanationState::visible && shell_) {
    shell_->presentDashboard();
  }
}

void CompanionAppDelegate::showMainWindow() {
  if (shell_) shell_->presentDashboard();
}

void CompanionAppDelegate::requestQuit() {
  std::shared_ptr<AppCoordinator> coordinator = coordinator_.lock();
  if (!coordinator) return;
  if (!coordinator->applicationHasTerminated()) coordinator->send(StateMachineInput{UserIntent{intent::RequestQuit{}}});
  if (coordinator->state().quit == QuitState::confirmationRequired && shell_) shell_->presentDashboard();
}

void CompanionAppDelegate::applyLocalization() {
  if (recordingPromptPresenter_) recordingPromptPresenter_->refreshLocalization();
  if (backupDeletionPresenter_) backupDeletionPresenter_->refreshLocalization();
}

}  // namespace lw
