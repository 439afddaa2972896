#pragma once

// A track's encoder in production: each part is reserved in the spool, encoded by a private
// encoder into the plaintext file the reservation hands out, and committed at close, when the
// spool seals it and records it in the manifest. The spool blocks on the disk, so its calls go
// through a BlockingService of this actor's while it waits.
//
// A failure between reservation and commit leaves both in the spool, which recovers stale
// reservations itself; hasUnconfirmedSegment reports only a reservation whose private encoder
// could not open, the pipeline tracks every other unfinished part.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "capture/AudioSegmentEncoder.h"
#include "capture/M4AAudioFileCoding.h"
#include "core/async/BlockingService.h"
#include "spool/ProductionSpoolSegmentSink.h"

namespace lw {

class ProductionSpoolM4ASegmentEncoder final : public AudioSegmentEncoder {
 public:
  // Makes the encoder of one part; cannot fail.
  using PrivateEncoderFactory =
      std::function<std::shared_ptr<AudioSegmentEncoder>(const SpoolPrivatePartFile&, const AudioSampleFormat&)>;

  // `blocking` runs the spool's calls (the blocking pool; the test's context in tests).
  ProductionSpoolM4ASegmentEncoder(CaptureTrack track, ProductionRecordingContext context,
                                   std::shared_ptr<ProductionSpoolSegmentSink> sink, AudioSampleFormat format,
                                   ActorStrand strand, asio::any_io_executor blocking,
                                   PrivateEncoderFactory makePrivateEncoder);

  // The production private encoder: a NativeM4ASegmentEncoder on a fresh strand of `workers`.
  static PrivateEncoderFactory nativeEncoderFactory(asio::any_io_executor workers,
                                                    std::shared_ptr<M4AAudioFileCoding> coding);

  const ActorStrand& strand() const override { return strand_; }
  // Into the recording's manifest; the spool's errors.
  asio::awaitable<void> storeGaps(std::vector<CaptureGap> gaps) override;
  // codecNotAccepted for an open segment, another track, or settings that are no production
  // M4A encoding; otherwise the spool's and the private encoder's errors.
  asio::awaitable<void> open(CaptureSegment segment, CaptureCodecConfiguration codec) override;
  asio::awaitable<void> append(CapturedAudioPacket packet) override;
  // Closed without timing.
  asio::awaitable<ClosedAudioSegment> close(CaptureSegment descriptor) override;
  // noOpenSegment for another track or sequence; the private encoder's errors, and the spool's
  // invalidManifest when the stored part is not the one written. A commit the spool refuses is
  // tried again; SegmentStoreRefusal when it still fails, having given the part up where the
  // track can go on. The segment stays open after any other error.
  asio::awaitable<ClosedAudioSegment> closeWithTiming(CaptureSegment descriptor, CapturePartTiming timing) override;
  // Leaves the reservation to the spool's recovery.
  asio::awaitable<void> abort() override;
  asio::awaitable<bool> hasUnconfirmedSegment() override;

 private:
  struct OpenSegment {
    CaptureSegment descriptor;
    SpoolPrivatePartFile privateFile;
    std::shared_ptr<AudioSegmentEncoder> encoder;
  };

  // Commits the open part, retrying a refusal that may pass.
  asio::awaitable<SpoolPart> commitOpenPart(std::int64_t offsetMilliseconds, std::int64_t durationMilliseconds,
                                            SpoolPartTiming timing);

  CaptureTrack track_;
  ProductionRecordingContext context_;
  AudioSampleFormat format_;
  ActorStrand strand_;
  // Called from the strand only.
  BlockingService<ProductionSpoolSegmentSink> sink_;
  PrivateEncoderFactory makePrivateEncoder_;
  std::optional<OpenSegment> open_;
  bool hasUnconfirmedReservation_ = false;
};

}  // namespace lw
