/*
 * Keeps the record of one recording's upload, finalization and local backup, reads and writes it
 * as JSON, and throws when its parts contradict each other. Reading and the three transitions end
 * in validated(), which checks single fields, then the combination of states, then the retention
 * period, then the cleanup tombstone. The transitions leave the current object as it is and return
 * a new one: a retained backup becomes cleanup pending, with a tombstone saying why, and after
 * that removed. Removal cannot be recorded without that tombstone. The spelling tables serve
 * reading and writing alike.
 */
#include "upload/RecordingRetentionSidecar.h"

#include <array>
#include <chrono>
#include <initializer_list>
#include <utility>

#include "core/Check.h"
#include "core/Spellings.h"
#include "core/Text.h"
#include "upload_api/RecordingUploadError.h"
#include "upload_api/RecordingValidators.h"

namespace lw {

namespace {

using Sidecar = RecordingRetentionSidecar;
using Transfer = Sidecar::Transfer;
using Finalization = Sidecar::Finalization;
using Retention = Sidecar::Retention;
using Receipt = Sidecar::Retention::Receipt;
using CleanupTombstone = Sidecar::CleanupTombstone;
using AutomaticCleanupProof = Sidecar::AutomaticCleanupProof;

using upload_api::isBoundedIdentifier;
using upload_api::isRFC3339UTCTimestamp;
using upload_api::isWireCount;
using upload_api::parseRFC3339UTCTimestamp;

// The retention period the server promises: 14 days.
constexpr std::chrono::seconds kRetentionPeriod{1'209'600};

// Broken rules of the sidecar end here whichever rule it was, so a caller cannot tell them apart
// by the error. Wrong JSON types and unlisted spellings are reported by the reader instead.
[[noreturn]] void invalid() { throw RecordingUploadError::invalidRequest(); }

// Used for both reading and writing, so a changed spelling makes sidecars already written
// unreadable. A new state also needs its own case in combinationHolds.
constexpr Spellings<Transfer::State, 8> kTransferStates{{
    {Transfer::State::localOnly, "local_only"},
    {Transfer::State::waitingForConnection, "waiting_for_connection"},
    {Transfer::State::queued, "queued"},
    {Transfer::State::uploading, "uploading"},
    {Transfer::State::retryScheduled, "retry_scheduled"},
    {Transfer::State::finalizationActionRequired, "finalization_action_required"},
    {Transfer::State::finalizedBackupRetained, "finalized_backup_retained"},
    {Transfer::State::backupRemoved, "backup_removed"},
}};
// The state alone does not settle whether a digest belongs with it; combinationHolds ties the two
// together.
constexpr Spellings<Finalization::State, 4> kFinalizationStates{{
    {Finalization::State::notStarted, "not_started"},
    {Finalization::State::unknownOutcome, "unknown_outcome"},
    {Finalization::State::confirmed, "confirmed"},
    {Finalization::State::actionRequired, "action_required"},
}};
// These follow the transfer state closely: not_eligible goes with the states before confirmation,
// retained and cleanup_pending with finalized_backup_retained, and removed with backup_removed.
constexpr Spellings<Retention::State, 4> kRetentionStates{{
    {Retention::State::notEligible, "not_eligible"},
    {Retention::State::retained, "retained"},
    {Retention::State::cleanupPending, "cleanup_pending"},
    {Retention::State::removed, "removed"},
}};
// The reason decides which evidence the tombstone must carry: the two automatic ones need a server
// proof, the explicit one a confirmation time and an evidence id.
constexpr Spellings<CleanupTombstone::Reason, 3> kCleanupReasons{{
    {CleanupTombstone::Reason::automaticAfterRetention, "automatic_after_retention"},
    {CleanupTombstone::Reason::automaticAfterConfirmation, "automatic_after_confirmation"},
    {CleanupTombstone::Reason::explicitUserDelete, "explicit_user_delete"},
}};

// An unlisted spelling is the JSON reader's error, like a value of the wrong type.
template <class E, std::size_t N>
E enumMember(const json::ObjectReader& reader, std::string_view key,
             const Spellings<E, N>& spellings) {
  return json::asSpelled(reader.value(key), key, spellings);
}

// An absent text and a malformed one both give nullopt. Callers that need the time can therefore
// refuse both with one test.
std::optional<WallDate> parseTimestamp(const std::optional<std::string>& text) {
  return text ? parseRFC3339UTCTimestamp(*text) : std::nullopt;
}

// Here absence passes and a malformed text fails, unlike parseTimestamp, which cannot tell the two
// apart. Whether the time may be absent in a given state is decided later.
bool isOptionalTimestamp(const std::optional<std::string>& text) {
  return !text || isRFC3339UTCTimestamp(*text);
}

// Times are written with milliseconds: whole seconds could put the time written before one it
// must not precede (the server's observation, the preparation), and the sidecar would then break
// its own rules. Should `now` truncated to the millisecond still fall before `notBefore` (a
// time written with finer digits, which `now` itself does not precede), that time's own text is
// written, so the time recorded lies between the two.
std::string timestampNotBefore(WallDate now, const std::string& notBeforeText, WallDate notBefore) {
  // With notBefore at 10:00:00.1235 and now at 10:00:00.1239, the truncated time is .123, which is
  // too early, so the .1235 text is returned. With now at .1249 the truncated .124 is late enough
  // and is written.
  if (std::chrono::floor<std::chrono::milliseconds>(now) < notBefore) {
    return notBeforeText;
  }
  return text::formatRfc3339Milliseconds(now);
}

// Compared as exact instants: the period is a whole number of seconds, so any difference, a
// nanosecond included, is refused. Added rather than subtracted, since two dates the type holds
// may lie further apart than its range.
bool spansRetentionPeriod(const Retention& retention) {
  // A recording finalized at noon on the 1st must be retained until exactly noon on the 15th. If
  // either time is missing or malformed the answer is false.
  const std::optional<WallDate> finalizedAt = parseTimestamp(retention.finalizedAt);
  const std::optional<WallDate> retainUntil = parseTimestamp(retention.retainUntil);
  // The bound is tested before the sum is formed, since a finalization time near the end of the
  // type's range would overflow when 14 days are added.
  return finalizedAt && retainUntil && *finalizedAt <= WallDate::max() - kRetentionPeriod &&
         *retainUntil == *finalizedAt + kRetentionPeriod;
}

// What each transfer state allows of the server id, the retry time, the finalization, the
// counts and the retention record.
bool combinationHolds(const std::optional<std::string>& serverRecordingID, const Transfer& transfer,
                      const Finalization& finalization, const Retention& retention) {
  const bool hasServerID = serverRecordingID.has_value();
  const bool hasRetryAfter = transfer.retryAfter.has_value();
  const bool hasDigest = finalization.canonicalFinalizeSHA256.has_value();
  // A digest beside not_started makes this false, so the states that ask for notStarted refuse a
  // leftover digest too.
  const bool notStarted = finalization.state == Finalization::State::notStarted && !hasDigest;
  // Zero of zero counts as all accepted here. That accepted does not exceed total is checked in
  // validated() before this function runs.
  const bool allAccepted = transfer.acceptedPartCount == transfer.totalPartCount;
  // There is no default case, so a compiler that warns about unhandled enum values can point out a
  // state added without a rule.
  switch (transfer.state) {
    // The server does not know the recording yet: there is no id from it and no part can have been
    // accepted. The total may already be set.
    case Transfer::State::localOnly:
    case Transfer::State::waitingForConnection:
      return !hasServerID && !hasRetryAfter && notStarted && transfer.acceptedPartCount == 0 &&
             retention.isEmpty();
    // The accepted count is free here, from none up to the total, because accepting the last part
    // does not by itself change the state.
    case Transfer::State::queued:
    case Transfer::State::uploading:
      return hasServerID && !hasRetryAfter && notStarted && retention.isEmpty();
    // A retry can be due at two points: while parts are still being sent, with no digest, or after
    // a finalize request whose outcome is unknown, when the digest must be kept.
    case Transfer::State::retryScheduled:
      return hasServerID && hasRetryAfter &&
             (notStarted ||
              (finalization.state == Finalization::State::unknownOutcome && hasDigest)) &&
             retention.isEmpty();
    // The digest stays required, so the record still says which finalize content needs action. No
    // retry time is allowed, as nothing is scheduled.
    case Transfer::State::finalizationActionRequired:
      return hasServerID && !hasRetryAfter &&
             finalization.state == Finalization::State::actionRequired && hasDigest &&
             retention.isEmpty();
    // The retention state and the tombstone must change together: retained without one, cleanup
    // pending with one. A receipt is not tested here, so it may be present or absent in both.
    case Transfer::State::finalizedBackupRetained:
      return hasServerID && !hasRetryAfter &&
             finalization.state == Finalization::State::confirmed && hasDigest && allAccepted &&
             !retention.removedAt &&
             ((retention.state == Retention::State::retained && !retention.cleanupTombstone) ||
              (retention.state == Retention::State::cleanupPending && retention.cleanupTombstone));
    // The tombstone stays after the removal, so the record still tells why the backup went, next
    // to the time it did.
    case Transfer::State::backupRemoved:
      return hasServerID && !hasRetryAfter &&
             finalization.state == Finalization::State::confirmed && hasDigest && allAccepted &&
             retention.state == Retention::State::removed && retention.cleanupTombstone &&
             retention.removedAt;
  }
  // Reached only when the state holds a value outside the enum, since each listed case returns.
  LW_UNREACHABLE("every case is listed");
}

// Accepts an automatic cleanup when its proof is about this very recording and digest and the
// times run in order: finalized, observed by the server, prepared. Equal times are in order.
bool automaticTombstoneHolds(const CleanupTombstone& tombstone, WallDate preparedAt,
                             const std::optional<std::string>& serverRecordingID,
                             const std::optional<std::string>& digest, const Retention& retention) {
  // The two kinds of evidence exclude each other: a single explicit confirmation field is enough
  // to refuse an automatic tombstone, even one with a good proof.
  if (tombstone.explicitUserConfirmationAt || tombstone.explicitUserConfirmationEvidenceID ||
      !tombstone.automaticProof) {
    return false;
  }
  const AutomaticCleanupProof& proof = *tombstone.automaticProof;
  // The id and digest are optionals compared with plain strings, so a missing one counts as
  // different and is refused without being dereferenced.
  if (serverRecordingID != proof.recordingID || digest != proof.canonicalFinalizeSHA256) {
    return false;
  }
  const std::optional<WallDate> observedAt = parseRFC3339UTCTimestamp(proof.serverObservedAt);
  if (!observedAt || proof.sourceAvailability != "available" ||
      proof.requestCacheControl != "no-cache" || proof.responseCacheControl != "no-store") {
    return false;
  }
  const std::optional<WallDate> finalizedAt = parseTimestamp(retention.finalizedAt);
  if (!finalizedAt || *observedAt < *finalizedAt) {
    return false;
  }
  // Say a backup is finalized on day 0 and kept until day 14. An observation on day 5 is enough
  // for automaticAfterConfirmation but too early for automaticAfterRetention, which accepts one
  // from the exact end of day 14's period onwards.
  if (tombstone.reason == CleanupTombstone::Reason::automaticAfterRetention) {
    const std::optional<WallDate> retainUntil = parseTimestamp(retention.retainUntil);
    if (!retainUntil || *observedAt < *retainUntil) {
      return false;
    }
  }
  // Equality must pass, because timestampNotBefore may write the observation's own text as the
  // preparation time.
  return preparedAt >= *observedAt;
}

// Accepts a deletion the user confirmed: it needs a well-formed evidence id and a confirmation no
// later than the preparation, and must not carry a server proof. The retention end plays no part.
bool explicitTombstoneHolds(const CleanupTombstone& tombstone, WallDate preparedAt) {
  if (tombstone.automaticProof || !tombstone.explicitUserConfirmationEvidenceID ||
      !isBoundedIdentifier(*tombstone.explicitUserConfirmationEvidenceID)) {
    return false;
  }
  const std::optional<WallDate> confirmedAt = parseTimestamp(tombstone.explicitUserConfirmationAt);
  return confirmedAt && *confirmedAt <= preparedAt;
}

// The caller must have made sure that there is a tombstone, as it is dereferenced at once. The
// rules of its reason come first, then the order of preparation and removal.
bool tombstoneHolds(const std::optional<std::string>& serverRecordingID,
                    const Finalization& finalization, const Retention& retention) {
  const CleanupTombstone& tombstone = *retention.cleanupTombstone;
  const std::optional<WallDate> preparedAt = parseRFC3339UTCTimestamp(tombstone.preparedAt);
  if (!preparedAt) {
    return false;
  }
  // Both automatic reasons take the second branch; automaticTombstoneHolds tells them apart
  // itself.
  const bool reasonHolds =
      tombstone.reason == CleanupTombstone::Reason::explicitUserDelete
          ? explicitTombstoneHolds(tombstone, *preparedAt)
          : automaticTombstoneHolds(tombstone, *preparedAt, serverRecordingID,
                                    finalization.canonicalFinalizeSHA256, retention);
  if (!reasonHolds) {
    return false;
  }
  // No removal time means the cleanup is still pending. Whether one is required was settled by
  // combinationHolds, so its absence is no failure here.
  if (!retention.removedAt) {
    return true;
  }
  const std::optional<WallDate> removedAt = parseRFC3339UTCTimestamp(*retention.removedAt);
  return removedAt && *removedAt >= *preparedAt;
}

// Both preparations demand this, so a backup whose cleanup is already pending cannot be prepared a
// second time and its first tombstone is not overwritten.
bool isRetained(const Sidecar& sidecar) {
  return sidecar.transfer().state == Transfer::State::finalizedBackupRetained &&
         sidecar.retention().state == Retention::State::retained;
}

// --- JSON ---

const json::Value* objectMember(const json::Value& object, const char* key) {
  // Gives null when the parent is no object, the key is absent or the member is something else.
  // The pointer leads into the parent, so it is valid only while that value lives and is
  // unchanged.
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found != object.end() && found->is_object() ? &*found : nullptr;
}

// Refuses unknown keys but not missing ones, so optional members may be left out. Null, meaning
// there was no object to look at, passes.
void requireKnownKeys(const json::Value* object, std::initializer_list<std::string_view> keys) {
  if (object && !upload_api::hasOnlyKeys(*object, keys)) {
    invalid();
  }
}

// Every object's key set is checked before any value is read; members that are not objects
// are left to the value reads, which refuse them.
void checkKeySets(const json::Value& sidecar) {
  requireKnownKeys(sidecar.is_object() ? &sidecar : nullptr,
                   {"format_version", "client_recording_id", "server_recording_id", "transfer",
                    "finalization", "retention"});
  requireKnownKeys(objectMember(sidecar, "transfer"),
                   {"state", "accepted_part_count", "total_part_count", "retry_after"});
  requireKnownKeys(objectMember(sidecar, "finalization"), {"state", "canonical_finalize_sha256"});
  const json::Value* retention = objectMember(sidecar, "retention");
  requireKnownKeys(retention, {"state", "finalized_at", "retain_until", "cleanup_tombstone",
                               "removed_at", "receipt"});
  if (!retention) {
    return;
  }
  requireKnownKeys(objectMember(*retention, "receipt"),
                   {"device_id", "deployment_id", "started_at", "duration_seconds"});
  const json::Value* tombstone = objectMember(*retention, "cleanup_tombstone");
  requireKnownKeys(tombstone,
                   {"reason", "prepared_at", "automatic_proof", "explicit_user_confirmation_at",
                    "explicit_user_confirmation_evidence_id"});
  const json::Value* proof = tombstone ? objectMember(*tombstone, "automatic_proof") : nullptr;
  // The proof has no optional members, so here a missing key is refused as well as an unknown one.
  if (proof &&
      !upload_api::hasExactKeys(
          *proof, {"recording_id", "canonical_finalize_sha256", "server_observed_at",
                   "source_availability", "request_cache_control", "response_cache_control"})) {
    invalid();
  }
}

// An explicit null counts as absent, so a nested object written as null is skipped rather than
// read as an object.
bool hasValue(const json::ObjectReader& reader, std::string_view key) {
  return reader.has(key) && !reader.isNull(key);
}

// Only types and spellings are checked while reading. Ranges, such as more accepted parts than the
// total, are left to validated().
Transfer transferFromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  Transfer transfer;
  transfer.state = enumMember(reader, "state", kTransferStates);
  transfer.acceptedPartCount = upload_api::int64Member(reader, "accepted_part_count");
  transfer.totalPartCount = upload_api::int64Member(reader, "total_part_count");
  transfer.retryAfter = reader.optionalString("retry_after");
  return transfer;
}

Finalization finalizationFromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  Finalization finalization;
  finalization.state = enumMember(reader, "state", kFinalizationStates);
  finalization.canonicalFinalizeSHA256 = reader.optionalString("canonical_finalize_sha256");
  return finalization;
}

