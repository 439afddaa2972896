#include "spool/SpoolManifestCoding.h"

#include <optional>
#include <utility>

#include "spool/SpoolLayout.h"
#include "upload_api/WireJson.h"

namespace lw {

namespace {

using json::JsonError;
using json::ObjectReader;
using Reason = JsonError::Reason;

void require(bool condition) {
  if (!condition) throw SpoolError(SpoolError::Case::invalidManifest);
}

// --- Key sets ---------------------------------------------------------------------------------

// A key-set breach anywhere in the document is invalidManifest.
void requireKeys(const json::Value& object, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional = {}) {
  require(object.is_object());
  try {
    ObjectReader(object).requireKeys(required, optional);
  } catch (const JsonError&) {
    throw SpoolError(SpoolError::Case::invalidManifest);
  }
}

const json::Value* member(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An array whose elements are all objects.
const json::Value& jsonObjectArray(const json::Value* value) {
  require(value != nullptr && value->is_array());
  for (const auto& element : *value) require(element.is_object());
  return *value;
}

void requireTimingKeys(const json::Value& timing) {
  require(timing.is_object());
  const auto* status = member(timing, "alignment_status");
  require(status != nullptr && status->is_string());
  if (*status == "available") {
    requireKeys(timing, {"alignment_status", "clock_epoch", "start_offset_ns", "end_offset_ns",
                         "pcm_frame_count"});
  } else if (*status == "unavailable") {
    requireKeys(timing, {"alignment_status", "pcm_frame_count"});
  } else {
    require(false);
  }
}

// --- Typed decoding ---------------------------------------------------------------------------

using upload_api::int64Member;

template <typename Enum>
Enum enumValue(std::optional<Enum> (*parse)(std::string_view), const std::string& text,
               std::string_view key) {
  const auto value = parse(text);
  if (!value) throw JsonError(Reason::invalidValue, std::string(key));
  return *value;
}

SpoolCipher decodeCipher(const json::Value& object) {
  const ObjectReader reader(object);
  return SpoolCipher{int64Member(reader, "envelope_version"), reader.string("algorithm"),
                     reader.string("nonce_b64"), int64Member(reader, "ciphertext_byte_size")};
}

SpoolAcknowledgement decodeAcknowledgement(const json::Value& object) {
  const ObjectReader reader(object);
  return SpoolAcknowledgement{spoolTrackMember(reader, "track"), int64Member(reader, "sequence"),
                              reader.string("plaintext_sha256"), reader.string("accepted_at")};
}

SpoolObservedTarget decodeObservedTarget(const json::Value& object) {
  const ObjectReader reader(object);
  return SpoolObservedTarget{reader.string("platform"), reader.string("classification"),
                             reader.optionalString("bundle_id"), reader.string("observed_at")};
}

SpoolAssociation decodeAssociation(const json::Value& object) {
  const ObjectReader reader(object);
  return SpoolAssociation{reader.string("capture_claim_id"), reader.string("meeting_id")};
}

SpoolFinalization decodeFinalization(const json::Value& object) {
  const ObjectReader reader(object);
  SpoolFinalization finalization;
  finalization.state = enumValue(parseSpoolFinalizationState, reader.string("state"), "state");
  finalization.localManifestSHA256 = reader.optionalString("local_manifest_sha256");
  finalization.finalizedAt = reader.optionalString("finalized_at");
  finalization.errorCode = reader.optionalString("error_code");
  return finalization;
}

bool hasValue(const ObjectReader& reader, std::string_view key) {
  return reader.has(key) && !reader.isNull(key);
}

// --- Encoding ---------------------------------------------------------------------------------




OrderedJson encodeFinalization(const SpoolFinalization& finalization) {
  OrderedJson object = {{"state", toString(finalization.state)}};
  if (finalization.localManifestSHA256) {
    object["local_manifest_sha256"] = *finalization.localManifestSHA256;
  }
  if (finalization.finalizedAt) object["finalized_at"] = *finalization.finalizedAt;
  if (finalization.errorCode) object["error_code"] = *finalization.errorCode;
  return object;
}

OrderedJson encodeObservedTarget(const SpoolObservedTarget& target) {
  OrderedJson object = {{"platform", target.platform}, {"classification", target.classification}};
  if (target.bundleID) object["bundle_id"] = *target.bundleID;
  object["observed_at"] = target.observedAt;
  return object;
}


}  // namespace

void validateManifestKeys(const json::Value& document) {
  requireKeys(document,
              {"format_version", "protocol_version", "client_recording_id", "device_id",
               "deployment_id", "created_at", "observed_target", "timeline", "parts", "gaps",
               "finalization"},
              {"started_at", "start_time_zone", "ended_at", "association", "server_recording_id",
               "codec", "partial_tracks", "accepted_parts"});
  requireKeys(document.at("observed_target"), {"platform", "classification", "observed_at"},
              {"bundle_id"});
  if (const auto* zone = member(document, "start_time_zone")) {
    requireKeys(*zone, {"identifier", "utc_offset_minutes"});
  }
  requireKeys(document.at("timeline"), {"version", "clock"});
  if (const auto* association = member(document, "association"); association && !association->is_null()) {
    requireKeys(*association, {"capture_claim_id", "meeting_id"});
  }
  if (const auto* codec = member(document, "codec")) {
    requireKeys(*codec, {"container", "codec", "sample_rate_hz", "channels"}, {"bitrate_bps"});
  }
  for (const auto& part : jsonObjectArray(member(document, "parts"))) {
    requireKeys(part,
                {"track", "sequence", "offset_ms", "duration_ms", "byte_size", "plaintext_sha256",
                 "timing", "cipher", "status"},
                {"codec"});
    if (const auto* codec = member(part, "codec")) {
      requireKeys(*codec, {"container", "codec", "sample_rate_hz", "channels", "bitrate_bps"});
    }
    requireTimingKeys(part.at("timing"));
    requireKeys(part.at("cipher"),
                {"envelope_version", "algorithm", "nonce_b64", "ciphertext_byte_size"});
  }
  for (const auto& gap : jsonObjectArray(member(document, "gaps"))) {
    requireKeys(gap, {"track", "start_offset_ms", "duration_ms", "start_offset_ns", "duration_ns",
                      "reason"});
  }
  if (const auto* accepted = member(document, "accepted_parts")) {
    for (const auto& ack : jsonObjectArray(accepted)) {
      requireKeys(ack, {"track", "sequence", "plaintext_sha256", "accepted_at"});
    }
  }
  requireKeys(document.at("finalization"), {"state"},
              {"local_manifest_sha256", "finalized_at", "error_code"});
}

SpoolPart decodeSpoolPart(const json::Value& object) {
  const ObjectReader reader(object);
  SpoolPart part;
  part.track = spoolTrackMember(reader, "track");
  part.sequence = int64Member(reader, "sequence");
  part.offsetMilliseconds = int64Member(reader, "offset_ms");
  part.durationMilliseconds = int64Member(reader, "duration_ms");
  part.byteSize = int64Member(reader, "byte_size");
  part.plaintextSHA256 = reader.string("plaintext_sha256");
  part.timing = SpoolPartTiming::fromJson(reader.object("timing"));
  part.status = enumValue(parseSpoolPartStatus, reader.string("status"), "status");
  part.cipher = decodeCipher(reader.object("cipher"));
  if (hasValue(reader, "codec")) part.codec = SpoolCodec::fromJson(reader.object("codec"));
  return part;
}

SpoolManifest decodeManifestFields(const json::Value& document) {
  const ObjectReader reader(document);
  SpoolManifest manifest;
  manifest.formatVersion = int64Member(reader, "format_version");
  manifest.protocolVersion = int64Member(reader, "protocol_version");
  manifest.clientRecordingID = reader.string("client_recording_id");
  manifest.deviceID = reader.string("device_id");
  manifest.deploymentID = reader.string("deployment_id");
  manifest.createdAt = reader.string("created_at");
  manifest.startedAt = reader.optionalString("started_at");
  if (hasValue(reader, "start_time_zone")) {
    manifest.startTimeZone = RecordingStartTimeZone::fromJson(reader.object("start_time_zone"));
  }
  manifest.endedAt = reader.optionalString("ended_at");
  manifest.observedTarget = decodeObservedTarget(reader.object("observed_target"));
  manifest.timeline = SpoolTimeline::fromJson(reader.object("timeline"));
  manifest.associationWasPresent = reader.has("association");
  if (manifest.associationWasPresent && !reader.isNull("association")) {
    manifest.association = decodeAssociation(reader.object("association"));
  }
  manifest.serverRecordingID = reader.optionalString("server_recording_id");
  if (hasValue(reader, "codec")) manifest.codec = SpoolCodec::fromJson(reader.object("codec"));
  for (const auto& part : reader.array("parts")) manifest.parts.push_back(decodeSpoolPart(part));
  for (const auto& gap : reader.array("gaps")) manifest.gaps.push_back(SpoolGap::fromJson(gap));
  if (hasValue(reader, "partial_tracks")) {
    std::vector<SpoolTrack> tracks;
    for (const auto& track : reader.array("partial_tracks")) {
      tracks.push_back(spoolTrackFromJson(track, "partial_tracks"));
    }
    manifest.partialTracks = std::move(tracks);
  }
  if (hasValue(reader, "accepted_parts")) {
    std::vector<SpoolAcknowledgement> acks;
    for (const auto& ack : reader.array("accepted_parts")) acks.push_back(decodeAcknowledgement(ack));
    manifest.acceptedParts = std::move(acks);
  }
  manifest.finalization = decodeFinalization(reader.object("finalization"));
  return manifest;
}

SpoolManifest decodeManifest(std::string_view bytes) {
  if (static_cast<std::int64_t>(bytes.size()) > spool_layout::kManifestReadLimit) {
    throw SpoolError(SpoolError::Case::invalidManifest);
  }
  try {
    const json::Value document = json::parseStrict(
        bytes, json::Limits{static_cast<std::size_t>(spool_layout::kManifestReadLimit), 32});
    require(document.is_object());
    validateManifestKeys(document);
    SpoolManifest manifest = decodeManifestFields(document);
    manifest.validate();
    return manifest;
  } catch (const SpoolError&) {
    throw;
  } catch (const std::exception&) {
    throw SpoolError(SpoolError::Case::invalidManifest);
  }
}

namespace {

// Writes the manifest's members, each with whether the local manifest digest covers it. The digest
// covers what is fixed once the recording is sealed; what the upload changes afterwards (the
// server's id, the parts' status, the acknowledgements, the finalization) stays out. A new member
// must say which it is, so it cannot slip into the digest of recordings sealed before it.
enum class Digest { covered, excluded };

class ManifestWriter {
 public:
  explicit ManifestWriter(ManifestCoverage coverage) : coverage_(coverage) {}

