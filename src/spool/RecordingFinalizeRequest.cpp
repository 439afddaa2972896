#include "spool/RecordingFinalizeRequest.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/Crypto.h"
#include "core/Text.h"
#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

namespace {

[[noreturn]] void invalid() { throw RecordingUploadError::invalidRequest(); }

bool hasDuplicateTrack(const std::vector<SpoolTrack>& tracks) {
  return std::set<SpoolTrack>(tracks.begin(), tracks.end()).size() != tracks.size();
}

bool isCanonicalTimeline(const SpoolTimeline& timeline) {
  return timeline.version == SpoolTimeline::kVersion && timeline.clock == SpoolTimeline::kClock;
}

bool allGapsValid(const std::vector<SpoolGap>& gaps) {
  return std::all_of(gaps.begin(), gaps.end(), [](const SpoolGap& gap) { return gap.isValid(); });
}

bool allPartTimingsConsistent(const std::vector<RecordingPartMetadata>& parts) {
  return std::all_of(parts.begin(), parts.end(),
                     [](const RecordingPartMetadata& part) { return part.hasConsistentTiming(); });
}

}  // namespace

RecordingFinalizeRequest RecordingFinalizeRequest::validate(
    std::string finalizeSHA256, std::string endedAt, std::int64_t timelineVersion,
    std::string timelineClock, std::vector<RecordingPartMetadata> parts,
    std::vector<SpoolTrack> partialTracks, std::vector<SpoolGap> gaps) {
  RecordingFinalizeRequest request{
      .protocolVersion = kProtocolVersion,
      .finalizeSHA256 = std::move(finalizeSHA256),
      .endedAt = std::move(endedAt),
      .timeline = {.version = timelineVersion, .clock = std::move(timelineClock)},
      .parts = std::move(parts),
      .partialTracks = std::move(partialTracks),
      .gaps = std::move(gaps),
  };
  if (hasDuplicateTrack(request.partialTracks) || !allGapsValid(request.gaps) ||
      !records::isLowercaseSHA256Hex(request.finalizeSHA256) ||
      !records::isRFC3339UTCTimestamp(request.endedAt) ||
      !isCanonicalTimeline(request.timeline) || !allPartTimingsConsistent(request.parts)) {
    invalid();
  }
  return request;
}

records::WireJson RecordingFinalizeRequest::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["protocol_version"] = protocolVersion;
  json["finalize_sha256"] = finalizeSHA256;
  json["ended_at"] = endedAt;
  json["timeline"] = timeline.toJson();
  records::WireJson partsJson = records::WireJson::array();
  for (const RecordingPartMetadata& part : parts) {
    partsJson.push_back(part.toJson());
  }
  json["parts"] = std::move(partsJson);
  records::WireJson tracksJson = records::WireJson::array();
  for (SpoolTrack track : partialTracks) {
    tracksJson.push_back(toString(track));
  }
  json["partial_tracks"] = std::move(tracksJson);
  records::WireJson gapsJson = records::WireJson::array();
  for (const SpoolGap& gap : gaps) {
    gapsJson.push_back(gap.toJson());
  }
  json["gaps"] = std::move(gapsJson);
  return json;
}

RecordingFinalizeRequest RecordingFinalizeRequest::fromJson(const json::Value& value) {
  // The key set first; then each member in its turn, the protocol version checked before the
  // rest is read.
  json::ObjectMapper mapper(value);
  const auto version = mapper.later("protocol_version");
  const auto digestMember = mapper.later("finalize_sha256");
  const auto endedAtMember = mapper.later("ended_at");
  const auto timelineMember = mapper.later("timeline");
  const auto partsMember = mapper.later("parts");
  const auto partialTracksMember = mapper.later("partial_tracks");
  const auto gapsMember = mapper.later("gaps");
  mapper.finish(invalid);
  if (records::asInt64(version.value(), version.key()) != kProtocolVersion) {
    invalid();
  }
  std::string digest = digestMember.string();
  std::string endedAt = endedAtMember.string();
  SpoolTimeline timeline = SpoolTimeline::fromJson(timelineMember.object());
  std::vector<RecordingPartMetadata> parts;
  for (const json::Value& part : partsMember.array()) {
    parts.push_back(RecordingPartMetadata::fromJson(part));
  }
  std::vector<SpoolTrack> partialTracks;
  for (const json::Value& track : partialTracksMember.array()) {
    partialTracks.push_back(spoolTrackFromJson(track, partialTracksMember.key()));
  }
  std::vector<SpoolGap> gaps;
  for (const json::Value& gap : gapsMember.array()) {
    gaps.push_back(SpoolGap::fromJson(gap));
  }
  RecordingFinalizeRequest request =
      validate(std::move(digest), std::move(endedAt), timeline.version, std::move(timeline.clock),
               std::move(parts), std::move(partialTracks), std::move(gaps));
  if (canonicalFinalizeSHA256(request) != request.finalizeSHA256) {
    invalid();
  }
  return request;
}

json::Value finalizeCanonicalDictionary(const RecordingFinalizeRequest& request) {
  if (request.protocolVersion != RecordingFinalizeRequest::kProtocolVersion ||
      !isCanonicalTimeline(request.timeline) ||
      !records::isRFC3339UTCTimestamp(request.endedAt) ||
      hasDuplicateTrack(request.partialTracks) || !allGapsValid(request.gaps) ||
      !allPartTimingsConsistent(request.parts)) {
    invalid();
  }
  // Every member comes from the records' own encodings, so the digest covers exactly the keys
  // the body carries; the gaps hold both nanosecond values, checked above.
  records::WireJson body = request.toJson();
  body.erase("finalize_sha256");
  return records::toValue(body);
}

std::string canonicalFinalizeText(const RecordingFinalizeRequest& request) {
  return json::canonical(finalizeCanonicalDictionary(request));
}

std::string canonicalFinalizeSHA256(const RecordingFinalizeRequest& request) {
  return text::hexString(crypto::sha256(canonicalFinalizeText(request)));
}

// The manifest is the one source, so that every sender and every later check derive the same
// canonical digest from the same file.
RecordingFinalizeRequest RecordingFinalizeRequest::fromManifest(const SpoolManifest& manifest) {
  manifest.validate();
  if (!manifest.endedAt || !manifest.codec) throw SpoolError(SpoolError::Case::invalidManifest);

  // Status and cipher stay local: only what the server holds is described.
  std::vector<RecordingPartMetadata> metadata;
  metadata.reserve(manifest.parts.size());
  for (const SpoolPart& part : manifest.parts) {
    metadata.push_back(RecordingPartMetadata::fromSpoolPart(part, manifest.codec));
  }
  const std::vector<SpoolTrack> tracks = manifest.partialTracks.value_or(std::vector<SpoolTrack>{});

  // The digest covers everything but itself: a first request carries a placeholder.
  const RecordingFinalizeRequest draft =
      validate(std::string(64, '0'), *manifest.endedAt, manifest.timeline.version,
               manifest.timeline.clock, std::move(metadata), tracks, manifest.gaps);
  std::string digest = canonicalFinalizeSHA256(draft);
  return validate(std::move(digest), draft.endedAt, draft.timeline.version, draft.timeline.clock,
                  draft.parts, draft.partialTracks, draft.gaps);
}

std::optional<std::string> canonicalFinalizeDigest(const SpoolManifest& manifest) {
  try {
    return RecordingFinalizeRequest::fromManifest(manifest).finalizeSHA256;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace lw
