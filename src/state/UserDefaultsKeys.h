#pragma once

#include <string_view>

namespace lw::defaults_key {

// The automation preferences: six Booleans and the stop delay in whole seconds (an integer).
inline constexpr std::string_view kMonitorsMicrophoneActivity =
    "recordingAutomation.monitorsMicrophoneActivity";
inline constexpr std::string_view kAsksBeforeStart = "recordingAutomation.asksBeforeStart";
inline constexpr std::string_view kStopDelay = "recordingAutomation.stopDelay";
inline constexpr std::string_view kAsksBeforeStop = "recordingAutomation.asksBeforeStop";
inline constexpr std::string_view kPlaysNotificationSounds =
    "recordingAutomation.playsNotificationSounds";
inline constexpr std::string_view kUploadsAutomatically = "recordingAutomation.uploadsAutomatically";
inline constexpr std::string_view kKeepsRecordingsOfAnyLength =
    "recordingAutomation.keepsRecordingsOfAnyLength";

// Boolean: the first registration to start at login has not been settled yet.
inline constexpr std::string_view kInitialLoginRegistrationPending =
    "installation.initialLoginRegistrationPending";

// Integer: 1 once the first-run setup has been completed.
inline constexpr std::string_view kOnboardingSchemaVersion = "onboarding.schemaVersion";
// Boolean: the user chose to decide on notifications later.
inline constexpr std::string_view kNotificationAuthorizationDeferred =
    "onboarding.notificationAuthorizationDeferred";

}  // namespace lw::defaults_key
