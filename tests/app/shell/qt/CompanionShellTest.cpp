// The shell's GUI side on Qt's offscreen platform: the status item and the main window follow the
// delivered states, and a new state leaves what the user was doing in the window as it was; the
// window and quit requests share one task slot, termination takes the status item away, the
// window's confirmations answer once through real message boxes, and where no tray host exists
// the window stands in. The window fits its pages in every language and keeps the user's size;
// the desktop's language and colour scheme are followed while running. Screenshots of the tray
// menu, the dashboard, the settings and the setup, in English and German on a light and a dark
// desktop, are left in the build folder.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/CompanionShell.h"
#include "app/shell/MainWindowController.h"
#include "app/shell/StatusIconImage.h"
#include "core/async/SystemClock.h"
#include "support/InMemoryUserDefaults.h"
#include "support/RecentRecordingStates.h"
#include "support/RecordingIntentSink.h"
#include "support/qt/ImageColours.h"
#include "support/qt/OffscreenQtEnvironment.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionStatusMenu.h"
#include "ui/CompanionViews.h"

namespace lw {
namespace {

using test::withRecordings;

using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::OffscreenQtEnvironment(QStringLiteral("Fusion")));

void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

QMessageBox* visibleBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
  }
  for (QWidget* widget : QApplication::allWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
  }
  return nullptr;
}

// The desktop's light or dark preference as the test sets it.
class FakeColorScheme final : public DesktopColorScheme {
 public:
  bool prefersDark() const override { return dark; }
  void setChangeHandler(std::function<void()> changed) override { changed_ = std::move(changed); }
  void set(bool value) {
    dark = value;
    if (changed_) changed_();
  }
  bool dark = false;

 private:
  std::function<void()> changed_;
};

// The core queue stands in as the test thread itself: posted work runs at once.
class ShellFixture : public ::testing::Test {
 protected:
  std::unique_ptr<CompanionShell> makeShell(bool trayAvailable, DesktopSettingsPages pages = {true, true}) {
    ShellCore core{
        .postToCoreQueue = [](std::function<void()> work) { work(); },
        .sink = sink,
        .performRecordingCommand = [this](const UserIntent& intent) { recordingCommands.push_back(intent); },
        .requestQuit = [this] { ++quitRequests; },
        .refreshPermissions = [this] { ++permissionRefreshes; },
        .applicationDidBecomeActive = [] {},
    };
    return std::make_unique<CompanionShell>(localization, defaults, core,
                                            CompanionShell::Options{.trayAvailable = trayAvailable,
                                                                    .openURL = [](const std::string&) {},
                                                                    .windowAlerts = nullptr,
                                                                    .colorScheme = colorScheme,
                                                                    .settingsPages = pages,
                                                                    .systemLanguages = [this] { return desktopLanguages; }});
  }

  static void deliver(CompanionShell& shell, const AppState& state) {
    shell.bridge()->applyState(state);
    settle();
  }

  static AppState ready() {
    AppState state;
    state.onboarding = OnboardingState::ready;
    state.connection = ConnectionState::paired;
    state.deploymentURL = "https://lumenwarden.example/";
    state.microphonePermission = PermissionStatus::granted;
    return state;
  }

  std::shared_ptr<test::InMemoryUserDefaults> defaults = std::make_shared<test::InMemoryUserDefaults>();
  AppLocalization localization{defaults, {"en"}, LocalizationTables::load(LW_RESOURCES_DIR)};
  std::shared_ptr<test::RecordingIntentSink> sink = std::make_shared<test::RecordingIntentSink>();
  std::shared_ptr<FakeColorScheme> colorScheme = std::make_shared<FakeColorScheme>();
  std::vector<std::string> desktopLanguages{"en"};
  std::vector<UserIntent> recordingCommands;
  int quitRequests = 0;
  int permissionRefreshes = 0;
};

