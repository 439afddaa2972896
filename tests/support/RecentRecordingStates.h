#pragma once

#include <chrono>
#include <string>

#include "core/async/SystemClock.h"
#include "state/AppState.h"

namespace lw::test {

// The state with `count` recordings more in its recent list, started an hour apart before now,
// alternately failed and uploading.
inline AppState withRecordings(AppState state, int count) {
  const WallDate now = SystemClock().wallNow();
  for (int i = 0; i < count; ++i) {
    BackgroundUploadWork work;
    work.recordingID = "rec-" + std::to_string(i);
    work.phase = i % 2 == 0 ? BackgroundUploadWork::Phase::uploadFailed : BackgroundUploadWork::Phase::uploading;
    work.startedAt = now - std::chrono::hours(i + 1);
    work.durationSeconds = 600 + i;
    work.audioByteCount = 4'000'000 + i;
    state.backgroundUploads.push_back(work);
  }
  return state;
}

}  // namespace lw::test
