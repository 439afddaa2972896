#pragma once

// The finalize request: end time, timeline, every part, partial tracks and gaps, and
// "finalize_sha256", the digest of a canonical text of everything else. The server reports that
// digest back; comparing the two proves the server holds exactly what was finalized.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "records/WireJson.h"
#include "spool/RecordingPartMetadata.h"
#include "spool/SpoolGap.h"
#include "spool/SpoolManifest.h"
#include "spool/SpoolTimeline.h"
#include "spool/SpoolTrack.h"

namespace lw {

struct RecordingFinalizeRequest {
  static constexpr std::int64_t kProtocolVersion = 2;

  std::int64_t protocolVersion = kProtocolVersion;
  std::string finalizeSHA256;
  std::string endedAt;
  SpoolTimeline timeline;
  std::vector<RecordingPartMetadata> parts;
  std::vector<SpoolTrack> partialTracks;
  std::vector<SpoolGap> gaps;

  bool operator==(const RecordingFinalizeRequest&) const = default;

  // The checked construction: no partial track twice, every gap valid, a lower-case SHA-256
  // digest, an RFC 3339 UTC end, timeline version 1 on "monotonic_relative_ns", every part's
  // timing consistent. The other part fields are checked where metadata is made. Throws
  // RecordingUploadError::invalidRequest. A request is made in two passes: with 64 "0" as a
  // placeholder, then with the canonical digest of that first request.
  static RecordingFinalizeRequest validate(std::string finalizeSHA256, std::string endedAt,
                                           std::int64_t timelineVersion, std::string timelineClock,
                                           std::vector<RecordingPartMetadata> parts,
                                           std::vector<SpoolTrack> partialTracks,
                                           std::vector<SpoolGap> gaps);

  // The request of a closed recording, built from its manifest alone, with the canonical digest
  // the server recomputes. The manifest's own errors keep their case (SpoolError); an open
  // recording or one without a codec is invalidManifest; a part or value the request refuses is
  // invalidRequest.
  static RecordingFinalizeRequest fromManifest(const SpoolManifest& manifest);

  // The seven keys in declaration order: the finalize call's body.
  records::WireJson toJson() const;
  // Exactly the seven keys and protocol version 2, else invalidRequest; nested decoders' errors
  // pass through; then validate, and the digest must be the canonical one (invalidRequest).
  static RecordingFinalizeRequest fromJson(const json::Value& value);
};

// The six members the digest covers — everything but "finalize_sha256" — after re-checking
// the request as validate would (its digest aside). Throws invalidRequest.
json::Value finalizeCanonicalDictionary(const RecordingFinalizeRequest& request);

// The canonical text of that object: keys sorted at every depth, compact, "/" not escaped.
std::string canonicalFinalizeText(const RecordingFinalizeRequest& request);

// SHA-256 of the canonical text, 64 lower-case hex digits. Independent of the request's own
// finalizeSHA256.
std::string canonicalFinalizeSHA256(const RecordingFinalizeRequest& request);

// The canonical digest the manifest's finalize request carries; none when no request can be built.
std::optional<std::string> canonicalFinalizeDigest(const SpoolManifest& manifest);

}  // namespace lw
