#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/UserDefaultsOnboardingSchemaStore.h"
#include "app/UserDefaultsRecordingAutomationPreferencesStore.h"
#include "state/InstallationDefaults.h"
#include "support/InMemoryUserDefaults.h"

namespace lw {
namespace {

const std::vector<std::string_view> kBooleanKeys{
    "recordingAutomation.monitorsMicrophoneActivity", "recordingAutomation.asksBeforeStart",
    "recordingAutomation.asksBeforeStop",             "recordingAutomation.playsNotificationSounds",
    "recordingAutomation.uploadsAutomatically",       "recordingAutomation.keepsRecordingsOfAnyLength",
};
constexpr std::string_view kStopDelayKey = "recordingAutomation.stopDelay";
constexpr std::string_view kPendingKey = "installation.initialLoginRegistrationPending";

class AutomationDefaultsTest : public ::testing::Test {
 protected:
  RecordingAutomationPreferences load() const { return preferences.load(); }

  std::shared_ptr<test::InMemoryUserDefaults> defaults =
      std::make_shared<test::InMemoryUserDefaults>();
  UserDefaultsRecordingAutomationPreferencesStore preferences{defaults};
  UserDefaultsOnboardingSchemaStore onboarding{defaults};
  InstallationDefaults installation{defaults};
};

TEST_F(AutomationDefaultsTest, EmptyDefaultsLoadAsEveryDefault) {
  EXPECT_EQ(load(), RecordingAutomationPreferences{});
  EXPECT_EQ(load().stopDelay, RecordingStopDelay::sixtySeconds);
  EXPECT_TRUE(defaults->isEmpty());
}

TEST_F(AutomationDefaultsTest, BooleansLoadAsStoredAndAsTrueWhenOfAnotherType) {
  for (std::string_view key : kBooleanKeys) defaults->setBool(key, false);
  RecordingAutomationPreferences allOff = load();
  EXPECT_FALSE(allOff.monitorsMicrophoneActivity || allOff.asksBeforeStart ||
               allOff.asksBeforeStop || allOff.playsNotificationSounds ||
               allOff.uploadsAutomatically || allOff.keepsRecordingsOfAnyLength);

  defaults->setString(kBooleanKeys[0], "false");
  defaults->setInteger(kBooleanKeys[1], 0);
  RecordingAutomationPreferences mixed = load();
  EXPECT_TRUE(mixed.monitorsMicrophoneActivity);
  EXPECT_TRUE(mixed.asksBeforeStart);
  EXPECT_FALSE(mixed.asksBeforeStop);
}

// Only the four delays a user can pick load back as themselves; the three short ones, although
// valid values, load as five minutes, as does any other number or a value that is no number.
TEST_F(AutomationDefaultsTest, OnlyTheSelectableStopDelaysLoadAsThemselvesAndAnythingElseAsFiveMinutes) {
  struct Row {
    DefaultsValue stored;
    RecordingStopDelay expected;
  };
  const std::vector<Row> rows{
      {std::int64_t{0}, RecordingStopDelay::fiveMinutes},
      {std::int64_t{10}, RecordingStopDelay::fiveMinutes},
      {std::int64_t{30}, RecordingStopDelay::fiveMinutes},
      {std::int64_t{60}, RecordingStopDelay::sixtySeconds},
      {std::int64_t{180}, RecordingStopDelay::threeMinutes},
      {std::int64_t{300}, RecordingStopDelay::fiveMinutes},
      {std::int64_t{600}, RecordingStopDelay::tenMinutes},
      {600.0, RecordingStopDelay::tenMinutes},
      {std::int64_t{45}, RecordingStopDelay::fiveMinutes},
      {std::int64_t{-10}, RecordingStopDelay::fiveMinutes},
      {1e300, RecordingStopDelay::fiveMinutes},
      {std::string("60"), RecordingStopDelay::fiveMinutes},
      {true, RecordingStopDelay::fiveMinutes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.stored));
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, bool>) defaults->setBool(kStopDelayKey, value);
          if constexpr (std::is_same_v<T, std::int64_t>) defaults->setInteger(kStopDelayKey, value);
          if constexpr (std::is_same_v<T, double>) defaults->setDouble(kStopDelayKey, value);
          if constexpr (std::is_same_v<T, std::string>) defaults->setString(kStopDelayKey, value);
        },
        row.stored);
    EXPECT_EQ(load().stopDelay, row.expected);
  }
}

