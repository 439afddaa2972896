/*
 * Feeds microphone readings into the transition and checks both parts of the result, the new state
 * and the effects. A reading goes in with the instant it was taken and a context that supplies the
 * current instant and numbered ids; the state that comes out often goes into the next call, so the
 * order of reports matters. Ids tie the steps together: the activity cycle, the attempt of a shown
 * prompt and the operation of a start or stop. Declining, cancelling or stopping holds for the
 * current cycle, and a quiet microphone is what lets the next meeting open a new one.
 */
#include "state/MicrophoneActivityTransition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "state/TransitionTestContext.h"
#include "state/Transitions.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using testing::numberedContext;
using testing::numberedUuid;
using Effects = std::vector<AppEffect>;

// Readings are dated relative to this instant, so their age can be read off directly:
// `kMicrophoneNow - 6s` is six seconds old.
const ContinuousInstant kMicrophoneNow{1000s};
const MicrophoneActivityState kMeeting = microphone_activity::Active{{1, "Meeting App"}};
const MicrophoneActivityState kTwoApps = microphone_activity::Active{{2, std::nullopt}};
const MicrophoneActivityState kQuiet = microphone_activity::Inactive{};
const MicrophoneActivityState kUnreadable = microphone_activity::Unavailable{};

// Sets what an offer depends on. With any other runtime capability, such as unavailable, a meeting
// is neither offered nor started.
AppState readyToOffer() {
  AppState s;
  s.connection = ConnectionState::paired;
  s.permissions = PermissionsState::ready;
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::prepared;
  return s;
}

// A recording that the microphone started, with its meeting still going on. The active target is
// what marks it as such, as opposed to a recording started by hand. Its cycle is number 900, which
// cannot be confused with the ids a fresh context hands out from 1.
AppState recordingSystemMix() {
  AppState s = readyToOffer();
  s.session = session::Recording{{"system-mix"}};
  s.activeMicrophoneRecordingTarget = FixedSystemCaptureTarget::globalMix;
  s.microphoneActivity = kMeeting;
  s.microphoneActivityObservedAt = kMicrophoneNow - 60s;
  s.microphoneActivityCycle = numberedUuid(900);
  return s;
}

TEST(MicrophoneActivityTransitionTest, TakingTheMicrophoneAsksBeforeStarting) {
  const TransitionContext context = numberedContext(kMicrophoneNow);
  const TransitionResult offered =
      applyMicrophoneActivity(readyToOffer(), kMeeting, kMicrophoneNow - 1s, context);
  EXPECT_TRUE(offered.effects.empty());
  // Ids are handed out in the order they are drawn: the new cycle takes 1 and the prompt's attempt
  // 2. Drawing them the other way round would break these two expectations.
  EXPECT_EQ(offered.state.microphoneActivityCycle, numberedUuid(1));
  EXPECT_EQ(offered.state.recordingPrompt,
            RecordingPromptState{prompt::ConfirmStart{numberedUuid(2)}});
  EXPECT_EQ(offered.state.microphoneActivityObservedAt, kMicrophoneNow - 1s);

  // Another application joins: same cycle, and the prompt already shows.
  const TransitionResult joined = applyMicrophoneActivity(offered.state, kTwoApps, kMicrophoneNow, context);
  AppState expected = offered.state;
  expected.microphoneActivity = kTwoApps;
  expected.microphoneActivityObservedAt = kMicrophoneNow;
  // Comparing the whole result proves that nothing else moved: the cycle and the prompt with its
  // attempt stay, and there is neither an effect nor a rejection.
  EXPECT_EQ(joined, TransitionResult::accepted(expected));
}

