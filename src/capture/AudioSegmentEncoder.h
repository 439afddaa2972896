#pragma once

// What a track's pipeline needs of the encoder that turns its parts into stored files. Encoders
// are actors: call every operation through callActor on strand(). The pipeline awaits each call,
// so the calls for one track never overlap: the gaps before a part, its open, appends, then a
// close or an abort.

#include <asio/awaitable.hpp>

#include <stdexcept>
#include <vector>

#include "capture/CaptureModel.h"
#include "core/async/WorkerPool.h"

namespace lw {

class AudioSegmentEncoder {
 public:
  virtual ~AudioSegmentEncoder() = default;

  virtual const ActorStrand& strand() const = 0;
  // Keeps the track's gaps since its last part where the parts are stored, before the next part
  // begins, so that a crash during that part cannot lose them.
  virtual asio::awaitable<void> storeGaps(std::vector<CaptureGap> gaps) = 0;
  // Begins the part the segment (its first run) belongs to, encoded with `codec`.
  virtual asio::awaitable<void> open(CaptureSegment segment, CaptureCodecConfiguration codec) = 0;
  virtual asio::awaitable<void> append(CapturedAudioPacket packet) = 0;
  virtual asio::awaitable<ClosedAudioSegment> close(CaptureSegment descriptor) = 0;
  // The pipeline always closes with the part's timing.
  virtual asio::awaitable<ClosedAudioSegment> closeWithTiming(CaptureSegment descriptor, CapturePartTiming timing) = 0;
  // Discards the open segment, if any.
  virtual asio::awaitable<void> abort() = 0;
  // Whether a segment was begun in durable storage and never confirmed.
  virtual asio::awaitable<bool> hasUnconfirmedSegment() = 0;
};

// A closed part its store refused after the retries it allows. With trackContinues() the part was
// given up, its files removed: its audio becomes a gap of reason(), and the track's next part takes
// its sequence. Without it the store can take no more of the track, which ends with reason().
class SegmentStoreRefusal : public std::runtime_error {
 public:
  SegmentStoreRefusal(CaptureGapReason reason, bool trackContinues)
      : std::runtime_error(trackContinues ? "part given up by its store" : "store takes no more parts"),
        reason_(reason),
        trackContinues_(trackContinues) {}
  CaptureGapReason reason() const noexcept { return reason_; }
  bool trackContinues() const noexcept { return trackContinues_; }

 private:
  CaptureGapReason reason_;
  bool trackContinues_;
};

// How the M4A encoders refuse misuse and bad audio.
class NativeM4ASegmentEncoderError : public std::runtime_error {
 public:
  enum class Case { codecNotAccepted, invalidPacket, noOpenSegment, outputFormatMismatch };

  explicit NativeM4ASegmentEncoderError(Case c);
  Case errorCase() const noexcept { return case_; }

 private:
  Case case_;
};

}  // namespace lw
