/*
 * Checks a recording's manifest rule by rule and derives its media length and digest.
 * validatedIndex() holds the full run of checks: validate() runs it and drops the result, and
 * localManifestDigest() calls validate() before hashing. The checks on a single part sit in
 * validatePart(), shared by the full pass and validateAppendedPart(), so a part appended later
 * meets the same rules. The index links the two: a full pass fills it, a later part is checked
 * against it, and add() must then record that part.
 */
#include "spool/SpoolManifest.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "core/Crypto.h"
#include "core/Json.h"
#include "core/Spellings.h"
#include "core/Text.h"
#include "spool/SpoolManifestCoding.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace {

constexpr Spellings<SpoolPartStatus, 4> kPartStatuses{{
    {SpoolPartStatus::closed, "closed"},
    {SpoolPartStatus::accepted, "accepted"},
    {SpoolPartStatus::conflict, "conflict"},
    {SpoolPartStatus::rejected, "rejected"},
}};
constexpr Spellings<SpoolFinalizationState, 4> kFinalizationStates{{
    {SpoolFinalizationState::notRequested, "not_requested"},
    {SpoolFinalizationState::requested, "requested"},
    {SpoolFinalizationState::finalized, "finalized"},
    {SpoolFinalizationState::actionRequired, "action_required"},
}};
constexpr std::array<std::string_view, 4> kFinalizationErrorCodes = {
    "missing_parts", "manifest_conflict", "unsupported_client_for_continuation",
    "unrecoverable_local_state"};

constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view text) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

void require(bool condition) {
  if (!condition) fail(SpoolError::Case::invalidManifest);
}

bool inSafeRange(std::int64_t value) { return value >= 0 && value <= kSpoolMaxInteger; }

bool isBundleID(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-';
  });
}

// The one spelling of a part's identity, shared by the duplicate check, the index and the
// acknowledgements; their sets can be compared only while they use the same form.
std::string partKey(SpoolTrack track, std::int64_t sequence) {
  return std::string(toString(track)) + ":" + std::to_string(sequence);
}

// Records the part's key and nonce in `index` but leaves partsPerTrack alone; counting is the
// caller's step. After a throw the index may hold the key without the nonce, so it must be
// discarded.
void validatePart(const SpoolPart& part, SpoolPartIndex& index) {
  std::set<std::string>& keys = index.keys;
  std::set<SpoolNonce>& nonces = index.nonces;
  if (part.codec) require(isAcceptedPartCodec(*part.codec));
  part.timing.validate();
  require(inSafeRange(part.sequence) && inSafeRange(part.offsetMilliseconds) &&
          inSafeRange(part.durationMilliseconds) && inSafeRange(part.byteSize));
  if (const auto* available = std::get_if<SpoolPartTiming::Available>(&part.timing.value)) {
    const std::uint64_t start = available->startOffsetNanoseconds;
    const std::uint64_t end = available->endOffsetNanoseconds;
    // Milliseconds are the nanosecond values rounded down, and the duration comes from the
    // difference, not from two rounded ends. A start of 1,500,000 and an end of 3,400,000 give
    // offset 1 and duration 1, not 3 - 1 = 2.
    require(static_cast<std::uint64_t>(part.offsetMilliseconds) ==
            start / kNanosecondsPerMillisecond);
    require(static_cast<std::uint64_t>(part.durationMilliseconds) ==
            (end - start) / kNanosecondsPerMillisecond);
  }
  require(part.byteSize <= kSpoolMaximumPlaintextBytes);
  require(isSpoolDigestHex(part.plaintextSHA256));
  require((part.cipher.envelopeVersion == 1 || part.cipher.envelopeVersion == 2) &&
          part.cipher.algorithm == "AES-256-GCM");
  require(expectedCiphertextByteSize(part.byteSize, part.cipher.envelopeVersion) ==
          part.cipher.ciphertextByteSize);
  // AES-GCM loses its protection when a nonce repeats under one key, so nonces are compared as
  // decoded bytes, across both tracks.
  const auto nonce = decodeNonceBase64(part.cipher.nonceB64);
  require(nonce.has_value());
  // The key goes first, so a part listed twice is reported as duplicatePart although its nonce
  // repeats too.
  if (!keys.insert(partKey(part.track, part.sequence)).second) fail(SpoolError::Case::duplicatePart);
  if (!nonces.insert(*nonce).second) fail(SpoolError::Case::duplicateNonce);
}

}  // namespace