  template <typename Value>
  void put(OrderedJson& object, std::string_view key, Value&& value, Digest digest) const {
    if (coverage_ == ManifestCoverage::sealed && digest == Digest::excluded) return;
    object[std::string(key)] = std::forward<Value>(value);
  }

  OrderedJson part(const SpoolPart& part) const {
    OrderedJson object = OrderedJson::object();
    put(object, "track", toString(part.track), Digest::covered);
    put(object, "sequence", part.sequence, Digest::covered);
    put(object, "offset_ms", part.offsetMilliseconds, Digest::covered);
    put(object, "duration_ms", part.durationMilliseconds, Digest::covered);
    put(object, "byte_size", part.byteSize, Digest::covered);
    put(object, "plaintext_sha256", part.plaintextSHA256, Digest::covered);
    put(object, "timing", part.timing.toJson(), Digest::covered);
    put(object, "status", toString(part.status), Digest::excluded);
    put(object, "cipher",
        OrderedJson{{"envelope_version", part.cipher.envelopeVersion},
                    {"algorithm", part.cipher.algorithm},
                    {"nonce_b64", part.cipher.nonceB64},
                    {"ciphertext_byte_size", part.cipher.ciphertextByteSize}},
        Digest::covered);
    if (part.codec) put(object, "codec", part.codec->toJson(), Digest::covered);
    return object;
  }

