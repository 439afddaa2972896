#include "app/shell/CompanionShell.h"

#include <QCursor>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <mutex>
#include <utility>

#include "app/shell/MainWindowController.h"
#include "app/shell/StatusIconImage.h"
#include "core/async/SystemClock.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionStatusMenu.h"

namespace lw {

// The core queue's side: hands each call to the GUI thread while the shell exists.
class CompanionShell::Bridge final : public CompanionShellPresenting {
 public:
  explicit Bridge(CompanionShell* shell) : shell_(shell) {}

  void applyState(const AppState& state) override {
    std::lock_guard lock(mutex_);
    if (shell_) Q_EMIT shell_->statePublished(std::make_shared<const AppState>(state));
  }
  void presentDashboard() override {
    onGui([](CompanionShell& shell) { shell.presentMainWindow(false); });
  }
  // Runs `work` on the GUI thread after what was handed over before it.
  void onGui(std::function<void(CompanionShell&)> work) {
    std::lock_guard lock(mutex_);
    if (!shell_) return;
    CompanionShell* shell = shell_;
    QMetaObject::invokeMethod(shell, [shell, work = std::move(work)] { work(*shell); }, Qt::QueuedConnection);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
  }

 private:
  std::mutex mutex_;
  CompanionShell* shell_;
};

CompanionShell::CompanionShell(AppLocalization& localization, std::shared_ptr<UserDefaults> defaults, ShellCore core,
                               Options options)
    : localization_(localization),
      defaults_(std::move(defaults)),
      core_(std::move(core)),
      options_(std::move(options)),
      bridge_(std::make_shared<Bridge>(this)) {
  qRegisterMetaType<std::shared_ptr<const lw::AppState>>("std::shared_ptr<const lw::AppState>");
  connect(this, &CompanionShell::statePublished, this,
          [this](const std::shared_ptr<const AppState>& state) { applyState(*state); }, Qt::QueuedConnection);

  if (options_.trayAvailable) showStatusItem();

  MainWindowController::Dependencies window{
      .localization = localization_,
      .currentState = [this] { return state_; },
      .sink = core_.sink,
      .defaults = defaults_,
      .afterSentIntents = [this](std::function<void()> done) { afterSentIntents(std::move(done)); },
      .openURL = options_.openURL,
      .windowClosed = {},
      .alerts = options_.windowAlerts,
      .colorScheme = options_.colorScheme,
      .settingsPages = options_.settingsPages,
      .recheckPermissions = [this] { refreshPermissions(); },
      .closingWindowQuits = [this] { return !statusItem_; },
  };
  // Without a status item the window is the only way back to the application.
  window.windowClosed = [this] {
    if (!terminated_ && !statusItem_) requestQuit();
  };
  mainWindowController_ = std::make_unique<MainWindowController>(std::move(window));

  localizationObservation_ = std::make_shared<AppLocalization::Observation>(
      localization_.observeChanges([this] { applyLocalization(); }));
  if (options_.colorScheme) options_.colorScheme->setChangeHandler([this] { desktopAppearanceChanged(); });
  // The desktop's locale, palette and theme change for the whole application.
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(application, &QGuiApplication::applicationStateChanged, this, [this] { focusChanged(); });
    connect(application, &QGuiApplication::focusWindowChanged, this, [this] { focusChanged(); });
  }
}

CompanionShell::~CompanionShell() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeEventFilter(this);
  if (options_.colorScheme) options_.colorScheme->setChangeHandler({});
  bridge_->detach();
  localizationObservation_.reset();
}

bool CompanionShell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && !terminated_) {
    switch (event->type()) {
      case QEvent::LocaleChange:
        if (options_.systemLanguages) localization_.setSystemLanguages(options_.systemLanguages());
        break;
      case QEvent::ApplicationPaletteChange:
      case QEvent::ThemeChange:
        // Without the desktop's own word, its palette is the best guess at the panel's colours.
        if (!options_.colorScheme) desktopAppearanceChanged();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

bool CompanionShell::desktopPrefersDark() const {
  if (options_.colorScheme) return options_.colorScheme->prefersDark();
  return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

void CompanionShell::desktopAppearanceChanged() {
  if (terminated_) return;
  updateStatusIcon(state_);
  mainWindowController_->desktopAppearanceChanged();
}

void CompanionShell::refreshPermissions() {
  if (terminated_ || !core_.refreshPermissions) return;
  core_.postToCoreQueue(core_.refreshPermissions);
}

std::shared_ptr<CompanionShellPresenting> CompanionShell::bridge() const { return bridge_; }

void CompanionShell::showStatusItem() {
  statusMenu_ = std::make_unique<CompanionStatusMenu>(
      localization_, [this] { return state_; }, [] { return SystemClock().wallNow(); },
      [this](const CompactMenuProjection::Row& row) { perform(row); });
  statusItem_ = std::make_unique<QSystemTrayIcon>();
  statusItem_->setContextMenu(statusMenu_->menu());
  // Many tray hosts open the context menu only on a right click; a left click opens it too.
  connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && statusMenu_) statusMenu_->menu()->popup(QCursor::pos());
  });
  // A session that lives in the tray never becomes the active application: opening the menu
  // is when the user looks, so the permissions (only they: a look is cheap) are read again.
  connect(statusMenu_->menu(), &QMenu::aboutToShow, this, [this] { refreshPermissions(); });
  statusIcon_.reset();
  updateStatusIcon(state_);
  statusItem_->show();
}

