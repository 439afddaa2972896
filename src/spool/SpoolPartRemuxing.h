#pragma once

// What the spool seals of a part file. Capture writes a part as fragments of about a second, so
// that a crash leaves audio that reads back up to its last whole fragment; the deployment
// receives one ordinary M4A. The remux between the two (the same packets, nothing encoded again)
// belongs to the audio library, which the spool does not know: it is handed in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "spool/SpoolFiles.h"

namespace lw {

class SpoolPartRemuxing {
 public:
  virtual ~SpoolPartRemuxing() = default;
  // The part file `written` as one ordinary file of `pcmFrameCount` frames, from its whole
  // fragments. None when they do not hold that many frames, or are no part file at all.
  virtual std::optional<std::vector<std::uint8_t>> remuxPart(std::span<const std::uint8_t> written,
                                                             std::int64_t pcmFrameCount) = 0;
};

// The plaintext a part is sealed from: the file remuxed, or as it is without a remux (none is
// given where parts are no audio). envelopeMalformed when the file does not remux to
// `pcmFrameCount` frames; partTooLarge past `cap`, as for the file.
SpoolPlaintextContents readPlaintextToSeal(SpoolPartRemuxing* remuxing, const std::filesystem::path& file,
                                           std::int64_t cap, std::int64_t pcmFrameCount);

}  // namespace lw
