#pragma once

// What the capturers need of the audio server: one capture stream on the default input, on the
// default output's monitor, or on what one application plays. PipeWireCaptureStreamAPI
// implements it; tests use a fake. Every call but the callback may block (up to a bounded wait)
// and runs on the capturer's lifecycle executor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/CaptureCallback.h"

namespace lw {

struct CaptureStreamRequest {
  enum class Source {
    defaultInput,          // the microphone: the default source
    defaultOutputMonitor,  // the system mix: what the default sink plays
    applicationOutput,     // what the processes of `processIDs` play, before any sink mixes it
  };
  Source source = Source::defaultInput;
  // Only for applicationOutput: the processes whose audio is wanted, as the server knows them.
  std::vector<std::uint32_t> processIDs;
  // What the capturer asks for: mono 32-bit float at this rate.
  std::int64_t sampleRate = 48'000;
  // The largest buffer the server should hand over at once; larger ones are split anyway. The
  // stream asks for no more than kLargestRequestedFrames, whatever this says.
  std::uint32_t maximumFrames = 0;
  static constexpr std::uint32_t kLargestRequestedFrames = 1'024;
  // Names that identify the stream to the server and to the user's audio tools.
  std::string nodeName;
  std::string nodeDescription;

  bool operator==(const CaptureStreamRequest&) const = default;
};

// The format the server agreed to deliver.
struct CaptureStreamFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  bool float32 = false;

  bool operator==(const CaptureStreamFormat&) const = default;
};

class AudioCaptureStreamAPI {
 public:
  virtual ~AudioCaptureStreamAPI() = default;

  // Builds the stream, bound to the device that is the default now (it does not follow a later
  // change of default) or to the application's output as it is now (a stream the application
  // makes later is found by the next open), and waits until the server has agreed a format; the stream does not run
  // yet. `input` receives every captured buffer once the stream runs; the API keeps it alive while
  // the stream exists. Throws AudioServerError: no audio server, no such default device,
  // refused or timed out, or no output of the application.
  virtual CaptureStreamFormat open(const CaptureStreamRequest& request, std::shared_ptr<CaptureInput> input) = 0;
  // Lets audio flow; returns its error code (0 when the stream runs).
  virtual std::int32_t start() = 0;
  // Stops and destroys the stream; no callback runs after it returns. Harmless without a stream.
  virtual void close() noexcept = 0;
};

}  // namespace lw
