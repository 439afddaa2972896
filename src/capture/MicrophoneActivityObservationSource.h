#pragma once

// What the microphone activity monitor reads: which processes take input from a microphone, as
// the audio server reports them. The source's work runs on its own strand; start() and stop()
// run there (the monitor calls them through callActor), requestRefresh() may be called from
// anywhere.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async/WorkerPool.h"

namespace lw {

struct MicrophoneActivitySnapshot {
  struct InputProcess {
    // Absent when it could not be read or was not a positive process id.
    std::optional<std::int32_t> pid;
    std::optional<std::string> displayLabel;
    bool operator==(const InputProcess&) const = default;
  };
  struct Inputs {
    std::vector<InputProcess> processes;
    bool operator==(const Inputs&) const = default;
  };
  struct Unavailable {
    bool operator==(const Unavailable&) const = default;
  };

  std::variant<Inputs, Unavailable> value = Inputs{};
  bool operator==(const MicrophoneActivitySnapshot&) const = default;
};

class MicrophoneActivityObservationSource {
 public:
  // Called on the source's strand with the generation of the latest start, once per refresh.
  using Emit = std::function<void(std::uint64_t generation, MicrophoneActivitySnapshot snapshot)>;

  virtual ~MicrophoneActivityObservationSource() = default;
  virtual const ActorStrand& strand() const = 0;
  // Replaces any earlier start; a first snapshot follows at once.
  virtual asio::awaitable<void> start(std::uint64_t generation, Emit emit) = 0;
  // After it, refreshes emit nothing.
  virtual asio::awaitable<void> stop() = 0;
  // Requests that arrive before the refresh runs make one refresh.
  virtual void requestRefresh() = 0;
};

}  // namespace lw