// The values are matched by position and are all read as strings, so two swapped lines would still
// compile and would put a value under the wrong name.
AutomaticCleanupProof proofFromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  return {reader.string("recording_id"),          reader.string("canonical_finalize_sha256"),
          reader.string("server_observed_at"),    reader.string("source_availability"),
          reader.string("request_cache_control"), reader.string("response_cache_control")};
}

// Reads whatever evidence is there, even both kinds together; whether it suits the reason is
// judged by tombstoneHolds.
CleanupTombstone tombstoneFromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  CleanupTombstone tombstone;
  tombstone.reason = enumMember(reader, "reason", kCleanupReasons);
  tombstone.preparedAt = reader.string("prepared_at");
  if (hasValue(reader, "automatic_proof")) {
    tombstone.automaticProof = proofFromJson(reader.object("automatic_proof"));
  }
  tombstone.explicitUserConfirmationAt = reader.optionalString("explicit_user_confirmation_at");
  tombstone.explicitUserConfirmationEvidenceID =
      reader.optionalString("explicit_user_confirmation_evidence_id");
  return tombstone;
}

// The device and deployment ids are required once a receipt exists, while the start time and
// duration may be missing.
Receipt receiptFromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  Receipt receipt;
  receipt.deviceID = reader.string("device_id");
  receipt.deploymentID = reader.string("deployment_id");
  receipt.startedAt = reader.optionalString("started_at");
  if (hasValue(reader, "duration_seconds")) {
    receipt.durationSeconds = upload_api::int64Member(reader, "duration_seconds");
  }
  return receipt;
}