void CompanionShell::removeStatusItem() {
  if (statusMenu_) statusMenu_->stopTracking();
  if (statusItem_) {
    statusItem_->hide();
    statusItem_->setContextMenu(nullptr);
  }
  statusItem_.reset();
  statusMenu_.reset();
}

void CompanionShell::trayAvailabilityChanged(bool available) {
  if (terminated_ || available == (statusItem_ != nullptr)) return;
  if (available) {
    showStatusItem();
  } else {
    removeStatusItem();
    // The window is the way back to the application now.
    presentMainWindow(false);
  }
  // What closing the window does has changed: the settings page says so.
  mainWindowController_->applyState(state_);
}

void CompanionShell::launched() {
  if (!statusItem_) presentMainWindow(false);
}

void CompanionShell::applyState(const AppState& state) {
  if (terminated_) return;
  state_ = state;
  updateStatusIcon(state);
  mainWindowController_->applyState(state);
}

void CompanionShell::updateStatusIcon(const AppState& state) {
  if (!statusItem_) return;
  const MenuBarIconPresentation icon = AppPresentation::fromState(state).menuBarIcon;
  const bool dark = desktopPrefersDark();
  if (statusIcon_ != icon || statusIconDark_ != dark) {
    statusItem_->setIcon(
        makeStatusIconImage(icon.assetName, icon.renderingIntent, icon.showsRecordingIndicator, dark));
    statusIcon_ = icon;
    statusIconDark_ = dark;
    ++statusIconRedraws_;
  }
  statusItem_->setToolTip(QString::fromStdString(localization_.string(
      icon.showsRecordingIndicator ? "menu.accessibility.recording" : "menu.accessibility.notRecording")));
}

void CompanionShell::perform(const CompactMenuProjection::Row& row) {
  std::visit(
      [this](const auto& chosen) {
        using Row = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<Row, compact_menu::row::Recording>) {
          if (!chosen.enabled) return;
          const UserIntent intent =
              std::visit([](const auto& command) { return command.intent; }, chosen.command);
          core_.postToCoreQueue([perform = core_.performRecordingCommand, intent] { perform(intent); });
        } else if constexpr (std::is_same_v<Row, compact_menu::row::Murmlet>) {
          QTimer::singleShot(0, this, [this, url = chosen.url] {
            if (options_.openURL) options_.openURL(url);
          });
        } else if constexpr (std::is_same_v<Row, compact_menu::row::Dashboard> ||
                             std::is_same_v<Row, compact_menu::row::Connect>) {
          presentMainWindow(false);
        } else if constexpr (std::is_same_v<Row, compact_menu::row::Settings>) {
          presentMainWindow(true);
        } else if constexpr (std::is_same_v<Row, compact_menu::row::Quit>) {
          requestQuit();
        }
      },
      row);
}

void CompanionShell::presentMainWindow(bool showsSettings) {
  const std::uint64_t generation = ++windowTaskGeneration_;
  QTimer::singleShot(0, this, [this, generation, showsSettings] {
    if (generation != windowTaskGeneration_) return;
    if (showsSettings) {
      mainWindowController_->presentSettings();
    } else {
      mainWindowController_->presentDashboard();
    }
  });
}

void CompanionShell::requestQuit() {
  const std::uint64_t generation = ++windowTaskGeneration_;
  QTimer::singleShot(0, this, [this, generation] {
    if (generation != windowTaskGeneration_) return;
    core_.postToCoreQueue(core_.requestQuit);
  });
}

void CompanionShell::focusChanged() {
  const QWindow* focus = QGuiApplication::focusWindow();
  if (QGuiApplication::applicationState() != Qt::ApplicationActive || focus == nullptr) {
    windowHasFocus_ = false;
    return;
  }
  // Qt counts the tray menu's popup taking the keyboard as the application becoming active;
  // a popup inside a window (a combo box's list) leaves that window where it was, too.
  if (focus->type() == Qt::Popup || focus->type() == Qt::ToolTip) return;
  if (std::exchange(windowHasFocus_, true)) return;
  applicationDidBecomeActive();
}

void CompanionShell::applicationDidBecomeActive() {
  if (terminated_) return;
  mainWindowController_->completePendingActivation();
  if (core_.applicationDidBecomeActive) core_.postToCoreQueue(core_.applicationDidBecomeActive);
}

void CompanionShell::applicationWillTerminate() {
  ++windowTaskGeneration_;
  removeStatusItem();
  terminated_ = true;
}

void CompanionShell::applyLocalization() {
  mainWindowController_->applyLocalization();
  updateStatusIcon(state_);
}

void CompanionShell::afterSentIntents(std::function<void()> done) {
  core_.postToCoreQueue(
      [bridge = bridge_, done = std::move(done)] { bridge->onGui([done](CompanionShell&) { done(); }); });
}

}  // namespace lw
