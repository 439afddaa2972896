#pragma once

// A valid manifest with parts on both tracks, a gap and an association, for the spool's tests.

#include <string>

#include "spool/SpoolManifest.h"
#include "spool/SpoolValueRules.h"

namespace lw::test {

inline SpoolPart testPart(SpoolTrack track, std::int64_t sequence, std::uint8_t nonceSeed) {
  SpoolPart part;
  part.track = track;
  part.sequence = sequence;
  const std::uint64_t start = static_cast<std::uint64_t>(sequence) * 30'000'000'000ULL;
  part.timing = SpoolPartTiming{SpoolPartTiming::Available{7, start, start + 30'000'000'000ULL,
                                                           480'000}};
  part.offsetMilliseconds = static_cast<std::int64_t>(start / 1'000'000);
  part.durationMilliseconds = 30'000;
  part.byteSize = 240'000;
  part.plaintextSHA256 = std::string(64, 'a');
  part.cipher.nonceB64 = encodeNonceBase64(SpoolNonce{nonceSeed, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  part.cipher.ciphertextByteSize = *expectedCiphertextByteSize(part.byteSize, 2);
  part.codec = SpoolCodec{"m4a", "aac-lc", 16'000, 1, 32'000};
  return part;
}

inline SpoolManifest testManifest() {
  SpoolManifest manifest;
  manifest.clientRecordingID = "rec-0001-abcdef";
  manifest.deviceID = "device-0001";
  manifest.deploymentID = "deployment-01";
  manifest.createdAt = "2026-03-01T09:15:00Z";
  manifest.observedTarget = {"macos", "native_app", "us.zoom.xos", "2026-03-01T09:14:59.500Z"};
  manifest.association = SpoolAssociation{"claim-0001", "meeting-0001"};
  manifest.associationWasPresent = true;
  manifest.codec = SpoolCodec{"m4a", "aac-lc", 16'000, 1, 32'000};
  manifest.parts = {testPart(SpoolTrack::microphone, 0, 1), testPart(SpoolTrack::system, 0, 2),
                    testPart(SpoolTrack::microphone, 1, 3)};
  SpoolGap gap;
  gap.track = SpoolTrack::system;
  gap.startOffsetMilliseconds = 30'000;
  gap.durationMilliseconds = 1;
  gap.startOffsetNanoseconds = 30'000'000'000ULL;
  gap.durationNanoseconds = 1'999'999;
  gap.reason = "route_changed";
  manifest.gaps = {gap};
  return manifest;
}

}  // namespace lw::test
