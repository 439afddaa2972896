// The dashboard, settings and setup views and the window header on Qt's offscreen platform, over
// the shipped string tables.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "state/AppPresentation.h"
#include "support/InMemoryUserDefaults.h"
#include "support/RecordingIntentSink.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionViews.h"
#include "ui/MenuCardsModel.h"
#include "ui/QtViewWidgets.h"
#include "ui/UserIntentSink.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

const DesktopSettingsPages kEveryPage{true, true};

// Whether neither the widget nor a parent below `root` was hidden on purpose. A widget just added
// to a shown window is hidden too until Qt shows it from the event loop.
bool shownIn(QWidget* widget, QWidget* root) {
  for (QWidget* w = widget; w != nullptr && w != root; w = w->parentWidget()) {
    if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return false;
  }
  return true;
}

// The widget of that name that the view shows now; the views keep hidden parts for later.
template <class T>
T* named(QWidget* root, const char* name) {
  for (T* found : root->findChildren<T*>(QString::fromUtf8(name))) {
    if (shownIn(found, root)) return found;
  }
  return nullptr;
}

QAbstractButton* buttonTitled(QWidget* root, const std::string& title) {
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (button->text().toStdString() == title && button->isVisibleTo(root)) return button;
  }
  return nullptr;
}

// Every label the views make shows its text as written.
void expectPlainLabels(QWidget* root) {
  for (QLabel* label : root->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

class CompanionViewsSmokeTest : public ::testing::Test {
 protected:
  CompanionViewsSmokeTest() {
    state.onboarding = OnboardingState::ready;
    state.connection = ConnectionState::paired;
  }
  std::string text(const std::string& key) const { return localization.string(key); }
  // Events that Qt posts (deferred deletes) run before the next look.
  static void settle() { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  std::shared_ptr<test::InMemoryUserDefaults> defaults = std::make_shared<test::InMemoryUserDefaults>();
  AppLocalization localization{defaults, {"en"}, LocalizationTables::load(LW_RESOURCES_DIR)};
  AppState state;
  WallDate now = WallDate(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}) + 10h;
  test::RecordingIntentSink sink;
  int rechecks = 0;
  ViewContext context{localization, [this] { return state; }, [this] { return now; },
                      [] { return ContinuousInstant(1000s); }, sink, kEveryPage, [this] { ++rechecks; }};
};

TEST_F(CompanionViewsSmokeTest, TheDashboardShowsItsCardsAndSendsFromThem) {
  int settingsShown = 0;
  CompanionMenuView view(context, [&] { ++settingsShown; });

  // Unpaired and ready: the warning card opens the settings page and sends nothing.
  state.connection = ConnectionState::unpaired;
  view.render();
  settle();
  QWidget* root = view.widget();
  ASSERT_NE(named<QWidget>(root, "connectionCard"), nullptr);
  ASSERT_NE(named<QPushButton>(root, "connectionSettings"), nullptr);
  named<QPushButton>(root, "connectionSettings")->click();
  EXPECT_EQ(settingsShown, 1);
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_NE(named<QWidget>(root, "sourcesCard"), nullptr);
  EXPECT_EQ(named<QWidget>(root, "setupCard"), nullptr);
  EXPECT_NE(named<QWidget>(root, "recentEmpty"), nullptr);
  auto* record = named<QAbstractButton>(root, "recordButton");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->isEnabled(), companionMenuModel(state, kEveryPage).recorder.enabled);
  // A change of the desktop's locale draws the page again, in place.
  QPointer<QAbstractButton> before = record;
  QEvent localeChange(QEvent::LocaleChange);
  QApplication::sendEvent(root, &localeChange);
  settle();
  EXPECT_EQ(named<QAbstractButton>(root, "recordButton"), before.data());

  // Action required: the status card lists its actions, and a click sends the row's intent.
  state.connection = ConnectionState::paired;
  state.session = session::ActionRequired{ActionRequiredReason::pairingFailed};
  view.render();
  settle();
  const CompanionMenuModel model = companionMenuModel(state, kEveryPage);
  ASSERT_TRUE(model.status && !model.status->rows.empty());
  EXPECT_EQ(named<QWidget>(root, "connectionCard"), nullptr);
  QAbstractButton* row = buttonTitled(named<QWidget>(root, "statusCard"), text(model.status->rows[0].titleKey));
  ASSERT_NE(row, nullptr);
  row->click();
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0], model.status->rows[0].intent);
  // After termination the row still shows but sends nothing.
  sink.terminated = true;
  row->click();
  EXPECT_EQ(sink.sent.size(), 1u);
  sink.terminated = false;
  sink.sent.clear();

  // Four recordings scroll in a box that holds four; the setup card stands in for the sources.
  state.session = session::Idle{};
  state.onboarding = OnboardingState::microphoneSetup;
  for (int i = 0; i < 4; ++i) {
    BackgroundUploadWork work;
    work.recordingID = "rec-" + std::to_string(i);
    state.backgroundUploads.push_back(work);
  }
  view.render();
  settle();
  EXPECT_NE(named<QWidget>(root, "setupCard"), nullptr);
  EXPECT_EQ(named<QWidget>(root, "sourcesCard"), nullptr);
  ASSERT_EQ(AppPresentation::fromState(state).backgroundRecordings.size(), 4u);
  auto* scroll = named<QScrollArea>(root, "recentScroll");
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->maximumHeight(), 208);
  expectPlainLabels(root);
}