std::string_view toString(SpoolPartStatus status) {
  return spell(kPartStatuses, status);
}
std::string_view toString(SpoolFinalizationState state) {
  return spell(kFinalizationStates, state);
}
std::optional<SpoolPartStatus> parseSpoolPartStatus(std::string_view text) {
  return parseSpelling(kPartStatuses, text);
}
std::optional<SpoolFinalizationState> parseSpoolFinalizationState(std::string_view text) {
  return parseSpelling(kFinalizationStates, text);
}

// The rate is bounded before it is doubled, so the product cannot overflow. 16'000 Hz needs
// exactly 32'000 bit/s, and a missing bit rate is refused.
bool isAcceptedPartCodec(const SpoolCodec& codec) {
  return codec.container == "m4a" && codec.codec == "aac-lc" && codec.sampleRateHz >= 8'000 &&
         codec.sampleRateHz <= 16'000 && codec.channels == 1 && codec.bitrateBps.has_value() &&
         *codec.bitrateBps == 2 * codec.sampleRateHz;
}

void SpoolManifest::validate() const { (void)validatedIndex(); }

void SpoolManifest::validateAppendedPart(const SpoolPart& part, const SpoolPartIndex& index) {
  SpoolPartIndex own;
  // A fresh index has the part checked alone. When this returns, `own` holds exactly one key and
  // one nonce, which the begin() reads below depend on.
  validatePart(part, own);
  if (index.keys.contains(*own.keys.begin())) fail(SpoolError::Case::duplicatePart);
  if (index.nonces.contains(*own.nonces.begin())) fail(SpoolError::Case::duplicateNonce);
  // Sequences start at 0, so a track's count is its next sequence: after 0, 1 and 2 only 3 fits. A
  // number already in use was reported as duplicatePart above.
  if (part.sequence != index.partsPerTrack[static_cast<std::size_t>(part.track)]) {
    fail(SpoolError::Case::missingOrReorderedPart);
  }
  require(part.status != SpoolPartStatus::accepted);
}

// Expects a part that has passed the checks: a repeat is not reported, and a nonce that does not
// decode is left out while the count still grows.
void SpoolPartIndex::add(const SpoolPart& part) {
  keys.insert(partKey(part.track, part.sequence));
  if (const auto nonce = decodeNonceBase64(part.cipher.nonceB64)) nonces.insert(*nonce);
  ++partsPerTrack[static_cast<std::size_t>(part.track)];
}

