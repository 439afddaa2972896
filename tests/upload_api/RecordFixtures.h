#pragma once

// Values shared by the record tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "upload_api/SpoolCodec.h"
#include "upload_api/SpoolPartTiming.h"
#include "upload_api/SpoolTrack.h"

namespace lw::testing {

// SHA-256 of "test".
inline const std::string kPartDigest =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

inline const SpoolCodec kManifestCodec{"m4a", "aac-lc", 16000, 1, 32000};

// The fields of a stored part and of a manifest that the conversions read. The spool's own
// records build on the target under test, so these stand in for them.
struct StoredPart {
  std::optional<SpoolCodec> codec;
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t sequence = 0;
  std::int64_t offsetMilliseconds = 0;
  std::int64_t durationMilliseconds = 30000;
  std::int64_t byteSize = 4096;
  std::string plaintextSHA256 = kPartDigest;
  SpoolPartTiming timing{SpoolPartTiming::Unavailable{480000}};
  bool operator==(const StoredPart&) const = default;
};

struct StoredManifest {
  std::optional<SpoolCodec> codec = kManifestCodec;
  std::vector<StoredPart> parts;
};

}  // namespace lw::testing
