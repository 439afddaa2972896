/*
 * Checks the value semantics of the state machine's inputs, effects and results: equality,
 * hashing, copying, moving and assignment. Intents and events are compared by case and by payload,
 * and both can be wrapped in a StateMachineInput. The result factories and the shared effect
 * helpers are checked against literal values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "state/StateMachineInput.h"
#include "state/TransitionResult.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

const Uuid kOperation = *Uuid::parse("00000000-0000-4000-8000-00000000000a");

// Equal intents must have equal hashes. The unequal hash checks go further than a hash promises in
// general, since collisions are allowed; they show for these values that both the case and the
// payload feed the hash.
TEST(InputsAndEffectsTest, UserIntentsCompareAndHashByCaseAndPayload) {
  const std::hash<UserIntent> hash;
  const UserIntent retry = intent::RetryBackgroundUpload{"rec-1"};
  const UserIntent sameRetry = intent::RetryBackgroundUpload{"rec-1"};
  EXPECT_EQ(retry, sameRetry);
  EXPECT_EQ(hash(retry), hash(sameRetry));

  EXPECT_NE(UserIntent{intent::SelectAssociatedMeeting{1}},
            UserIntent{intent::SelectAssociatedMeeting{2}});
  EXPECT_NE(hash(UserIntent{intent::SelectAssociatedMeeting{1}}),
            hash(UserIntent{intent::SelectAssociatedMeeting{2}}));
  // Same payload, different case.
  EXPECT_NE(retry, UserIntent{intent::RetryBackgroundFinalization{"rec-1"}});
  EXPECT_NE(hash(retry), hash(UserIntent{intent::RetryBackgroundFinalization{"rec-1"}}));
  EXPECT_NE(hash(UserIntent{intent::SetStartAtLogin{true}}),
            hash(UserIntent{intent::SetStartAtLogin{false}}));
  EXPECT_NE(hash(UserIntent{intent::SetStopDelay{RecordingStopDelay::immediate}}),
            hash(UserIntent{intent::SetStopDelay{RecordingStopDelay::tenSeconds}}));
  EXPECT_NE(hash(UserIntent{intent::OpenPermissionSettings{PermissionKind::microphone}}),
            hash(UserIntent{intent::OpenPermissionSettings{PermissionKind::applicationAudio}}));
  EXPECT_NE(hash(UserIntent{intent::SelectCandidate{{"a"}}}),
            hash(UserIntent{intent::SelectCandidate{{"b"}}}));
}

// Each pair differs in one respect, so a member left out of the comparison would make the pair
// equal. An absent server field is different from an empty string, which matters because both
// could look blank when shown.
TEST(InputsAndEffectsTest, ServiceEventsCompareEveryPayloadMember) {
  const ServiceEvent absent =
      event::RetainedRecordingServerStatus{"rec-1", std::nullopt, std::nullopt, false, false};
  const ServiceEvent empty = event::RetainedRecordingServerStatus{"rec-1", "", "", false, false};
  EXPECT_NE(absent, empty);

  // The two instants are one nanosecond apart, so comparing them at a coarser resolution would
  // fail here.
  const ServiceEvent quiet =
      event::MicrophoneActivityChanged{microphone_activity::Inactive{}, ContinuousInstant{5s}};
  const ServiceEvent later = event::MicrophoneActivityChanged{microphone_activity::Inactive{},
                                                              ContinuousInstant{5s + 1ns}};
  EXPECT_NE(quiet, later);

  const ServiceEvent unknownFailure = event::DisconnectFailedFor{kOperation, true};
  const ServiceEvent definiteFailure = event::DisconnectFailedFor{kOperation, false};
  EXPECT_NE(unknownFailure, definiteFailure);

  // The wrapper keeps user intents and service events apart, even when both concern a disconnect.
  const StateMachineInput user = UserIntent{intent::Disconnect{}};
  const StateMachineInput service = ServiceEvent{event::DisconnectSucceeded{}};
  EXPECT_NE(user, service);
  EXPECT_EQ(user, StateMachineInput{UserIntent{intent::Disconnect{}}});
}

// Both factories keep the state they are given. An accepted and a rejected result with the same
// state and no effects still differ, because the rejection takes part in the comparison.
TEST(InputsAndEffectsTest, ResultsAndSharedEffects) {
  AppState state;
  state.connection = ConnectionState::paired;

  const auto rejected = TransitionResult::rejected(state, TransitionRejection::invalidTransition);
  EXPECT_EQ(rejected.state, state);
  EXPECT_TRUE(rejected.effects.empty());
  EXPECT_EQ(rejected.rejection, TransitionRejection::invalidTransition);

  const auto accepted = TransitionResult::accepted(state);
  EXPECT_TRUE(accepted.effects.empty());
  EXPECT_EQ(accepted.rejection, std::nullopt);
  EXPECT_NE(accepted, rejected);

  // Without an operation there is no list at all, which a caller can tell apart from an empty
  // list.
  EXPECT_EQ(adHocCancellationEffects(std::nullopt), std::nullopt);
  EXPECT_EQ(adHocCancellationEffects(kOperation),
            (std::vector<AppEffect>{effect::CancelAdHocRecording{kOperation}}));

  const AppEffect silentSuccess =
      effect::DeliverRecordingNotification{RecordingNotificationKind::uploadSucceeded, false};
  const AppEffect audibleFailure =
      effect::DeliverRecordingNotification{RecordingNotificationKind::uploadFailed, true};
  EXPECT_EQ(uploadSucceededNotification(), silentSuccess);
  EXPECT_EQ(uploadFailedNotification(), audibleFailure);
  // Comparing addresses shows that the helper returns a reference to one shared object and doesn't
  // build a new effect per call.
  EXPECT_EQ(&uploadFailedNotification(), &uploadFailedNotification());
}

// Assigning across cases has to destroy the old payload and construct one of another type. The
// 64-character string is longer than the inline buffer of the common standard libraries, so it
// owns heap memory and a shallow copy or double release has a chance to show up, above all under a
// memory checker.
TEST(InputsAndEffectsTest, EffectsCopyAndAssignAcrossCases) {
  AppEffect effect = effect::UploadClosedRecording{std::string(64, 'a')};
  const AppEffect other = effect::DisconnectFor{kOperation, kOperation};
  AppEffect copy = effect;
  EXPECT_EQ(copy, effect);

  copy = other;  // another case
  EXPECT_EQ(copy, other);
  copy = effect;  // back, with a heap-allocated payload
  EXPECT_TRUE(copy.is<effect::UploadClosedRecording>());
  EXPECT_EQ(copy.getIf<effect::UploadClosedRecording>()->recordingID, std::string(64, 'a'));

  // The moved-from object is not read again; the original effect, still intact, serves as the
  // reference.
  AppEffect moved = std::move(copy);
  EXPECT_EQ(moved, effect);
  moved = AppEffect{effect::StopRecording{}};
  EXPECT_EQ(moved, AppEffect{effect::StopRecording{}});
  // Self-assignment goes through a reference and must keep the held case, which an assignment that
  // destroys its target first would lose.
  AppEffect& self = moved;
  moved = self;
  EXPECT_TRUE(moved.is<effect::StopRecording>());
}

}  // namespace
}  // namespace lw
