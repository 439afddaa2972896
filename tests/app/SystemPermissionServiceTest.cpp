/*
 * Checks how the permission service turns microphone answers into permission statuses, and when it
 * brings the application forward before asking again. A request asks the microphone once; if that
 * leaves the permission undecided, it goes through the presenter, asks a second time and dismisses
 * the presenter. The fakes script both sides: a queue of answers that each cost a virtual second,
 * and a presenter that logs its calls. Because of that second, a test must run the io_context and
 * advance the clock in turns, or the request never ends.
 */
#include "app/SystemPermissionService.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/RecordingSettingsPages.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using Mic = DiagnosticMicrophonePermissionStatus;

// Each question takes one second of virtual time and gives the next queued answer.
class ScriptedMicrophone final : public DiagnosticMicrophonePermissionRequesting {
 public:
  // The clock is borrowed and must outlive the microphone.
  explicit ScriptedMicrophone(test::ManualClock* clock) : clock_(clock) {}
  asio::awaitable<Mic> request() override {
    // Counted before the wait, so a question still under way is included. The answer is taken from
    // the queue when the second is over; an empty queue gives unknown, which the service maps to
    // unavailable.
    ++asked;
    co_await clock_->sleep(1s);
    Mic answer = answers.empty() ? Mic::unknown : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return answer;
  }
  std::deque<Mic> answers;
  int asked = 0;

 private:
  test::ManualClock* clock_;
};

class ScriptedPresenter final : public PermissionRequestPresenting {
 public:
  // Has no wait of its own, so the virtual seconds a request takes are the microphone's alone.
  asio::awaitable<PermissionRequestPresentationOutcome> present() override {
    log.push_back("present");
    co_return outcome;
  }
  void dismiss() override { log.push_back("dismiss"); }
  PermissionRequestPresentationOutcome outcome = PermissionRequestPresentationOutcome::applicationActive;
  std::vector<std::string> log;
};

class SystemPermissionServiceTest : public ::testing::Test {
 protected:
  // Runs the request to its end, moving virtual time along.
  PermissionStatus requestAndWait() {
    std::optional<PermissionStatus> result;
    asio::co_spawn(context, service->requestMicrophoneAccess(), [&](std::exception_ptr, PermissionStatus s) {
      result = s;
    });
    // Each round first lets the request reach its sleep, then moves the clock one second and lets
    // it resume; advancing first would move time before anything waits for it. A request with two
    // questions needs two rounds. If ten rounds bring no result, value() throws and the test
    // fails.
    for (int i = 0; i < 10 && !result; ++i) {
      test::runReady(context);
      clock.advance(1s);
      test::runReady(context);
    }
    return result.value();
  }

  asio::io_context context;
  test::ManualClock clock;
  std::shared_ptr<ScriptedMicrophone> microphone = std::make_shared<ScriptedMicrophone>(&clock);
  std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
  std::shared_ptr<test::RecordingSettingsPages> pages = std::make_shared<test::RecordingSettingsPages>();
  std::shared_ptr<SystemPermissionService> service =
      SystemPermissionService::make(context.get_executor(), microphone, presenter, pages);
};

TEST_F(SystemPermissionServiceTest, AnswersOfTheAudioServerMapToPermissions) {
  struct Case {
    Mic answer;
    PermissionStatus expected;
  };
  for (const Case& c : std::vector<Case>{{Mic::authorized, PermissionStatus::granted},
                                         {Mic::denied, PermissionStatus::denied},
                                         {Mic::notDetermined, PermissionStatus::notDetermined},
                                         {Mic::unknown, PermissionStatus::unavailable},
                                         {Mic::requesting, PermissionStatus::unavailable}}) {
    EXPECT_EQ(toPermissionStatus(c.answer), c.expected);
  }
  EXPECT_EQ(test::complete(context, service->applicationAudioStatus()), PermissionStatus::notDetermined);
}