SpoolPartIndex SpoolManifest::validatedIndex() const {
  // 1–10: the recording's own fields.
  require(formatVersion == 2 && protocolVersion == 2 && timeline.version == 1 &&
          timeline.clock == "monotonic_relative_ns");
  require(isValidSpoolIdentifier(clientRecordingID) && isValidSpoolIdentifier(deviceID) &&
          isValidSpoolIdentifier(deploymentID));
  require(isSpoolTimestamp(createdAt) && isSpoolTimestamp(observedTarget.observedAt));
  require(!startedAt || isSpoolTimestamp(*startedAt));
  require(!endedAt || isSpoolTimestamp(*endedAt));
  require(observedTarget.platform == "macos" &&
          (observedTarget.classification == "native_app" ||
           observedTarget.classification == "chromium_browser" ||
           observedTarget.classification == "unknown"));
  require(startedAt.has_value() == startTimeZone.has_value());
  require(!observedTarget.bundleID || isBundleID(*observedTarget.bundleID));
  if (codec) {
    require(codec->sampleRateHz >= 1 && codec->sampleRateHz <= 384'000);
    require(codec->channels >= 1 && codec->channels <= 32);
    require(isCodecToken(codec->container) && isCodecToken(codec->codec));
    require(!codec->bitrateBps || (*codec->bitrateBps >= 1 && *codec->bitrateBps <= kSpoolMaxInteger));
  }
  if (association) {
    // The encoder writes the key only when this flag is set, so an association without it would
    // vanish at the next write.
    require(associationWasPresent);
    require(isValidSpoolIdentifier(association->captureClaimID) &&
            isValidSpoolIdentifier(association->meetingID));
  }
  require(!serverRecordingID || isValidSpoolIdentifier(*serverRecordingID));
  if (partialTracks) {
    const std::set<SpoolTrack> distinct(partialTracks->begin(), partialTracks->end());
    require(distinct.size() == partialTracks->size());
  }

  // 11: every part on its own, then duplicates across parts.
  SpoolPartIndex index;
  // This loop finishes before the sequences are looked at, so a repeated sequence comes out as
  // duplicatePart rather than missingOrReorderedPart.
  for (const auto& part : parts) validatePart(part, index);

  // 12: each track runs 0, 1, 2, … in manifest order.
  for (const auto& part : parts) {
    // One counter per track lets the tracks interleave: microphone 0, system 0, microphone 1
    // passes. It ends as the count that the index hands on.
    std::int64_t& expected = index.partsPerTrack[static_cast<std::size_t>(part.track)];
    if (part.sequence != expected) fail(SpoolError::Case::missingOrReorderedPart);
    ++expected;
  }

  // 13–15: gaps and acknowledgements.
  for (const auto& gap : gaps) require(gap.isValid());
  std::set<std::string> acknowledged;
  if (acceptedParts) {
    for (const auto& ack : *acceptedParts) {
      require(inSafeRange(ack.sequence) && isSpoolDigestHex(ack.plaintextSHA256) &&
              isSpoolTimestamp(ack.acceptedAt));
      require(acknowledged.insert(partKey(ack.track, ack.sequence)).second);
      const auto part = std::find_if(parts.begin(), parts.end(), [&](const SpoolPart& p) {
        return p.track == ack.track && p.sequence == ack.sequence;
      });
      require(part != parts.end() && part->plaintextSHA256 == ack.plaintextSHA256 &&
              part->status == SpoolPartStatus::accepted);
    }
  }
  std::set<std::string> acceptedKeys;
  for (const auto& part : parts) {
    if (part.status == SpoolPartStatus::accepted) acceptedKeys.insert(partKey(part.track, part.sequence));
  }
  // Every acknowledgement was matched to an accepted part above; equal sets add the reverse.
  // Without acceptedParts, `acknowledged` is empty and a single accepted part fails here.
  require(acceptedKeys == acknowledged);

  // 16: the finalization.
  if (finalization.state == SpoolFinalizationState::notRequested) {
    require(!finalization.localManifestSHA256.has_value());
  } else {
    // Every state but notRequested needs a digest. Its form is checked here; its value is not
    // compared with localManifestDigest().
    require(finalization.localManifestSHA256 && isSpoolDigestHex(*finalization.localManifestSHA256));
  }
  require(!finalization.finalizedAt || isSpoolTimestamp(*finalization.finalizedAt));
  require(!finalization.errorCode || contains(kFinalizationErrorCodes, *finalization.errorCode));
  return index;
}

// Takes the latest end instead of adding lengths, because the tracks can overlap: ends at 10.2 s
// and 10.9 s give 10. A gap counts like a part, so one at the tail lengthens the result.
std::optional<std::int64_t> SpoolManifest::mediaDurationSeconds() const {
  if (parts.empty() && gaps.empty()) return std::nullopt;
  std::uint64_t end = 0;
  for (const auto& part : parts) {
    const auto* available = std::get_if<SpoolPartTiming::Available>(&part.timing.value);
    if (available == nullptr) return std::nullopt;
    end = std::max(end, available->endOffsetNanoseconds);
  }
  for (const auto& gap : gaps) {
    if (!gap.startOffsetNanoseconds || !gap.durationNanoseconds) return std::nullopt;
    std::uint64_t gapEnd = 0;
    // The builtin returns true when the sum does not fit in 64 bits; a wrapped end would look
    // early and be passed over by max().
    if (__builtin_add_overflow(*gap.startOffsetNanoseconds, *gap.durationNanoseconds, &gapEnd)) {
      return std::nullopt;
    }
    end = std::max(end, gapEnd);
  }
  return static_cast<std::int64_t>(end / 1'000'000'000ULL);
}

std::string SpoolManifest::localManifestDigest() const {
  validate();
  // Only the members the writer marks as covered: what is fixed once the recording is sealed.
  const auto document = json::Value::parse(encodeManifestObject(*this, ManifestCoverage::sealed).dump());
  return text::hexString(crypto::sha256(json::canonical(document)));
}

}  // namespace lw
