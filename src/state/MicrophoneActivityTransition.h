#pragma once

// Recording automation: what a microphone activity report from the monitor does to the state.

#include "state/MicrophoneActivity.h"
#include "core/Time.h"
#include "state/AppState.h"
#include "state/TransitionContext.h"
#include "state/TransitionResult.h"

namespace lw {

// Records the report, keeps one cycle id per burst of activity, offers (or starts) a system-mix
// recording when another application takes the microphone, and schedules the delayed stop of a
// system-mix recording once the microphone has gone quiet. Refused, without recording the report,
// while monitoring is off and no system-mix recording runs.
TransitionResult applyMicrophoneActivity(const AppState& state,
                                         const MicrophoneActivityState& activity,
                                         ContinuousInstant observedAt,
                                         const TransitionContext& context);

}  // namespace lw
