#include "app/NotificationAuthorizationEffectHandler.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/ServiceEvent.h"
#include "support/InMemoryUserDefaults.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// Answers after one second of virtual time, so that a request stays in flight until the test
// moves the clock.
class SlowNotificationService final : public NotificationAuthorizationServicing {
 public:
  explicit SlowNotificationService(test::ManualClock* clock) : clock_(clock) {}

  asio::awaitable<NotificationAuthorizationState> authorizationState() override {
    log.push_back("state");
    co_return state;
  }
  asio::awaitable<NotificationAuthorizationState> requestAuthorization() override {
    log.push_back("request");
    co_await clock_->sleep(1s);
    co_return state;
  }
  asio::awaitable<void> openSettings() override {
    log.push_back("settings");
    co_return;
  }
  asio::awaitable<void> deliver(RecordingNotificationKind kind, bool playsSound) override {
    log.push_back("deliver " + std::to_string(static_cast<int>(kind)) + (playsSound ? " sound" : " silent"));
    co_return;
  }

  NotificationAuthorizationState state = NotificationAuthorizationState::authorized;
  std::vector<std::string> log;

 private:
  test::ManualClock* clock_;
};

Uuid uuid(std::uint8_t last) {
  Uuid::Bytes bytes{};
  bytes[15] = last;
  return Uuid(bytes);
}

class NotificationAuthorizationEffectHandlerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    clock.advance(1h);
    test::runReady(context);
  }

  asio::io_context context;
  test::ManualClock clock;
  std::shared_ptr<SlowNotificationService> service = std::make_shared<SlowNotificationService>(&clock);
  std::shared_ptr<NotificationAuthorizationEffectHandler> handler =
      NotificationAuthorizationEffectHandler::make(context.get_executor(), service);
  std::vector<ServiceEvent> sent;
  ServiceEventSender send = [this](ServiceEvent event) { sent.push_back(std::move(event)); };
};

TEST_F(NotificationAuthorizationEffectHandlerTest, RefreshesAnswerWithTheStateAndNothingRunsInsideHandle) {
  service->state = NotificationAuthorizationState::denied;
  handler->handle(effect::RefreshNotificationAuthorizationForBootstrap{uuid(1)}, send);
  handler->handle(effect::RefreshNotificationAuthorization{}, send);
  EXPECT_TRUE(service->log.empty());
  test::runReady(context);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], ServiceEvent(event::NotificationAuthorizationChangedForBootstrap{
                         uuid(1), NotificationAuthorizationState::denied}));
  EXPECT_EQ(sent[1], ServiceEvent(event::NotificationAuthorizationChanged{NotificationAuthorizationState::denied}));
}

TEST_F(NotificationAuthorizationEffectHandlerTest, OneRequestAtATimeAnsweredForTheFirstOperation) {
  handler->handle(effect::RequestNotificationAuthorization{uuid(1)}, send);
  test::runReady(context);
  handler->handle(effect::RequestNotificationAuthorization{uuid(2)}, send);
  test::runReady(context);
  EXPECT_EQ(service->log, std::vector<std::string>{"request"});
  clock.advance(1s);
  test::runReady(context);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], ServiceEvent(event::NotificationAuthorizationChangedFor{
                         uuid(1), NotificationAuthorizationState::authorized}));

  // Once answered, the next request runs.
  handler->handle(effect::RequestNotificationAuthorization{uuid(3)}, send);
  test::runReady(context);
  clock.advance(1s);
  test::runReady(context);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], ServiceEvent(event::NotificationAuthorizationChangedFor{
                         uuid(3), NotificationAuthorizationState::authorized}));
}

TEST_F(NotificationAuthorizationEffectHandlerTest, AnswerOfAHandlerThatIsGoneIsDropped) {
  handler->handle(effect::RequestNotificationAuthorization{uuid(1)}, send);
  test::runReady(context);
  handler.reset();
  clock.advance(1s);
  test::runReady(context);
  EXPECT_TRUE(sent.empty());
}

TEST_F(NotificationAuthorizationEffectHandlerTest, DeliveryAndSettingsReportNothingAndOtherEffectsAreIgnored) {
  handler->handle(effect::DeliverRecordingNotification{RecordingNotificationKind::uploadFailed, true}, send);
  handler->handle(effect::DeliverRecordingNotification{RecordingNotificationKind::started, false}, send);
  handler->handle(effect::OpenNotificationSettings{}, send);
  handler->handle(effect::StopRecording{}, send);
  test::runReady(context);
  EXPECT_EQ(service->log, (std::vector<std::string>{"deliver 4 sound", "deliver 1 silent", "settings"}));
  EXPECT_TRUE(sent.empty());
}

// A closed recording's failing streak is told once: the failures of the automatic retries that
// follow are not. Its success, or a transfer taken up by the user, ends the streak; other
// recordings and notifications about no recording are told as ever.
TEST_F(NotificationAuthorizationEffectHandlerTest, ARecordingsFailingStreakIsToldOnce) {
  struct Step {
    std::string what;
    std::function<void()> happen;
    bool told;
  };
  const auto failed = [&](std::string id) {
    return [this, id] {
      handler->handle(effect::DeliverRecordingNotification{RecordingNotificationKind::uploadFailed, true, id}, send);
    };
  };
  const auto succeeded = [&](std::string id) {
    return [this, id] {
      handler->handle(effect::DeliverRecordingNotification{RecordingNotificationKind::uploadSucceeded, false, id},
                      send);
    };
  };
  const std::vector<Step> steps = {
      {"first failure", failed("rec-1"), true},
      {"automatic retry fails", failed("rec-1"), false},
      {"and again", failed("rec-1"), false},
      {"another recording's first failure", failed("rec-2"), true},
      {"a failure about no recording", failed(""), true},
      {"after it the automatic retries still fail", failed("rec-1"), false},
      {"the user's Retry", [this] { handler->transferTakenUp("rec-1"); }, false},
      {"fails again", failed("rec-1"), true},
      {"an automatic retry succeeds", succeeded("rec-1"), true},
      {"a new failure after the success", failed("rec-1"), true},
      {"the other one's retries still fail", failed("rec-2"), false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    service->log.clear();
    step.happen();
    test::runReady(context);
    EXPECT_EQ(!service->log.empty(), step.told);
  }
}

TEST(RecordingNotificationContentTest, TextsComeFromTheGivenLanguage) {
  auto localization = std::make_shared<AppLocalization>(
      std::make_shared<test::InMemoryUserDefaults>(), std::vector<std::string>{"en"},
      LocalizationTables({{"en", {{"notification.recording.title", "Companion"},
                                  {"notification.recording.uploadFailed", "Upload failed"},
                                  {"notification.pairing.title", "Connected"}}},
                          {"de-CH", {{"notification.recording.title", "Begleiter"},
                                     {"notification.recording.uploadFailed", "Hochladen fehlgeschlagen"}}}}));
  EXPECT_EQ(makeRecordingNotificationContent(RecordingNotificationKind::uploadFailed, true,
                                             AppLanguagePreference::swissGerman, *localization),
            (RecordingNotificationContent{"Begleiter", "Hochladen fehlgeschlagen", true}));
  // A text the language lacks falls back to English, then to its key.
  EXPECT_EQ(makeRecordingNotificationContent(RecordingNotificationKind::pairingSucceeded, false,
                                             AppLanguagePreference::swissGerman, *localization),
            (RecordingNotificationContent{"Connected", "notification.pairing.succeeded", false}));
}

}  // namespace
}  // namespace lw
