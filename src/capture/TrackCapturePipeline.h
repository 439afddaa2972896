#pragma once

// One track of one capture run: validates each packet, keeps the track's timeline, records
// missing audio as gaps, cuts the frames into 30-second parts for its encoder, closes each part
// with timing aligned to the run's host clock, and bridges a restart of the track's source.
//
// An actor (see TrackCapturePipelining): the drain worker is its only caller while capture runs.
// No operation throws. Any invalid packet, format conflict or encoder and spool error ends the
// track with one trackFailed, after which every operation answers nothing. A packet placed before
// the track's position is no such end: it closes the part with a gap and the track goes on. Nor is
// a part its store refused and gave up after retrying: that part becomes a gap and the next one
// goes on; a store that can take no more ends the track with the store's reason. A part never
// spans missing audio: every gap closes the part in progress.
//
// Every gap carries nanosecond offsets, so that the manifest can be closed with it: from the
// host clock where the track's timing allows, else from the frames on its timeline.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/AudioSegmentEncoder.h"
#include "capture/CaptureTimeline.h"
#include "capture/TrackCapturePipelining.h"

namespace lw {

class TrackCapturePipeline final : public TrackCapturePipelining {
 public:
  using Events = std::vector<CapturePipelineEvent>;

  // The part the encoder has open. Its nanosecond offsets are aligned to the run's anchor.
  struct OpenPart {
    CaptureTrack track = CaptureTrack::microphone;
    std::int64_t sequence = 0;
    std::int64_t offsetMilliseconds = 0;
    std::int64_t frames = 0;
    std::optional<std::uint64_t> startOffsetNanoseconds;
    std::optional<std::uint64_t> endOffsetNanoseconds;
    bool timingAvailable = true;
  };

  // `codec` is the session's; its rate and bit rate follow the source once its format is known.
  // `recordingAnchorHostTime` is shared by both tracks of the run.
  TrackCapturePipeline(CaptureTrack track, CaptureCodecConfiguration codec, std::shared_ptr<AudioSegmentEncoder> encoder,
                       std::uint64_t recordingAnchorHostTime, CaptureTiming::Timebase timebase, ActorStrand strand);

  const ActorStrand& strand() const override { return strand_; }
  asio::awaitable<Events> ingest(CapturedAudioPacket packet) override;
  asio::awaitable<Events> recordOverflow(std::uint64_t droppedFrames, AudioSampleFormat format) override;
  asio::awaitable<Events> finish(std::optional<CaptureGapReason> reason) override;
  asio::awaitable<Events> beginRecovery(RecoveryBoundary boundary) override;
  // Whether a part of this track may be reserved in the spool without being committed; read by
  // the session once the track has ended.
  asio::awaitable<bool> hasUnconfirmedSegment();

 private:
  // Ends the track as failed when `operation` throws: only arithmetic that cannot overflow at
  // real capture lengths throws, or a device time far outside them.
  asio::awaitable<Events> guarded(asio::awaitable<Events> operation);
  asio::awaitable<Events> ingestPacket(CapturedAudioPacket packet);
  asio::awaitable<Events> continueAfterOverlap(CapturedAudioPacket packet);
  asio::awaitable<Events> recordOverflowFrames(std::uint64_t droppedFrames, AudioSampleFormat format);
  asio::awaitable<Events> finishTrack(std::optional<CaptureGapReason> reason);
  asio::awaitable<Events> beginTrackRecovery(RecoveryBoundary boundary);

  CaptureGap makeGap(std::int64_t frames, CaptureGapReason reason);
  // Reports the gap and keeps it for the store until the next part is opened.
  void addGap(Events& events, CaptureGap gap);
  void configureSourceFormat(std::int64_t rate, std::int64_t channels, AudioPacketLayout layout);
  asio::awaitable<Events> resumeAfterRecovery(CapturedAudioPacket packet, RecoveryBoundary boundary);
  asio::awaitable<Events> appendFrames(CapturedAudioPacket packet);
  // Flushes the timeline's partly filled part and closes it: false when that fails.
  asio::awaitable<bool> closePartlyFilledPart(Events& events);
  // Closes the open part into its segmentClosed, or into a gap where its store gave it up: false
  // when that fails (with the trackFailed already in events where the store ended the track).
  asio::awaitable<bool> closeOpenPart(CaptureSegment descriptor, Events& events);
  // The open part's span, as a gap.
  CaptureGap givenUpPartGap(const CaptureSegment& descriptor, CaptureGapReason reason) const;
  // After every append: the fragment's host time, sample time, frames and rate.
  void advanceOpenPartTiming(std::optional<std::uint64_t> hostTime, std::int64_t sampleTime, std::int64_t frames,
                             std::int64_t rate);
  CapturePartTiming openPartTiming() const;
  asio::awaitable<Events> fail(CaptureGapReason reason);

  CaptureTimeline timeline_;
  CaptureCodecConfiguration codec_;
  std::shared_ptr<AudioSegmentEncoder> encoder_;
  std::uint64_t recordingAnchorHostTime_;
  CaptureTiming::Timebase timebase_;
  ActorStrand strand_;
  std::optional<OpenPart> openPart_;
  std::int64_t clockEpoch_ = 0;
  std::optional<std::uint64_t> previousFragmentStartHostTime_;
  std::optional<std::int64_t> previousFragmentEndSampleTime_;
  std::optional<std::uint64_t> lastAlignedEndOffsetNanoseconds_;
  // Parts the store gave up: the next part takes the sequence of the one given up.
  std::int64_t partsGivenUp_ = 0;
  // Gaps since the last part was opened: stored before the next one, so that a crash during it
  // still leaves them on disk.
  std::vector<CaptureGap> unstoredGaps_;
  bool terminal_ = false;
  bool abortAttempted_ = false;
  bool hasUnconfirmedSegment_ = false;
  std::optional<RecoveryBoundary> recoveryBoundary_;
  bool sourceFormatConfigured_ = false;
};

}  // namespace lw
