#pragma once

// The re-upload exchange: the server asks for some of a finalized recording's source parts
// again and authorizes their upload with a bearer secret.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "records/WireJson.h"
#include "spool/RecordingPartMetadata.h"
#include "spool/SpoolManifest.h"

namespace lw {

struct RecordingReuploadAuthorizationRequest {
  std::int64_t protocolVersion = 2;
  std::string canonicalFinalizeSHA256;

  bool operator==(const RecordingReuploadAuthorizationRequest&) const = default;

  records::WireJson toJson() const;  // "protocol_version", "canonical_finalize_sha256"
};

// Deliberately without an encoder: reuploadSecret is a bearer credential, sent only as the
// "X-Reupload-Authorization" header of each re-uploaded part, and never written anywhere else.
struct RecordingReuploadAuthorization {
  std::string recordingID;
  std::string reuploadAuthorizationID;
  std::string reuploadSecret;
  std::string canonicalFinalizeSHA256;
  std::vector<RecordingPartMetadata> requiredParts;
  std::string expiresAt;
  std::string serverObservedAt;

  bool operator==(const RecordingReuploadAuthorization&) const = default;

  // For the recording and digest asked for, a bounded id, a secret of 43…512 access-token bytes,
  // at least one part, RFC 3339 UTC times with expiry strictly after the server's observation.
  // The local clock plays no part. Throws malformedResponse.
  void validate(const std::string& expectedRecordingID,
                const std::string& expectedCanonicalFinalizeSHA256) const;

  // Lenient: every key required, unknown keys ignored (json::JsonError for missing or mistyped
  // members). Each required part is decoded strictly, so a malformed one surfaces as
  // invalidRequest.
  static RecordingReuploadAuthorization fromJson(const json::Value& value);
};

// The stored parts to upload again, one per required part in the server's order. Each must be
// held locally and described exactly as the client would describe it (fromSpoolPart with the
// manifest's codec); a manifest without a codec, a part asked for twice or not held, or any
// difference throws invalidRequest.
std::vector<SpoolPart> reuploadRequiredParts(const SpoolManifest& manifest,
                                             const RecordingReuploadAuthorization& authorization);

}  // namespace lw
