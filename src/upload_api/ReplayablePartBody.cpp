#include "upload_api/ReplayablePartBody.h"

#include <utility>

#include "spool/EncryptedSpool.h"

namespace lw {

std::unique_ptr<QMF2PartInputStream> makePartInputStream(const PartSource& source) {
  auto producer = [spool = source.spool, recordingID = source.clientRecordingID, track = source.track,
                   sequence = source.sequence](const QMF2PartInputStream::Consumer& consumer) {
    spool->streamDecryptedPart(recordingID, track, sequence, consumer);
  };
  return std::make_unique<QMF2PartInputStream>(QMF2PartInputStream::kCapacity, std::move(producer));
}

ReplayablePartBody makeReplayablePartBody(PartSource source) {
  const std::int64_t length = source.contentLength;
  return ReplayablePartBody{length, [source = std::move(source)] { return makePartInputStream(source); }};
}

}  // namespace lw