// A missing tombstone or receipt leaves its optional empty, which is how the states before
// finalization must look.
Retention retentionFromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  Retention retention;
  retention.state = enumMember(reader, "state", kRetentionStates);
  retention.finalizedAt = reader.optionalString("finalized_at");
  retention.retainUntil = reader.optionalString("retain_until");
  if (hasValue(reader, "cleanup_tombstone")) {
    retention.cleanupTombstone = tombstoneFromJson(reader.object("cleanup_tombstone"));
  }
  retention.removedAt = reader.optionalString("removed_at");
  if (hasValue(reader, "receipt")) {
    retention.receipt = receiptFromJson(reader.object("receipt"));
  }
  return retention;
}

// The keys written here and in the functions below must match the lists in checkKeySets, or a
// sidecar just written would be refused when read back.
upload_api::WireJson toJson(const AutomaticCleanupProof& proof) {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["recording_id"] = proof.recordingID;
  json["canonical_finalize_sha256"] = proof.canonicalFinalizeSHA256;
  json["server_observed_at"] = proof.serverObservedAt;
  json["source_availability"] = proof.sourceAvailability;
  json["request_cache_control"] = proof.requestCacheControl;
  json["response_cache_control"] = proof.responseCacheControl;
  return json;
}

// Without a proof the key is left out altogether. That keeps an explicit deletion free of any
// trace of the automatic kind.
upload_api::WireJson toJson(const CleanupTombstone& tombstone) {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["reason"] = toString(tombstone.reason);
  json["prepared_at"] = tombstone.preparedAt;
  if (tombstone.automaticProof) {
    json["automatic_proof"] = toJson(*tombstone.automaticProof);
  }
  upload_api::putIfPresent(json, "explicit_user_confirmation_at",
                           tombstone.explicitUserConfirmationAt);
  upload_api::putIfPresent(json, "explicit_user_confirmation_evidence_id",
                           tombstone.explicitUserConfirmationEvidenceID);
  return json;
}

