#pragma once

// Sample time for one capture stream that is continuous by construction: the frames the stream
// has delivered, counted. The audio server's clock only serves to notice a real discontinuity —
// an xrun, a driver restart, a suspended node — which moves the count on by the audio that never
// came, so that the track records a gap of that length.
//
// Reading the server's position per buffer instead makes consecutive buffers step back or forward
// by a frame or a block whenever a callback is late, the quantum changes, or the graph runs at
// another rate than the stream (44.1 kHz hardware under a 48 kHz stream): a pipeline reads the
// step back as an overlap it cannot place.
//
// Real-time safe: plain arithmetic, no allocation, no lock. One producer thread.

#include <cstdint>

namespace lw {

class CaptureStreamClock {
 public:
  // A lag beyond this is audio that never came, whatever else it might be: the count moves on
  // by it at once, at the buffer that shows it.
  static constexpr std::uint64_t kMinimumToleranceNanoseconds = 100'000'000;
  // Nor less than this many buffers of the size just delivered, for servers that run long quanta.
  static constexpr std::uint64_t kToleranceBuffers = 4;
  // A shorter lag is audio that never came only once it has held for this long: a callback that
  // runs late reads a later cycle's time for audio that is still complete, and the buffers after
  // it come back on time. A held lag moves the count on by the least it was over that time.
  static constexpr std::uint64_t kConfirmationNanoseconds = 500'000'000;
  // Lags up to this, or half the buffer just delivered if that is more, are timing noise.
  static constexpr std::uint64_t kNoiseNanoseconds = 10'000'000;

  struct Stamp {
    // Position of the buffer's first frame on the stream's timeline, in frames at its rate.
    std::int64_t sampleTime = 0;
    // Host time of that frame (CLOCK_MONOTONIC nanoseconds), on the count's own smooth clock:
    // never earlier than the previous buffer's.
    std::uint64_t hostTime = 0;
  };

  // `rate`: the stream's frames per second (at least 1).
  explicit CaptureStreamClock(std::int64_t rate) noexcept;

  // Stamps a buffer of `frames` frames that the server's clock places at `serverTime` (its graph
  // cycle time, CLOCK_MONOTONIC nanoseconds), and counts the buffer.
  Stamp stamp(std::uint32_t frames, std::uint64_t serverTime) noexcept;

  // Frames the count skipped for audio that never came, since the start.
  std::int64_t skippedFrames() const noexcept { return skippedFrames_; }

 private:
  std::uint64_t framesToNanoseconds(std::int64_t frames) const noexcept;
  std::int64_t nanosecondsToFrames(std::int64_t nanoseconds) const noexcept;
  void skip(std::int64_t nanoseconds) noexcept;

  std::int64_t rate_;
  bool started_ = false;
  std::int64_t position_ = 0;
  // Host time of position 0: follows the server's clock at once where audio runs ahead of it,
  // and no faster than a device clock can drift where audio lags, so that drift never adds up to
  // a discontinuity while audio that never came always does.
  std::int64_t origin_ = 0;
  std::uint64_t lastHostTime_ = 0;
  std::int64_t skippedFrames_ = 0;
  // A lag above the noise that has not yet held for the confirmation time: since when, and the
  // least it has been since.
  bool lagging_ = false;
  std::int64_t lagSince_ = 0;
  std::int64_t leastLag_ = 0;
};

}  // namespace lw