TEST_F(ShellFixture, TheStatusItemFollowsTheState) {
  auto shell = makeShell(true);
  ASSERT_NE(shell->statusItem(), nullptr);
  ASSERT_TRUE(shell->statusIcon());
  EXPECT_EQ(shell->statusIcon()->assetName, "MenuBarIconDisconnected");

  deliver(*shell, ready());
  EXPECT_EQ(shell->statusIcon()->assetName, "MenuBarIcon");
  EXPECT_EQ(shell->statusIcon()->renderingIntent, MenuBarIconRenderingIntent::template_);

  AppState recording = ready();
  recording.session = session::Recording{RecordingCandidate{"system-mix"}};
  recording.recordingStartedAt = WallDate(std::chrono::sys_days{std::chrono::year{2026} / 3 / 12});
  deliver(*shell, recording);
  EXPECT_TRUE(shell->statusIcon()->showsRecordingIndicator);
  EXPECT_EQ(shell->statusItem()->toolTip().toStdString(), localization.string("menu.accessibility.recording"));
  const int redraws = shell->statusIconRedraws();
  // The same presentation keeps its image.
  recording.trackHealth = {TrackStatus::healthy, TrackStatus::degraded};
  deliver(*shell, recording);
  EXPECT_EQ(shell->statusIconRedraws(), redraws);

  AppState stopping = recording;
  stopping.session = session::Stopping{RecordingCandidate{"system-mix"}};
  deliver(*shell, stopping);
  EXPECT_TRUE(shell->statusIcon()->showsRecordingIndicator);
  deliver(*shell, ready());
  EXPECT_EQ(shell->statusIcon()->assetName, "MenuBarIcon");
  EXPECT_FALSE(shell->statusIcon()->showsRecordingIndicator);
}

TEST_F(ShellFixture, TheWindowOpensOnceWhenSetupIsNeeded) {
  auto shell = makeShell(true);
  AppState checking;
  checking.onboarding = OnboardingState::checking;
  deliver(*shell, checking);
  EXPECT_EQ(shell->mainWindowController().window(), nullptr);

  AppState setup = checking;
  setup.onboarding = OnboardingState::microphoneSetup;
  deliver(*shell, setup);
  QWidget* window = shell->mainWindowController().window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_GE(window->width(), MainWindowController::kContentWidth);
  EXPECT_GE(window->width(), window->minimumWidth());

  window->close();
  settle();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(shell->mainWindowController().navigation().isClosingWindow);
  setup.onboarding = OnboardingState::notificationSetup;
  deliver(*shell, setup);
  EXPECT_FALSE(window->isVisible());
  // Closing the window does not end the application.
  EXPECT_EQ(quitRequests, 0);
  EXPECT_NE(shell->statusItem(), nullptr);

  auto launchedReady = makeShell(true);
  deliver(*launchedReady, ready());
  EXPECT_EQ(launchedReady->mainWindowController().window(), nullptr);
  EXPECT_TRUE(launchedReady->mainWindowController().didPresentAutomatically());
}

TEST_F(ShellFixture, ANewerWindowRequestCancelsOneThatHasNotRun) {
  auto shell = makeShell(true);
  deliver(*shell, ready());
  shell->perform(compact_menu::row::Settings{});
  shell->perform(compact_menu::row::Dashboard{});
  settle();
  ASSERT_NE(shell->mainWindowController().window(), nullptr);
  EXPECT_TRUE(shell->mainWindowController().window()->isVisible());
  EXPECT_FALSE(shell->mainWindowController().navigation().showsSettings);

  shell->perform(compact_menu::row::Settings{});
  settle();
  EXPECT_TRUE(shell->mainWindowController().navigation().showsSettings);

  // Quit shares the slot: a window request after it cancels it.
  shell->perform(compact_menu::row::Quit{});
  shell->perform(compact_menu::row::Dashboard{});
  settle();
  EXPECT_EQ(quitRequests, 0);
  shell->perform(compact_menu::row::Quit{});
  settle();
  EXPECT_EQ(quitRequests, 1);

  // A recording row disabled when the menu was built sends nothing.
  shell->perform(compact_menu::row::Recording{compact_menu::command::Start{UserIntent{intent::RequestManualRecording{}}}, false});
  shell->perform(compact_menu::row::Recording{compact_menu::command::Start{UserIntent{intent::RequestManualRecording{}}}, true});
  ASSERT_EQ(recordingCommands.size(), 1u);
}