// A duration of zero is still written, since the test is whether the optional holds a value and
// not whether that value is nonzero.
upload_api::WireJson toJson(const Receipt& receipt) {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["device_id"] = receipt.deviceID;
  json["deployment_id"] = receipt.deploymentID;
  upload_api::putIfPresent(json, "started_at", receipt.startedAt);
  if (receipt.durationSeconds) {
    json["duration_seconds"] = *receipt.durationSeconds;
  }
  return json;
}

// The nested tombstone and receipt are written through their own overloads and left out when
// absent.
upload_api::WireJson toJson(const Retention& retention) {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["state"] = toString(retention.state);
  upload_api::putIfPresent(json, "finalized_at", retention.finalizedAt);
  upload_api::putIfPresent(json, "retain_until", retention.retainUntil);
  if (retention.cleanupTombstone) {
    json["cleanup_tombstone"] = toJson(*retention.cleanupTombstone);
  }
  upload_api::putIfPresent(json, "removed_at", retention.removedAt);
  if (retention.receipt) {
    json["receipt"] = toJson(*retention.receipt);
  }
  return json;
}

}  // namespace

// Checks the form of the fields only. Nothing compares the receipt with the rest of the sidecar.
bool Receipt::isValid() const {
  return isBoundedIdentifier(deviceID) && isBoundedIdentifier(deploymentID) &&
         isOptionalTimestamp(startedAt) && (!durationSeconds || isWireCount(*durationSeconds));
}

