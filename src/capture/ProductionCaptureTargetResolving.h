#pragma once

// Finds what the system track records for a recording candidate when a session captures one
// application's audio: asked at the start of a run and again at the system track's recovery,
// since an application's output may be a different stream by then. Production records the mix
// and configures none.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "capture/SystemAudioCaptureTarget.h"

namespace lw {

class ProductionCaptureTargetResolving {
 public:
  virtual ~ProductionCaptureTargetResolving() = default;
  // Nothing when the candidate has no audio to capture now.
  virtual asio::awaitable<std::optional<SystemAudioCaptureTarget>> resolve(std::string candidateID) = 0;
};

}  // namespace lw