TEST_F(CompanionViewsSmokeTest, AMeetingLabelIsShownAsWrittenAndSendsItsIndex) {
  const std::vector<MenuActionRowModel> rows =
      meetingPickerRows({{3, "<b>Standup</b> & review", "recommended"}, {7, "1:1", "alternative"}});
  std::unique_ptr<QWidget> card(qtview::buildMeetingPickerCard(
      rows, [this](const std::string& key) { return QString::fromStdString(text(key)); },
      [this](const UserIntent& intent) { sink.send(intent); }));
  const QList<QPushButton*> buttons = card->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 2);
  // "&&" is how a button shows one "&"; the markup stays text.
  EXPECT_EQ(buttons[0]->text().toStdString(), "<b>Standup</b> && review");
  buttons[1]->click();
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0], UserIntent(intent::SelectAssociatedMeeting{7}));
  expectPlainLabels(card.get());
}

TEST_F(CompanionViewsSmokeTest, TheSettingsPageKeepsTheDraftAndSendsEachControlsIntent) {
  auto draft = std::make_shared<AddressDraft>();
  std::vector<CompanionAppearance> appearances;
  state.connection = ConnectionState::unpaired;
  state.deploymentURL = "https://lw.example";
  CompanionSettingsView view(context, defaults, draft, true,
                             [&](CompanionAppearance chosen) { appearances.push_back(chosen); });
  view.appeared();
  settle();
  QWidget* root = view.widget();
  EXPECT_EQ(draft->draft, "https://lw.example");
  auto* field = named<QLineEdit>(root, "addressField");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text().toStdString(), "https://lw.example");
  auto* connect = named<QPushButton>(root, "action.connectLumenwarden");
  auto* save = named<QPushButton>(root, "action.saveMurmletURL");
  ASSERT_NE(connect, nullptr);
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(connect->isEnabled());

  // Typing a different address disables Connect until it is saved; Save sends what was typed.
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Slash);
  EXPECT_EQ(draft->draft, "https://lw.example/");
  EXPECT_FALSE(connect->isEnabled());
  ASSERT_TRUE(save->isEnabled());
  save->click();
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0], UserIntent(intent::SaveDeployment{"https://lw.example/"}));
  sink.sent.clear();
  // A new saved address does not overwrite the edit.
  state.deploymentURL = "https://other.example";
  view.render();
  settle();
  EXPECT_EQ(named<QLineEdit>(root, "addressField")->text().toStdString(), "https://lw.example/");

  // A switch sends the opposite of what the state shows, and keeps showing the state.
  state.recordingAutomationPreferences.uploadsAutomatically = true;
  view.render();
  settle();
  auto* upload = named<QCheckBox>(root, "settings.uploadAutomatic");
  ASSERT_NE(upload, nullptr);
  EXPECT_TRUE(upload->isChecked());
  upload->click();
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0], UserIntent(intent::SetUploadsAutomatically{false}));
  EXPECT_TRUE(upload->isChecked());
  sink.sent.clear();

  // The stop delay picker and the theme picker.
  auto* delay = named<QComboBox>(root, "stopDelayPicker");
  ASSERT_NE(delay, nullptr);
  EXPECT_EQ(delay->count(), 4);
  Q_EMIT delay->activated(3);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0], UserIntent(intent::SetStopDelay{RecordingStopDelay::tenMinutes}));
  auto* theme = named<QComboBox>(root, "themePicker");
  ASSERT_NE(theme, nullptr);
  Q_EMIT theme->activated(2);
  EXPECT_EQ(loadCompanionAppearance(*defaults), CompanionAppearance::dark);
  EXPECT_EQ(appearances, std::vector<CompanionAppearance>{CompanionAppearance::dark});

  // Paired: the saved address is plain text, whatever it holds.
  state.connection = ConnectionState::paired;
  state.deploymentURL = "https://lw.example/<b>bold</b>";
  view.render();
  settle();
  auto* address = named<QLabel>(root, "pairedAddress");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->text().toStdString(), "https://lw.example/<b>bold</b>");
  expectPlainLabels(root);

  // Quit sends its intent; after termination nothing is sent.
  QAbstractButton* quit = named<QPushButton>(root, "action.quit");
  ASSERT_NE(quit, nullptr);
  sink.sent.clear();
  quit->click();
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0], UserIntent(intent::RequestQuit{}));
  sink.terminated = true;
  quit->click();
  EXPECT_EQ(sink.sent.size(), 1u);
}