// A lone receipt or date is enough to make this false, so a recording not yet finalized cannot
// carry one.
bool Retention::isEmpty() const {
  return state == State::notEligible && !finalizedAt && !retainUntil && !cleanupTombstone &&
         !removedAt && !receipt;
}

// Checks nothing itself. validated() calls it once its checks have passed, and new ways of making
// a sidecar should go through there too.
RecordingRetentionSidecar::RecordingRetentionSidecar(std::string clientRecordingID,
                                                     std::optional<std::string> serverRecordingID,
                                                     Transfer transfer, Finalization finalization,
                                                     Retention retention)
    : clientRecordingID_(std::move(clientRecordingID)),
      serverRecordingID_(std::move(serverRecordingID)),
      transfer_(std::move(transfer)),
      finalization_(std::move(finalization)),
      retention_(std::move(retention)) {}

RecordingRetentionSidecar RecordingRetentionSidecar::validated(
    std::string clientRecordingID, std::optional<std::string> serverRecordingID, Transfer transfer,
    Finalization finalization, Retention retention) {
  // Tombstone fields are missing from this list because tombstoneHolds checks them, once the
  // combination has shown that a tombstone belongs here.
  const bool fieldsValid =
      isBoundedIdentifier(clientRecordingID) &&
      (!serverRecordingID || isBoundedIdentifier(*serverRecordingID)) &&
      isWireCount(transfer.acceptedPartCount) && isWireCount(transfer.totalPartCount) &&
      transfer.acceptedPartCount <= transfer.totalPartCount &&
      isOptionalTimestamp(transfer.retryAfter) &&
      (!finalization.canonicalFinalizeSHA256 ||
       upload_api::isLowercaseSHA256Hex(*finalization.canonicalFinalizeSHA256)) &&
      isOptionalTimestamp(retention.finalizedAt) && isOptionalTimestamp(retention.retainUntil) &&
      isOptionalTimestamp(retention.removedAt) &&
      (!retention.receipt || retention.receipt->isValid());
  if (!fieldsValid || !combinationHolds(serverRecordingID, transfer, finalization, retention)) {
    invalid();
  }
  // The other states need no period check: combinationHolds has already required their retention
  // record to be empty, dates included.
  const bool finalized = transfer.state == Transfer::State::finalizedBackupRetained ||
                         transfer.state == Transfer::State::backupRemoved;
  if (finalized && !spansRetentionPeriod(retention)) {
    invalid();
  }
  // By now a tombstone can only belong to a finalized recording whose dates span the period, so
  // the checks on it can rely on those.
  if (retention.cleanupTombstone && !tombstoneHolds(serverRecordingID, finalization, retention)) {
    invalid();
  }
  // The moves come last, since the checks above still read these values.
  return RecordingRetentionSidecar(std::move(clientRecordingID), std::move(serverRecordingID),
                                   std::move(transfer), std::move(finalization),
                                   std::move(retention));
}

