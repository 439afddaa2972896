/*
 * Turns one track's captured packets into consecutive encoded parts, and what is lost into gaps
 * and track events. Each call that returns events runs through guarded(), which turns an exception
 * into a failed track. A packet is checked, compared with the timeline's expected sample time and
 * cut at part boundaries; the fragments go to the encoder on its own strand, while their host
 * times are aligned to the recording's anchor. Gaps, overflows and recoveries first close the part
 * in progress. Once terminal_ is set, further calls yield no events.
 */
#include "capture/TrackCapturePipeline.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/async/ActorCall.h"

namespace lw {
namespace {

using Events = TrackCapturePipeline::Events;

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;
// One float32 sample of a mono packet. The size check and the byte offsets of split packets both
// rest on it.
constexpr std::int64_t kBytesPerFrame = 4;
// Frame counts stay below 2^61 so that four bytes for each still fit a signed 64-bit integer:
// (2^61 - 1) * 4 = 2^63 - 4.
constexpr std::int64_t kFrameLimit = std::int64_t{1} << 61;
constexpr std::int64_t kMinimumRate = 8'000;
constexpr std::int64_t kMaximumRate = 384'000;
constexpr std::int64_t kMaximumOutputRate = 16'000;

// Absent when the product wraps, so that a caller drops the timing or fails the track instead of
// using a wrapped number.
std::optional<std::uint64_t> multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

// floor(frames × 10^9 ÷ rate); absent when the product does not fit in 64 bits.
std::optional<std::uint64_t> framesToNanoseconds(std::uint64_t frames, std::int64_t rate) {
  if (rate <= 0) return std::nullopt;
  const std::optional<std::uint64_t> product = multiply(frames, kNanosecondsPerSecond);
  if (!product) return std::nullopt;
  return *product / static_cast<std::uint64_t>(rate);
}

// The same for a position on the timeline, in whole seconds first so that no track length can
// overflow it.
std::uint64_t positionToNanoseconds(std::int64_t position, std::int64_t rate) {
  if (position < 0 || rate <= 0) throw std::logic_error("capture pipeline: position or rate out of range");
  const auto frames = static_cast<std::uint64_t>(position);
  const auto perSecond = static_cast<std::uint64_t>(rate);
  // Position 48,001 at 48,000 Hz is one whole second and one frame: 1,000,000,000 + 20,833 ns.
  const std::optional<std::uint64_t> whole = multiply(frames / perSecond, kNanosecondsPerSecond);
  const std::optional<std::uint64_t> sum =
      whole ? add(*whole, (frames % perSecond) * kNanosecondsPerSecond / perSecond) : std::nullopt;
  if (!sum) throw std::logic_error("capture pipeline: position beyond the nanosecond range");
  return *sum;
}

// Milliseconds are the truncated nanoseconds, as the manifest requires of every gap.
void placeGap(CaptureGap& gap, std::uint64_t startNanoseconds, std::uint64_t durationNanoseconds) {
  gap.startOffsetNanoseconds = startNanoseconds;
  gap.durationNanoseconds = durationNanoseconds;
  gap.startOffsetMilliseconds = static_cast<std::int64_t>(startNanoseconds / kNanosecondsPerMillisecond);
  gap.durationMilliseconds = static_cast<std::int64_t>(durationNanoseconds / kNanosecondsPerMillisecond);
}

// A gap that cannot be placed on the host clock is placed by its frames on the timeline; even a
// gap shorter than a millisecond keeps a duration of at least a nanosecond.
void placeGapOnTimeline(CaptureGap& gap, std::int64_t startPosition, std::int64_t frames, std::int64_t rate) {
  // At 48,000 Hz, 480 frames from position 48,000 give a start of 1,000,000,000 ns and a duration
  // of 10,000,000 ns.
  placeGap(gap, positionToNanoseconds(startPosition, rate),
           std::max<std::uint64_t>(1, positionToNanoseconds(frames, rate)));
}

// The frame limit is tested before the byte count, so the multiplication in the last condition
// cannot overflow. A packet of 480 frames must hold exactly 1,920 bytes.
bool isValidPacket(const CapturedAudioPacket& packet) {
  const AudioSampleFormat& format = packet.format;
  return packet.frameCount > 0 && format.channels == 1 && format.sampleRate >= kMinimumRate &&
         format.sampleRate <= kMaximumRate && format.layout == AudioPacketLayout::packedInterleaved &&
         packet.frameCount < kFrameLimit &&
         static_cast<std::int64_t>(packet.bytes.size()) == packet.frameCount * kBytesPerFrame;
}

void appendEvents(Events& events, Events more) {
  events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Host time of a fragment that starts `offset` frames into its packet; absent where the packet
// has none or the arithmetic does not fit.
std::optional<std::uint64_t> fragmentHostTime(std::optional<std::uint64_t> packetHostTime, std::int64_t offset,
                                              std::int64_t rate, CaptureTiming::Timebase timebase) {
  // The first fragment keeps the packet's host time as it is, even when absent or zero; only later
  // fragments need the conversion.
  if (offset == 0) return packetHostTime;
  if (!packetHostTime || *packetHostTime == 0 || rate < 1 || timebase.numerator == 0 || timebase.denominator == 0) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> nanoseconds = multiply(static_cast<std::uint64_t>(offset), kNanosecondsPerSecond);
  const std::optional<std::uint64_t> scaled = nanoseconds ? multiply(*nanoseconds, timebase.denominator) : std::nullopt;
  const std::optional<std::uint64_t> divisor = multiply(timebase.numerator, static_cast<std::uint64_t>(rate));
  if (!scaled || !divisor) return std::nullopt;
  // Frames become ticks as offset * 10^9 * denominator / (numerator * rate), truncated. With a 1/1
  // timebase, 480 frames at 48,000 Hz add 10,000,000 ticks.
  return add(*packetHostTime, *scaled / *divisor);
}

}  // namespace

// The anchor is the host time from which aligned offsets count, and the timebase converts this
// run's host ticks. No part is opened here; appendFrames() does that when frames arrive.
TrackCapturePipeline::TrackCapturePipeline(CaptureTrack track, CaptureCodecConfiguration codec,
                                           std::shared_ptr<AudioSegmentEncoder> encoder,
                                           std::uint64_t recordingAnchorHostTime, CaptureTiming::Timebase timebase,
                                           ActorStrand strand)
    : timeline_(track),
      codec_(std::move(codec)),
      encoder_(std::move(encoder)),
      recordingAnchorHostTime_(recordingAnchorHostTime),
      timebase_(timebase),
      strand_(std::move(strand)) {}

// The inner coroutine owns the packet and starts running only when guarded() awaits it, so
// whatever it throws reaches the handler there.
asio::awaitable<Events> TrackCapturePipeline::ingest(CapturedAudioPacket packet) {
  return guarded(ingestPacket(std::move(packet)));
}

asio::awaitable<Events> TrackCapturePipeline::recordOverflow(std::uint64_t droppedFrames, AudioSampleFormat format) {
  return guarded(recordOverflowFrames(droppedFrames, format));
}

asio::awaitable<Events> TrackCapturePipeline::finish(std::optional<CaptureGapReason> reason) {
  return guarded(finishTrack(reason));
}

asio::awaitable<Events> TrackCapturePipeline::beginRecovery(RecoveryBoundary boundary) {
  return guarded(beginTrackRecovery(boundary));
}

// True once the track has failed with a part still open, or once the encoder has reported such a
// segment after a failed open.
asio::awaitable<bool> TrackCapturePipeline::hasUnconfirmedSegment() { co_return hasUnconfirmedSegment_; }

asio::awaitable<Events> TrackCapturePipeline::guarded(asio::awaitable<Events> operation) {
  bool faulted = false;
  Events events;
  try {
    // C++ forbids co_await inside a catch handler, so the handler only sets a flag and fail() is
    // awaited after it.
    events = co_await std::move(operation);
  } catch (const std::exception&) {
    faulted = true;
  }
  if (!faulted) co_return events;
  co_return co_await fail(CaptureGapReason::unknown);
}

asio::awaitable<Events> TrackCapturePipeline::ingestPacket(CapturedAudioPacket packet) {
  if (terminal_) co_return Events{};
  // A packet without frames carries no audio and moves no time: nothing to record.
  if (packet.frameCount == 0 && packet.bytes.empty()) co_return Events{};
  if (!isValidPacket(packet)) co_return co_await fail(CaptureGapReason::unknown);

  const AudioSampleFormat& format = packet.format;
  // The source format is taken from a packet only between parts, for the first packet or for the
  // first one after a recovery began.
  if (!openPart_ && (!sourceFormatConfigured_ || recoveryBoundary_)) {
    // resumeAfterRecovery() divides this count by the new rate, so it is converted before
    // configureSourceFormat() replaces the old one. 480 frames at 48,000 Hz become 441 at 44,100
    // Hz, still 10 ms.
    if (recoveryBoundary_ && recoveryBoundary_->previousFrameCount &&
        format.sampleRate != timeline_.format.sampleRate) {
      // The old source's last packet, counted at the new rate.
      const std::uint64_t rescaled = *recoveryBoundary_->previousFrameCount *
                                     static_cast<std::uint64_t>(format.sampleRate) /
                                     static_cast<std::uint64_t>(timeline_.format.sampleRate);
      recoveryBoundary_->previousFrameCount = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(rescaled, std::numeric_limits<std::uint32_t>::max()));
    }
    configureSourceFormat(format.sampleRate, 1, format.layout);
  }
  // A rate change inside a part, or without a recovery, cannot be placed on the timeline.
  if (format.sampleRate != timeline_.format.sampleRate || format.channels != timeline_.format.channels ||
      format.layout != timeline_.format.layout) {
    co_return co_await fail(CaptureGapReason::unknown);
  }
  // A new source brings its own sample times, so classify() is skipped and the break is measured
  // by host time.
  if (recoveryBoundary_) {
    const RecoveryBoundary boundary = *recoveryBoundary_;
    co_return co_await resumeAfterRecovery(std::move(packet), boundary);
  }

