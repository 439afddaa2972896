#pragma once

// Header only. The transfer handler of closed recordings: it uploads and finalizes them for one
// device session, and learns per recording how many part uploads the server allows at once.
// Upload's lifecycle handler implements it; recording control, which sits above upload, hands
// closed recordings to it.

#include <cstdint>
#include <string>

#include "state/AppEffectHandling.h"

namespace lw {

class ClosedRecordingTransferHandling : public AppEffectHandling {
 public:
  // The server's limit of concurrent part uploads for the recording.
  virtual void configure(const std::string& recordingID, std::int64_t serverMaximumConcurrentUploads) = 0;
};

}  // namespace lw