// Starts the cleanup on the strength of a fresh status read, without waiting for the retention
// period to end. The status must describe this recording, this digest and these dates.
RecordingRetentionSidecar RecordingRetentionSidecar::preparingAutomaticCleanup(
    const RecordingStatusRead& statusRead, Retention::Receipt receipt, WallDate now) const {
  const RecordingStatus& status = statusRead.status;
  // The dates are compared as text and not as instants, so 12:00:00Z against 12:00:00.000Z is
  // refused although both name the same moment.
  if (!isRetained(*this) || !statusRead.cleanupProofAvailable || !serverRecordingID_ ||
      *serverRecordingID_ != status.recordingID || clientRecordingID_ != status.clientRecordingID ||
      !status.canonicalFinalizeSHA256 ||
      status.canonicalFinalizeSHA256 != finalization_.canonicalFinalizeSHA256 ||
      status.finalizedAt != retention_.finalizedAt ||
      status.localBackupRetainUntil != retention_.retainUntil ||
      status.uploadState != "finalized" || status.sourceAvailability != "available") {
    invalid();
  }
  const std::optional<WallDate> observedAt = parseTimestamp(status.serverObservedAt);
  const std::optional<WallDate> finalizedAt = parseTimestamp(retention_.finalizedAt);
  // The times must run from finalization through observation to now. A local clock behind the
  // server's observation is therefore refused, and equal times pass.
  if (!observedAt || !finalizedAt || *observedAt < *finalizedAt || now < *observedAt) {
    invalid();
  }
  CleanupTombstone tombstone;
  tombstone.reason = CleanupTombstone::Reason::automaticAfterConfirmation;
  // The observation's text can be dereferenced here because it was parsed successfully above,
  // which an absent one would not have been.
  tombstone.preparedAt = timestampNotBefore(now, *status.serverObservedAt, *observedAt);
  // The last three values are the exact literals automaticTombstoneHolds compares with, so a
  // change must be made in both places.
  tombstone.automaticProof = AutomaticCleanupProof{status.recordingID,
                                                   *status.canonicalFinalizeSHA256,
                                                   *status.serverObservedAt,
                                                   "available",
                                                   "no-cache",
                                                   "no-store"};
  // Built afresh with only the dates carried over, so the removal time stays unset, as a pending
  // cleanup requires.
  Retention retention;
  retention.state = Retention::State::cleanupPending;
  retention.finalizedAt = retention_.finalizedAt;
  retention.retainUntil = retention_.retainUntil;
  retention.cleanupTombstone = std::move(tombstone);
  retention.receipt = std::move(receipt);
  // The transfer and finalization go in unchanged, so the transfer state stays
  // finalizedBackupRetained until the removal is recorded. The caller's receipt is checked here
  // for the first time.
  return validated(clientRecordingID_, serverRecordingID_, transfer_, finalization_,
                   std::move(retention));
}