TEST_F(CompanionViewsSmokeTest, TheSetupCardSendsContinueWhateverItsTitle) {
  CompanionSetupView view(context);
  state.onboarding = OnboardingState::checking;
  view.render();
  settle();
  EXPECT_EQ(named<QPushButton>(view.widget(), "continueOnboarding"), nullptr);
  EXPECT_NE(named<QWidget>(view.widget(), "setup.checking"), nullptr);

  state.onboarding = OnboardingState::microphoneSetup;
  state.microphonePermission = PermissionStatus::denied;
  view.render();
  settle();
  EXPECT_EQ(named<QWidget>(view.widget(), "setup.checking"), nullptr);
  auto* button = named<QPushButton>(view.widget(), "continueOnboarding");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text().toStdString(), text("action.openMicrophoneSettings"));
  ASSERT_TRUE(button->isEnabled());
  button->click();
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0], UserIntent(intent::ContinueOnboarding{}));
  expectPlainLabels(view.widget());
}

// No microphone and no sound page to open: the step still leads somewhere. Checking again reads
// the microphone anew, and the state moves on once one is there.
TEST_F(CompanionViewsSmokeTest, TheMicrophoneStepWithoutASourceOrSoundPageChecksAgain) {
  context.settingsPages = {};
  CompanionSetupView view(context);
  state.onboarding = OnboardingState::microphoneSetup;
  state.microphonePermission = PermissionStatus::denied;
  view.render();
  settle();
  EXPECT_EQ(named<QPushButton>(view.widget(), "continueOnboarding"), nullptr);
  auto* recheck = named<QPushButton>(view.widget(), "recheckMicrophone");
  ASSERT_NE(recheck, nullptr);
  EXPECT_EQ(recheck->text().toStdString(), text("setup.microphone.recheck"));
  ASSERT_TRUE(recheck->isEnabled());
  recheck->click();
  EXPECT_EQ(rechecks, 1);
  EXPECT_TRUE(sink.sent.empty());

  // A microphone appeared and was allowed: the usual button, no recheck.
  state.microphonePermission = PermissionStatus::notDetermined;
  view.render();
  settle();
  EXPECT_EQ(named<QPushButton>(view.widget(), "recheckMicrophone"), nullptr);
  ASSERT_NE(named<QPushButton>(view.widget(), "continueOnboarding"), nullptr);
  EXPECT_EQ(named<QPushButton>(view.widget(), "continueOnboarding")->text().toStdString(),
            text("setup.microphone.allow"));
}

TEST_F(CompanionViewsSmokeTest, TheHeaderOffersItsButtonsAndShortcuts) {
  int presented = 0, closed = 0;
  std::vector<std::string> opened;
  CompanionWindowHeader header(localization, [&] { ++presented; }, [&] { ++closed; },
                               [&](const std::string& url) { opened.push_back(url); });
  QWidget window;
  header.widget()->setParent(&window);
  window.show();
  QApplication::setActiveWindow(&window);

  header.render(false, false, std::nullopt);
  settle();
  auto* meetings = named<QAbstractButton>(header.widget(), "dashboard.meetings");
  ASSERT_NE(meetings, nullptr);
  EXPECT_FALSE(meetings->isEnabled());
  EXPECT_EQ(named<QAbstractButton>(header.widget(), "action.settings"), nullptr);
  QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(presented, 0);

  header.render(false, true, "https://lw.example/meetings");
  settle();
  named<QAbstractButton>(header.widget(), "dashboard.meetings")->click();
  EXPECT_EQ(opened, std::vector<std::string>{"https://lw.example/meetings"});
  QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(presented, 1);

  header.render(true, true, std::nullopt);
  settle();
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_EQ(closed, 1);
  header.widget()->setParent(nullptr);
}

// Nobody sees the clock of a hidden window: it must not be redrawn every second there, and it is
// right again the moment the window shows.
TEST_F(CompanionViewsSmokeTest, TheRecorderClockTicksOnlyWhileItCanBeSeen) {
  const WallDate started = now;
  QWidget window;
  auto* card = new qtview::RecorderCard([&] { return std::optional<WallDate>(started); }, [this] { return now; },
                                [](const UserIntent&) {});
  card->setParent(&window);
  RecorderCardModel model;
  model.clockTicks = true;
  const qtview::Text text = [](const std::string& key) { return QString::fromStdString(key); };
  auto* clock = card->findChild<QLabel*>(QStringLiteral("recorderClock"));
  ASSERT_NE(clock, nullptr);

  card->update(model, text);
  EXPECT_FALSE(card->isClockTicking());
  window.show();
  EXPECT_TRUE(card->isClockTicking());

  window.hide();
  EXPECT_FALSE(card->isClockTicking());
  now += 75s;
  card->update(model, text);
  EXPECT_FALSE(card->isClockTicking());
  window.show();
  EXPECT_TRUE(card->isClockTicking());
  EXPECT_EQ(clock->text().toStdString(), formatRecorderElapsedTime(started, now));

  // A stopped recording leaves the clock still, shown or not.
  model.clockTicks = false;
  card->update(model, text);
  EXPECT_FALSE(card->isClockTicking());
  window.hide();
  window.show();
  EXPECT_FALSE(card->isClockTicking());
}

}  // namespace
}  // namespace lw
