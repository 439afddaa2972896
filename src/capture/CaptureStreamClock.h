#pragma once

// Sample time for one capture stream that is continuous by construction: the frames the stream
// has delivered, counted. The graph's position (the server's sample count of the cycle a buffer
// came in) only serves to notice audio that never came: cycles the stream missed while it was
// late, which move the count on by their length at the buffer after them, so that the track
// records a gap of that length where the audio is missing.
//
// A stream that fell behind is also handed what the graph never made at that time: a filler the
// converter marks empty, or a cycle it gave already. A filler, and a repeat the stream tells by its
// content, stand for audio that never came as well; a buffer past the end of a cycle already full
// is no audio of the graph's at all.
//
// Wall time says nothing of loss: a timer-driven graph on a busy machine runs behind the host
// clock and catches up, and a callback runs late for audio that is still complete. Streams on
// one graph read the same position, so the same missed cycles are the same gap on both tracks.
//
// Reading the server's position per buffer as its sample time instead makes consecutive buffers
// step back or forward by a frame or a block whenever a callback is late, the quantum changes,
// or the graph runs at another rate than the stream: a pipeline reads the step back as an
// overlap it cannot place. So the position is compared, never copied.
//
// Real-time safe: plain arithmetic, no allocation, no lock. One producer thread.

#include <cstdint>
#include <optional>

namespace lw {

class CaptureStreamClock {
 public:
  // The graph cycle in which the stream was called.
  struct Cycle {
    // The graph's position at the start of the cycle, in ticks of `rate`.
    std::uint64_t ticks = 0;
    // Ticks per second; 0 while the stream has no position yet.
    std::int64_t rate = 0;
    // The cycle's length in ticks; 0 when not known.
    std::uint64_t duration = 0;
    // Host time of the cycle's start (CLOCK_MONOTONIC nanoseconds).
    std::uint64_t hostTime = 0;
  };

  struct Stamp {
    // Position of the buffer's first frame on the stream's timeline, in frames at its rate.
    std::int64_t sampleTime = 0;
    // Host time of that frame (CLOCK_MONOTONIC nanoseconds), never earlier than the previous
    // buffer's.
    std::uint64_t hostTime = 0;
  };

  // `rate`: the stream's frames per second (at least 1).
  explicit CaptureStreamClock(std::int64_t rate) noexcept;

  struct Decision {
    enum class Kind {
      // Record the buffer at `stamp`.
      place,
      // The graph is further on than the audio so far: the buffer is either a late one whose
      // cycle's audio still follows in this cycle, or the first after cycles that were lost, and
      // only the stream's next call tells which. Keep it and stamp it with release() at that call.
      hold,
      // Nothing to record: the cycle is already full of audio (a converter that fell behind hands
      // over a filler or a cycle it already gave, which the graph never made at this time), or the
      // buffer is a filler standing for audio that never came, which the count moved on by.
      drop,
    };
    Kind kind = Kind::place;
    Stamp stamp;
  };

  // Decides on a buffer of `frames` frames that the stream was given in `cycle`, and counts it if
  // placed. `filler`: the converter marked the buffer empty, having had no audio of the graph's
  // for it. With `canWait` false a buffer that would be held is taken as the first after a loss
  // at once.
  Decision stamp(std::uint32_t frames, const Cycle& cycle, bool filler = false, bool canWait = true) noexcept;
  // Whether a buffer waits for release().
  bool holding() const noexcept { return held_.has_value(); }
  // Stamps the buffer that waits, once the next buffer came, in `cycle`: in the same cycle the
  // waiting buffer was late and that cycle's audio follows it, unless what follows is a filler the
  // converter marked empty (it had nothing more of the cycle); in a later cycle, or before a
  // filler, the audio before the waiting buffer never came.
  Stamp release(const Cycle& cycle, bool fillerFollows = false) noexcept;

  // Frames the count skipped for audio that never came, since the start.
  std::int64_t skippedFrames() const noexcept { return skippedFrames_; }

 private:
  struct Held {
    std::uint32_t frames = 0;
    Cycle cycle;
  };

  // Stream frames by which the graph is ahead of the audio counted so far, at `cycle`.
  std::int64_t lead(const Cycle& cycle) const noexcept;
  bool full(const Cycle& cycle, std::int64_t ahead, std::uint32_t frames) const noexcept;
  void follow(const Cycle& cycle) noexcept;
  Stamp place(std::uint32_t frames, const Cycle& cycle) noexcept;
  void skipBy(std::int64_t frames) noexcept;

  std::int64_t rate_;
  std::int64_t position_ = 0;
  // The graph position where the next frame's audio was made, in ticks × the stream's rate (so
  // that frames at the stream's rate add up exactly), and the graph's rate it counts in; 0 until
  // the first buffer with a position.
  std::int64_t graphRate_ = 0;
  std::int64_t expected_ = 0;
  std::uint64_t lastHostTime_ = 0;
  std::int64_t skippedFrames_ = 0;
  std::optional<Held> held_;
};

}  // namespace lw
