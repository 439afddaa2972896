#pragma once

// The values every part of the capture engine passes around: gaps, parts and their timing,
// codec settings, captured packets, health, events, run identity and diagnostics. All plain
// values, compared field by field, safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/AudioSampleFormat.h"
#include "capture/CaptureTrack.h"
#include "records/CaptureGapReason.h"

namespace lw {

// Millisecond offsets count from frame position 0 of the track's timeline; the nanosecond
// fields are present only when the gap is aligned to host time (from the run's anchor).
struct CaptureGap {
  CaptureTrack track = CaptureTrack::microphone;
  std::int64_t startOffsetMilliseconds = 0;
  std::int64_t durationMilliseconds = 0;
  std::optional<std::uint64_t> startOffsetNanoseconds;
  std::optional<std::uint64_t> durationNanoseconds;
  CaptureGapReason reason = CaptureGapReason::unknown;

  bool operator==(const CaptureGap&) const = default;
};

// A run of frames appended to part `sequence` (closesSegment on the run that completes it), or
// the descriptor of a whole closed part.
struct CaptureSegment {
  CaptureTrack track = CaptureTrack::microphone;
  std::int64_t sequence = 0;
  std::int64_t offsetMilliseconds = 0;
  std::int64_t durationMilliseconds = 0;
  std::int64_t frameCount = 0;
  bool closesSegment = false;

  bool operator==(const CaptureSegment&) const = default;
};

namespace part_timing {
// Nanoseconds since the run's host-time anchor; clockEpoch counts the track's realignments.
struct Available {
  std::int64_t clockEpoch = 0;
  std::uint64_t startOffsetNanoseconds = 0;
  std::uint64_t endOffsetNanoseconds = 0;
  std::int64_t pcmFrameCount = 0;
  bool operator==(const Available&) const = default;
};
struct Unavailable {
  std::int64_t pcmFrameCount = 0;
  bool operator==(const Unavailable&) const = default;
};
}  // namespace part_timing

using CapturePartTiming = std::variant<part_timing::Available, part_timing::Unavailable>;

struct CaptureCodecConfiguration {
  // What the settings may be used for; production storage takes only acceptedForProduction.
  enum class Decision { diagnosticReference, validationRequired, acceptedForProduction };

  std::string container;
  std::string codec;
  std::int64_t outputSampleRate = 0;  // Hz
  std::int64_t channels = 0;
  std::optional<std::int64_t> bitrate;  // bit/s
  Decision decision = Decision::diagnosticReference;

  bool operator==(const CaptureCodecConfiguration&) const = default;
};

struct ClosedAudioSegment {
  CaptureSegment descriptor;
  CaptureCodecConfiguration codec;
  std::int64_t byteCount = 0;
  CapturePartTiming timing = part_timing::Unavailable{};

  bool operator==(const ClosedAudioSegment&) const = default;
};

// One packet as it leaves the packet queue: frameCount × 4 bytes of interleaved 32-bit floats.
struct CapturedAudioPacket {
  std::vector<std::byte> bytes;
  std::int64_t frameCount = 0;
  std::int64_t sampleTime = 0;  // device sample time of the first frame
  AudioSampleFormat format;
  std::optional<std::uint64_t> hostTime;  // host time of the first frame
  // Frames the queue had dropped, in total, when it accepted this packet.
  std::uint64_t droppedFramesBefore = 0;

