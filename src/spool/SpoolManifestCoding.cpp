/*
 * Turns manifests into JSON text and back. Reading goes from bytes through a strict parse into one
 * decoder per kind of object; decodeManifest() ends with validate(), whereas decodeSpoolPart() and
 * decodeManifestFields() stop at the decoded value. Writing goes through ManifestWriter, which
 * sets the order of the members and, for sealed coverage, leaves out those the digest does not
 * cover. The text of a single part and the text around the parts come from that same writer, so
 * joined with commas they give what encodeManifest() writes.
 */
#include "spool/SpoolManifestCoding.h"

#include <optional>
#include <utility>

#include "records/WireJson.h"
#include "spool/SpoolLayout.h"

namespace lw {

namespace {

using json::JsonError;
using json::ObjectMapper;
using records::asInt64;
using records::int64Member;

// --- Decoding ---------------------------------------------------------------------------------
//
// Each decoder names every key once, in its read; finishing the object then refuses what the
// reads did not name. A manifest nested in another record is read with Keys::typed: only the
// key sets the timeline, timings, gaps and time zone test themselves apply to it.

enum class Keys { exact, typed };

// Must follow the last read of the object, since a key not yet read counts as unknown.
void finish(const ObjectMapper& mapper, Keys keys) {
  if (keys == Keys::exact) {
    mapper.finish();
  } else {
    mapper.finishAllowingOtherKeys();
  }
}

// An optional object member. Exact reading refuses a null one; typed reading takes it as absent.
const json::Value* optionalObject(ObjectMapper& mapper, std::string_view key, Keys keys) {
  const json::Value* found = mapper.find(key);
  if (found == nullptr || (found->is_null() && keys == Keys::typed)) return nullptr;
  return &mapper.object(key);
}

// An array of objects: exact reading refuses any other element here; typed reading leaves that
// to the element's decoder.
const json::Value& objectArray(const json::Value& array, std::string_view key, Keys keys) {
  if (keys == Keys::exact) {
    for (const auto& element : array) json::asObject(element, key);
  }
  return array;
}

// The manifest's codec may leave out its bit rate; a part's codec always names it.
enum class BitRate { optional, named };

SpoolCodec decodeCodec(const json::Value& object, Keys keys, BitRate bitRate) {
  ObjectMapper mapper(object);
  SpoolCodec codec;
  codec.container = mapper.string("container");
  codec.codec = mapper.string("codec");
  codec.sampleRateHz = int64Member(mapper, "sample_rate_hz");
  codec.channels = int64Member(mapper, "channels");
  const auto readBitRate = [](const json::Value& v) { return asInt64(v, "bitrate_bps"); };
  // Exact reading of a part's codec wants the key itself but lets its value be null, which leaves
  // bitrateBps empty. validate() then refuses such a part through isAcceptedPartCodec(), while
  // decodeSpoolPart(), which does not validate, returns it.
  if (bitRate == BitRate::named && keys == Keys::exact) {
    const json::Value& value = mapper.value("bitrate_bps");
    if (!value.is_null()) codec.bitrateBps = mapper.member("bitrate_bps", readBitRate);
  } else {
    codec.bitrateBps = mapper.optionalMember("bitrate_bps", readBitRate);
  }
  finish(mapper, keys);
  return codec;
}

SpoolCipher decodeCipher(const json::Value& object, Keys keys) {
  ObjectMapper mapper(object);
  // Values meet SpoolCipher's members by position, so the order here must follow the struct:
  // algorithm and nonce are both strings, and swapping them would still compile. Braces also fix
  // the reading order from left to right, so the first bad key is the one reported.
  SpoolCipher cipher{int64Member(mapper, "envelope_version"), mapper.string("algorithm"),
                     mapper.string("nonce_b64"), int64Member(mapper, "ciphertext_byte_size")};
  finish(mapper, keys);
  return cipher;
}

SpoolAcknowledgement decodeAcknowledgement(const json::Value& object, Keys keys) {
  ObjectMapper mapper(object);
  SpoolAcknowledgement ack{spoolTrackMember(mapper, "track"), int64Member(mapper, "sequence"),
                           mapper.string("plaintext_sha256"), mapper.string("accepted_at")};
  finish(mapper, keys);
  return ack;
}

SpoolObservedTarget decodeObservedTarget(const json::Value& object, Keys keys) {
  ObjectMapper mapper(object);
  SpoolObservedTarget target{mapper.string("platform"), mapper.string("classification"),
                             mapper.optionalString("bundle_id"), mapper.string("observed_at")};
  finish(mapper, keys);
  return target;
}

SpoolAssociation decodeAssociation(const json::Value& object, Keys keys) {
  ObjectMapper mapper(object);
  SpoolAssociation association{mapper.string("capture_claim_id"), mapper.string("meeting_id")};
  finish(mapper, keys);
  return association;
}

SpoolFinalization decodeFinalization(const json::Value& object, Keys keys) {
  ObjectMapper mapper(object);
  SpoolFinalization finalization;
  finalization.state = mapper.member("state", [](const json::Value& v) {
    // A spelling the table lacks throws instead of falling back to the default notRequested, which
    // would hide a finalization already under way.
    const auto state = parseSpoolFinalizationState(json::asString(v, "state"));
    if (!state) throw JsonError(JsonError::Reason::invalidValue, "state");
    return *state;
  });
  finalization.localManifestSHA256 = mapper.optionalString("local_manifest_sha256");
  finalization.finalizedAt = mapper.optionalString("finalized_at");
  finalization.errorCode = mapper.optionalString("error_code");
  finish(mapper, keys);
  return finalization;
}

SpoolPart decodePart(const json::Value& object, Keys keys) {
  ObjectMapper mapper(object);
  SpoolPart part;
  part.track = spoolTrackMember(mapper, "track");
  part.sequence = int64Member(mapper, "sequence");
  part.offsetMilliseconds = int64Member(mapper, "offset_ms");
  part.durationMilliseconds = int64Member(mapper, "duration_ms");
  part.byteSize = int64Member(mapper, "byte_size");
  part.plaintextSHA256 = mapper.string("plaintext_sha256");
  // Nested objects are only located here and decoded after finish(), so an unknown key in the part
  // is reported before a fault inside its timing, cipher or codec. The references point into the
  // caller's document and hold only while it lives.
  const json::Value& timing = mapper.object("timing");
  part.status = mapper.member("status", [](const json::Value& v) {
    const auto status = parseSpoolPartStatus(json::asString(v, "status"));
    if (!status) throw JsonError(JsonError::Reason::invalidValue, "status");
    return *status;
  });
  const json::Value& cipher = mapper.object("cipher");
  const json::Value* codec = optionalObject(mapper, "codec", keys);
  finish(mapper, keys);
  part.timing = SpoolPartTiming::fromJson(timing);
  part.cipher = decodeCipher(cipher, keys);
  // A part without a codec is allowed: the member stays empty and validatePart() skips its codec
  // rule.
  if (codec != nullptr) part.codec = decodeCodec(*codec, keys, BitRate::named);
  return part;
}

SpoolManifest decodeManifestObject(const json::Value& document, Keys keys) {
  ObjectMapper mapper(document);
  SpoolManifest manifest;
  // The versions are read but not compared here. That both must be 2 is validate()'s rule, so a
  // typed read can return another version.
  manifest.formatVersion = int64Member(mapper, "format_version");
  manifest.protocolVersion = int64Member(mapper, "protocol_version");
  manifest.clientRecordingID = mapper.string("client_recording_id");
  manifest.deviceID = mapper.string("device_id");
  manifest.deploymentID = mapper.string("deployment_id");
  manifest.createdAt = mapper.string("created_at");
  manifest.startedAt = mapper.optionalString("started_at");
  const json::Value* zone = optionalObject(mapper, "start_time_zone", keys);
  manifest.endedAt = mapper.optionalString("ended_at");
  const json::Value& target = mapper.object("observed_target");
  const json::Value& timeline = mapper.object("timeline");
  const json::Value* association = mapper.find("association");
  // Three cases stay apart: no key gives a false flag, a null value gives the flag but no
  // association, and an object gives both. A value of another type is left for object() to refuse.
  manifest.associationWasPresent = association != nullptr;
  if (association != nullptr && !association->is_null()) association = &mapper.object("association");
  manifest.serverRecordingID = mapper.optionalString("server_recording_id");
  const json::Value* codec = optionalObject(mapper, "codec", keys);
  const json::Value& parts = objectArray(mapper.array("parts"), "parts", keys);
  const json::Value& gaps = objectArray(mapper.array("gaps"), "gaps", keys);
  // A null here reads as absent in both modes; accepted_parts below takes null that way only in
  // typed mode and otherwise leaves it to array() to refuse.
  const json::Value* partialTracks = mapper.find("partial_tracks");
  const json::Value* accepted = mapper.find("accepted_parts");
  if (accepted != nullptr && (keys == Keys::exact || !accepted->is_null())) {
    accepted = &objectArray(mapper.array("accepted_parts"), "accepted_parts", keys);
  } else {
    accepted = nullptr;
  }
  const json::Value& finalization = mapper.object("finalization");
  finish(mapper, keys);

  if (zone != nullptr) manifest.startTimeZone = RecordingStartTimeZone::fromJson(*zone);
  manifest.observedTarget = decodeObservedTarget(target, keys);
  manifest.timeline = SpoolTimeline::fromJson(timeline);
  if (association != nullptr && !association->is_null()) {
    manifest.association = decodeAssociation(*association, keys);
  }
  if (codec != nullptr) manifest.codec = decodeCodec(*codec, keys, BitRate::optional);
  // Document order is kept: the sequence check walks this list and needs each track's parts to
  // come as 0, 1, 2.
  for (const auto& part : parts) manifest.parts.push_back(decodePart(part, keys));
  for (const auto& gap : gaps) manifest.gaps.push_back(SpoolGap::fromJson(gap));
  if (partialTracks != nullptr && !partialTracks->is_null()) {
    std::vector<SpoolTrack> tracks;
    for (const auto& track : json::asArray(*partialTracks, "partial_tracks")) {
      tracks.push_back(spoolTrackFromJson(track, "partial_tracks"));
    }
    manifest.partialTracks = std::move(tracks);
  }
  if (accepted != nullptr) {
    std::vector<SpoolAcknowledgement> acks;
    for (const auto& ack : *accepted) acks.push_back(decodeAcknowledgement(ack, keys));
    // An empty list is stored as an empty vector, not as absent, so a rewrite gives back the empty
    // array instead of dropping the key.
    manifest.acceptedParts = std::move(acks);
  }
  manifest.finalization = decodeFinalization(finalization, keys);
  return manifest;
}

// --- Encoding ---------------------------------------------------------------------------------




OrderedJson encodeFinalization(const SpoolFinalization& finalization) {
  // Unset members leave no key at all, which reads back as unset in both modes.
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

// Refuses unknown keys yet applies none of validatePart()'s rules; a caller that relies on them
// has to run them.
SpoolPart decodeSpoolPart(const json::Value& object) { return decodePart(object, Keys::exact); }

// Extra keys pass here and validate() is not run, so the result may break the manifest's rules.
SpoolManifest decodeManifestFields(const json::Value& document) {
  return decodeManifestObject(document, Keys::typed);
}

SpoolManifest decodeManifest(std::string_view bytes) {
  // Tested before parsing, so an oversized text costs no parsing work; a text of exactly the limit
  // is still accepted.
  if (static_cast<std::int64_t>(bytes.size()) > spool_layout::kManifestReadLimit) {
    throw SpoolError(SpoolError::Case::invalidManifest);
  }
  try {
    const json::Value document = json::parseStrict(
        bytes, json::Limits{static_cast<std::size_t>(spool_layout::kManifestReadLimit), 32});
    SpoolManifest manifest = decodeManifestObject(document, Keys::exact);
    manifest.validate();
    return manifest;
  } catch (const SpoolError&) {
    // Passed on unchanged, so that duplicatePart, duplicateNonce and missingOrReorderedPart from
    // validate() reach the caller. This clause has to stay ahead of the general one, which reports
    // a single case for whatever it catches.
    throw;
  } catch (const std::exception&) {
    // Malformed text, wrong types and unknown keys all come out as invalidManifest; the name of
    // the offending key is not carried along.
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
    // Keys appear in the text in the order of these calls, so moving a put() changes the bytes of
    // later writes, and a file written before would no longer match the cache's text.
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
    // Excluded so that a part going from closed to accepted leaves the digest of a sealed
    // recording unchanged.
    put(object, "status", toString(part.status), Digest::excluded);
    // Covered as a whole, so encrypting the same plaintext again under a new nonce gives a
    // different digest.
    put(object, "cipher",
        OrderedJson{{"envelope_version", part.cipher.envelopeVersion},
                    {"algorithm", part.cipher.algorithm},
                    {"nonce_b64", part.cipher.nonceB64},
                    {"ciphertext_byte_size", part.cipher.ciphertextByteSize}},
        Digest::covered);
    if (part.codec) put(object, "codec", part.codec->toJson(), Digest::covered);
    return object;
  }

  OrderedJson manifest(const SpoolManifest& manifest, bool withParts = true) const {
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
    // The flag, not the association, decides whether the key is written; the flag alone writes
    // null. As the member is covered, a null and a missing key are different documents to the
    // digest.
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
    // Without parts the array is still written, empty and in its usual place;
    // encodeManifestAroundParts() searches for exactly that.
    if (withParts) {
      for (const auto& stored : manifest.parts) parts.push_back(part(stored));
    }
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
    // The finalization carries the local digest itself, so covering it would make the digest
    // depend on its own value.
    put(object, "finalization", encodeFinalization(manifest.finalization), Digest::excluded);
    return object;
  }

 private:
  ManifestCoverage coverage_;
};

}  // namespace

// Stored coverage keeps the status in. The cache joins these texts into the body of "parts", so
// they must equal what manifest() writes for each element; both go through part().
OrderedJson encodeSpoolPart(const SpoolPart& part) {
  return ManifestWriter(ManifestCoverage::stored).part(part);
}

OrderedJson encodeManifestObject(const SpoolManifest& manifest, ManifestCoverage coverage) {
  return ManifestWriter(coverage).manifest(manifest);
}

std::string encodeManifest(const SpoolManifest& manifest) {
  // dump() without arguments writes no spaces or line breaks; the split below and the cache's
  // pieces count on that compact form.
  return encodeManifestObject(manifest).dump();
}

// Gives a caller two halves to put part texts between: the first half, the parts joined by commas
// and the second half make a whole document. With no parts, the halves alone do.
SplitManifestText encodeManifestAroundParts(const SpoolManifest& manifest) {
  std::string text = ManifestWriter(ManifestCoverage::stored).manifest(manifest, false).dump();
  // The first match is the member itself: a string before it holding these characters would
  // have its quotes escaped.
  constexpr std::string_view kEmptyParts = R"("parts":[])";
  const std::size_t at = text.find(kEmptyParts);
  // Were the member written with a space inside, nothing would match; throwing avoids a cut
  // computed from npos.
  if (at == std::string::npos) throw SpoolError(SpoolError::Case::invalidManifest);
  // Cuts between the brackets. In {"a":1,"parts":[],"gaps":[]} the match starts at 7 and is 10
  // long, so the cut is 16: the first half ends with [ and the second begins with ].
  const std::size_t cut = at + kEmptyParts.size() - 1;
  return SplitManifestText{text.substr(0, cut), text.substr(cut)};
}

}  // namespace lw