// Starts the cleanup on the user's word alone: no server status is consulted and the retention end
// is not looked at. The recording must still be finalized with its backup retained.
RecordingRetentionSidecar RecordingRetentionSidecar::preparingExplicitUserDelete(
    WallDate confirmedAt, std::string evidenceID, Retention::Receipt receipt, WallDate now) const {
  if (!isRetained(*this) || !isBoundedIdentifier(evidenceID) || now < confirmedAt) {
    invalid();
  }
  // Both truncated alike, so the confirmation never lands after the preparation.
  CleanupTombstone tombstone;
  tombstone.reason = CleanupTombstone::Reason::explicitUserDelete;
  // Confirmed at .1231 and prepared at .1238, both become .123; tombstoneHolds accepts equal
  // times, so the result is valid.
  tombstone.preparedAt = text::formatRfc3339Milliseconds(now);
  tombstone.explicitUserConfirmationAt = text::formatRfc3339Milliseconds(confirmedAt);
  tombstone.explicitUserConfirmationEvidenceID = std::move(evidenceID);
  Retention retention;
  retention.state = Retention::State::cleanupPending;
  retention.finalizedAt = retention_.finalizedAt;
  retention.retainUntil = retention_.retainUntil;
  retention.cleanupTombstone = std::move(tombstone);
  retention.receipt = std::move(receipt);
  return validated(clientRecordingID_, serverRecordingID_, transfer_, finalization_,
                   std::move(retention));
}

// Records that the backup is gone; it removes nothing itself. It needs a cleanup prepared earlier,
// and a second call on the result is refused because the transfer state has moved on.
RecordingRetentionSidecar RecordingRetentionSidecar::markingBackupRemoved(WallDate now) const {
  if (transfer_.state != Transfer::State::finalizedBackupRetained ||
      retention_.state != Retention::State::cleanupPending || !retention_.cleanupTombstone) {
    invalid();
  }
  const std::string& preparedText = retention_.cleanupTombstone->preparedAt;
  const std::optional<WallDate> preparedAt = parseRFC3339UTCTimestamp(preparedText);
  // If the clock has been set back to before the preparation, the removal cannot be recorded,
  // since the record would show it preceding its own tombstone.
  if (!preparedAt || now < *preparedAt) {
    invalid();
  }
  // The counts are carried over because a removed backup must still show every part accepted. The
  // retry time is empty, as this state demands.
  Transfer transfer{Transfer::State::backupRemoved, transfer_.acceptedPartCount,
                    transfer_.totalPartCount, std::nullopt};
  // A copy, unlike in the two preparations, so the tombstone, the receipt and both dates survive
  // the removal.
  Retention retention = retention_;
  retention.state = Retention::State::removed;
  retention.removedAt = timestampNotBefore(now, preparedText, *preparedAt);
  return validated(clientRecordingID_, serverRecordingID_, std::move(transfer), finalization_,
                   std::move(retention));
}

