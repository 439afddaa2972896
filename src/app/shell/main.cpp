// The application's entry point. A second instance hands its callback URL to the running one (or,
// started without one, asks it to show its window) and exits before it reads the user defaults,
// the spool or the keychain. Otherwise the core starts on its own thread, the GUI runs on this
// one, and when the event loop returns the shell and the core are torn down in order.

#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLocale>
#include <QObject>
#include <QSystemTrayIcon>
#include <QUrl>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/shell/CommandLine.h"
#include "app/shell/CompanionAppDelegate.h"
#include "app/shell/CompanionProcess.h"
#include "app/shell/CompanionShell.h"
#include "app/shell/GuiThreadAlertPresenter.h"
#include "app/shell/LoggingKeychain.h"
#include "app/shell/ProcessMemory.h"
#include "app/shell/ProductionEffectHandler.h"
#include "app/shell/QtApplicationLifecycle.h"
#include "app/shell/TrayHostWatch.h"
#include "core/Log.h"
#include "platform/glib/GLibLog.h"
#include "platform/journal/JournalLogSink.h"
#include "platform/portal/FreedesktopColorScheme.h"
#include "platform/secret_service/SecretServiceKeychain.h"
#include "platform/xdg/DesktopSettingsPages.h"
#include "platform/xdg/CallbackURLHandoff.h"
#include "ui/AppLocalization.h"
#include "ui/QtAlertPresenter.h"

namespace {

using lw::CallbackHandoffResult;

const char* environment(const char* name) { return std::getenv(name); }

// How often an XEmbed tray, which announces nothing Qt passes on, is looked for.
constexpr std::chrono::seconds kTrayHostCheckInterval{3};

// The string tables: beside the executable once installed, else the source tree's.
std::filesystem::path resourcesDirectory() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path beside = executable.parent_path() / "resources";
    if (std::filesystem::is_directory(beside / "en", error)) return beside;
  }
  return LW_RESOURCES_DIR;
}

// The desktop's preferred languages as Qt reads them now, for a change announced while running.
std::vector<std::string> desktopLanguages() {
  std::vector<std::string> languages;
  for (const QString& language : QLocale::system().uiLanguages()) languages.push_back(language.toStdString());
  return languages;
}

// Only web addresses go to the browser.
void openWebAddress(const std::string& address) {
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (url.isValid() && url.scheme() == QLatin1String("https")) QDesktopServices::openUrl(url);
}