// Every delay is written as its seconds; a short one, once stored, comes back as five minutes.
TEST_F(AutomationDefaultsTest, SaveWritesEveryKeyAndTheShortDelaysLoadBackAsFiveMinutes) {
  for (RecordingStopDelay delay : kAllRecordingStopDelays) {
    SCOPED_TRACE(seconds(delay));
    RecordingAutomationPreferences saved;
    saved.asksBeforeStart = false;
    saved.keepsRecordingsOfAnyLength = false;
    saved.stopDelay = delay;
    preferences.save(saved);
    EXPECT_EQ(defaults->integer(kStopDelayKey).value(), seconds(delay));
    RecordingAutomationPreferences expected = saved;
    if (seconds(delay) < 60) expected.stopDelay = RecordingStopDelay::fiveMinutes;
    EXPECT_EQ(load(), expected);
  }
  for (std::string_view key : kBooleanKeys) EXPECT_TRUE(defaults->boolean(key).value()) << key;
}

TEST_F(AutomationDefaultsTest, FreshInstallationIsPendingAndKeepsTheSixtySecondDefault) {
  EXPECT_TRUE(installation.initialLoginRegistrationPending());
  EXPECT_EQ(defaults->boolean(kPendingKey).value(), true);
  EXPECT_FALSE(defaults->object(kStopDelayKey));
  EXPECT_EQ(load().stopDelay, RecordingStopDelay::sixtySeconds);
}

TEST_F(AutomationDefaultsTest, UsedInstallationIsNotPendingAndKeepsItsFiveMinuteDelay) {
  defaults->setString("presentation.language", "de");
  EXPECT_FALSE(installation.initialLoginRegistrationPending());
  EXPECT_EQ(defaults->boolean(kPendingKey).value(), false);
  EXPECT_EQ(defaults->integer(kStopDelayKey).value(), 300);
  EXPECT_EQ(load().stopDelay, RecordingStopDelay::fiveMinutes);

  // A stored delay is left alone.
  auto used = std::make_shared<test::InMemoryUserDefaults>();
  used->setInteger(kStopDelayKey, 10);
  EXPECT_FALSE(InstallationDefaults{used}.initialLoginRegistrationPending());
  EXPECT_EQ(used->integer(kStopDelayKey).value(), 10);
}

TEST_F(AutomationDefaultsTest, StoredInstallationFlagWinsAndNothingIsWritten) {
  for (bool stored : {false, true}) {
    auto flagOnly = std::make_shared<test::InMemoryUserDefaults>();
    flagOnly->setBool(kPendingKey, stored);
    EXPECT_EQ(InstallationDefaults{flagOnly}.initialLoginRegistrationPending(), stored);
    EXPECT_FALSE(flagOnly->object(kStopDelayKey));
  }
  // A flag of another type does not count: the domain is in use, so the result is false.
  defaults->setString(kPendingKey, "yes");
  EXPECT_FALSE(installation.initialLoginRegistrationPending());
  EXPECT_EQ(defaults->boolean(kPendingKey).value(), false);
}

TEST_F(AutomationDefaultsTest, OnboardingFlags) {
  EXPECT_FALSE(onboarding.isOnboardingComplete());
  EXPECT_FALSE(onboarding.notificationAuthorizationDeferred());

  defaults->setInteger("onboarding.schemaVersion", 2);
  EXPECT_FALSE(onboarding.isOnboardingComplete());
  onboarding.markOnboardingComplete();
  EXPECT_EQ(defaults->integer("onboarding.schemaVersion").value(), 1);
  EXPECT_TRUE(onboarding.isOnboardingComplete());

  onboarding.setNotificationAuthorizationDeferred(true);
  EXPECT_TRUE(onboarding.notificationAuthorizationDeferred());
  onboarding.setNotificationAuthorizationDeferred(false);
  EXPECT_EQ(defaults->boolean("onboarding.notificationAuthorizationDeferred").value(), false);
  defaults->setString("onboarding.notificationAuthorizationDeferred", "true");
  EXPECT_FALSE(onboarding.notificationAuthorizationDeferred());
}

}  // namespace
}  // namespace lw
