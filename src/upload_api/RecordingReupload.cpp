/*
 * Encodes the request for a re-upload authorization, decodes and checks the answer, and picks the
 * stored parts it asks for. The steps are separate: fromJson does not call validate, which needs
 * the recording id and digest the caller asked with, and reuploadRequiredParts does not call it
 * either. The caller therefore has to validate a decoded authorization before using it.
 */
#include "upload_api/RecordingReupload.h"

#include <algorithm>

#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

records::WireJson RecordingReuploadAuthorizationRequest::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["protocol_version"] = protocolVersion;
  json["canonical_finalize_sha256"] = canonicalFinalizeSHA256;
  return json;
}

void RecordingReuploadAuthorization::validate(
    const std::string& expectedRecordingID,
    const std::string& expectedCanonicalFinalizeSHA256) const {
  // The recording id and the digest are compared with the expected values and get no format test
  // of their own.
  const bool valid = recordingID == expectedRecordingID &&
                     records::isBoundedIdentifier(reuploadAuthorizationID) &&
                     records::isBoundedToken(reuploadSecret, 43, 512) &&
                     canonicalFinalizeSHA256 == expectedCanonicalFinalizeSHA256 &&
                     !requiredParts.empty();
  if (!valid) {
    throw RecordingUploadError::malformedResponse();
  }
  const auto expires = records::parseRFC3339UTCTimestamp(expiresAt);
  const auto observed = records::parseRFC3339UTCTimestamp(serverObservedAt);
  // Compares the parsed times, not their text, and the first two tests guard the dereferences.
  // Equal times are refused: observed and expiring at 10:00:00 fails, expiring at 10:00:01 passes.
  if (!expires || !observed || *expires <= *observed) {
    throw RecordingUploadError::malformedResponse();
  }
}

RecordingReuploadAuthorization RecordingReuploadAuthorization::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  RecordingReuploadAuthorization authorization;
  authorization.recordingID = reader.string("recording_id");
  authorization.reuploadAuthorizationID = reader.string("reupload_authorization_id");
  authorization.reuploadSecret = reader.string("reupload_secret");
  authorization.canonicalFinalizeSHA256 = reader.string("canonical_finalize_sha256");
  for (const json::Value& part : reader.array("required_parts")) {
    authorization.requiredParts.push_back(RecordingPartMetadata::fromJson(part));
  }
  authorization.expiresAt = reader.string("expires_at");
  authorization.serverObservedAt = reader.string("server_observed_at");
  return authorization;
}

std::vector<SpoolPart> reuploadRequiredParts(const SpoolManifest& manifest,
                                             const RecordingReuploadAuthorization& authorization) {
  // Needed before the loop, because each stored part is described with this codec for the
  // comparison below.
  if (!manifest.codec) {
    throw RecordingUploadError::invalidRequest();
  }
  std::vector<SpoolPart> result;
  for (std::size_t index = 0; index < authorization.requiredParts.size(); ++index) {
    const RecordingPartMetadata& required = authorization.requiredParts[index];
    // Looks back over the earlier entries for the same track and sequence. With microphone parts
    // 0, 1, 0 the third entry matches the first and throws. Without this scan both would find the
    // same stored part, and it would be returned twice.
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      const RecordingPartMetadata& other = authorization.requiredParts[earlier];
      if (other.track == required.track && other.sequence == required.sequence) {
        throw RecordingUploadError::invalidRequest();
      }
    }
    const auto stored =
        std::find_if(manifest.parts.begin(), manifest.parts.end(), [&](const SpoolPart& part) {
          return part.track == required.track && part.sequence == required.sequence;
        });
    // The end test must come first, since the second operand dereferences the iterator. Finding
    // the track and sequence is not enough: the whole description must be equal.
    if (stored == manifest.parts.end() ||
        RecordingPartMetadata::fromSpoolPart(*stored, manifest.codec) != required) {
      throw RecordingUploadError::invalidRequest();
    }
    // Stores a copy, so the result does not depend on the manifest staying alive. A later part
    // that fails throws away the whole list, so the caller gets all parts or none.
    result.push_back(*stored);
  }
  return result;
}

}  // namespace lw
