/*
 * Cleans up the spool and scans it, turns the scanned items into background rows, and reduces
 * items and rows to a single protected-or-not answer. The items returned by runSpoolRecoveryPass
 * feed protectedWorkRows, and protectedWorkState then needs those same items together with the
 * finished rows. For a recording, the manifest, deletion marker, sidecar, ledger and
 * short-recording candidate are loaded one by one and choosePhase weighs them in a fixed
 * precedence. A set of used ids is shared by both row builders, so a recording gets one row even
 * if several items name it. While rows are built, a standard exception from a spool load becomes
 * an empty result, whereas the recovery pass lets it through.
 */
#include "spool/SpoolProtectedWork.h"

#include <algorithm>
#include <exception>
#include <set>

#include "core/Check.h"
#include "records/RecordingValidators.h"
#include "spool/RecordingFinalizeRequest.h"

namespace lw {

namespace {

using Phase = BackgroundUploadWork::Phase;
using FinalizationState = RecordingRetentionSidecar::Finalization::State;
using RetentionState = RecordingRetentionSidecar::Retention::State;
using TransferState = RecordingRetentionSidecar::Transfer::State;

constexpr std::string_view kOutcomeUnknown = "request_outcome_unknown";
constexpr std::string_view kLocalCleanupFailed = "local_cleanup_failed";

// Decides whether an item may get a row at all. An item refused here still counts in
// protectedWorkState: with no row of its own it keeps the answer at protected, unless another
// item's row accounts for the same id.
bool isConsidered(RecoveryReason reason) {
  switch (reason) {
    case RecoveryReason::healthy:
    case RecoveryReason::staleTransaction:
    case RecoveryReason::stalePrivateSource:
    case RecoveryReason::pendingFinalizationCleanup:
    case RecoveryReason::unsafeLayout:
    case RecoveryReason::corruptManifest:
      return true;
    case RecoveryReason::missingKey:
    case RecoveryReason::corruptPart:
    case RecoveryReason::orphanPart:
    case RecoveryReason::missingOrReorderedPart:
    case RecoveryReason::malformedTransaction:
    case RecoveryReason::associatedCreateUnresolved:
    case RecoveryReason::associatedCreateServerCreated:
    case RecoveryReason::associatedLateCreateCancellationPending:
      return false;
  }
  LW_UNREACHABLE("every case is listed");
}

// Narrower than isConsidered, as state and reason must both fit. An item with corruptManifest, for
// example, is considered and may get a row, but fails here, so that row is never an upload or
// finalization phase.
bool isTransferable(const RecoveryItem& item) {
  const bool state = item.state == RecoveryState::recoverablePartial ||
                     item.state == RecoveryState::protected_;
  const bool reason = item.reason == RecoveryReason::healthy ||
                      item.reason == RecoveryReason::staleTransaction ||
                      item.reason == RecoveryReason::stalePrivateSource;
  return state && reason;
}

// Calls into the spool whose failure the pass treats as an answer of its own.
template <typename Call>
auto attempt(Call call) -> std::optional<decltype(call())> {
  // For calls that return an optional themselves the result has two layers: an empty outer one
  // means the call threw, an empty inner one means it answered that there is nothing. Callers rely
  // on the difference. Exceptions not derived from std::exception pass through.
  try {
    return call();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<WallDate> startDate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return records::parseRFC3339UTCTimestamp(*text);
}

// Plaintext bytes of the recording's parts; none without parts or when the sum cannot be trusted.
std::optional<std::int64_t> audioByteCount(const SpoolManifest& manifest) {
  if (manifest.parts.empty()) return std::nullopt;
  std::int64_t total = 0;
  for (const SpoolPart& part : manifest.parts) {
    // The sign is tested first, so a negative size never enters the sum: parts of 100 and -1 bytes
    // give no count rather than 99.
    if (part.byteSize < 0 || __builtin_add_overflow(total, part.byteSize, &total)) {
      return std::nullopt;
    }
  }
  return total;
}

bool hasActionRequiredEntry(const std::optional<RecordingDurableOperationLedger>& ledger) {
  if (!ledger) return false;
  return std::any_of(ledger->entries().begin(), ledger->entries().end(),
                     [](const RecordingDurableOperationState& entry) {
                       return entry.actionRequiredCode().has_value();
                     });
}

bool hasEntry(const std::optional<RecordingDurableOperationLedger>& ledger,
              std::string_view operation) {
  return ledger && ledger->entry(operation).has_value();
}

struct PhaseChoice {
  Phase phase;
  std::optional<std::string> actionErrorCode;
};

// The phase of a closed recording that is still uploaded, finalized or retained.
PhaseChoice choosePhase(const RecoveryItem& item, const SpoolManifest& manifest,
                        bool deletionPending,
                        const std::optional<RecordingRetentionSidecar>& sidecar,
                        const std::optional<RecordingDurableOperationLedger>& ledger,
                        bool shortCandidate) {
  const Phase manifestPhase =
      manifest.finalization.state == SpoolFinalizationState::notRequested
          ? Phase::uploadPending
          : Phase::finalizationPending;
  // The order of these checks is the precedence. A short candidate outranks even a pending
  // deletion, and a pending deletion outranks whatever sidecar and ledger say.
  if (shortCandidate) return {Phase::recoveryBlocked, std::string(kLocalCleanupFailed)};
  if (!isTransferable(item)) {
    return {deletionPending ? Phase::failedRecordingDeletionFailed : Phase::recoveryBlocked, {}};
  }
  if (deletionPending) return {Phase::failedRecordingDeletionFailed, {}};
  // Here the sidecar was looked for and is absent, which is not an error; a failed load never gets
  // this far, because recordingRow blocks the row first.
  if (!sidecar) {
    return {hasActionRequiredEntry(ledger) ? Phase::recoveryBlocked : manifestPhase, {}};
  }
  switch (sidecar->finalization().state) {
    case FinalizationState::notStarted: {
      if (hasActionRequiredEntry(ledger)) return {Phase::recoveryBlocked, {}};
      const TransferState transfer = sidecar->transfer().state;
      if (transfer == TransferState::retryScheduled) return {Phase::uploadFailed, {}};
      const auto create = ledger ? ledger->entry("create") : std::nullopt;
      // A local-only transfer counts as failed once its create entry carries a retry time; without
      // one the manifest alone decides between uploadPending and finalizationPending.
      if (transfer == TransferState::localOnly && create && create->retryNotBefore()) {
        return {Phase::uploadFailed, {}};
      }
      return {manifestPhase, {}};
    }
    case FinalizationState::unknownOutcome:
      return {Phase::finalizationPending, {}};
    case FinalizationState::actionRequired:
      return {Phase::finalizationFailed, {}};
    case FinalizationState::confirmed: {
      // Only the very manifest the server finalized is a backup worth keeping.
      const bool proven =
          sidecar->clientRecordingID() == item.recordingID &&
          sidecar->serverRecordingID() == manifest.serverRecordingID &&
          manifest.finalization.state == SpoolFinalizationState::finalized &&
          canonicalFinalizeDigest(manifest) == sidecar->finalization().canonicalFinalizeSHA256;
      if (!proven) return {Phase::recoveryBlocked, {}};
      if (hasEntry(ledger, "reprocess") || hasEntry(ledger, "reupload_authorization")) {
        return {Phase::backupRetained, std::string(kOutcomeUnknown)};
      }
      return {Phase::backupRetained, {}};
    }
  }
  // Reached only by a state value outside the listed cases, which blocks the row.
  return {Phase::recoveryBlocked, {}};
}

BackgroundUploadWork manifestRow(const std::string& id, const SpoolManifest& manifest,
                                 PhaseChoice choice) {
  BackgroundUploadWork row;
  row.recordingID = id;
  row.phase = choice.phase;
  row.durationSeconds = manifest.mediaDurationSeconds();
  row.startedAt = startDate(manifest.startedAt);
  row.actionErrorCode = std::move(choice.actionErrorCode);
  row.audioByteCount = audioByteCount(manifest);
  return row;
}

std::optional<BackgroundUploadWork> receiptRow(EncryptedSpool& spool, const std::string& id,
                                               std::set<std::string>& used) {
  const auto sidecar = attempt([&] { return spool.loadRetentionSidecar(id); });
  // Three ways to have no receipt row: the load threw, there is no sidecar, or it records no
  // removal with a receipt.
  if (!sidecar || !*sidecar || (*sidecar)->retention().state != RetentionState::removed ||
      !(*sidecar)->retention().receipt) {
    return std::nullopt;
  }
  // The id is claimed only after the receipt is established, so an item that fails above leaves it
  // free for a later item.
  if (!used.insert(id).second) return std::nullopt;
  const auto& receipt = *(*sidecar)->retention().receipt;
  const auto ledger = attempt([&] { return spool.loadOperationLedger(id); });
  BackgroundUploadWork row;
  row.recordingID = id;
  row.phase = Phase::backupRemoved;
  row.durationSeconds = receipt.durationSeconds;
  row.startedAt = startDate(receipt.startedAt);
  // A ledger that cannot be loaded costs only the error code; the row is still made from the
  // receipt.
  if (ledger && hasEntry(*ledger, "reprocess")) row.actionErrorCode = std::string(kOutcomeUnknown);
  row.localAudioRemoved = true;
  return row;
}

std::optional<BackgroundUploadWork> recordingRow(EncryptedSpool& spool, const RecoveryItem& item,
                                                 std::set<std::string>& used) {
  const std::string& id = *item.recordingID;
  const auto manifest = attempt([&] { return spool.loadManifest(id); });
  // A recording without an end time is still open and gets no row, so it stays protected work.
  if (!manifest || !manifest->endedAt) return std::nullopt;
  // Claimed before the remaining loads, so a row blocked by one of their failures also holds the
  // id.
  if (!used.insert(id).second) return std::nullopt;
  const auto marker = attempt([&] { return spool.loadFailedDeletionMarker(id); });
  // A marker that is absent, complete or failed to load counts as no pending deletion.
  const bool deletionPending = marker && *marker && !(*marker)->complete;

  const auto sidecar = attempt([&] { return spool.loadRetentionSidecar(id); });
  // Each load runs only if the one before it did not throw.
  const auto ledger = sidecar ? attempt([&] { return spool.loadOperationLedger(id); }) : std::nullopt;
  const auto candidate =
      ledger ? attempt([&] { return spool.shortRecordingCandidate(id); }) : std::nullopt;
  // Tests the outer layer only: a throw blocks the row, while an absent sidecar or ledger goes on
  // to choosePhase.
  if (!sidecar || !ledger || !candidate) {
    return manifestRow(id, *manifest, {Phase::recoveryBlocked, {}});
  }
  return manifestRow(id, *manifest,
                     choosePhase(item, *manifest, deletionPending, *sidecar, *ledger,
                                 candidate->has_value()));
}

}  // namespace

std::vector<RecoveryItem> runSpoolRecoveryPass(EncryptedSpool& spool, WallDate now) {
  spool.removeAbandonedCreations();
  // Kept until after the scan, which can no longer see what was dropped here.
  const auto dropped = spool.finishInterruptedParts();
  spool.completeDueCleanups(now);
  spool.sweepShortRecordings(now);
  std::vector<RecoveryItem> items = spool.scanForRecovery();
  // Audio this pass had to drop is gone from the disk, so the scan no longer sees it: the item
  // says what was there, as the scan did while it was.
  for (RecoveryItem& item : items) {
    const auto found = item.recordingID ? dropped.find(*item.recordingID) : dropped.end();
    const bool sound = item.state == RecoveryState::protected_ ||
                       item.state == RecoveryState::recoverablePartial;
    // Only a healthy finding is overwritten, so a problem the scan itself found keeps its reason.
    // A protected, healthy item whose dropped leftovers had staleTransaction becomes
    // recoverablePartial with staleTransaction, which isTransferable still accepts.
    if (found == dropped.end() || !sound || item.reason != RecoveryReason::healthy) continue;
    item.state = RecoveryState::recoverablePartial;
    item.reason = found->second;
  }
  return items;
}

BackgroundUploadRows protectedWorkRows(EncryptedSpool& spool,
                                       const std::vector<RecoveryItem>& items) {
  BackgroundUploadRows rows;
  std::set<std::string> used;
  for (const RecoveryItem& item : items) {
    // The id is tested first because both row builders dereference it unchecked.
    if (!item.recordingID || item.state == RecoveryState::unrecoverableLocalState ||
        !isConsidered(item.reason)) {
      continue;
    }
    std::optional<BackgroundUploadWork> row = item.state == RecoveryState::removedReceipt
                                                  ? receiptRow(spool, *item.recordingID, used)
                                                  : recordingRow(spool, item, used);
    if (row) rows.push_back(std::move(*row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const BackgroundUploadWork& a, const BackgroundUploadWork& b) {
                     return a.recordingID < b.recordingID;
                   });
  return rows;
}

ProtectedWorkState protectedWorkState(const std::vector<RecoveryItem>& items,
                                      const BackgroundUploadRows& rows) {
  std::set<std::string, std::less<>> accounted;
  for (const BackgroundUploadWork& row : rows) {
    // Rows in other phases do not account for their recording: an item with a backupRetained row
    // is settled, one with an uploadPending row is not.
    if (row.phase == Phase::backupRetained || row.phase == Phase::backupRemoved) {
      accounted.insert(row.recordingID);
    }
  }
  for (const RecoveryItem& item : items) {
    if (item.state == RecoveryState::removedReceipt) continue;
    // An item without an id can match no row, so it alone makes the answer protected. With no
    // items the loop is skipped and the answer is none.
    if (!item.recordingID || !accounted.contains(*item.recordingID)) {
      return ProtectedWorkState::protected_;
    }
  }
  return ProtectedWorkState::none;
}

}  // namespace lw
