/*
 * Converts the create request and two of its nested records to and from wire JSON. Decoding runs
 * from the outside in: the request reads its own members, closes its key set, hands each nested
 * object to that record's fromJson and checks its own scalar fields last. Encoding nests the same
 * way, and of the three encoders here only the association's tests a value itself. A value that
 * breaks a rule here throws invalidRequest, except that an unknown association kind is a
 * JsonError.
 */
#include "upload_api/RecordingCreateRequest.h"

#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

namespace {

constexpr std::size_t kMinReferenceBytes = 43;
constexpr std::size_t kMaxReferenceBytes = 128;

// Used by both the encoder and the decoder of RecordingAssociation, so a reference that can be
// written can also be read back.
bool isValidReference(std::string_view reference) {
  return records::isBoundedToken(reference, kMinReferenceBytes, kMaxReferenceBytes);
}

}  // namespace

RecordingObservedTarget RecordingObservedTarget::validated(std::string classification,
                                                           std::optional<std::string> bundleID) {
  const bool knownClassification = records::isOneOf(classification, kClassifications);
  // No bundle id passes, but one that is present and empty does not. A 255-byte id of allowed
  // characters passes and a 256-byte one fails.
  const bool validBundle = !bundleID || (!bundleID->empty() && bundleID->size() <= 255 &&
                                         !records::containsNonBundleIDCharacter(*bundleID));
  if (!knownClassification || !validBundle) {
    throw RecordingUploadError::invalidRequest();
  }
  // The strings are moved only here, after the checks above have read them. The platform is no
  // parameter, so the result carries kPlatform whatever the caller passes.
  return {std::string(kPlatform), std::move(classification), std::move(bundleID)};
}

records::WireJson RecordingObservedTarget::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["platform"] = platform;
  json["classification"] = classification;
  records::putIfPresent(json, "bundle_id", bundleID);
  return json;
}

RecordingObservedTarget RecordingObservedTarget::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  // Fields are filled by position, and braces evaluate from left to right, so "platform" is read
  // first. It is kept as received, not replaced by kPlatform.
  return {reader.string("platform"), reader.string("classification"),
          reader.optionalString("bundle_id")};
}

records::WireJson RecordingAssociation::toJson() const {
  records::WireJson json = records::WireJson::object();
  // The final else takes whatever is neither of the two reference cases. A new alternative in Case
  // would therefore be written as "ad_hoc" until it gets its own branch.
  if (const auto* intent = std::get_if<CaptureIntent>(&value)) {
    if (!isValidReference(intent->reference)) {
      throw RecordingUploadError::invalidRequest();
    }
    json["kind"] = "capture_intent";
    json["reference"] = intent->reference;
  } else if (const auto* meeting = std::get_if<MeetingContext>(&value)) {
    if (!isValidReference(meeting->reference)) {
      throw RecordingUploadError::invalidRequest();
    }
    json["kind"] = "meeting_context";
    json["reference"] = meeting->reference;
  } else {
    json["kind"] = "ad_hoc";
  }
  return json;
}

RecordingAssociation RecordingAssociation::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  // Both members are only noted here and read after finish, so an unknown key is reported before a
  // missing or mistyped kind.
  const auto kindMember = mapper.laterOptional("kind");
  const auto referenceMember = mapper.laterOptional("reference");
  mapper.finish([] { throw RecordingUploadError::invalidRequest(); });
  const std::string kind = kindMember.string();
  if (kind == "ad_hoc") {
    // Asks for the key and not the value, which is how a null reference is caught as well.
    if (mapper.has(referenceMember.key())) {
      throw RecordingUploadError::invalidRequest();
    }
    return {AdHoc{}};
  }
  // Tested before the reference is read, so an unknown kind with a bad reference gives the
  // JsonError. It also leaves just two kinds, which lets the last return assume "meeting_context".
  if (kind != "capture_intent" && kind != "meeting_context") {
    throw json::JsonError(json::JsonError::Reason::invalidValue, std::string(kindMember.key()));
  }
  std::string reference = referenceMember.string();
  if (!isValidReference(reference)) {
    throw RecordingUploadError::invalidRequest();
  }
  if (kind == "capture_intent") {
    return {CaptureIntent{std::move(reference)}};
  }
  return {MeetingContext{std::move(reference)}};
}

records::WireJson RecordingCreateRequest::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["protocol_version"] = protocolVersion;
  json["client_recording_id"] = clientRecordingID;
  json["source"] = source;
  json["started_at"] = startedAt;
  json["start_time_zone"] = startTimeZone.toJson();
  json["observed_target"] = observedTarget.toJson();
  json["association"] = association.toJson();
  return json;
}

RecordingCreateRequest RecordingCreateRequest::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  // The defaults for version and source are overwritten from the input below, so the final check
  // judges what was received and not the built-in values.
  RecordingCreateRequest request;
  request.protocolVersion = records::int64Member(mapper, "protocol_version");
  request.clientRecordingID = mapper.string("client_recording_id");
  request.source = mapper.string("source");
  request.startedAt = mapper.string("started_at");
  // The nested records are read after the key set, each in its turn.
  const auto zone = mapper.later("start_time_zone");
  const auto target = mapper.later("observed_target");
  const auto association = mapper.later("association");
  // Comes after every key has been named to the mapper, since a key not named by then counts as
  // unknown. Running it before the nested decoding means an extra top-level key is reported ahead
  // of an error inside a nested object.
  mapper.finish([] { throw RecordingUploadError::invalidRequest(); });
  request.startTimeZone = RecordingStartTimeZone::fromJson(zone.object());
  request.observedTarget = RecordingObservedTarget::fromJson(target.object());
  request.association = RecordingAssociation::fromJson(association.object());
  // Last, so errors from the nested records come first. A well-formed request with protocol
  // version 3 is decoded in full and then refused here.
  if (request.protocolVersion != kProtocolVersion || request.source != kSource ||
      !records::isBoundedIdentifier(request.clientRecordingID) ||
      !records::isRFC3339UTCTimestamp(request.startedAt)) {
    throw RecordingUploadError::invalidRequest();
  }
  return request;
}

}  // namespace lw
