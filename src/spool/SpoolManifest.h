#pragma once

// The manifest of one recording: its single source of truth on disk. Plain values with member-wise
// equality; validation, media duration and the local digest are pure functions of the value.

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "spool/RecordingStartTimeZone.h"
#include "spool/SpoolCodec.h"
#include "spool/SpoolError.h"
#include "spool/SpoolGap.h"
#include "spool/SpoolPartTiming.h"
#include "spool/SpoolTimeline.h"
#include "spool/SpoolTrack.h"
#include "spool/SpoolValueRules.h"

namespace lw {

enum class SpoolPartStatus { closed, accepted, conflict, rejected };
enum class SpoolFinalizationState { notRequested, requested, finalized, actionRequired };

inline constexpr SpoolTrack kAllSpoolTracks[] = {SpoolTrack::microphone, SpoolTrack::system};

std::string_view toString(SpoolPartStatus status);
std::string_view toString(SpoolFinalizationState state);
std::optional<SpoolPartStatus> parseSpoolPartStatus(std::string_view text);
std::optional<SpoolFinalizationState> parseSpoolFinalizationState(std::string_view text);

struct SpoolObservedTarget {
  std::string platform;
  std::string classification;
  std::optional<std::string> bundleID;
  std::string observedAt;
  friend bool operator==(const SpoolObservedTarget&, const SpoolObservedTarget&) = default;
};

struct SpoolAssociation {
  std::string captureClaimID;
  std::string meetingID;
  friend bool operator==(const SpoolAssociation&, const SpoolAssociation&) = default;
};

// The only codec a part may carry: M4A AAC-LC, mono, 8 to 16 kHz, twice the rate in bit/s.
bool isAcceptedPartCodec(const SpoolCodec& codec);

struct SpoolCipher {
  std::int64_t envelopeVersion = 2;
  std::string algorithm = "AES-256-GCM";
  std::string nonceB64;
  std::int64_t ciphertextByteSize = 0;
  friend bool operator==(const SpoolCipher&, const SpoolCipher&) = default;
};

struct SpoolPart {
  std::optional<SpoolCodec> codec;
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t sequence = 0;
  std::int64_t offsetMilliseconds = 0;
  std::int64_t durationMilliseconds = 0;
  std::int64_t byteSize = 0;
  std::string plaintextSHA256;
  SpoolPartTiming timing{SpoolPartTiming::Unavailable{}};
  SpoolPartStatus status = SpoolPartStatus::closed;
  SpoolCipher cipher;
  friend bool operator==(const SpoolPart&, const SpoolPart&) = default;
};

struct SpoolAcknowledgement {
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t sequence = 0;
  std::string plaintextSHA256;
  std::string acceptedAt;
  friend bool operator==(const SpoolAcknowledgement&, const SpoolAcknowledgement&) = default;
};

struct SpoolFinalization {
  SpoolFinalizationState state = SpoolFinalizationState::notRequested;
  std::optional<std::string> localManifestSHA256;
  std::optional<std::string> finalizedAt;
  std::optional<std::string> errorCode;
  friend bool operator==(const SpoolFinalization&, const SpoolFinalization&) = default;
};

// What validation keeps of a manifest's parts to check one more part against them without going
// over the others again: their keys, nonces and how many each track holds.
struct SpoolPartIndex {
  std::set<std::string> keys;
  std::set<SpoolNonce> nonces;
  std::array<std::int64_t, std::size(kAllSpoolTracks)> partsPerTrack{};

  void add(const SpoolPart& part);
};

struct SpoolManifest {
  std::int64_t formatVersion = 2;
  std::int64_t protocolVersion = 2;
  std::string clientRecordingID;
  std::string deviceID;
  std::string deploymentID;
  std::string createdAt;
  std::optional<std::string> startedAt;
  std::optional<RecordingStartTimeZone> startTimeZone;
  std::optional<std::string> endedAt;
  SpoolObservedTarget observedTarget;
  SpoolTimeline timeline;
  std::optional<SpoolAssociation> association;
  // The document held the key "association" (null included). Kept through every rewrite so that
  // an explicit null survives and the key is never added to a document that lacked it.
  bool associationWasPresent = false;
  std::optional<std::string> serverRecordingID;
  std::optional<SpoolCodec> codec;
  std::vector<SpoolPart> parts;
  std::vector<SpoolGap> gaps;
  std::optional<std::vector<SpoolTrack>> partialTracks;
  std::optional<std::vector<SpoolAcknowledgement>> acceptedParts;
  SpoolFinalization finalization;
  friend bool operator==(const SpoolManifest&, const SpoolManifest&) = default;

  // Throws the first broken rule: invalidManifest, duplicatePart, duplicateNonce or
  // missingOrReorderedPart.
  void validate() const;
  // As validate(), keeping the index of the parts.
  SpoolPartIndex validatedIndex() const;
  // Throws what validate() would for a valid manifest whose parts `index` describes once `part`
  // is appended to them. Nothing else of the manifest depends on a new part that is not accepted
  // (an accepted one has no acknowledgement, and is refused).
  static void validateAppendedPart(const SpoolPart& part, const SpoolPartIndex& index);
  // Whole seconds of media on the timeline; none when a part or gap has no nanosecond timing.
  std::optional<std::int64_t> mediaDurationSeconds() const;
  // SHA-256 (lower-case hex) of the canonical manifest: independent of the server recording id,
  // the acknowledgements, part statuses and the finalization.
  std::string localManifestDigest() const;
};

}  // namespace lw
