#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "capture/CaptureModel.h"

namespace lw {

namespace sample_continuity {
struct Contiguous {
  bool operator==(const Contiguous&) const = default;
};
struct Gap {
  std::int64_t frames = 0;
  bool operator==(const Gap&) const = default;
};
struct Overlap {
  bool operator==(const Overlap&) const = default;
};
}  // namespace sample_continuity

using SampleContinuity = std::variant<sample_continuity::Contiguous, sample_continuity::Gap, sample_continuity::Overlap>;

// One track's frame accounting: turns frame counts into 30-second parts and millisecond
// offsets, all in integer arithmetic. Owned and mutated by the track's pipeline only.
//
// Frame positions, millisecond products and sequence numbers cannot overflow at real capture
// lengths, and the pipeline never configures a rate below 1 Hz: either is a programming error
// and throws std::logic_error instead of wrapping.
struct CaptureTimeline {
  CaptureTrack track = CaptureTrack::microphone;
  AudioSampleFormat format = kDefaultCaptureFormat;
  std::int64_t segmentDurationMilliseconds = 30'000;
  std::int64_t nextPartSequence = 0;
  // Frames since the start of the track at the current rate, gap frames included.
  std::int64_t captureFramePosition = 0;
  std::int64_t framesInOpenPart = 0;
  // Device sample time of frame position 0; unset until the first packet and after a format change.
  std::optional<std::int64_t> originSampleTime;

  explicit CaptureTimeline(CaptureTrack t) : track(t) {}

  // ceiling(rate × part length ÷ 1000).
  std::int64_t partFrames() const;
  // floor(position × 1000 ÷ rate).
  std::int64_t milliseconds(std::int64_t position) const;

  SampleContinuity classify(std::int64_t sampleTime);
  // Gap frames advance the position but belong to no part.
  CaptureGap advanceByGap(std::int64_t frames, CaptureGapReason reason);
  // The runs the frames fill, in order; one call may close several parts or none.
  std::vector<CaptureSegment> advanceByFrames(std::int64_t frames);
  // Closes the partly filled part; nothing (and no sequence used) when no frames are open.
  std::optional<CaptureSegment> flushOpenPart();

  bool operator==(const CaptureTimeline&) const = default;
};

}  // namespace lw
