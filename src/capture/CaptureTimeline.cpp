/*
 * Places a track's audio and gaps on one timeline counted in frames. classify compares a packet's
 * sample time with the position reached so far, and the advance methods then move that position by
 * a gap or by recorded frames, which are cut into parts of equal length. Flushing closes a part
 * that is still short.
 */
#include "capture/CaptureTimeline.h"

#include <algorithm>
#include <stdexcept>

namespace lw {
namespace {

std::int64_t checkedMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  // The builtin returns true on overflow, where plain signed arithmetic would be undefined
  // behaviour.
  if (__builtin_mul_overflow(a, b, &result)) throw std::logic_error("capture timeline: product overflows");
  return result;
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) throw std::logic_error("capture timeline: sum overflows");
  return result;
}

std::int64_t checkedSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) throw std::logic_error("capture timeline: difference overflows");
  return result;
}

void requireFrames(std::int64_t frames) {
  if (frames < 1) throw std::logic_error("capture timeline: advanced by fewer than one frame");
}

}  // namespace

std::int64_t CaptureTimeline::partFrames() const {
  if (format.sampleRate < 1) throw std::logic_error("capture timeline: sample rate below 1 Hz");
  // Adding 999 before the division rounds up to whole frames: 44100 Hz and 1 ms give 45099 / 1000
  // = 45 frames, not 44.
  return checkedAdd(checkedMultiply(format.sampleRate, segmentDurationMilliseconds), 999) / 1000;
}

std::int64_t CaptureTimeline::milliseconds(std::int64_t position) const {
  if (format.sampleRate < 1) throw std::logic_error("capture timeline: sample rate below 1 Hz");
  return checkedMultiply(position, 1000) / format.sampleRate;
}

SampleContinuity CaptureTimeline::classify(std::int64_t sampleTime) {
  if (!originSampleTime) {
    // Frames already recorded as a gap before the first packet keep their place before it.
    originSampleTime = checkedSubtract(sampleTime, captureFramePosition);
    return sample_continuity::Contiguous{};
  }
  // With an origin of 1000 and a position of 480, sample time 1480 is contiguous, 1500 is a gap of
  // 20 frames and 1470 overlaps.
  std::int64_t offset = checkedSubtract(sampleTime, *originSampleTime);
  if (offset < captureFramePosition) return sample_continuity::Overlap{};
  if (offset == captureFramePosition) return sample_continuity::Contiguous{};
  return sample_continuity::Gap{offset - captureFramePosition};
}

CaptureGap CaptureTimeline::advanceByGap(std::int64_t frames, CaptureGapReason reason) {
  requireFrames(frames);
  std::int64_t start = captureFramePosition;
  std::int64_t end = checkedAdd(start, frames);
  // Both ends are converted before the position moves, so an overflow throws with the timeline
  // unchanged. Taking the duration as their difference keeps rounding from adding up: at 44100 Hz
  // four gaps of 100 frames last 2, 2, 2 and 3 ms, in total the 9 ms of 400 frames.
  std::int64_t startMilliseconds = milliseconds(start);
  std::int64_t endMilliseconds = milliseconds(end);
  captureFramePosition = end;
  CaptureGap gap;
  gap.track = track;
  gap.startOffsetMilliseconds = startMilliseconds;
  gap.durationMilliseconds = endMilliseconds - startMilliseconds;
  gap.reason = reason;
  return gap;
}

std::vector<CaptureSegment> CaptureTimeline::advanceByFrames(std::int64_t frames) {
  requireFrames(frames);
  const std::int64_t perPart = partFrames();
  // Fail before changing anything: the whole advance must fit.
  checkedAdd(captureFramePosition, frames);
  milliseconds(captureFramePosition + frames);
  std::vector<CaptureSegment> runs;
  std::int64_t remaining = frames;
  while (remaining > 0) {
    // Fills the open part first. With 1000 frames per part and 400 already in it, an advance of
    // 1700 gives runs of 600, 1000 and 100; the first two close their parts and the last leaves
    // 100 frames open.
    std::int64_t take = std::min(perPart - framesInOpenPart, remaining);
    std::int64_t start = captureFramePosition;
    CaptureSegment run;
    run.track = track;
    run.sequence = nextPartSequence;
    run.offsetMilliseconds = milliseconds(start);
    run.durationMilliseconds = milliseconds(start + take) - run.offsetMilliseconds;
    run.frameCount = take;
    run.closesSegment = framesInOpenPart + take == perPart;
    captureFramePosition += take;
    framesInOpenPart += take;
    remaining -= take;
    if (run.closesSegment) {
      nextPartSequence = checkedAdd(nextPartSequence, 1);
      framesInOpenPart = 0;
    }
    runs.push_back(run);
  }
  return runs;
}

std::optional<CaptureSegment> CaptureTimeline::flushOpenPart() {
  // An empty part uses up no sequence number, so flushing twice, or right after a part was filled,
  // changes nothing.
  if (framesInOpenPart == 0) return std::nullopt;
  std::int64_t end = captureFramePosition;
  // Counting back from the position finds the part's start only if its frames are unbroken, so an
  // open part has to be flushed before advanceByGap.
  std::int64_t start = end - framesInOpenPart;
  CaptureSegment segment;
  segment.track = track;
  segment.sequence = nextPartSequence;
  segment.offsetMilliseconds = milliseconds(start);
  segment.durationMilliseconds = milliseconds(end) - segment.offsetMilliseconds;
  segment.frameCount = framesInOpenPart;
  segment.closesSegment = true;
  nextPartSequence = checkedAdd(nextPartSequence, 1);
  framesInOpenPart = 0;
  return segment;
}

}  // namespace lw
