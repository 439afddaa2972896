#pragma once

// A plain PipeWire capture client, the reference of what the server delivered: one stream on a
// connection and real-time thread of its own, every buffer dequeued and given back at once. Run
// beside a recording on the same source, it tells the audio the server never delivered from the
// audio a recording lost by its own doing.
//
// What it counts as lost is what a listener would: the graph's cycle times against the audio
// received, so a stretch with no audio is lost whether the graph skipped cycles or fell behind
// the host clock. A lag the stream makes up within half a second (a late callback, a driver
// running cycles back to back to catch up) is no loss. A filler its converter marks empty, or a
// buffer handed over a second time bit for bit, is not audio received.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lw::test {

class ReferenceCaptureStream {
 public:
  // One stretch of audio that never came: when (CLOCK_MONOTONIC, the graph cycle where it began)
  // and how long.
  struct Loss {
    std::chrono::nanoseconds at{0};
    std::chrono::nanoseconds length{0};
  };

  struct Counted {
    std::vector<Loss> losses;
    // The longest graph cycle seen, the quantum a loss may be off by.
    std::chrono::nanoseconds largestCycle{0};
    // Stretches of silence it received, in 48 kHz frames, in order: buffers at under half of
    // `toneLevel` (see the constructor; mostly silent, as a buffer is that a silent cycle at
    // another graph rate reaches into) one after another.
    std::vector<std::int64_t> silences;
  };

  // Captures `target` (a source, or with `sinkMonitor` a sink's monitor) mono at 48 kHz, counting
  // up to `maximumSeconds` of cycles, on the server this process is pointed at. `toneLevel`: the
  // RMS of what plays into the target, against which silence is told.
  ReferenceCaptureStream(const std::string& target, bool sinkMonitor, int maximumSeconds = 600,
                         double toneLevel = 0.35);
  ~ReferenceCaptureStream();
  ReferenceCaptureStream(const ReferenceCaptureStream&) = delete;
  ReferenceCaptureStream& operator=(const ReferenceCaptureStream&) = delete;

  // Counts from now on (the stream has settled into the graph). Once per stream.
  void startCounting();
  // Stops counting and answers the losses since startCounting().
  Counted stopCounting();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lw::test