TEST(MicrophoneActivityTransitionTest, DecliningTheStartPromptHoldsForTheActivityCycle) {
  const TransitionContext context = numberedContext(kMicrophoneNow);
  // Keeps the new state alone and drops effects and rejection, so that reports can be chained.
  const auto report = [&](const AppState& s, const MicrophoneActivityState& activity) {
    return applyMicrophoneActivity(s, activity, kMicrophoneNow, context).state;
  };
  AppState s = report(readyToOffer(), kMeeting);
  const std::optional<Uuid> shown = attempt(s.recordingPrompt);
  ASSERT_TRUE(shown);
  const TransitionResult declined =
      transitionOnUserIntent(s, intent::DeclineMicrophoneStart{*shown}, context);
  ASSERT_FALSE(declined.rejection);
  // The refusal is stored as the cycle's id and not as a flag, so it runs out by itself once a new
  // cycle begins.
  EXPECT_EQ(declined.state.startPromptSuppressedCycle, s.microphoneActivityCycle);

  // Still the same meeting: another application joining, or a monitor hiccup, asks nothing.
  s = report(declined.state, kTwoApps);
  // An unreadable microphone does not end the cycle. If it did, the meeting report after it would
  // open a new cycle and ask again.
  s = report(s, kUnreadable);
  s = report(s, kMeeting);
  EXPECT_EQ(s.recordingPrompt, RecordingPromptState{prompt::None{}});
  EXPECT_EQ(s.microphoneActivityCycle, declined.state.microphoneActivityCycle);

  // The microphone went quiet: the next meeting is a new cycle and is offered again.
  s = report(s, kQuiet);
  s = report(s, kMeeting);
  EXPECT_TRUE(std::holds_alternative<prompt::ConfirmStart>(s.recordingPrompt));
  EXPECT_NE(s.microphoneActivityCycle, declined.state.microphoneActivityCycle);
}