TEST_F(ShellFixture, TerminationTakesTheStatusItemAwayAndStopsFollowing) {
  auto shell = makeShell(true);
  deliver(*shell, ready());
  shell->perform(compact_menu::row::Settings{});
  shell->applicationWillTerminate();
  settle();
  EXPECT_EQ(shell->statusItem(), nullptr);
  EXPECT_EQ(shell->statusMenu(), nullptr);
  // The cancelled window task did not run.
  EXPECT_EQ(shell->mainWindowController().window(), nullptr);
  AppState recording = ready();
  recording.session = session::Recording{RecordingCandidate{"system-mix"}};
  deliver(*shell, recording);
  EXPECT_TRUE(std::holds_alternative<session::Idle>(shell->state().session));
  shell->applicationWillTerminate();
}

TEST_F(ShellFixture, TheWindowsConfirmationAnswersOnceThroughItsMessageBox) {
  auto shell = makeShell(true);
  AppState asking = ready();
  asking.associatedCapture = associated::Confirming{};
  deliver(*shell, asking);
  shell->presentMainWindow(false);
  settle();
  QMessageBox* box = visibleBox();
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->buttons().size(), 2);
  EXPECT_EQ(box->buttons()[0]->text().toStdString(), localization.string("associated.confirmation.start"));
  box->buttons()[0]->click();
  // The box going away afterwards is no second answer.
  box->reject();
  settle();
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_TRUE(sink->sent[0].is<intent::AuthorizeAssociatedRecording>());

  // Closing the window with the local-disconnect question open sends nothing; it comes back.
  AppState disconnecting = ready();
  disconnecting.localDisconnectConfirmationRequired = true;
  deliver(*shell, disconnecting);
  ASSERT_NE(visibleBox(), nullptr);
  shell->mainWindowController().window()->close();
  settle();
  EXPECT_EQ(visibleBox(), nullptr);
  EXPECT_EQ(sink->sent.size(), 1u);
  shell->presentMainWindow(false);
  settle();
  ASSERT_NE(visibleBox(), nullptr);
  visibleBox()->escapeButton()->click();
  settle();
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_TRUE(sink->sent[1].is<intent::CancelLocalDisconnect>());
}

TEST_F(ShellFixture, WithoutATrayHostTheWindowStandsIn) {
  auto shell = makeShell(false);
  EXPECT_EQ(shell->statusItem(), nullptr);
  deliver(*shell, ready());
  shell->launched();
  settle();
  ASSERT_NE(shell->mainWindowController().window(), nullptr);
  EXPECT_TRUE(shell->mainWindowController().window()->isVisible());
  shell->mainWindowController().window()->close();
  settle();
  EXPECT_EQ(quitRequests, 1);
}

// A dark or a light desktop as Qt applications see it: the platform theme's palette.
QPalette desktopPalette(bool dark) {
  QPalette palette = QApplication::style()->standardPalette();
  if (!dark) return palette;
  palette.setColor(QPalette::Window, QColor(45, 45, 48));
  palette.setColor(QPalette::WindowText, QColor(235, 235, 235));
  palette.setColor(QPalette::Base, QColor(30, 30, 32));
  palette.setColor(QPalette::Text, QColor(235, 235, 235));
  palette.setColor(QPalette::Button, QColor(55, 55, 58));
  palette.setColor(QPalette::ButtonText, QColor(235, 235, 235));
  palette.setColor(QPalette::Highlight, QColor(53, 132, 228));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 130));
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(130, 130, 130));
  return palette;
}

// Six recordings waiting: more than the list's box holds.
// Ten states as the coordinator publishes them while the user works: each differs from the one
// before in what the page shows.
std::vector<AppState> tenStates(const AppState& base) {
  std::vector<AppState> states;
  for (int i = 0; i < 10; ++i) {
    AppState state = base;
    state.recordingAutomationPreferences.uploadsAutomatically = i % 2 == 0;
    state.notificationAuthorization =
        i % 3 == 0 ? NotificationAuthorizationState::authorized : NotificationAuthorizationState::denied;
    state.microphoneActivity = i % 2 == 0 ? MicrophoneActivityState{microphone_activity::Inactive{}}
                                          : MicrophoneActivityState{microphone_activity::Active{{1, "Meet"}}};
    if (!state.backgroundUploads.empty()) {
      state.backgroundUploads.update(0, [i](BackgroundUploadWork& row) {
        row.phase = i % 2 == 0 ? BackgroundUploadWork::Phase::uploading : BackgroundUploadWork::Phase::uploadFailed;
      });
    }
    states.push_back(std::move(state));
  }
  return states;
}