  bool operator==(const CapturedAudioPacket&) const = default;
};

namespace track_health {
struct Degraded {
  CaptureGapReason reason = CaptureGapReason::unknown;
  bool operator==(const Degraded&) const = default;
};
struct Failed {
  CaptureGapReason reason = CaptureGapReason::unknown;
  bool operator==(const Failed&) const = default;
};
struct Starting {
  bool operator==(const Starting&) const = default;
};
struct Healthy {
  bool operator==(const Healthy&) const = default;
};
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
}  // namespace track_health

using CaptureTrackHealth = std::variant<track_health::Degraded, track_health::Failed, track_health::Starting,
                                        track_health::Healthy, track_health::Stopped>;

namespace health_event {
struct TrackDegraded {
  CaptureTrack track = CaptureTrack::microphone;
  CaptureGapReason reason = CaptureGapReason::unknown;
  bool operator==(const TrackDegraded&) const = default;
};
struct TrackFailed {
  CaptureTrack track = CaptureTrack::microphone;
  CaptureGapReason reason = CaptureGapReason::unknown;
  bool operator==(const TrackFailed&) const = default;
};
struct BothTracksFailed {
  bool operator==(const BothTracksFailed&) const = default;
};
}  // namespace health_event

using CaptureHealthEvent =
    std::variant<health_event::TrackDegraded, health_event::TrackFailed, health_event::BothTracksFailed>;

namespace pipeline_event {
struct SegmentClosed {
  ClosedAudioSegment segment;
  bool operator==(const SegmentClosed&) const = default;
};
struct Gap {
  CaptureGap gap;
  bool operator==(const Gap&) const = default;
};
using TrackDegraded = health_event::TrackDegraded;
using TrackFailed = health_event::TrackFailed;
}  // namespace pipeline_event

using CapturePipelineEvent = std::variant<pipeline_event::SegmentClosed, pipeline_event::Gap,
                                          pipeline_event::TrackDegraded, pipeline_event::TrackFailed>;

// Numbered from 1 by the capture session.
struct CaptureRunID {
  std::uint64_t value = 0;
  bool operator==(const CaptureRunID&) const = default;
  auto operator<=>(const CaptureRunID&) const = default;
};

namespace session_event {
struct Health {
  CaptureHealthEvent event;
  bool operator==(const Health&) const = default;
};
using SegmentClosed = pipeline_event::SegmentClosed;
using Gap = pipeline_event::Gap;
struct SystemAudioCaptureStarted {
  bool operator==(const SystemAudioCaptureStarted&) const = default;
};
}  // namespace session_event

struct CaptureSessionEvent {
  using Payload = std::variant<session_event::Health, session_event::SegmentClosed, session_event::Gap,
                               session_event::SystemAudioCaptureStarted>;
  CaptureRunID run;
  Payload payload;

  bool operator==(const CaptureSessionEvent&) const = default;
};

enum class AudioRouteEvent { microphoneChanged, outputChanged, microphonePermissionRevoked };

enum class CaptureStopOutcome { stopped, unknown };

// The client recording id of the spool recording a production capture writes into.
struct ProductionRecordingContext {
  std::string clientRecordingID;
  bool operator==(const ProductionRecordingContext&) const = default;
};

// What the packet queue of one track has seen; read field by field, not as one atomic whole.
struct BoundedAudioPacketQueueSnapshot {
  std::int32_t depth = 0;
  std::int32_t highWaterMark = 0;
  std::int64_t acceptedPackets = 0;
  std::int64_t acceptedFrames = 0;
  std::int64_t droppedPackets = 0;
  std::int64_t droppedFrames = 0;
  std::optional<std::uint64_t> firstHostTime;
  std::optional<std::uint64_t> lastHostTime;
  std::optional<std::int64_t> firstSampleTime;
  std::optional<std::int64_t> lastSampleTime;
  std::optional<std::uint32_t> lastAcceptedFrameCount;

  bool operator==(const BoundedAudioPacketQueueSnapshot&) const = default;
};

struct CaptureTrackRunDiagnostics {
  BoundedAudioPacketQueueSnapshot queue;
  std::vector<ClosedAudioSegment> closedSegments;
  std::vector<CaptureGap> gaps;
  std::uint8_t recoveryAttempts = 0;
  CaptureTrackHealth terminalHealth = track_health::Starting{};

  bool operator==(const CaptureTrackRunDiagnostics&) const = default;
};

struct CaptureRunDiagnostics {
  CaptureRunID run;
  CaptureTrackRunDiagnostics microphone;
  CaptureTrackRunDiagnostics system;
  // How much later (positive) the first microphone frame arrived than the first system frame.
  std::optional<std::int64_t> alignedFirstFrameDriftNanoseconds;

  bool operator==(const CaptureRunDiagnostics&) const = default;
};

}  // namespace lw

template <>
struct std::hash<lw::CaptureRunID> {
  std::size_t operator()(const lw::CaptureRunID& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
