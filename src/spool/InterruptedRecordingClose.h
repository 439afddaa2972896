#pragma once

// What closing a recording that a crash left open needs and tells: a reader that says how much
// whole audio a leftover part file holds, and per recording what was sealed and what became a gap.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spool/SpoolGap.h"
#include "spool/SpoolTrack.h"

namespace lw {

// The audio a part file holds up to its last whole frame, in the format its stream declares.
struct SpoolLeftoverAudio {
  std::int64_t pcmFrameCount = 0;
  std::int64_t sampleRate = 0;  // Hz
  std::int64_t channels = 1;
  // Where in the part the audio begins, in frames by the file's own decode times: more than zero
  // where the fragments before it were damaged.
  std::int64_t leadingFrames = 0;
  bool operator==(const SpoolLeftoverAudio&) const = default;
};

class SpoolLeftoverAudioReading {
 public:
  virtual ~SpoolLeftoverAudioReading() = default;
  // Reads the file open for reading at `fd` from its start. None when nothing of it decodes.
  virtual std::optional<SpoolLeftoverAudio> readLeftover(int fd) = 0;
};

// What a launch close read of one leftover before it took the spool's lock: what the decoder found
// in it and the remuxes its seal asks for, kept by the digest of its bytes.
struct SpoolLeftoverReadAhead {
  bool audioRead = false;
  std::optional<SpoolLeftoverAudio> audio;
  std::map<std::int64_t, std::optional<std::vector<std::uint8_t>>> remuxed;  // by frames
};
using SpoolLeftoverReadAheads = std::map<std::string, SpoolLeftoverReadAhead, std::less<>>;

// One recording closed at launch: the parts its leftovers became and the gaps it got.
struct InterruptedRecordingClose {
  struct SealedPart {
    SpoolTrack track = SpoolTrack::microphone;
    std::int64_t sequence = 0;
    std::int64_t durationMilliseconds = 0;
    bool operator==(const SealedPart&) const = default;
  };
  std::string recordingID;
  std::vector<SealedPart> sealed;
  std::vector<SpoolGap> gaps;
  // Left open: the reason it could not be closed this time (never a secret).
  std::optional<std::string> failure;
  bool operator==(const InterruptedRecordingClose&) const = default;
};

}  // namespace lw