// Cancelling a start or stopping a recording during a meeting is the user's "no" for that
// meeting: another application joining must not start a recording behind their back.
TEST(MicrophoneActivityTransitionTest, EndingAStartOrRecordingHoldsForTheActivityCycle) {
  const TransitionContext context = numberedContext(kMicrophoneNow);
  const auto report = [&](const AppState& s, const MicrophoneActivityState& activity) {
    return applyMicrophoneActivity(s, activity, kMicrophoneNow, context).state;
  };
  AppState quietReady = readyToOffer();
  // Without the question, an offer shows up as a session that is preparing, which makes an
  // unwanted start easy to detect below.
  quietReady.recordingAutomationPreferences.asksBeforeStart = false;
  const AppState preparing = report(quietReady, kMeeting);
  ASSERT_TRUE(std::holds_alternative<session::AdHocPreparing>(preparing.session));
  // The recording is put in place while the microphone is quiet, and the meeting begins
  // afterwards. The microphone therefore did not start this recording, yet stopping it must still
  // count as the refusal for that meeting's cycle.
  AppState manual = report(quietReady, kQuiet);
  manual.session = session::Recording{{"meeting-app"}};
  manual = report(manual, kMeeting);
  AppState systemMix = recordingSystemMix();
  systemMix.recordingAutomationPreferences.asksBeforeStart = false;

  struct Case {
    const char* name;
    AppState state;
    UserIntent intent;
  };
  const Case cases[] = {
      {"microphone start cancelled", preparing, intent::CancelAdHocRecording{}},
      {"microphone recording stopped", systemMix, intent::StopRecording{}},
      {"manual recording stopped", manual, intent::StopRecording{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransitionResult ended = transitionOnUserIntent(c.state, c.intent, context);
    ASSERT_FALSE(ended.rejection);
    AppState s = ended.state;
    // Idle is the session from which a start would be possible, so the suppressed cycle is what
    // holds the next report back.
    s.session = session::Idle{};  // the stopped recording has been saved
    const TransitionResult joined = applyMicrophoneActivity(s, kTwoApps, kMicrophoneNow, context);
    EXPECT_TRUE(joined.effects.empty());
    EXPECT_EQ(joined.state.session, SessionState{session::Idle{}});

    // The next meeting starts again.
    s = report(report(joined.state, kQuiet), kMeeting);
    EXPECT_TRUE(std::holds_alternative<session::AdHocPreparing>(s.session));
  }
}

TEST(MicrophoneActivityTransitionTest, TakingTheMicrophoneStartsWhenNotAsked) {
  AppState s = readyToOffer();
  s.recordingAutomationPreferences.asksBeforeStart = false;
  s.recordingAutomationPreferences.keepsRecordingsOfAnyLength = false;
  const TransitionResult started =
      applyMicrophoneActivity(s, kMeeting, kMicrophoneNow, numberedContext(kMicrophoneNow));
  // The cycle takes id 1, so the operation is 2. The same id appears in the effect, in the session
  // and in the preparation operation, which lets a later answer be matched to this start. The last
  // field is false, as is the preference for keeping recordings of any length.
  EXPECT_EQ(started.effects, (Effects{effect::BeginAdHocRecording{
                                 FixedSystemCaptureTarget::globalMix, numberedUuid(2), false}}));
  const SessionState preparing =
      session::AdHocPreparing{FixedSystemCaptureTarget::globalMix, numberedUuid(2)};
  EXPECT_EQ(started.state.session, preparing);
  EXPECT_EQ(started.state.microphoneTriggeredAdHocPreparationOperation, numberedUuid(2));
  EXPECT_FALSE(started.rejection);

  // Nothing is offered while the runtime is not prepared.
  s.adHocRecordingRuntimeCapability = AdHocRecordingRuntimeCapability::unavailable;
  const TransitionResult notOffered =
      applyMicrophoneActivity(s, kMeeting, kMicrophoneNow, numberedContext(kMicrophoneNow));
  EXPECT_TRUE(notOffered.effects.empty());
  EXPECT_EQ(notOffered.state.session, SessionState{session::Idle{}});
}

TEST(MicrophoneActivityTransitionTest, TwoFreshQuietReportsScheduleOneStop) {
  const TransitionContext context = numberedContext(kMicrophoneNow);
  AppState s = recordingSystemMix();
  s.recordingAutomationPreferences.stopDelay = RecordingStopDelay::threeMinutes;
  // Microphone-triggered recordings follow the microphone even with monitoring switched off.
  s.recordingAutomationPreferences.monitorsMicrophoneActivity = false;

  // The cycle is already set to 900, so the first id drawn, 1, goes to the stop operation.
  const TransitionResult first = applyMicrophoneActivity(s, kQuiet, kMicrophoneNow - 2s, context);
  EXPECT_EQ(
      first.effects,
      (Effects{effect::ScheduleMicrophoneStop{numberedUuid(1), RecordingStopDelay::threeMinutes}}));
  EXPECT_EQ(first.state.microphoneStopOperation, numberedUuid(1));

  // A stop is already scheduled, so the second quiet report must neither schedule another nor
  // replace the operation; the running delay goes on.
  const TransitionResult second = applyMicrophoneActivity(first.state, kQuiet, kMicrophoneNow - 1s, context);
  EXPECT_TRUE(second.effects.empty());
  EXPECT_EQ(second.state.microphoneStopOperation, numberedUuid(1));

  // The microphone comes back: the stop is called off and a new cycle begins.
  const TransitionResult back = applyMicrophoneActivity(second.state, kMeeting, kMicrophoneNow, context);
  // The cancellation names the operation that was scheduled, 1, and the new cycle then takes the
  // next id, 2.
  EXPECT_EQ(back.effects, (Effects{effect::CancelMicrophoneStop{numberedUuid(1)}}));
  EXPECT_FALSE(back.state.microphoneStopOperation);
  EXPECT_EQ(back.state.microphoneActivityCycle, numberedUuid(2));
}

// Idle, a repeated reading changes nothing, not even the instant, so that nothing is published;
// during a system-mix recording a repeated quiet reading keeps the quiet fresh for the stop.
TEST(MicrophoneActivityTransitionTest, ARepeatedReadingMovesTheInstantOnlyWhileARecordingNeedsIt) {
  const TransitionContext context = numberedContext(kMicrophoneNow);
  for (const MicrophoneActivityState& activity : {kQuiet, kMeeting, kUnreadable}) {
    AppState idle = readyToOffer();
    idle.microphoneActivity = activity;
    idle.microphoneActivityObservedAt = kMicrophoneNow - 30s;
    idle.recordingPrompt = prompt::ConfirmStart{numberedUuid(903)};
    // The reading is 30 seconds newer than the stored one, but an equal result means that the
    // stored instant stays. The prompt survives too, even beside a quiet or unreadable microphone.
    EXPECT_EQ(applyMicrophoneActivity(idle, activity, kMicrophoneNow, context), TransitionResult::accepted(idle));
  }

  AppState recording = recordingSystemMix();
  recording.microphoneActivity = kQuiet;
  recording.microphoneActivityObservedAt = kMicrophoneNow - 4s;
  recording.microphoneStopOperation = numberedUuid(904);
  const TransitionResult repeated = applyMicrophoneActivity(recording, kQuiet, kMicrophoneNow - 1s, context);
  EXPECT_TRUE(repeated.effects.empty());
  EXPECT_EQ(repeated.state.microphoneActivityObservedAt, kMicrophoneNow - 1s);
  // The repeated reading moved the instant from 4 seconds before now to 1 second before, so at
  // three seconds after now the quiet is 4 seconds old and still counts as recent. With the old
  // instant it would be 7 seconds old.
  EXPECT_TRUE(repeated.state.microphoneWentQuietRecently(kMicrophoneNow + 3s));
}

// A reading of 6 seconds is too old to base a stop on. The quiet is not believed, so the pending
// stop is cancelled and the stop prompt withdrawn, and no new stop takes their place.
TEST(MicrophoneActivityTransitionTest, AStaleQuietReportCancelsAndSchedulesNothing) {
  AppState s = recordingSystemMix();
  s.microphoneStopOperation = numberedUuid(901);
  s.recordingPrompt = prompt::ConfirmStop{numberedUuid(902)};
  const TransitionResult r = applyMicrophoneActivity(s, kQuiet, kMicrophoneNow - 6s, numberedContext(kMicrophoneNow));
  EXPECT_EQ(r.effects, (Effects{effect::CancelMicrophoneStop{numberedUuid(901)}}));
  EXPECT_FALSE(r.state.microphoneStopOperation);
  EXPECT_EQ(r.state.recordingPrompt, RecordingPromptState{prompt::None{}});
}

TEST(MicrophoneActivityTransitionTest, KeptRecordingIsNotStoppedAgainInTheSameCycle) {
  AppState s = recordingSystemMix();
  s.microphoneActivity = kQuiet;
  s.microphoneActivityObservedAt = kMicrophoneNow - 30s;
  // Matches the running cycle, which is how the decision to keep the recording is stored. The
  // report below is dated now, so it is not its age that prevents the stop.
  s.stopPromptSuppressedCycle = s.microphoneActivityCycle;
  const TransitionResult r = applyMicrophoneActivity(s, kQuiet, kMicrophoneNow, numberedContext(kMicrophoneNow));
  EXPECT_TRUE(r.effects.empty());
  EXPECT_FALSE(r.state.microphoneStopOperation);
}

TEST(MicrophoneActivityTransitionTest, ReportsAreRefusedWhileNotMonitoring) {
  AppState s = readyToOffer();
  s.recordingAutomationPreferences.monitorsMicrophoneActivity = false;
  // The refusal hands back the state unchanged. This is the idle case; a recording that the
  // microphone started still accepts reports with monitoring off.
  EXPECT_EQ(applyMicrophoneActivity(s, kMeeting, kMicrophoneNow, numberedContext(kMicrophoneNow)),
            TransitionResult::rejected(s, TransitionRejection::invalidTransition));
}

// An unreadable microphone no longer supports the offer, so both the prompt and the confirming
// session have to go; leaving the session would keep the app waiting for an answer to a question
// that is no longer shown.
TEST(MicrophoneActivityTransitionTest, AnUnreadableMicrophoneWithdrawsTheStartPrompt) {
  AppState s = readyToOffer();
  s.microphoneActivity = kMeeting;
  s.session = session::AdHocConfirming{};
  s.recordingPrompt = prompt::ConfirmStart{numberedUuid(900)};
  const TransitionResult r = applyMicrophoneActivity(s, kUnreadable, kMicrophoneNow, numberedContext(kMicrophoneNow));
  EXPECT_TRUE(r.effects.empty());
  EXPECT_EQ(r.state.recordingPrompt, RecordingPromptState{prompt::None{}});
  EXPECT_EQ(r.state.session, SessionState{session::Idle{}});
}

}  // namespace
}  // namespace lw