template <class T>
T* shown(QWidget* root, const char* name) {
  for (T* found : root->findChildren<T*>(QString::fromUtf8(name))) {
    if (found->isVisible()) return found;
  }
  return nullptr;
}

TEST_F(ShellFixture, TenPublishedStatesKeepTheSettingsPagesOpenSectionFocusAndDraft) {
  auto shell = makeShell(true);
  AppState base = ready();
  base.connection = ConnectionState::unpaired;
  deliver(*shell, base);
  shell->presentMainWindow(true);
  settle();
  QWidget* window = shell->mainWindowController().window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));

  auto* disclosure = shown<QToolButton>(window, "detailsDisclosure");
  ASSERT_NE(disclosure, nullptr);
  disclosure->click();
  settle();
  ASSERT_NE(shown<QWidget>(window, "details"), nullptr);
  QPointer<QComboBox> picker = shown<QComboBox>(window, "languagePicker");
  QPointer<QLineEdit> field = shown<QLineEdit>(window, "addressField");
  ASSERT_TRUE(field && picker);
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, "https://typed.example");
  field->setCursorPosition(8);

  for (const AppState& state : tenStates(base)) deliver(*shell, state);

  EXPECT_TRUE(disclosure->isChecked());
  EXPECT_NE(shown<QWidget>(window, "details"), nullptr) << "the open section closed";
  ASSERT_FALSE(field.isNull()) << "the address field was made again";
  EXPECT_EQ(shown<QLineEdit>(window, "addressField"), field.data());
  EXPECT_TRUE(field->hasFocus());
  EXPECT_EQ(field->text().toStdString(), "https://typed.example");
  EXPECT_EQ(field->cursorPosition(), 8);
  EXPECT_EQ(shell->mainWindowController().navigation().deploymentURLDraft->draft, "https://typed.example");
  EXPECT_FALSE(picker.isNull()) << "the language picker was made again";
  // The published states did reach the page.
  EXPECT_EQ(shown<QCheckBox>(window, "settings.uploadAutomatic")->isChecked(),
            tenStates(base).back().recordingAutomationPreferences.uploadsAutomatically);
}

TEST_F(ShellFixture, TenPublishedStatesKeepTheRecentListsScrollPosition) {
  auto shell = makeShell(true);
  const AppState base = withRecordings(ready(), 6);
  deliver(*shell, base);
  shell->presentMainWindow(false);
  settle();
  QWidget* window = shell->mainWindowController().window();
  ASSERT_NE(window, nullptr);
  QScrollArea* list = shell->mainWindowController().menuView()->recentRecordingsScrollArea();
  ASSERT_TRUE(list->isVisible());
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "six recordings should not fit the box";
  bar->setValue(bar->maximum());
  const int scrolled = bar->value();

  for (const AppState& state : tenStates(base)) deliver(*shell, state);

  EXPECT_EQ(shell->mainWindowController().menuView()->recentRecordingsScrollArea(), list);
  EXPECT_EQ(bar->value(), scrolled) << "the list jumped";
  // And an unchanged state, delivered again, changes nothing either.
  deliver(*shell, tenStates(base).back());
  EXPECT_EQ(bar->value(), scrolled);
}

