#pragma once

// Values shared by the record tests.

#include <cstdint>
#include <optional>
#include <string>

#include "spool/SpoolCodec.h"
#include "spool/SpoolManifest.h"
#include "spool/SpoolPartTiming.h"
#include "spool/SpoolTrack.h"

namespace lw::testing {

// SHA-256 of "test".
inline const std::string kPartDigest =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

inline const SpoolCodec kManifestCodec{"m4a", "aac-lc", 16000, 1, 32000};

// A closed stored part of 30 s without timing and without its own codec.
inline SpoolPart storedPart() {
  SpoolPart part;
  part.durationMilliseconds = 30000;
  part.byteSize = 4096;
  part.plaintextSHA256 = kPartDigest;
  part.timing = SpoolPartTiming{SpoolPartTiming::Unavailable{480000}};
  return part;
}

}  // namespace lw::testing
