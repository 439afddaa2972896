/*
 * Closes a recording's manifest at most once from the caller's view. A call looks in the
 * remembered outcomes, then asks the spool, and only for a manifest still open takes the run's
 * facts, converts them and writes. Spool calls go through the blocking service while this strand
 * waits, and their exceptions become a failed outcome instead of leaving close.
 */
#include "capture/ProductionManifestCloser.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capture/CaptureGapMapping.h"
#include "capture/CaptureTrackMapping.h"
#include "core/Text.h"

namespace lw {

// strand_ is declared before spool_, which is built from the member because the parameter has been
// moved from by then. The clamp comes before the narrowing cast, so a large 64-bit value cannot
// wrap: 0 gives 1 and 8 gives 3.
ProductionManifestCloser::ProductionManifestCloser(ActorStrand strand, asio::any_io_executor blocking,
                                                   std::shared_ptr<EncryptedSpool> spool,
                                                   std::shared_ptr<const ProductionManifestCloseFactsProviding> facts,
                                                   std::shared_ptr<const Clock> clock,
                                                   std::int64_t serverMaximumConcurrentUploads)
    : strand_(std::move(strand)),
      spool_(strand_, std::move(blocking), std::move(spool)),
      facts_(std::move(facts)),
      clock_(std::move(clock)),
      serverMaximumConcurrentUploads_(
          static_cast<int>(std::clamp<std::int64_t>(serverMaximumConcurrentUploads, 1, 3))) {
  if (!facts_ || !clock_) throw std::invalid_argument("ProductionManifestCloser: missing facts or clock");
}

asio::awaitable<DurableManifestCloseOutcome> ProductionManifestCloser::close(std::string clientRecordingID) {
  if (const auto known = closedOutcomes_.find(clientRecordingID); known != closedOutcomes_.end()) {
    co_return known->second;
  }
  const manifest_close::Closed closed{serverMaximumConcurrentUploads_};

  // g++ 12 destroys a capturing temporary in a co_await expression twice: the calls are built
  // in statements of their own.
  auto askClosed = [id = clientRecordingID](EncryptedSpool& spool) { return spool.isManifestClosed(id); };
  std::optional<bool> alreadyClosed;
  try {
    alreadyClosed = co_await spool_.call(std::move(askClosed));
  } catch (const std::exception&) {
  }
  // Empty means the question itself failed, which differs from a false answer: writing now could
  // touch a manifest that is already closed.
  if (!alreadyClosed) co_return manifest_close::Failed{};
  if (*alreadyClosed) {
    closedOutcomes_.insert_or_assign(clientRecordingID, closed);
    co_return closed;
  }

  const std::optional<ProductionManifestCloseFacts> facts = facts_->facts();
  if (!facts || facts->context.clientRecordingID != clientRecordingID || facts->captureGeneration != facts->run.value) {
    co_return manifest_close::Unknown{};
  }

  // Read anew on each attempt, so a retry after a failed write carries a later end time.
  std::string endedAt = text::formatRfc3339Seconds(clock_->wallNow());
  std::vector<SpoolGap> gaps;
  gaps.reserve(facts->gaps.size());
  for (const CaptureGap& gap : facts->gaps) {
    // The manifest stores every gap on host time; one without it cannot be written truthfully.
    if (!gap.startOffsetNanoseconds || !gap.durationNanoseconds) co_return manifest_close::Failed{};
    gaps.push_back(toSpoolGap(gap));
  }
  std::vector<SpoolTrack> partialTracks;
  partialTracks.reserve(facts->partialTracks.size());
  for (const CaptureTrack track : facts->partialTracks) partialTracks.push_back(toSpoolTrack(track));

  auto write = [id = clientRecordingID, startedAt = facts->startedAt, zone = facts->startTimeZone,
                endedAt = std::move(endedAt), gaps = std::move(gaps),
                partialTracks = std::move(partialTracks)](EncryptedSpool& spool) {
    spool.closeManifest(id, startedAt, zone, endedAt, gaps, partialTracks);
  };
  bool written = false;
  try {
    co_await spool_.call(std::move(write));
    written = true;
  } catch (const std::exception&) {
  }
  // Nothing is remembered here, so the next call asks the spool again before it writes.
  if (!written) co_return manifest_close::Failed{};
  closedOutcomes_.insert_or_assign(clientRecordingID, closed);
  co_return closed;
}

}  // namespace lw