TEST_F(ShellFixture, TheWindowFitsItsWidestPageInEveryLanguageAndKeepsTheUsersSize) {
  auto shell = makeShell(true);
  AppState state = withRecordings(ready(), 2);
  state.connection = ConnectionState::unpaired;
  state.session = session::ActionRequired{ActionRequiredReason::pairingFailed};
  deliver(*shell, state);
  shell->presentMainWindow(true);
  settle();
  QWidget* window = shell->mainWindowController().window();
  ASSERT_NE(window, nullptr);
  for (AppLanguagePreference language : kAllAppLanguagePreferences) {
    if (language == AppLanguagePreference::system) continue;
    SCOPED_TRACE(std::string(toString(language)));
    localization.setPreference(language);
    for (bool settingsPage : {true, false}) {
      shell->presentMainWindow(settingsPage);
      settle();
      EXPECT_GE(window->width(), window->minimumWidth());
      // Nothing is cut off: no page needs a horizontal scroll bar, and every button shows whole.
      for (QScrollArea* scroll : window->findChildren<QScrollArea*>()) {
        if (!scroll->isVisible() || scroll->widget() == nullptr) continue;
        EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width())
            << scroll->objectName().toStdString();
      }
      for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (!button->isVisible()) continue;
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
      }
    }
  }

  // The user's size is kept, for the next start as well; the page no longer sets it.
  localization.setPreference(AppLanguagePreference::english);
  deliver(*shell, withRecordings(ready(), 5));
  shell->presentMainWindow(false);
  settle();
  const QSize chosen(window->minimumWidth() + 80, 700);
  window->resize(chosen);
  ASSERT_TRUE(QTest::qWaitFor([&] { return defaults->integer(kMainWindowWidthDefaultsKey).value().has_value(); }, 5000));
  EXPECT_EQ(defaults->integer(kMainWindowWidthDefaultsKey).value(), chosen.width());
  EXPECT_EQ(defaults->integer(kMainWindowHeightDefaultsKey).value(), chosen.height());
  deliver(*shell, withRecordings(ready(), 4));
  shell->presentMainWindow(true);
  settle();
  shell->presentMainWindow(false);
  settle();
  EXPECT_EQ(window->size(), chosen);

  auto later = makeShell(true);
  deliver(*later, ready());
  later->presentMainWindow(false);
  settle();
  ASSERT_NE(later->mainWindowController().window(), nullptr);
  EXPECT_EQ(later->mainWindowController().window()->size(), chosen);
}

// The window's first showing is the dashboard: it is already as wide as its widest page (the
// settings) needs in the language in force, before that page has ever been shown.
TEST_F(ShellFixture, TheFirstWindowFitsItsWidestPageAtItsFirstShowingInEveryLanguage) {
  for (AppLanguagePreference language : kAllAppLanguagePreferences) {
    if (language == AppLanguagePreference::system) continue;
    SCOPED_TRACE(std::string(toString(language)));
    defaults = std::make_shared<test::InMemoryUserDefaults>();
    AppLocalization fresh{defaults, {"en"}, LocalizationTables::load(LW_RESOURCES_DIR)};
    fresh.setPreference(language);
    ShellCore core{.postToCoreQueue = [](std::function<void()> work) { work(); },
                   .sink = sink,
                   .performRecordingCommand = [](const UserIntent&) {},
                   .requestQuit = [] {},
                   .refreshPermissions = [] {},
                   .applicationDidBecomeActive = [] {}};
    CompanionShell shell(fresh, defaults, core,
                         CompanionShell::Options{.trayAvailable = true,
                                                 .openURL = [](const std::string&) {},
                                                 .windowAlerts = nullptr,
                                                 .colorScheme = colorScheme,
                                                 .settingsPages = {true, true},
                                                 .systemLanguages = {}});
    deliver(shell, withRecordings(ready(), 2));
    shell.presentMainWindow(false);
    settle();
    QWidget* window = shell.mainWindowController().window();
    ASSERT_NE(window, nullptr);
    const int firstWidth = window->width();

    shell.presentMainWindow(true);
    settle();
    EXPECT_EQ(window->width(), firstWidth) << "the settings page had to widen the window";
    for (QScrollArea* scroll : window->findChildren<QScrollArea*>()) {
      if (!scroll->isVisible() || scroll->widget() == nullptr) continue;
      EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width())
          << scroll->objectName().toStdString();
    }
    shell.applicationWillTerminate();
  }
}

