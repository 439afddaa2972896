// The status-bar menu and every prompt on Qt's offscreen platform.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QKeyEvent>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/BackupDeletionPresenter.h"
#include "app/RecordingPromptPresenter.h"
#include "support/InMemoryUserDefaults.h"
#include "support/RecordingIntentSink.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "support/qt/OffscreenQtEnvironment.h"
#include "ui/AppLocalization.h"
#include "ui/CompanionStatusMenu.h"
#include "ui/QtAlertPresenter.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::OffscreenQtEnvironment());

LocalizationTables tables() {
  return LocalizationTables({{"en",
                              {{"compactMenu.recording", "Recording {elapsed}"},
                               {"compactMenu.ready", "Ready"},
                               {"compactMenu.start", "Start Recording"},
                               {"compactMenu.stop", "Stop Recording"},
                               {"compactMenu.dashboard", "Dashboard"},
                               {"compactMenu.quit", "Quit"},
                               {"action.settings", "Settings"},
                               {"recording.prompt.hostTitle", "Companion"},
                               {"recording.prompt.stop.title", "Stop <b>recording</b>?"},
                               {"recording.prompt.stop.message", "<i>Quiet</i> & still"},
                               {"recording.prompt.stop", "Stop & save"},
                               {"recording.prompt.keep", "Keep"}}}});
}

Uuid uuid(std::uint8_t last) {
  Uuid::Bytes bytes{};
  bytes[15] = last;
  return Uuid(bytes);
}

std::vector<std::string> titles(const QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* action : menu.actions()) out.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  return out;
}

QAction* actionTitled(const QMenu& menu, const std::string& title) {
  for (QAction* action : menu.actions()) {
    if (action->text().toStdString() == title) return action;
  }
  return nullptr;
}

QMessageBox* visibleBox() {
  QMessageBox* found = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) found = box;
  }
  return found;
}

class QtViewsSmokeTest : public ::testing::Test {
 protected:
  AppLocalization localization{std::make_shared<test::InMemoryUserDefaults>(), {"en"}, tables()};
  WallDate now = WallDate(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});
  AppState state;
  std::vector<CompactMenuProjection::Row> performed;
};

TEST_F(QtViewsSmokeTest, TheMenuShowsTheStateTicksWhileOpenAndIgnoresStaleClicks) {
  state.connection = ConnectionState::paired;
  state.session = session::Recording{RecordingCandidate{"system-mix"}};
  state.recordingStartedAt = now - 65s;
  CompanionStatusMenu menu(
      localization, [this] { return state; }, [this] { return now; },
      [this](const CompactMenuProjection::Row& row) { performed.push_back(row); });

  Q_EMIT menu.menu()->aboutToShow();
  std::vector<std::string> shown = titles(*menu.menu());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), "Recording    1:05");
  EXPECT_TRUE(menu.isTracking());
  EXPECT_TRUE(menu.isRefreshTimerActive());

  // The timer's tick one second later.
  now += 1s;
  menu.refreshRecordingLine();
  EXPECT_EQ(menu.menu()->actions().front()->text().toStdString(), "Recording    1:06");
  EXPECT_FALSE(menu.menu()->actions().front()->isEnabled());

  // The recording stops while the menu is open: the stop entry stays, but its click is stale.
  state.session = session::Idle{};
  state.recordingStartedAt.reset();
  QAction* stop = actionTitled(*menu.menu(), "Stop Recording");
  ASSERT_NE(stop, nullptr);
  stop->trigger();
  EXPECT_TRUE(performed.empty());
  QAction* quit = actionTitled(*menu.menu(), "Quit");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->shortcut(), QKeySequence("Ctrl+Q"));
  actionTitled(*menu.menu(), "Settings")->trigger();
  ASSERT_EQ(performed.size(), 1u);
  EXPECT_EQ(performed[0], CompactMenuProjection::Row(compact_menu::row::Settings{}));

  // Nothing is rebuilt while open; closing stops the timer, reopening rebuilds.
  Q_EMIT menu.menu()->aboutToShow();
  EXPECT_EQ(titles(*menu.menu()).front(), "Recording    1:06");
  Q_EMIT menu.menu()->aboutToHide();
  EXPECT_FALSE(menu.isTracking());
  EXPECT_FALSE(menu.isRefreshTimerActive());
  Q_EMIT menu.menu()->aboutToShow();
  EXPECT_NE(titles(*menu.menu()).front(), "Recording    1:06");
  EXPECT_FALSE(menu.isRefreshTimerActive());
  // The fresh menu offers start; a disabled entry cannot be clicked at all.
  QAction* start = actionTitled(*menu.menu(), "Start Recording");
  ASSERT_NE(start, nullptr);
  start->setEnabled(false);
  start->trigger();
  EXPECT_EQ(performed.size(), 1u);
  actionTitled(*menu.menu(), "Dashboard")->trigger();
  ASSERT_EQ(performed.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<compact_menu::row::Dashboard>(performed[1]));
  Q_EMIT menu.menu()->aboutToHide();
}