TEST_F(SystemPermissionServiceTest, ADecidedPermissionIsReturnedWithoutShowingAnything) {
  // One queued answer is enough: the first question already decides, so the presenter is left
  // alone.
  microphone->answers = {Mic::authorized};
  EXPECT_EQ(requestAndWait(), PermissionStatus::granted);
  EXPECT_TRUE(presenter->log.empty());
  EXPECT_EQ(microphone->asked, 1);
}

TEST_F(SystemPermissionServiceTest, AnUndecidedPermissionIsAskedBehindThePresenter) {
  // The first answer leads to the presenter, the second is given while the presenter is up and
  // becomes the result.
  microphone->answers = {Mic::notDetermined, Mic::authorized};
  EXPECT_EQ(requestAndWait(), PermissionStatus::granted);
  EXPECT_EQ(presenter->log, (std::vector<std::string>{"present", "dismiss"}));
  EXPECT_EQ(microphone->asked, 2);
}

TEST_F(SystemPermissionServiceTest, WithoutTheUserInFrontTheSystemIsNotAsked) {
  for (auto outcome : {PermissionRequestPresentationOutcome::activationTimedOut,
                       PermissionRequestPresentationOutcome::cancelled}) {
    microphone->asked = 0;
    // The second answer must stay unused: asking again would take it and turn the result into
    // granted. As it is left over, the queue is set anew for each outcome.
    microphone->answers = {Mic::notDetermined, Mic::authorized};
    presenter->outcome = outcome;
    presenter->log.clear();
    EXPECT_EQ(requestAndWait(), PermissionStatus::unavailable);
    // A presentation that failed is dismissed as well, so dismiss() does not depend on the
    // outcome.
    EXPECT_EQ(presenter->log, (std::vector<std::string>{"present", "dismiss"}));
    EXPECT_EQ(microphone->asked, 1);
  }
}

TEST_F(SystemPermissionServiceTest, ConcurrentCallersShareOneRequest) {
  // One shared request uses up both answers. With a request for each caller the microphone would
  // be asked at least three times, which the count of 2 below rules out.
  microphone->answers = {Mic::notDetermined, Mic::denied};
  std::vector<PermissionStatus> results;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(context, service->requestMicrophoneAccess(),
                   [&](std::exception_ptr, PermissionStatus s) { results.push_back(s); });
  }
  // Both callers are spawned before any handler runs, so the second arrives while the first
  // request is still waiting for its answer.
  for (int i = 0; i < 5; ++i) {
    test::runReady(context);
    clock.advance(1s);
    test::runReady(context);
  }
  EXPECT_EQ(results, (std::vector{PermissionStatus::denied, PermissionStatus::denied}));
  EXPECT_EQ(presenter->log, (std::vector<std::string>{"present", "dismiss"}));
  EXPECT_EQ(microphone->asked, 2);

  // The next request is a new one.
  microphone->answers = {Mic::authorized};
  // A result kept from the shared request would give denied here.
  EXPECT_EQ(requestAndWait(), PermissionStatus::granted);
}

// Both permissions are settled on the desktop's sound page; without one nothing is opened.
TEST_F(SystemPermissionServiceTest, EitherPermissionsSettingsAreTheDesktopsSoundPage) {
  test::complete(context, service->openSettings(PermissionKind::microphone));
  test::complete(context, service->openSettings(PermissionKind::applicationAudio));
  EXPECT_EQ(pages->opened, (std::vector<SettingsPage>{SettingsPage::sound, SettingsPage::sound}));

  // Null pages are allowed: openSettings() still completes, and the list keeps the two entries
  // made through the other service.
  auto withoutPages = SystemPermissionService::make(context.get_executor(), microphone, presenter, nullptr);
  test::complete(context, withoutPages->openSettings(PermissionKind::microphone));
  EXPECT_EQ(pages->opened.size(), 2u);
}

}  // namespace
}  // namespace lw