TEST_F(ShellFixture, ALanguageChangeReachesTheOpenConfirmationAndTheShortcutCaption) {
  auto shell = makeShell(true);
  AppState asking = ready();
  asking.quit = QuitState::confirmationRequired;
  deliver(*shell, asking);
  shell->presentMainWindow(false);
  settle();
  QMessageBox* box = visibleBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), localization.string("quit.confirmation.title"));

  localization.setPreference(AppLanguagePreference::german);
  settle();
  ASSERT_EQ(visibleBox(), box);
  EXPECT_EQ(box->text().toStdString(), localization.string("quit.confirmation.title", AppLanguagePreference::german));
  EXPECT_EQ(box->buttons()[0]->text().toStdString(), localization.string("action.safeStop", AppLanguagePreference::german));
  // The dashboard's record shortcut caption, shown whenever recording can start or stop.
  QLabel* caption = shell->mainWindowController().menuView()->widget()->findChild<QLabel*>("recordShortcut");
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->text().toStdString(), "Strg+R");
}

TEST_F(ShellFixture, TheTrayMenuAndCheckingAgainReadThePermissionsAgain) {
  auto shell = makeShell(true, {});
  AppState setup;
  setup.onboarding = OnboardingState::microphoneSetup;
  setup.microphonePermission = PermissionStatus::denied;
  deliver(*shell, setup);
  // A tray-only session never becomes active: opening the menu is the moment to look, at the
  // permissions only, however often it opens.
  for (int opening = 0; opening < 10; ++opening) Q_EMIT shell->statusMenu()->menu()->aboutToShow();
  EXPECT_EQ(permissionRefreshes, 10);

  // The setup opened the window; without a sound page its way forward is to check again.
  QWidget* window = shell->mainWindowController().window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(shown<QPushButton>(window, "continueOnboarding"), nullptr);
  auto* recheck = shown<QPushButton>(window, "recheckMicrophone");
  ASSERT_NE(recheck, nullptr);
  recheck->click();
  EXPECT_EQ(permissionRefreshes, 11);
  EXPECT_TRUE(sink->sent.empty());
}

TEST_F(ShellFixture, TheDesktopsLanguageAndColourSchemeAreFollowedWhileRunning) {
  auto shell = makeShell(true);
  deliver(*shell, ready());
  shell->presentMainWindow(false);
  settle();
  EXPECT_FALSE(shell->mainWindowController().drawsDark());
  EXPECT_FALSE(shell->statusIconForDarkPanel());

  colorScheme->set(true);
  settle();
  EXPECT_TRUE(shell->mainWindowController().drawsDark());
  EXPECT_TRUE(shell->statusIconForDarkPanel());
  const QColor background = shell->mainWindowController().window()->palette().color(QPalette::Window);
  EXPECT_LT(background.lightnessF(), 0.5);
  // A chosen appearance wins over the desktop's.
  storeCompanionAppearance(*defaults, CompanionAppearance::light);
  colorScheme->set(false);
  colorScheme->set(true);
  settle();
  EXPECT_FALSE(shell->mainWindowController().drawsDark());
  storeCompanionAppearance(*defaults, CompanionAppearance::system);

  // The desktop's language changes while the application runs.
  desktopLanguages = {"de-CH", "de"};
  QEvent localeChange(QEvent::LocaleChange);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &localeChange);
  settle();
  EXPECT_EQ(localization.effectiveLanguage(), AppLanguagePreference::swissGerman);
  EXPECT_EQ(shell->mainWindowController().window()->windowTitle().toStdString(),
            localization.string("menu.title", AppLanguagePreference::swissGerman));
}

// WCAG's relative luminance and contrast ratio.
double luminance(const QColor& colour) {
  auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The share of the icon's solid pixels, laid over the panel, that stand out from it by 3:1.
double legibleShare(const QImage& icon, const QColor& panel) {
  int solid = 0, legible = 0;
  const QImage image = icon.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (pixel.alphaF() < 0.8) continue;
      ++solid;
      const double a = pixel.alphaF();
      const QColor over = QColor::fromRgbF(static_cast<float>(pixel.redF() * a + panel.redF() * (1 - a)),
                                           static_cast<float>(pixel.greenF() * a + panel.greenF() * (1 - a)),
                                           static_cast<float>(pixel.blueF() * a + panel.blueF() * (1 - a)));
      if (contrast(over, panel) >= 3.0) ++legible;
    }
  }
  return solid == 0 ? 0.0 : static_cast<double>(legible) / solid;
}

