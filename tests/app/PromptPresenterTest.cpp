/*
 * Drives the recording and backup deletion prompt presenters through states and checks the alerts
 * they put up and the intents they send. A test hands update() a state, the presenter calls show()
 * on the fake alerts, and the test plays the user by calling the stored answer callback; the
 * outcome is read from the recording sink. Time is virtual: the countdown moves when a test
 * advances the manual clock and then runs the io_context. Alerts stay in one growing list, so an
 * index names the same alert for the whole test.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/BackupDeletionPresenter.h"
#include "app/RecordingPromptPresenter.h"
#include "support/InMemoryUserDefaults.h"
#include "support/RecordingIntentSink.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// Shared by the handle and the test's list, so it outlives the presenter's handle: a test can
// still read closed, or call answered, after the alert was taken down. setTexts() overwrites the
// texts, while confirmTitles keeps the whole history, which lets a countdown be checked step by
// step.
struct FakeAlert {
  AlertTexts texts;
  std::vector<std::string> confirmTitles;
  std::function<void(bool)> answered;
  bool closed = false;
};

class FakeAlerts final : public AlertPresenting {
 public:
  class Handle final : public AlertHandle {
   public:
    explicit Handle(std::shared_ptr<FakeAlert> alert) : alert_(std::move(alert)) {}
    void setTexts(const AlertTexts& texts) override { alert_->texts = texts; }
    void setConfirmTitle(const std::string& title) override { alert_->confirmTitles.push_back(title); }
    // Marks the alert and leaves answered callable, so that a test can deliver the late report of
    // a closed alert.
    void close() override { alert_->closed = true; }

   private:
    std::shared_ptr<FakeAlert> alert_;
  };

  std::unique_ptr<AlertHandle> show(const AlertTexts& texts, std::function<void(bool)> answered) override {
    auto alert = std::make_shared<FakeAlert>();
    alert->texts = texts;
    alert->answered = std::move(answered);
    shown.push_back(alert);
    return std::make_unique<Handle>(alert);
  }

  // A button of the alert; an alert the platform closed itself may still report late.
  void answer(std::size_t index, bool confirmed) { shown.at(index)->answered(confirmed); }

  std::vector<std::shared_ptr<FakeAlert>> shown;
};

// Ids differ in the last byte alone: promptUuid(1) and promptUuid(2) are two prompts,
// promptUuid(1) twice is the same one.
Uuid promptUuid(std::uint8_t last) {
  Uuid::Bytes bytes{};
  bytes[15] = last;
  return Uuid(bytes);
}

AppState withPrompt(RecordingPromptState prompt) {
  AppState state;
  state.recordingPrompt = std::move(prompt);
  return state;
}

class PromptPresenterTest : public ::testing::Test {
 protected:
  // The io_context runs once more after terminate() so that work still queued ends while the clock
  // and the localization handed to the presenter exist.
  void TearDown() override {
    recording->terminate();
    test::runReady(context);
  }

  // Moves time in 200 ms steps and runs the ready handlers after each, so that a countdown can
  // start its next wait before the clock goes on. Other durations are rounded up: 9800ms is 49
  // steps and 10s is 50, while 300ms would take two steps and move 400 ms.
  void advance(std::chrono::nanoseconds by) {
    for (auto step = std::chrono::nanoseconds::zero(); step < by; step += 200ms) {
      clock.advance(200ms);
      test::runReady(context);
    }
  }

  asio::io_context context;
  test::ManualClock clock;
  // Holds a single key per language. A key without an entry comes back as the key itself, which
  // the deletion test relies on when it compares a message with its key.
  AppLocalization localization{std::make_shared<test::InMemoryUserDefaults>(), {"en"},
                               LocalizationTables({{"en", {{"recording.prompt.stop", "Stop"}}},
                                                   {"de", {{"recording.prompt.stop", "Stoppen"}}}})};
  std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
  std::shared_ptr<test::RecordingIntentSink> sink = std::make_shared<test::RecordingIntentSink>();
  std::shared_ptr<RecordingPromptPresenter> recording =
      RecordingPromptPresenter::make(context.get_executor(), sink, localization, alerts, clock, clock);
};

TEST_F(PromptPresenterTest, TheStopCountdownEndsInExactlyOneAutomaticStop) {
  recording->update(withPrompt(prompt::ConfirmStop{promptUuid(1)}));
  test::runReady(context);
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0]->texts.confirm, "Stop");
  EXPECT_EQ(alerts->shown[0]->confirmTitles, std::vector<std::string>{"Stop (10)"});

  // 49 steps leave 0.2 s of the ten. The seconds left are rounded up, so the title still says 1
  // and no intent may have gone out.
  advance(9800ms);
  EXPECT_TRUE(sink->sent.empty());
  // Adjacent repeats are folded, since the same number may be set more than once within a second:
  // 10, 9, 9, 8 counts as 10, 9, 8. A skipped or returning number still fails the comparison.
  std::vector<std::string> counted;
  for (const auto& title : alerts->shown[0]->confirmTitles) {
    if (counted.empty() || counted.back() != title) counted.push_back(title);
  }
  EXPECT_EQ(counted, (std::vector<std::string>{"Stop (10)", "Stop (9)", "Stop (8)", "Stop (7)", "Stop (6)", "Stop (5)",
                                               "Stop (4)", "Stop (3)", "Stop (2)", "Stop (1)"}));

  advance(200ms);
  EXPECT_EQ(sink->sent, std::vector<UserIntent>{intent::ConfirmMicrophoneStop{promptUuid(1)}});
  // The alert stays until the state clears the prompt, and nothing more is sent.
  EXPECT_FALSE(alerts->shown[0]->closed);
  advance(30s);
  EXPECT_EQ(sink->sent.size(), 1u);
  // A countdown that went on after its stop would still have a sleep waiting on the clock.
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
}

TEST_F(PromptPresenterTest, TheSamePromptAgainKeepsItsAlertAndAnotherRestartsTheCount) {
  recording->update(withPrompt(prompt::ConfirmStop{promptUuid(1)}));
  advance(3s);
  // Same id, so the running count goes on in the first alert: ten less the 3 s passed gives 7.
  recording->update(withPrompt(prompt::ConfirmStop{promptUuid(1)}));
  EXPECT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0]->confirmTitles.back(), "Stop (7)");

  recording->update(withPrompt(prompt::ConfirmStop{promptUuid(2)}));
  ASSERT_EQ(alerts->shown.size(), 2u);
  EXPECT_TRUE(alerts->shown[0]->closed);
  // No handler ran since the update, so the first title is set inside update() itself and not by a
  // later wake-up of the countdown.
  EXPECT_EQ(alerts->shown[1]->confirmTitles, std::vector<std::string>{"Stop (10)"});
  // The first prompt had 7 s left and would run out within these ten. That the second id alone is
  // sent shows the first countdown was stopped.
  advance(10s);
  EXPECT_EQ(sink->sent, std::vector<UserIntent>{intent::ConfirmMicrophoneStop{promptUuid(2)}});
}

TEST_F(PromptPresenterTest, OnlyAButtonAnswersAndOnlyOnce) {
  struct Case {
    RecordingPromptState prompt;
    bool confirmed;
    UserIntent expected;
  };
  const std::vector<Case> cases = {
      {prompt::ConfirmStop{promptUuid(1)}, true, intent::ConfirmMicrophoneStop{promptUuid(1)}},
      {prompt::ConfirmStop{promptUuid(2)}, false, intent::KeepMicrophoneRecording{promptUuid(2)}},
      {prompt::ConfirmStart{promptUuid(3)}, false, intent::DeclineMicrophoneStart{promptUuid(3)}},
      {prompt::ConfirmManualStart{promptUuid(4)}, true, intent::AuthorizeAdHocRecording{promptUuid(4)}},
      {prompt::ConfirmAutomaticStartOptIn{promptUuid(5)}, false, intent::DeclineAutomaticStartOptIn{promptUuid(5)}},
  };
  for (const Case& c : cases) {
    sink->sent.clear();
    recording->update(withPrompt(c.prompt));
    // The list grows over the cases, so the newest alert is the last index: 0 for the first case,
    // 4 for the fifth.
    std::size_t shown = alerts->shown.size() - 1;
    alerts->answer(shown, c.confirmed);
    // A second report of the same alert, and the state then clearing the prompt, send nothing.
    alerts->answer(shown, !c.confirmed);
    recording->update(withPrompt(c.prompt));
    EXPECT_EQ(alerts->shown.size(), shown + 1);  // answered: not shown again for the same state
    recording->update(AppState{});
    alerts->answer(shown, false);
    // Longer than the ten second count, so a countdown that outlived the answer would add its
    // automatic stop to sent.
    advance(11s);
    EXPECT_EQ(sink->sent, std::vector<UserIntent>{c.expected});
  }
}

TEST_F(PromptPresenterTest, TakingThePromptAwaySendsNothing) {
  recording->update(withPrompt(prompt::ConfirmStart{promptUuid(1)}));
  recording->update(withPrompt(prompt::ConfirmStop{promptUuid(2)}));
  EXPECT_TRUE(alerts->shown[0]->closed);
  // A platform that reports the closed alert as declined is not heard.
  alerts->answer(0, false);
  // No new prompt takes the alert's place here: dismiss() alone must close it and stop its
  // countdown, which would otherwise run out in the 11 s below.
  recording->dismiss();
  EXPECT_TRUE(alerts->shown[1]->closed);
  alerts->answer(1, false);
  advance(11s);
  EXPECT_TRUE(sink->sent.empty());
}

TEST_F(PromptPresenterTest, AfterTerminationNoAnswerIsSent) {
  recording->update(withPrompt(prompt::ConfirmStop{promptUuid(1)}));
  sink->terminated = true;
  alerts->answer(0, true);
  EXPECT_TRUE(sink->sent.empty());

  // With the flag down the sink records again, so the empty list at the end is owed to the
  // presenter's terminate() and not to the sink's state.
  sink->terminated = false;
  recording->update(withPrompt(prompt::ConfirmStop{promptUuid(2)}));
  recording->terminate();
  EXPECT_TRUE(alerts->shown[1]->closed);
  alerts->answer(1, true);
  recording->update(withPrompt(prompt::ConfirmStop{promptUuid(3)}));  // a late state shows nothing
  advance(11s);
  EXPECT_TRUE(sink->sent.empty());
  EXPECT_EQ(alerts->shown.size(), 2u);
}

TEST_F(PromptPresenterTest, ALanguageChangeRetitlesTheAlertWithTheCurrentCount) {
  recording->update(withPrompt(prompt::ConfirmStop{promptUuid(1)}));
  advance(4s);
  localization.setPreference(AppLanguagePreference::german);
  recording->refreshLocalization();
  // The plain confirm text and the counted title are set separately, so both must be renewed, on
  // the alert already up. Four seconds of ten leave 6.
  EXPECT_EQ(alerts->shown[0]->texts.confirm, "Stoppen");
  EXPECT_EQ(alerts->shown[0]->confirmTitles.back(), "Stoppen (6)");
  EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(PromptPresenterTest, DeletionPromptsYieldToRecordingPromptsAndAnswerOnce) {
  auto deletion = BackupDeletionPresenter::make(sink, localization, alerts);
  AppState state;
  state.pendingBackupDeletionID = "backup-1";
  state.pendingFailedRecordingDeletionID = "failed-1";
  deletion->update(state);
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0]->texts.message, "recording.backupDelete.confirmation.title");

  // A recording prompt takes the deletion question away; it returns afterwards.
  state.recordingPrompt = prompt::ConfirmStart{promptUuid(1)};
  deletion->update(state);
  EXPECT_TRUE(alerts->shown[0]->closed);
  alerts->answer(0, true);
  state.recordingPrompt = prompt::None{};
  deletion->update(state);
  ASSERT_EQ(alerts->shown.size(), 2u);

  // The id stays in the state after the answer, so the presenter has to remember that it was
  // answered; otherwise the update below would ask about backup-1 again.
  alerts->answer(1, true);
  alerts->answer(1, false);
  deletion->update(state);
  EXPECT_EQ(alerts->shown.size(), 2u);
  EXPECT_EQ(sink->sent, std::vector<UserIntent>{intent::ConfirmDeleteBackup{"backup-1"}});

  // The backup is settled: the failed recording's question follows.
  state.pendingBackupDeletionID.reset();
  deletion->update(state);
  ASSERT_EQ(alerts->shown.size(), 3u);
  EXPECT_EQ(alerts->shown[2]->texts.message, "recording.failedDelete.confirmation.title");
  deletion->terminate();
  alerts->answer(2, true);
  EXPECT_EQ(sink->sent.size(), 1u);
}

}  // namespace
}  // namespace lw