TEST_F(QtViewsSmokeTest, EachPromptShowsItsMessageBoxAndAnswersFromItsButtons) {
  asio::io_context context;
  test::ManualClock clock;
  auto sink = std::make_shared<test::RecordingIntentSink>();
  auto alerts = std::make_shared<QtAlertPresenter>();
  auto recording = RecordingPromptPresenter::make(context.get_executor(), sink, localization, alerts, clock, clock);
  auto deletion = BackupDeletionPresenter::make(sink, localization, alerts);

  struct Case {
    RecordingPromptState prompt;
    std::optional<std::string> backupID;
    std::optional<std::string> failedID;
    bool confirm;
    UserIntent expected;
  };
  const std::vector<Case> cases = {
      {prompt::ConfirmStart{uuid(1)}, {}, {}, true, intent::ConfirmMicrophoneStart{uuid(1)}},
      {prompt::ConfirmManualStart{uuid(2)}, {}, {}, false, intent::DeclineManualRecording{uuid(2)}},
      {prompt::ConfirmStop{uuid(3)}, {}, {}, true, intent::ConfirmMicrophoneStop{uuid(3)}},
      {prompt::ConfirmAutomaticStartOptIn{uuid(4)}, {}, {}, false, intent::DeclineAutomaticStartOptIn{uuid(4)}},
      {prompt::None{}, "backup-1", {}, true, intent::ConfirmDeleteBackup{"backup-1"}},
      {prompt::None{}, {}, "failed-1", false, intent::CancelDeleteFailedRecording{}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    AppState s;
    s.recordingPrompt = cases[i].prompt;
    s.pendingBackupDeletionID = cases[i].backupID;
    s.pendingFailedRecordingDeletionID = cases[i].failedID;
    recording->update(s);
    deletion->update(s);
    test::runReady(context);
    QMessageBox* box = visibleBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->buttons().size(), 2);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    for (QLabel* label : box->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    QPushButton* button = qobject_cast<QPushButton*>(cases[i].confirm ? box->buttons()[0] : box->escapeButton());
    ASSERT_NE(button, nullptr);
    if (cases[i].confirm) {
      button->click();
    } else {
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(box, &escape);
    }
    ASSERT_EQ(sink->sent.size(), 1u);
    EXPECT_EQ(sink->sent[0], cases[i].expected);
    sink->sent.clear();
    recording->update(AppState{});
    deletion->update(AppState{});
    QApplication::processEvents();
    EXPECT_EQ(visibleBox(), nullptr);
  }

  // The stop prompt's texts stay plain and its "&" stays a character.
  AppState stop;
  stop.recordingPrompt = prompt::ConfirmStop{uuid(9)};
  recording->update(stop);
  QMessageBox* box = visibleBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text().toStdString(), "Stop <b>recording</b>?");
  EXPECT_EQ(box->buttons()[0]->text().toStdString(), "Stop && save (10)");
  // Centred on the (only) screen.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((box->geometry().center() - screen.center()).manhattanLength(), 4);
  recording->terminate();
  QApplication::processEvents();
  EXPECT_EQ(visibleBox(), nullptr);
  EXPECT_TRUE(sink->sent.empty());
  test::runReady(context);
}

}  // namespace
}  // namespace lw