upload_api::WireJson RecordingRetentionSidecar::toJson() const {
  upload_api::WireJson json = upload_api::WireJson::object();
  json["format_version"] = formatVersion_;
  json["client_recording_id"] = clientRecordingID_;
  upload_api::putIfPresent(json, "server_recording_id", serverRecordingID_);

  upload_api::WireJson transfer = upload_api::WireJson::object();
  transfer["state"] = lw::toString(transfer_.state);
  transfer["accepted_part_count"] = transfer_.acceptedPartCount;
  transfer["total_part_count"] = transfer_.totalPartCount;
  upload_api::putIfPresent(transfer, "retry_after", transfer_.retryAfter);
  json["transfer"] = std::move(transfer);

  upload_api::WireJson finalization = upload_api::WireJson::object();
  finalization["state"] = lw::toString(finalization_.state);
  upload_api::putIfPresent(finalization, "canonical_finalize_sha256",
                           finalization_.canonicalFinalizeSHA256);
  json["finalization"] = std::move(finalization);

  // The qualification is needed: inside this member function a plain toJson would find the member
  // itself, which hides the free overloads.
  json["retention"] = lw::toJson(retention_);
  return json;
}

// Reads in a fixed order: key sets, then values and their types, then the version, then the rules
// between fields. A sidecar that fails at one step throws and yields no partial object.
RecordingRetentionSidecar RecordingRetentionSidecar::fromJson(const json::Value& value) {
  checkKeySets(value);
  const json::ObjectReader reader(value);
  const std::int64_t formatVersion = upload_api::int64Member(reader, "format_version");
  std::string clientRecordingID = reader.string("client_recording_id");
  std::optional<std::string> serverRecordingID = reader.optionalString("server_recording_id");
  Transfer transfer = transferFromJson(reader.object("transfer"));
  Finalization finalization = finalizationFromJson(reader.object("finalization"));
  Retention retention = retentionFromJson(reader.object("retention"));
  // Tested after the reads, so a sidecar of another version that also has unknown keys or wrong
  // types fails on those first.
  if (formatVersion != kFormatVersion) {
    invalid();
  }
  return validated(std::move(clientRecordingID), std::move(serverRecordingID), std::move(transfer),
                   std::move(finalization), std::move(retention));
}

// This and the overloads below use the same tables as the JSON reader, so what is written can be
// read back.
std::string_view toString(RecordingRetentionSidecar::Transfer::State state) {
  return spell(kTransferStates, state);
}
std::string_view toString(RecordingRetentionSidecar::Finalization::State state) {
  return spell(kFinalizationStates, state);
}
std::string_view toString(RecordingRetentionSidecar::Retention::State state) {
  return spell(kRetentionStates, state);
}
std::string_view toString(RecordingRetentionSidecar::CleanupTombstone::Reason reason) {
  return spell(kCleanupReasons, reason);
}

// For text outside a sidecar's JSON: the result is an optional, so the caller decides what an
// unlisted spelling means.
std::optional<RecordingRetentionSidecar::Transfer::State> parseTransferState(
    std::string_view text) {
  return parseSpelling(kTransferStates, text);
}
std::optional<RecordingRetentionSidecar::Finalization::State> parseFinalizationState(
    std::string_view text) {
  return parseSpelling(kFinalizationStates, text);
}
std::optional<RecordingRetentionSidecar::Retention::State> parseRetentionState(
    std::string_view text) {
  return parseSpelling(kRetentionStates, text);
}
std::optional<RecordingRetentionSidecar::CleanupTombstone::Reason> parseCleanupReason(
    std::string_view text) {
  return parseSpelling(kCleanupReasons, text);
}

}  // namespace lw
