#include "ui/DashboardCardsModel.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Glyph = RecorderCardModel::Glyph;

MenuActionPresentation offered(UserIntent intent) { return {std::move(intent), "title", "hint"}; }

TEST(DashboardCardsModelTest, TheRecordButtonTakesTheFirstOfItsIntentsThatIsOffered) {
  struct Case {
    const char* name;
    OnboardingState onboarding;
    std::vector<UserIntent> offeredIntents;
    std::optional<UserIntent> chosen;
  };
  const Case cases[] = {
      {"stop wins over start", OnboardingState::ready,
       {intent::RequestManualRecording{}, intent::StopRecording{}}, intent::StopRecording{}},
      {"retry stop before start", OnboardingState::ready, {intent::CancelAdHocRecording{}, intent::RetryStop{}},
       intent::RetryStop{}},
      {"start when ready", OnboardingState::ready, {intent::BeginPairing{}, intent::RequestManualRecording{}},
       intent::RequestManualRecording{}},
      {"confirm before cancel", OnboardingState::notificationSetup,
       {intent::CancelAdHocRecording{}, intent::ConfirmAdHocRecording{}}, intent::ConfirmAdHocRecording{}},
      {"no start during setup", OnboardingState::microphoneSetup, {intent::RequestManualRecording{}}, std::nullopt},
      {"cancel during setup", OnboardingState::checking,
       {intent::ConfirmAdHocRecording{}, intent::CancelAdHocRecording{}}, intent::CancelAdHocRecording{}},
      {"nothing of its own", OnboardingState::ready, {intent::Disconnect{}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.onboarding = c.onboarding;
    AppPresentation presentation;
    for (const UserIntent& i : c.offeredIntents) presentation.actions.push_back(offered(i));
    auto p = DashboardRecordingPresentation::fromState(state, presentation);
    EXPECT_EQ(p.action ? std::optional<UserIntent>(p.action->intent) : std::nullopt, c.chosen);
  }
}

TEST(DashboardCardsModelTest, TheRecorderCardShowsItsGlyphEnablingAndTexts) {
  struct Case {
    const char* name;
    std::optional<UserIntent> action;
    bool indicator;
    bool stopping;
    RecorderCardModel expected;
  };
  const Case cases[] = {
      {"unavailable", std::nullopt, false, false,
       {std::nullopt, Glyph::none, false, 0.5, "action.startRecording", "dashboard.recordUnavailable", "status", false,
        "dashboard.recordUnavailable", false, false}},
      {"start", intent::RequestManualRecording{}, false, false,
       {intent::RequestManualRecording{}, Glyph::none, true, 1.0, "title", "hint", "status", false, "hint", true,
        false}},
      {"cancel shows a cross", intent::CancelAdHocRecording{}, false, false,
       {intent::CancelAdHocRecording{}, Glyph::cross, true, 1.0, "title", "hint", "status", false, "hint", true,
        false}},
      {"cancel while recording shows the square", intent::CancelAdHocRecording{}, true, false,
       {intent::CancelAdHocRecording{}, Glyph::stopSquare, true, 1.0, "title", "hint", "status", true, "hint", true,
        true}},
      {"stopping without action", std::nullopt, false, true,
       {std::nullopt, Glyph::stopSquare, false, 0.5, "action.startRecording", "dashboard.recordUnavailable", "status",
        false, "dashboard.recordUnavailable", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashboardRecordingPresentation p;
    if (c.action) p.action = offered(*c.action);
    p.showsRecordingIndicator = c.indicator;
    p.isStopping = c.stopping;
    p.statusKey = "status";
    EXPECT_EQ(recorderCardModel(p), c.expected);
  }
}

TEST(DashboardCardsModelTest, TheStatusPillAndStoppingFollowTheState) {
  AppState state;
  state.onboarding = OnboardingState::ready;
  state.recordingAutomationPreferences.monitorsMicrophoneActivity = true;
  EXPECT_EQ(DashboardRecordingPresentation::fromState(state).statusKey, "dashboard.readyMonitoring");
  state.recordingAutomationPreferences.monitorsMicrophoneActivity = false;
  EXPECT_EQ(DashboardRecordingPresentation::fromState(state).statusKey, "compactMenu.ready");

  state.session = session::Stopping{RecordingCandidate{"system-mix"}};
  auto stopping = DashboardRecordingPresentation::fromState(state);
  EXPECT_TRUE(stopping.isStopping);
  EXPECT_EQ(stopping.statusKey, AppPresentation::fromState(state).titleKey);
  state.session = session::StopRecovery{RecordingCandidate{"system-mix"}};
  EXPECT_TRUE(DashboardRecordingPresentation::fromState(state).isStopping);

  // Idle but still in setup: the presentation's headline.
  state.session = session::Idle{};
  state.onboarding = OnboardingState::microphoneSetup;
  auto setup = DashboardRecordingPresentation::fromState(state);
  EXPECT_FALSE(setup.isStopping);
  EXPECT_EQ(setup.statusKey, AppPresentation::fromState(state).titleKey);

  state.session = session::Recording{RecordingCandidate{"system-mix"}};
  state.onboarding = OnboardingState::ready;
  EXPECT_EQ(DashboardRecordingPresentation::fromState(state).showsRecordingIndicator,
            AppPresentation::fromState(state).menuBarIcon.showsRecordingIndicator);
}

TEST(DashboardCardsModelTest, TheClockCountsWholeSecondsAndNeverGoesBelowZero) {
  const WallDate now = WallDate(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}) + 12h;
  EXPECT_EQ(formatRecorderElapsedTime(now - 3725s, now), "01:02:05");
  EXPECT_EQ(formatRecorderElapsedTime(now - 3725s - 999ms, now), "01:02:05");
  EXPECT_EQ(formatRecorderElapsedTime(std::nullopt, now), "00:00:00");
  EXPECT_EQ(formatRecorderElapsedTime(now + 5s, now), "00:00:00");
  EXPECT_EQ(formatRecorderElapsedTime(now - 360000s - 59s, now), "100:00:59");
}

TEST(DashboardCardsModelTest, SourceRowsShowTrackHealthOnlyWhileRecording) {
  AppState state;
  state.trackHealth = {TrackStatus::healthy, TrackStatus::degraded};
  AppPresentation presentation;
  SourcesCardModel idle = sourcesCardModel(state, presentation);
  EXPECT_EQ(idle.microphone, (SourceRowModel{"mic", "settings.microphonePermission.label",
                                             "dashboard.defaultMicrophone", std::nullopt, false}));
  EXPECT_EQ(idle.applicationAudio.trackStatusKey, std::nullopt);

  presentation.menuBarIcon.showsRecordingIndicator = true;
  SourcesCardModel recording = sourcesCardModel(state, presentation);
  EXPECT_EQ(recording.microphone.trackStatusKey, "track.healthy");
  EXPECT_TRUE(recording.microphone.trackStatusIsHealthy);
  EXPECT_EQ(recording.applicationAudio, (SourceRowModel{"speaker.wave.2", "settings.applicationAudioPermission.label",
                                                        "dashboard.globalAudio", "track.degraded", false}));
  for (TrackStatus status : kAllTrackStatuses) {
    state.trackHealth.system = status;
    auto row = sourcesCardModel(state, presentation).applicationAudio;
    EXPECT_EQ(row.trackStatusKey, std::string(trackValueKey(status)));
    EXPECT_EQ(row.trackStatusIsHealthy, status == TrackStatus::healthy);
  }
}

}  // namespace
}  // namespace lw