  OrderedJson manifest(const SpoolManifest& manifest) const {
    OrderedJson object = OrderedJson::object();
    put(object, "format_version", manifest.formatVersion, Digest::covered);
    put(object, "protocol_version", manifest.protocolVersion, Digest::covered);
    put(object, "client_recording_id", manifest.clientRecordingID, Digest::covered);
    put(object, "device_id", manifest.deviceID, Digest::covered);
    put(object, "deployment_id", manifest.deploymentID, Digest::covered);
    put(object, "created_at", manifest.createdAt, Digest::covered);
    if (manifest.startedAt) put(object, "started_at", *manifest.startedAt, Digest::covered);
    if (manifest.startTimeZone) {
      put(object, "start_time_zone", manifest.startTimeZone->toJson(), Digest::covered);
    }
    if (manifest.endedAt) put(object, "ended_at", *manifest.endedAt, Digest::covered);
    put(object, "observed_target", encodeObservedTarget(manifest.observedTarget), Digest::covered);
    put(object, "timeline", manifest.timeline.toJson(), Digest::covered);
    if (manifest.associationWasPresent) {
      put(object, "association",
          manifest.association
              ? OrderedJson{{"capture_claim_id", manifest.association->captureClaimID},
                            {"meeting_id", manifest.association->meetingID}}
              : OrderedJson(nullptr),
          Digest::covered);
    }
    if (manifest.serverRecordingID) {
      put(object, "server_recording_id", *manifest.serverRecordingID, Digest::excluded);
    }
    if (manifest.codec) put(object, "codec", manifest.codec->toJson(), Digest::covered);
    OrderedJson parts = OrderedJson::array();
    for (const auto& stored : manifest.parts) parts.push_back(part(stored));
    put(object, "parts", std::move(parts), Digest::covered);
    OrderedJson gaps = OrderedJson::array();
    for (const auto& gap : manifest.gaps) gaps.push_back(gap.toJson());
    put(object, "gaps", std::move(gaps), Digest::covered);
    if (manifest.partialTracks) {
      OrderedJson tracks = OrderedJson::array();
      for (SpoolTrack track : *manifest.partialTracks) tracks.push_back(toString(track));
      put(object, "partial_tracks", std::move(tracks), Digest::covered);
    }
    if (manifest.acceptedParts) {
      OrderedJson accepted = OrderedJson::array();
      for (const auto& ack : *manifest.acceptedParts) {
        accepted.push_back(OrderedJson{{"track", toString(ack.track)},
                                       {"sequence", ack.sequence},
                                       {"plaintext_sha256", ack.plaintextSHA256},
                                       {"accepted_at", ack.acceptedAt}});
      }
      put(object, "accepted_parts", std::move(accepted), Digest::excluded);
    }
    put(object, "finalization", encodeFinalization(manifest.finalization), Digest::excluded);
    return object;
  }

 private:
  ManifestCoverage coverage_;
};

}  // namespace

OrderedJson encodeSpoolPart(const SpoolPart& part) {
  return ManifestWriter(ManifestCoverage::stored).part(part);
}

OrderedJson encodeManifestObject(const SpoolManifest& manifest, ManifestCoverage coverage) {
  return ManifestWriter(coverage).manifest(manifest);
}

std::string encodeManifest(const SpoolManifest& manifest) {
  return encodeManifestObject(manifest).dump();
}

}  // namespace lw
