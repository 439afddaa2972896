// The two sidecars upload coordination keeps in a recording folder: the retention state and the
// ledger of server operations in flight. Their content is upload coordination's; the spool names,
// caps, writes and reads the files and ties every record to its recording.

#include <algorithm>
#include <utility>
#include <vector>

#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

bool entriesName(const RecordingDurableOperationLedger& ledger, std::string_view recordingID) {
  return std::all_of(ledger.entries().begin(), ledger.entries().end(),
                     [&](const RecordingDurableOperationState& entry) {
                       return entry.identity().clientRecordingID == recordingID;
                     });
}

std::string_view asText(const SpoolFileContents& contents) {
  return {reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()};
}

// The file's JSON document, or none when there is no file. A link or another kind of file is
// refused by the read.
std::optional<json::Value> readSidecarDocument(const fs::path& file, std::int64_t readLimit) {
  if (!pathEntryExists(file)) return std::nullopt;
  const SpoolFileContents contents = readBoundedRegularFile(file, readLimit);
  return json::parseStrict(asText(contents),
                           json::Limits{.maxBytes = static_cast<std::size_t>(readLimit)});
}

}  // namespace

void EncryptedSpool::saveRetentionSidecar(const RecordingRetentionSidecar& sidecar,
                                          std::string_view recordingID) {
  const auto guard = lock();
  saveRetentionSidecarLocked(guard, sidecar, recordingID);
}

std::optional<RecordingRetentionSidecar> EncryptedSpool::loadRetentionSidecar(
    std::string_view recordingID) {
  const auto guard = lock();
  return loadRetentionSidecarLocked(guard, recordingID);
}

void EncryptedSpool::saveOperationLedger(const RecordingDurableOperationLedger& ledger,
                                         std::string_view recordingID) {
  const auto guard = lock();
  saveOperationLedgerLocked(guard, ledger, recordingID);
}

std::optional<RecordingDurableOperationLedger> EncryptedSpool::loadOperationLedger(
    std::string_view recordingID) {
  const auto guard = lock();
  return loadOperationLedgerLocked(guard, recordingID);
}

void EncryptedSpool::upsertOperationLedgerEntry(const RecordingDurableOperationState& entry,
                                                std::string_view recordingID) {
  const auto guard = lock();
  if (entry.identity().clientRecordingID != recordingID) fail(SpoolError::Case::invalidManifest);
  const RecordingDurableOperationLedger ledger =
      loadOperationLedgerLocked(guard, recordingID).value_or(RecordingDurableOperationLedger{});
  saveOperationLedgerLocked(guard, ledger.upserting(entry), recordingID);
}

void EncryptedSpool::removeOperationLedgerEntry(std::string_view operation,
                                                std::string_view recordingID) {
  const auto guard = lock();
  const auto ledger = loadOperationLedgerLocked(guard, recordingID);
  if (!ledger) return;
  std::vector<RecordingDurableOperationState> kept;
  for (const RecordingDurableOperationState& entry : ledger->entries()) {
    if (entry.identity().operation != operation) kept.push_back(entry);
  }
  saveOperationLedgerLocked(guard, RecordingDurableOperationLedger::validated(std::move(kept)),
                            recordingID);
}

void EncryptedSpool::saveRetentionSidecarLocked(const OperationLock& guard,
                                                const RecordingRetentionSidecar& sidecar,
                                                std::string_view recordingID) {
  if (sidecar.clientRecordingID() != recordingID) fail(SpoolError::Case::invalidManifest);
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  writeRecordFile(sidecar.toJson().dump(), folder / spool_layout::kRetentionStateTemporary,
                  folder / spool_layout::kRetentionState, SpoolReplace::ifExisting,
                  spool_layout::kRetentionStateReadLimit, fault());
}

std::optional<RecordingRetentionSidecar> EncryptedSpool::loadRetentionSidecarLocked(
    const OperationLock& guard, std::string_view recordingID) {
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const auto document = readSidecarDocument(folder / spool_layout::kRetentionState,
                                            spool_layout::kRetentionStateReadLimit);
  if (!document) return std::nullopt;
  return RecordingRetentionSidecar::fromJson(*document);
}

void EncryptedSpool::saveOperationLedgerLocked(const OperationLock& guard,
                                               const RecordingDurableOperationLedger& ledger,
                                               std::string_view recordingID) {
  if (!entriesName(ledger, recordingID)) fail(SpoolError::Case::invalidManifest);
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  writeRecordFile(ledger.toJson().dump(), folder / spool_layout::kTransferOperationTemporary,
                  folder / spool_layout::kTransferOperation, SpoolReplace::ifExisting,
                  spool_layout::kTransferOperationReadLimit, fault());
}

std::optional<RecordingDurableOperationLedger> EncryptedSpool::loadOperationLedgerLocked(
    const OperationLock& guard, std::string_view recordingID) {
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const auto document = readSidecarDocument(folder / spool_layout::kTransferOperation,
                                            spool_layout::kTransferOperationReadLimit);
  if (!document) return std::nullopt;
  RecordingDurableOperationLedger ledger =
      RecordingDurableOperationLedger::fromStoredJson(*document);
  if (!entriesName(ledger, recordingID)) fail(SpoolError::Case::invalidManifest);
  return ledger;
}

}  // namespace lw