  const SampleContinuity continuity = timeline_.classify(packet.sampleTime);
  if (std::holds_alternative<sample_continuity::Overlap>(continuity)) {
    co_return co_await continueAfterOverlap(std::move(packet));
  }
  if (std::holds_alternative<sample_continuity::Contiguous>(continuity)) {
    co_return co_await appendFrames(std::move(packet));
  }
  // Missing frames end the part in progress; the packet after them starts the next one.
  const std::int64_t missing = std::get<sample_continuity::Gap>(continuity).frames;
  Events events;
  // The frames before the break must be closed as a part of their own before makeGap() moves the
  // timeline past the missing ones.
  if (!co_await closePartlyFilledPart(events)) {
    appendEvents(events, co_await fail(CaptureGapReason::unknown));
    co_return events;
  }
  addGap(events, makeGap(missing, CaptureGapReason::sourceUnavailable));
  appendEvents(events, co_await appendFrames(std::move(packet)));
  co_return events;
}

asio::awaitable<Events> TrackCapturePipeline::continueAfterOverlap(CapturedAudioPacket packet) {
  // Audio placed before what the track already holds cannot be laid on the timeline. The source's
  // clock broke, not the recording: the part in progress ends with the smallest gap that marks
  // the break, and the packet goes on after it.
  Events events;
  if (!co_await closePartlyFilledPart(events)) {
    appendEvents(events, co_await fail(CaptureGapReason::unknown));
    co_return events;
  }
  addGap(events, makeGap(1, CaptureGapReason::unknown));
  std::int64_t origin = 0;
  // The origin is moved so that sample time minus origin equals the timeline's position. With the
  // position at 48,001 after the gap and a packet at sample time 1,000, the origin becomes
  // -47,001.
  if (__builtin_sub_overflow(packet.sampleTime, timeline_.captureFramePosition, &origin)) {
    appendEvents(events, co_await fail(CaptureGapReason::unknown));
    co_return events;
  }
  timeline_.originSampleTime = origin;
  appendEvents(events, co_await appendFrames(std::move(packet)));
  co_return events;
}

asio::awaitable<Events> TrackCapturePipeline::recordOverflowFrames(std::uint64_t droppedFrames,
                                                                   AudioSampleFormat format) {
  if (droppedFrames == 0 || terminal_) co_return Events{};
  // makeGap() takes a signed count, so a number at or above the limit ends the track before it is
  // converted.
  if (droppedFrames >= static_cast<std::uint64_t>(kFrameLimit)) co_return co_await fail(CaptureGapReason::unknown);
  // Frames can be dropped before a first packet has come through, and a gap needs the rate to be
  // placed in time.
  if (!sourceFormatConfigured_) configureSourceFormat(format.sampleRate, format.channels, format.layout);
  Events events;
  if (!co_await closePartlyFilledPart(events)) {
    appendEvents(events, co_await fail(CaptureGapReason::unknown));
    co_return events;
  }
  // Closing the part may have suspended this call, so terminal_ is read again: an ended track
  // takes no more gaps.
  if (!terminal_) {
    addGap(events, makeGap(static_cast<std::int64_t>(droppedFrames), CaptureGapReason::writerOverflow));
  }
  co_return events;
}

asio::awaitable<Events> TrackCapturePipeline::finishTrack(std::optional<CaptureGapReason> reason) {
  if (terminal_) co_return Events{};
  // A recovery still waiting for its first packet has no source to go on with, so the track fails
  // with the reason the recovery began with.
  if (recoveryBoundary_) co_return co_await fail(recoveryBoundary_->reason);
  Events events;
  if (!co_await closePartlyFilledPart(events)) {
    appendEvents(events, co_await fail(CaptureGapReason::unknown));
    co_return events;
  }
  // No part is open any more, so the encoder has nothing to abort.
  terminal_ = true;
  // A reason given here degrades the track without failing it, since whatever part was in progress
  // has been closed.
  if (reason) events.push_back(pipeline_event::TrackDegraded{timeline_.track, *reason});
  co_return events;
}

asio::awaitable<Events> TrackCapturePipeline::beginTrackRecovery(RecoveryBoundary boundary) {
  // A second boundary during a pending recovery is ignored, so the break is measured from the
  // first one.
  if (terminal_ || recoveryBoundary_) co_return Events{};
  Events events;
  if (!co_await closePartlyFilledPart(events)) {
    appendEvents(events, co_await fail(CaptureGapReason::unknown));
    co_return events;
  }
  // Set after the part has closed, because ingestPacket() accepts a new source format only while
  // no part is open.
  if (!terminal_) recoveryBoundary_ = boundary;
  co_return events;
}

// Moves the timeline over the missing frames and places the gap right after the last aligned
// fragment, or by its timeline position when there is none. With the last end at 1,000,000,000 ns,
// 480 frames at 48,000 Hz give a gap of 10,000,000 ns and a new end of 1,010,000,000 ns.
CaptureGap TrackCapturePipeline::makeGap(std::int64_t frames, CaptureGapReason reason) {
  // Read before advanceByGap() moves it, since the fallback at the end needs the gap's start.
  const std::int64_t startPosition = timeline_.captureFramePosition;
  CaptureGap gap = timeline_.advanceByGap(frames, reason);
  const std::int64_t rate = timeline_.format.sampleRate;
  if (lastAlignedEndOffsetNanoseconds_) {
    const std::optional<std::uint64_t> duration = framesToNanoseconds(static_cast<std::uint64_t>(frames), rate);
    const std::optional<std::uint64_t> end = duration ? add(*lastAlignedEndOffsetNanoseconds_, *duration) : std::nullopt;
    if (end && *duration >= 1) {
      placeGap(gap, *lastAlignedEndOffsetNanoseconds_, *duration);
      lastAlignedEndOffsetNanoseconds_ = end;
      // The expected sample time moves by the same frames, so a packet that follows the gap
      // exactly counts as contiguous and starts where the gap ends. If the sum overflows, the next
      // fragment is aligned by its host time.
      if (previousFragmentEndSampleTime_) {
        std::int64_t advanced = 0;
        previousFragmentEndSampleTime_ =
            __builtin_add_overflow(*previousFragmentEndSampleTime_, frames, &advanced) ? std::nullopt
                                                                                        : std::optional(advanced);
      }
      return gap;
    }
  }
  // The gap is placed by frames instead of the host clock, so neither alignment value may carry
  // over to the next fragment.
  previousFragmentEndSampleTime_.reset();
  lastAlignedEndOffsetNanoseconds_.reset();
  placeGapOnTimeline(gap, startPosition, frames, rate);
  return gap;
}

// A gap goes two ways: to the caller as an event, and into the list that appendFrames() hands to
// the encoder before it opens the next part.
void TrackCapturePipeline::addGap(Events& events, CaptureGap gap) {
  unstoredGaps_.push_back(gap);
  events.push_back(pipeline_event::Gap{std::move(gap)});
}

void TrackCapturePipeline::configureSourceFormat(std::int64_t rate, std::int64_t channels, AudioPacketLayout layout) {
  if (rate < 1) throw std::logic_error("capture pipeline: source rate below 1 Hz");
  // Positions keep their meaning in time at the new rate.
  std::int64_t scaled = 0;
  if (__builtin_mul_overflow(timeline_.captureFramePosition, rate, &scaled)) {
    throw std::logic_error("capture pipeline: position overflows at the new rate");
  }
  // A position of 48,000 at 48,000 Hz becomes 44,100 at 44,100 Hz, still one second. The division
  // truncates.
  timeline_.captureFramePosition = scaled / timeline_.format.sampleRate;
  timeline_.format = AudioSampleFormat{rate, channels, PCMScalarType::float32, layout};
  // The origin belongs to the old source's sample times; after a recovery resumeAfterRecovery()
  // sets a new one.
  timeline_.originSampleTime.reset();
  // The output rate follows the source up to the cap, and the bitrate is twice that: 48,000 Hz
  // gives 16,000 and 32,000, 8,000 Hz gives 8,000 and 16,000.
  codec_.outputSampleRate = std::min(rate, kMaximumOutputRate);
  codec_.channels = 1;
  codec_.bitrate = 2 * codec_.outputSampleRate;
  sourceFormatConfigured_ = true;
}

// Measures the break between two sources by host time, records it as a gap and lays the packet
// after it. With a 1/1 timebase and 48,000 Hz, an old packet of 480 frames at 1,000,000,000 ends
// at 1,010,000,000; a new packet at 1,060,000,000 leaves 50 ms, so 2,400 frames are missing.
asio::awaitable<Events> TrackCapturePipeline::resumeAfterRecovery(CapturedAudioPacket packet,
                                                                  RecoveryBoundary boundary) {
  const CaptureGapReason reason = boundary.reason;
  const std::int64_t rate = timeline_.format.sampleRate;
  // Without a usable host time on both sides the length of the break is unknown, and the track
  // ends rather than go on at a guessed position. Zero counts as no host time.
  if (!boundary.previousHostTime || !boundary.previousFrameCount || !packet.hostTime ||
      boundary.timebase.numerator == 0 || boundary.timebase.denominator == 0 || rate <= 0 ||
      *boundary.previousHostTime == 0 || *packet.hostTime == 0) {
    co_return co_await fail(reason);
  }
  const auto perSecond = static_cast<std::uint64_t>(rate);
  const std::uint64_t previousFrames = *boundary.previousFrameCount;
  // Where the old source's last packet ended and where the new source starts, in nanoseconds.
  const std::optional<std::uint64_t> previous = CaptureTiming::elapsedNanoseconds(*boundary.previousHostTime, 0, boundary.timebase);
  const std::optional<std::uint64_t> now = CaptureTiming::elapsedNanoseconds(*packet.hostTime, 0, boundary.timebase);
  // Rounded up, so the old packet is not taken to end too early: one frame at 48,000 Hz counts as
  // 20,834 ns.
  const std::uint64_t previousDuration = (previousFrames * kNanosecondsPerSecond + perSecond - 1) / perSecond;
  const std::optional<std::uint64_t> previousEnd = previous ? add(*previous, previousDuration) : std::nullopt;
  // A new source that starts before the old packet's end would overlap audio the timeline already
  // holds.
  if (!now || !previousEnd || *now < *previousEnd) co_return co_await fail(reason);
  const std::optional<std::uint64_t> product = multiply(*now - *previousEnd, perSecond);
  const std::optional<std::uint64_t> rounded = product ? add(*product, kNanosecondsPerSecond - 1) : std::nullopt;
  if (!rounded) co_return co_await fail(reason);
  // The sum above rounds up to whole frames, so a break of a single nanosecond still counts as one
  // missing frame.
  const std::uint64_t missing = *rounded / kNanosecondsPerSecond;

  // The break is measurable, so the recovery is settled here. The epoch, which goes into each
  // part's timing, changes with the source, and the old host and sample times must not be compared
  // with the new ones.
  recoveryBoundary_.reset();
  clockEpoch_ += 1;
  previousFragmentStartHostTime_.reset();
  previousFragmentEndSampleTime_.reset();

  Events events;
  if (missing >= 1) {
    const std::int64_t startPosition = timeline_.captureFramePosition;
    CaptureGap gap = timeline_.advanceByGap(static_cast<std::int64_t>(missing), reason);
    // Place the gap on the run's host clock: from the end of the old source's last packet.
    std::optional<std::uint64_t> start;
    const std::optional<std::uint64_t> duration = framesToNanoseconds(missing, rate);
    // The old packet's end is worked out in host ticks and then measured from the recording's
    // anchor, because the offsets of aligned parts count from there too.
    if (timebase_.numerator != 0 && timebase_.denominator != 0) {
      const std::optional<std::uint64_t> nanoseconds = multiply(previousFrames, kNanosecondsPerSecond);
      const std::optional<std::uint64_t> scaled = nanoseconds ? multiply(*nanoseconds, timebase_.denominator) : std::nullopt;
      const std::optional<std::uint64_t> divisor = multiply(perSecond, timebase_.numerator);
      const std::optional<std::uint64_t> endHost =
          scaled && divisor ? add(*boundary.previousHostTime, *scaled / *divisor) : std::nullopt;
      if (endHost) start = CaptureTiming::elapsedNanoseconds(*endHost, recordingAnchorHostTime_, timebase_);
    }
    if (start && duration && *duration >= 1) {
      if (const std::optional<std::uint64_t> end = add(*start, *duration)) {
        lastAlignedEndOffsetNanoseconds_ = end;
        placeGap(gap, *start, *duration);
      } else {
        lastAlignedEndOffsetNanoseconds_.reset();
        placeGapOnTimeline(gap, startPosition, static_cast<std::int64_t>(missing), rate);
      }
    } else {
      placeGapOnTimeline(gap, startPosition, static_cast<std::int64_t>(missing), rate);
    }
    addGap(events, gap);
  }
  // The packet continues right after the gap.
  std::int64_t origin = 0;
  // As after an overlap, the origin ties the packet's sample time to the timeline's current
  // position.
  if (__builtin_sub_overflow(packet.sampleTime, timeline_.captureFramePosition, &origin)) {
    appendEvents(events, co_await fail(reason));
    co_return events;
  }
  timeline_.originSampleTime = origin;
  // Sent even when no frame is missing: the change of source alone degrades the track.
  events.push_back(pipeline_event::TrackDegraded{timeline_.track, reason});
  appendEvents(events, co_await appendFrames(std::move(packet)));
  co_return events;
}

asio::awaitable<Events> TrackCapturePipeline::appendFrames(CapturedAudioPacket packet) {
  // The timeline moves over the whole packet before the encoder has any of it, so an encoder error
  // below ends the track instead of being retried. It returns one run for each part the packet
  // touches.
  const std::vector<CaptureSegment> runs = timeline_.advanceByFrames(packet.frameCount);
  const std::int64_t rate = timeline_.format.sampleRate;
  Events events;
  std::int64_t offset = 0;
  for (const CaptureSegment& run : runs) {
    CapturedAudioPacket fragment;
    if (runs.size() == 1) {
      fragment.bytes = std::move(packet.bytes);
    } else {
      // At offset 100, a run of 380 frames copies the bytes from 400 up to 1,920.
      const auto begin = packet.bytes.begin() + offset * kBytesPerFrame;
      fragment.bytes.assign(begin, begin + run.frameCount * kBytesPerFrame);
    }
    fragment.frameCount = run.frameCount;
    if (__builtin_add_overflow(packet.sampleTime, offset, &fragment.sampleTime)) {
      throw std::logic_error("capture pipeline: sample time overflows");
    }
    fragment.format = packet.format;
    fragment.hostTime = fragmentHostTime(packet.hostTime, offset, rate, timebase_);
    // Copied out because the fragment is moved into the encoder before its timing is recorded.
    const std::optional<std::uint64_t> hostTime = fragment.hostTime;
    const std::int64_t sampleTime = fragment.sampleTime;

    if (!openPart_) {
      // The timeline counts the parts given up; the store's sequence runs on without them.
      CaptureSegment first = run;
      // With the timeline at sequence 5 and two parts given up, the store gets 3.
      first.sequence -= partsGivenUp_;
      bool opened = false;
      try {
        // Gaps reach the store before the part that follows them, and the list is cleared only
        // after that call has succeeded.
        if (!unstoredGaps_.empty()) {
          co_await callActor(encoder_->strand(), encoder_->storeGaps(unstoredGaps_));
          unstoredGaps_.clear();
        }
        co_await callActor(encoder_->strand(), encoder_->open(first, codec_));
        opened = true;
      } catch (const std::exception&) {
      }
      if (!opened) {
        // openPart_ is not set yet, so fail() cannot tell whether the failed open left a segment
        // behind; the encoder is asked instead.
        bool unconfirmed = false;
        try {
          unconfirmed = co_await callActor(encoder_->strand(), encoder_->hasUnconfirmedSegment());
        } catch (const std::exception&) {
        }
        if (unconfirmed) hasUnconfirmedSegment_ = true;
        appendEvents(events, co_await fail(CaptureGapReason::unknown));
        co_return events;
      }
      // Set only after the encoder has opened the part, so that openPart_ stands for something
      // closeOpenPart() can close.
      openPart_.emplace();
      openPart_->track = run.track;
      openPart_->sequence = first.sequence;
      openPart_->offsetMilliseconds = run.offsetMilliseconds;
    }

    bool appended = false;
    try {
      co_await callActor(encoder_->strand(), encoder_->append(std::move(fragment)));
      appended = true;
    } catch (const std::exception&) {
    }
    if (!appended) {
      appendEvents(events, co_await fail(CaptureGapReason::unknown));
      co_return events;
    }
    // Frames count toward the part only once the encoder has taken them.
    advanceOpenPartTiming(hostTime, sampleTime, run.frameCount, rate);

    // The part is full, and its duration comes from all its frames: 480,000 at 48,000 Hz give
    // 10,000 ms. Closing clears openPart_, so the packet's next run opens the following part.
    if (run.closesSegment) {
      CaptureSegment descriptor{openPart_->track, openPart_->sequence, openPart_->offsetMilliseconds,
                                openPart_->frames * 1000 / rate, openPart_->frames, true};
      if (!co_await closeOpenPart(descriptor, events)) {
        appendEvents(events, co_await fail(CaptureGapReason::unknown));
        co_return events;
      }
    }
    offset += run.frameCount;
  }
  co_return events;
}

// Ends a part before its full length. True means that no part is left open: there was none, it was
// stored, or the store gave it up. On false the caller has to fail the track.
asio::awaitable<bool> TrackCapturePipeline::closePartlyFilledPart(Events& events) {
  if (timeline_.framesInOpenPart == 0) co_return true;
  const std::optional<CaptureSegment> segment = timeline_.flushOpenPart();
  // The timeline counts frames in a part the encoder has not opened, so the two disagree and the
  // track cannot go on.
  if (!openPart_) co_return false;
  // A part closed early takes its duration from the timeline.
  CaptureSegment descriptor{openPart_->track, openPart_->sequence, openPart_->offsetMilliseconds,
                            segment->durationMilliseconds, openPart_->frames, true};
  co_return co_await closeOpenPart(descriptor, events);
}

asio::awaitable<bool> TrackCapturePipeline::closeOpenPart(CaptureSegment descriptor, Events& events) {
  const CapturePartTiming timing = openPartTiming();
  // At most one of the two gets set: the stored part, or a refusal with its reason and whether the
  // track continues. Another exception leaves both empty, and the result is false.
  std::optional<ClosedAudioSegment> closed;
  std::optional<SegmentStoreRefusal> refusal;
  try {
    closed = co_await callActor(encoder_->strand(), encoder_->closeWithTiming(descriptor, timing));
  } catch (const SegmentStoreRefusal& refused) {
    refusal = refused;
  } catch (const std::exception&) {
  }
  if (closed) {
    openPart_.reset();
    events.push_back(pipeline_event::SegmentClosed{std::move(*closed)});
    co_return true;
  }
  if (refusal && refusal->trackContinues()) {
    // The store gave the part up: its audio is missing from the recording, and the track goes on,
    // degraded — a store that fails for good must not pass for a healthy track made of gaps.
    addGap(events, givenUpPartGap(descriptor, refusal->reason()));
    events.push_back(pipeline_event::TrackDegraded{timeline_.track, refusal->reason()});
    // Cleared only after givenUpPartGap() has read the part's timing.
    openPart_.reset();
    // Later parts subtract this count from the timeline's sequence, which keeps the store's
    // numbering unbroken.
    partsGivenUp_ += 1;
    co_return true;
  }
  // A failed close keeps the part open; ending the track aborts it.
  if (refusal) appendEvents(events, co_await fail(refusal->reason()));
  // The caller answers false with fail(unknown). If the refusal has already ended the track above,
  // that second call adds no event.
  co_return false;
}

// Covers the whole lost part without advancing the timeline, which counted these frames when they
// arrived. Needs openPart_ to be set.
CaptureGap TrackCapturePipeline::givenUpPartGap(const CaptureSegment& descriptor, CaptureGapReason reason) const {
  CaptureGap gap;
  gap.track = timeline_.track;
  gap.reason = reason;
  const OpenPart& part = *openPart_;
  if (part.timingAvailable && part.startOffsetNanoseconds && part.endOffsetNanoseconds &&
      *part.startOffsetNanoseconds < *part.endOffsetNanoseconds) {
    placeGap(gap, *part.startOffsetNanoseconds, *part.endOffsetNanoseconds - *part.startOffsetNanoseconds);
    return gap;
  }
  // Without aligned times the descriptor's milliseconds serve: an offset of 30,000 and a duration
  // of 10,000 become 30,000,000,000 and 10,000,000,000 ns. A duration of zero is raised to one
  // nanosecond.
  const auto start = static_cast<std::uint64_t>(descriptor.offsetMilliseconds) * kNanosecondsPerMillisecond;
  const auto duration = static_cast<std::uint64_t>(descriptor.durationMilliseconds) * kNanosecondsPerMillisecond;
  placeGap(gap, start, std::max<std::uint64_t>(1, duration));
  return gap;
}

// Extends the open part's span on the host clock by one fragment. One fragment that cannot be
// aligned costs the whole part its timing, while its frames are still counted.
void TrackCapturePipeline::advanceOpenPartTiming(std::optional<std::uint64_t> hostTime, std::int64_t sampleTime,
                                                 std::int64_t frames, std::int64_t rate) {
  if (!openPart_) return;
  openPart_->frames += frames;
  if (openPart_->timingAvailable) {
    std::int64_t sampleEnd = 0;
    // A host time must not lie before the anchor or before the previous fragment's, otherwise
    // offsets would run backwards.
    const bool usable = hostTime && *hostTime >= recordingAnchorHostTime_ &&
                        (!previousFragmentStartHostTime_ || *previousFragmentStartHostTime_ <= *hostTime) &&
                        !__builtin_add_overflow(sampleTime, frames, &sampleEnd);
    const std::optional<std::uint64_t> elapsed =
        usable ? CaptureTiming::elapsedNanoseconds(*hostTime, recordingAnchorHostTime_, timebase_) : std::nullopt;
    const std::optional<std::uint64_t> duration =
        elapsed ? framesToNanoseconds(static_cast<std::uint64_t>(frames), rate) : std::nullopt;
    if (duration) {
      // A sample-contiguous fragment continues exactly where the previous one ended, so that
      // host-clock jitter does not accumulate.
      const std::uint64_t start = previousFragmentEndSampleTime_ == sampleTime && lastAlignedEndOffsetNanoseconds_
                                      ? *lastAlignedEndOffsetNanoseconds_
                                      : *elapsed;
      // With the last end at 10,000,000 ns and a host time that says 10,030,000, a contiguous
      // fragment of 480 frames at 48,000 Hz still starts at 10,000,000 and ends at 20,000,000.
      const std::optional<std::uint64_t> end = add(start, *duration);
      if (end && *end > start) {
        // The start is fixed by the part's first fragment; the end moves with each one.
        if (!openPart_->startOffsetNanoseconds) openPart_->startOffsetNanoseconds = start;
        openPart_->endOffsetNanoseconds = end;
        previousFragmentStartHostTime_ = hostTime;
        previousFragmentEndSampleTime_ = sampleEnd;
        lastAlignedEndOffsetNanoseconds_ = end;
        return;
      }
    }
    // The part closes without timing; the next one realigns from its own host times.
    openPart_->timingAvailable = false;
  }
  // Without these resets a later part would continue from an end that no longer follows the audio.
  previousFragmentStartHostTime_.reset();
  previousFragmentEndSampleTime_.reset();
  lastAlignedEndOffsetNanoseconds_.reset();
}

// Needs an open part. A span is reported only when it is complete and not empty; the frame count
// goes along in both cases.
CapturePartTiming TrackCapturePipeline::openPartTiming() const {
  const OpenPart& part = *openPart_;
  if (part.timingAvailable && part.startOffsetNanoseconds && part.endOffsetNanoseconds &&
      *part.startOffsetNanoseconds < *part.endOffsetNanoseconds) {
    return part_timing::Available{clockEpoch_, *part.startOffsetNanoseconds, *part.endOffsetNanoseconds, part.frames};
  }
  return part_timing::Unavailable{part.frames};
}

asio::awaitable<Events> TrackCapturePipeline::fail(CaptureGapReason reason) {
  if (terminal_) co_return Events{};
  // Set before the abort suspends, so a call that arrives meanwhile returns no events and the
  // track reports its failure once.
  terminal_ = true;
  // The part was never confirmed as closed, which hasUnconfirmedSegment() goes on reporting after
  // the part itself is cleared.
  if (openPart_) {
    hasUnconfirmedSegment_ = true;
    openPart_.reset();
  }
  if (!abortAttempted_) {
    abortAttempted_ = true;
    try {
      co_await callActor(encoder_->strand(), encoder_->abort());
    } catch (const std::exception&) {
      // The track has failed already; the spool's recovery takes what the abort left.
    }
  }
  co_return Events{pipeline_event::TrackFailed{timeline_.track, reason}};
}

}  // namespace lw
