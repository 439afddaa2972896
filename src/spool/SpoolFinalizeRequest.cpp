// The finalize request of a closed recording, built from its manifest alone, so that every sender
// and every later check derive the same canonical digest from the same file.

#include <string>
#include <utility>
#include <vector>

#include "spool/SpoolManifest.h"
#include "upload_api/RecordingFinalizeRequest.h"

namespace lw {

RecordingFinalizeRequest SpoolManifest::makeFinalizeRequest() const {
  validate();
  if (!endedAt || !codec) throw SpoolError(SpoolError::Case::invalidManifest);

  // Status and cipher stay local: only what the server holds is described.
  std::vector<RecordingPartMetadata> metadata;
  metadata.reserve(parts.size());
  for (const SpoolPart& part : parts) {
    metadata.push_back(RecordingPartMetadata::fromSpoolPart(part, codec));
  }
  const std::vector<SpoolTrack> tracks = partialTracks.value_or(std::vector<SpoolTrack>{});

  // The digest covers everything but itself: a first request carries a placeholder.
  const RecordingFinalizeRequest draft =
      RecordingFinalizeRequest::validate(std::string(64, '0'), *endedAt, timeline.version,
                                         timeline.clock, std::move(metadata), tracks, gaps);
  std::string digest = canonicalFinalizeSHA256(draft);
  return RecordingFinalizeRequest::validate(std::move(digest), draft.endedAt,
                                            draft.timeline.version, draft.timeline.clock,
                                            draft.parts, draft.partialTracks, draft.gaps);
}

std::optional<std::string> canonicalFinalizeDigest(const SpoolManifest& manifest) {
  try {
    return manifest.makeFinalizeRequest().finalizeSHA256;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace lw