// 0 when every URL reached the running instance, 1 when one was refused, -1 when nobody listens.
// Without a URL the running instance is asked to show its window.
int handOver(const std::optional<std::filesystem::path>& socket, const std::vector<std::string>& urls) {
  if (!socket) return -1;
  if (urls.empty()) {
    switch (lw::handOverCallbackURL(*socket, lw::kShowWindowRequest)) {
      case CallbackHandoffResult::delivered:
        return 0;
      case CallbackHandoffResult::noListener:
        return -1;
      case CallbackHandoffResult::refused:
        std::fprintf(stderr, "lumenwarden-companion: already running, and it did not answer\n");
        return 1;
    }
  }
  for (std::size_t index = 0; index < urls.size(); ++index) {
    switch (lw::handOverCallbackURL(*socket, urls[index])) {
      case CallbackHandoffResult::delivered:
        break;
      case CallbackHandoffResult::noListener:
        if (index == 0) return -1;
        std::fprintf(stderr, "lumenwarden-companion: the running instance went away during the hand-over\n");
        return 1;
      case CallbackHandoffResult::refused:
        std::fprintf(stderr, "lumenwarden-companion: the running instance did not take the URL\n");
        return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  lw::returnLargeBlocksToTheSystem();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string error;
  const std::optional<lw::CommandLine> line = lw::parseCommandLine(arguments, error);
  if (!line) {
    std::fprintf(stderr, "lumenwarden-companion: %s\n%s", error.c_str(), lw::kCommandLineUsage);
    return 2;
  }
  if (line->help) {
    std::fputs(lw::kCommandLineUsage, stdout);
    return 0;
  }

  const std::optional<std::filesystem::path> socket = lw::callbackSocketPath(environment);
  if (const int handed = handOver(socket, line->urls); handed >= 0) return handed;

  const lw::LogLevel logLevel = lw::logLevelFromSetting(environment("LW_LOG_LEVEL"));
  auto logSink = std::make_shared<lw::JournalLogSink>(std::make_shared<lw::StderrLogSink>(logLevel), logLevel);
  // Before Qt, the keyring or the desktop's services first use GLib.
  lw::routeGLibLog(logSink);
  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  QApplication::setApplicationName(QStringLiteral("Lumenwarden Companion"));
  QApplication::setQuitOnLastWindowClosed(false);

  // The GUI thread's anchor for work handed to it from the core queue.
  QObject guiContext;
  std::unique_ptr<lw::CompanionProcess> process;
  // Set once the process exists; the prompts post nothing before it has started.
  lw::CompanionProcess* raw = nullptr;
  const lw::LocalizationTables tables = lw::LocalizationTables::load(resourcesDirectory());
  try {
    lw::CompanionProcessOptions options;
    options.testHost = line->testHost;
    options.localizationTables = tables;
    options.environment = environment;
    options.openedURLs = line->urls;
    options.callbackSocket = socket;
    options.logSink = logSink;
    options.keychain = std::make_shared<lw::LoggingKeychain>(std::make_shared<lw::SecretServiceKeychain>(), logSink,
                                                             [] { return std::chrono::steady_clock::now(); });
    options.lifecycle = std::make_shared<lw::QtApplicationLifecycle>();
    options.makeEffectHandler = lw::makeProductionEffectHandling;
    options.promptAlerts = std::make_shared<lw::GuiThreadAlertPresenter>(
        &guiContext, std::make_shared<lw::QtAlertPresenter>(),
        [&raw](std::function<void()> work) { raw->post(std::move(work)); });
    process = std::make_unique<lw::CompanionProcess>(std::move(options));
    raw = process.get();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "lumenwarden-companion: %s\n", failure.what());
    return 1;
  }

  lw::AppLocalization localization(process->guiDefaults(), lw::systemPreferredLanguages(environment),
                                   tables);
  // The core queue's copy follows the language in force here: the user's pick and the desktop's.
  lw::AppLocalization::Observation languageFollows = localization.observeChanges([&] {
    process->post([&process, preference = localization.preference(), languages = localization.systemLanguages()] {
      process->localization().setSystemLanguages(languages);
      process->localization().setPreference(preference);
    });
  });

  lw::CompanionProcess& core = *process;
  auto sink = std::make_shared<lw::ProcessIntentSink>(core);
  lw::ShellCore shellCore{
      .postToCoreQueue = [&core](std::function<void()> work) { core.post(std::move(work)); },
      .sink = sink,
      .performRecordingCommand =
          [&core](const lw::UserIntent& intent) { core.delegate().performRecordingCommand(intent); },
      .requestQuit = [&core] { core.delegate().requestQuit(); },
      .refreshPermissions = [&core] { core.delegate().refreshPermissionStatus(); },
      .applicationDidBecomeActive = [&core] { core.delegate().applicationDidBecomeActive(); },
  };
  const bool settingsProgram = lw::findDesktopSettingsProgram(environment).has_value();
  lw::CompanionShell shell(localization, process->guiDefaults(), shellCore,
                           lw::CompanionShell::Options{
                               .trayAvailable = QSystemTrayIcon::isSystemTrayAvailable(),
                               .openURL = openWebAddress,
                               .windowAlerts = nullptr,
                               .colorScheme = std::make_shared<lw::FreedesktopColorScheme>(QDBusConnection::sessionBus()),
                               .settingsPages = {.sound = settingsProgram, .notifications = settingsProgram},
                               .systemLanguages = desktopLanguages,
                           });
  // The panel may come after the application (autostart at login) or go: the status item and the
  // window follow it.
  lw::TrayHostWatch trayHost(
      QDBusConnection::sessionBus(), [] { return QSystemTrayIcon::isSystemTrayAvailable(); },
      [&shell](bool available) { shell.trayAvailabilityChanged(available); }, kTrayHostCheckInterval);
  shell.trayAvailabilityChanged(trayHost.available());
  try {
    process->start(shell.bridge());
  } catch (const std::system_error& failure) {
    if (failure.code() == std::errc::address_in_use) {
      std::fprintf(stderr, "lumenwarden-companion: already running\n");
    } else {
      std::fprintf(stderr, "lumenwarden-companion: %s\n", failure.what());
    }
    return 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "lumenwarden-companion: %s\n", failure.what());
    return 1;
  }

  core.applicationWillFinishLaunching();
  shell.launched();

  const int status = QApplication::exec();
  shell.applicationWillTerminate();
  process->shutdown();
  return status;
}