// Each status icon stands out from a dark and from a light panel by at least 3:1: mostly through
// its ink when the panel was read right, through its outline where it was not.
TEST(StatusIconTest, EachStatusIconContrastsWithDarkAndLightPanels) {
  const QColor darkPanel(0x24, 0x24, 0x24);
  const QColor lightPanel(0xf6, 0xf5, 0xf4);
  const std::filesystem::path folder = LW_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  using Intent = MenuBarIconRenderingIntent;
  const std::pair<const char*, Intent> icons[] = {{"MenuBarIcon", Intent::template_},
                                                  {"MenuBarIconDisconnected", Intent::original}};
  for (const auto& [name, intent] : icons) {
    for (bool forDark : {false, true}) {
      SCOPED_TRACE(std::string(name) + (forDark ? " for a dark panel" : " for a light panel"));
      const QImage icon = drawStatusIcon(name, intent, forDark, 22);
      ASSERT_TRUE(icon.save(QString::fromStdString(
          (folder / (std::string("status-icon-") + name + (forDark ? "-dark" : "-light") + ".png")).string())));
      const QColor& matching = forDark ? darkPanel : lightPanel;
      const QColor& other = forDark ? lightPanel : darkPanel;
      EXPECT_GE(legibleShare(icon, matching), 0.5);
      EXPECT_GE(legibleShare(icon, other), 0.25);
    }
  }
  // The recording badge keeps its own red and white on either panel.
  QImage badge = makeStatusIconImage("MenuBarIconConnectedRecording", Intent::original, true, true)
                     .pixmap(32, 19)
                     .toImage();
  EXPECT_GE(legibleShare(badge, darkPanel), 0.8);
  EXPECT_GE(legibleShare(badge, lightPanel), 0.8);
}

// The tray menu, the dashboard, the settings page and the setup, in English and German, on a
// light and a dark desktop, left in the build folder to look at.
TEST_F(ShellFixture, ScreenshotsOfTheTrayMenuDashboardSettingsAndSetup) {
  const std::filesystem::path folder = LW_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  const QPalette original = QApplication::palette();
  AppState recording = withRecordings(ready(), 3);
  recording.session = session::Recording{RecordingCandidate{"system-mix"}};
  recording.recordingStartedAt = SystemClock().wallNow() - 754s;
  recording.trackHealth = {TrackStatus::healthy, TrackStatus::healthy};
  AppState settings = ready();
  settings.connection = ConnectionState::unpaired;
  AppState setup;
  setup.onboarding = OnboardingState::microphoneSetup;
  setup.microphonePermission = PermissionStatus::denied;

  for (AppLanguagePreference language : {AppLanguagePreference::english, AppLanguagePreference::german}) {
    for (bool dark : {false, true}) {
      const std::string suffix = std::string("-") + std::string(toString(language)) + (dark ? "-dark" : "-light");
      SCOPED_TRACE(suffix);
      QApplication::setPalette(desktopPalette(dark));
      colorScheme->dark = dark;
      localization.setPreference(language);
      auto shell = makeShell(true);
      auto save = [&](const QImage& image, const std::string& name) {
        ASSERT_TRUE(image.save(QString::fromStdString((folder / (name + suffix + ".png")).string())));
        EXPECT_GT(test::colourCount(image), 16) << name;
      };

      deliver(*shell, recording);
      QMenu* menu = shell->statusMenu()->menu();
      shell->statusMenu()->menuNeedsUpdate();
      menu->adjustSize();
      save(menu->grab().toImage(), "tray-menu");
      save(shell->statusItem()->icon().pixmap(32, 19).toImage(), "tray-icon-recording");

      shell->presentMainWindow(false);
      settle();
      QWidget* window = shell->mainWindowController().window();
      ASSERT_NE(window, nullptr);
      EXPECT_EQ(shell->mainWindowController().drawsDark(), dark);
      save(window->grab().toImage(), "dashboard");

      deliver(*shell, settings);
      shell->presentMainWindow(true);
      settle();
      save(window->grab().toImage(), "settings");

      deliver(*shell, setup);
      shell->presentMainWindow(false);
      settle();
      save(window->grab().toImage(), "setup");
      save(shell->statusItem()->icon().pixmap(22, 22).toImage(), "tray-icon");
    }
  }
  QApplication::setPalette(original);
  colorScheme->dark = false;
}

}  // namespace
}  // namespace lw
