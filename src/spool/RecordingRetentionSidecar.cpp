/*
 * Keeps the record of a recording's way from local-only through upload and finalization to the
 * removal of its local backup, and decides which such records may exist. Reading from JSON and
 * both cleanup steps end in validated, which checks the single fields, then the combination of
 * states, then the retention period, then the evidence in the tombstone. Cleanup takes two steps:
 * a preparing method gives a retained sidecar its tombstone, and markingBackupRemoved accepts only
 * a sidecar prepared that way. Each step returns a new sidecar and leaves the current one
 * unchanged.
 */
#include "spool/RecordingRetentionSidecar.h"

#include <array>
#include <chrono>
#include <initializer_list>
#include <utility>

#include "core/Check.h"
#include "core/Spellings.h"
#include "core/Text.h"
#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

namespace {

using Sidecar = RecordingRetentionSidecar;
using Transfer = Sidecar::Transfer;
using Finalization = Sidecar::Finalization;
using Retention = Sidecar::Retention;
using Receipt = Sidecar::Retention::Receipt;
using CleanupTombstone = Sidecar::CleanupTombstone;
using AutomaticCleanupProof = Sidecar::AutomaticCleanupProof;

using records::isBoundedIdentifier;
using records::isRFC3339UTCTimestamp;
using records::isWireCount;
using records::parseRFC3339UTCTimestamp;

// The retention period the server promises: 14 days.
constexpr std::chrono::seconds kRetentionPeriod{1'209'600};

// Called directly and also passed to the mappers, so an unknown key and a broken rule surface as
// the same error.
[[noreturn]] void invalid() { throw RecordingUploadError::invalidRequest(); }

// One table serves both writing and parsing, so the two cannot drift apart. Changing a text makes
// stored sidecars that hold the old one unreadable. A new state needs a row here, a larger array
// size and its own case in combinationHolds.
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
constexpr Spellings<Finalization::State, 4> kFinalizationStates{{
    {Finalization::State::notStarted, "not_started"},
    {Finalization::State::unknownOutcome, "unknown_outcome"},
    {Finalization::State::confirmed, "confirmed"},
    {Finalization::State::actionRequired, "action_required"},
}};
// These states are tied to the transfer state by combinationHolds: notEligible goes with
// everything before a confirmed finalization, retained and cleanupPending with
// finalizedBackupRetained, and removed with backupRemoved.
constexpr Spellings<Retention::State, 4> kRetentionStates{{
    {Retention::State::notEligible, "not_eligible"},
    {Retention::State::retained, "retained"},
    {Retention::State::cleanupPending, "cleanup_pending"},
    {Retention::State::removed, "removed"},
}};
// The reason selects the evidence a tombstone must carry: a server proof for the two automatic
// ones, the user's confirmation for the explicit one. tombstoneHolds treats every reason other
// than explicitUserDelete as automatic.
constexpr Spellings<CleanupTombstone::Reason, 3> kCleanupReasons{{
    {CleanupTombstone::Reason::automaticAfterRetention, "automatic_after_retention"},
    {CleanupTombstone::Reason::automaticAfterConfirmation, "automatic_after_confirmation"},
    {CleanupTombstone::Reason::explicitUserDelete, "explicit_user_delete"},
}};

// An absent text and an unreadable one both give an empty result, so a caller that needs the time
// has a single test to make.
std::optional<WallDate> parseTimestamp(const std::optional<std::string>& text) {
  return text ? parseRFC3339UTCTimestamp(*text) : std::nullopt;
}

// Absence passes here. Whether a time must be present is settled later, by the combination, period
// and tombstone rules.
bool isOptionalTimestamp(const std::optional<std::string>& text) {
  return !text || isRFC3339UTCTimestamp(*text);
}

// Times are written with milliseconds: whole seconds could put the time written before one it
// must not precede (the server's observation, the preparation), and the sidecar would then break
// its own rules. Should `now` truncated to the millisecond still fall before `notBefore` (a
// time written with finer digits, which `now` itself does not precede), that time's own text is
// written, so the time recorded lies between the two.
std::string timestampNotBefore(WallDate now, const std::string& notBeforeText, WallDate notBefore) {
  // With notBefore at .1234567 s and now at .1239 s, the floor is .123, which is too early, so the
  // text of notBefore is kept. With now at .1251 s the floor is .125, which is late enough and is
  // written.
  if (std::chrono::floor<std::chrono::milliseconds>(now) < notBefore) {
    return notBeforeText;
  }
  return text::formatRfc3339Milliseconds(now);
}

// Fails as well when either time is missing, so a finalized sidecar cannot exist without both.
bool spansRetentionPeriod(const Retention& retention) {
  return isExactRetentionPeriod(retention.finalizedAt, retention.retainUntil);
}

// What each transfer state allows of the server id, the retry time, the finalization, the
// counts and the retention record.
bool combinationHolds(const std::optional<std::string>& serverRecordingID, const Transfer& transfer,
                      const Finalization& finalization, const Retention& retention) {
  const bool hasServerID = serverRecordingID.has_value();
  const bool hasRetryAfter = transfer.retryAfter.has_value();
  const bool hasDigest = finalization.canonicalFinalizeSHA256.has_value();
  // A digest next to the state notStarted contradicts itself. Such a pair fits no transfer state
  // below and is refused everywhere.
  const bool notStarted = finalization.state == Finalization::State::notStarted && !hasDigest;
  // Holds for 0 of 0 too, so a recording without parts is not refused on its counts.
  const bool allAccepted = transfer.acceptedPartCount == transfer.totalPartCount;
  switch (transfer.state) {
    case Transfer::State::localOnly:
    case Transfer::State::waitingForConnection:
      // Without a server id no part can have been accepted, so that count must be 0. The total is
      // left free.
      return !hasServerID && !hasRetryAfter && notStarted && transfer.acceptedPartCount == 0 &&
             retention.isEmpty();
    case Transfer::State::queued:
    case Transfer::State::uploading:
      // The accepted count is not tied to these states: 0 of 5 and 5 of 5 both pass. The upper
      // bound comes from validated.
      return hasServerID && !hasRetryAfter && notStarted && retention.isEmpty();
    case Transfer::State::retryScheduled:
      // A retry may belong to the part uploads, with finalization not started, or to a finalize
      // request whose outcome is unknown. The second case must carry the digest of that request.
      return hasServerID && hasRetryAfter &&
             (notStarted ||
              (finalization.state == Finalization::State::unknownOutcome && hasDigest)) &&
             retention.isEmpty();
    case Transfer::State::finalizationActionRequired:
      // Unlike a confirmed finalization, this one does not demand that all parts were accepted.
      return hasServerID && !hasRetryAfter &&
             finalization.state == Finalization::State::actionRequired && hasDigest &&
             retention.isEmpty();
    case Transfer::State::finalizedBackupRetained:
      // The tombstone and cleanupPending come together or not at all: a retained record with a
      // tombstone and a pending one without are both refused. A receipt is optional in either.
      return hasServerID && !hasRetryAfter &&
             finalization.state == Finalization::State::confirmed && hasDigest && allAccepted &&
             !retention.removedAt &&
             ((retention.state == Retention::State::retained && !retention.cleanupTombstone) ||
              (retention.state == Retention::State::cleanupPending && retention.cleanupTombstone));
    case Transfer::State::backupRemoved:
      // The tombstone stays after the removal as the record of why the backup went, and the
      // removal time becomes mandatory.
      return hasServerID && !hasRetryAfter &&
             finalization.state == Finalization::State::confirmed && hasDigest && allAccepted &&
             retention.state == Retention::State::removed && retention.cleanupTombstone &&
             retention.removedAt;
  }
  // The switch has no default, so a compiler can warn when a state is added without a rule.
  LW_UNREACHABLE("every case is listed");
}

// Ties the server's proof to this very recording and puts the times in order: finalizedAt, then
// observedAt, then preparedAt, with equal times allowed. Any trace of a user confirmation refuses
// the tombstone, so it never carries both kinds of evidence.
bool automaticTombstoneHolds(const CleanupTombstone& tombstone, WallDate preparedAt,
                             const std::optional<std::string>& serverRecordingID,
                             const std::optional<std::string>& digest, const Retention& retention) {
  if (tombstone.explicitUserConfirmationAt || tombstone.explicitUserConfirmationEvidenceID ||
      !tombstone.automaticProof) {
    return false;
  }
  const AutomaticCleanupProof& proof = *tombstone.automaticProof;
  // The id and the digest are optionals compared with plain strings. An absent one equals no
  // string, so it is refused without a separate test.
  if (serverRecordingID != proof.recordingID || digest != proof.canonicalFinalizeSHA256) {
    return false;
  }
  const std::optional<WallDate> observedAt = parseRFC3339UTCTimestamp(proof.serverObservedAt);
  // The texts must match exactly. preparingAutomaticCleanup writes the same three, so both places
  // have to change together.
  if (!observedAt || proof.sourceAvailability != "available" ||
      proof.requestCacheControl != "no-cache" || proof.responseCacheControl != "no-store") {
    return false;
  }
  const std::optional<WallDate> finalizedAt = parseTimestamp(retention.finalizedAt);
  if (!finalizedAt || *observedAt < *finalizedAt) {
    return false;
  }
  // Only this reason waits for the period to end, and it is measured by the server's observation,
  // not the local clock. With finalization on the 1st and retention until the 15th, an observation
  // on the 14th fails here but would pass under automaticAfterConfirmation.
  if (tombstone.reason == CleanupTombstone::Reason::automaticAfterRetention) {
    const std::optional<WallDate> retainUntil = parseTimestamp(retention.retainUntil);
    if (!retainUntil || *observedAt < *retainUntil) {
      return false;
    }
  }
  // Equality has to pass, because timestampNotBefore may have written the observation's own text
  // as the preparation time.
  return preparedAt >= *observedAt;
}

// The counterpart of the automatic rule: a server proof is refused, and a bounded evidence id and
// a confirmation time are required. The retention period is not consulted, so a user may delete
// before it ends.
bool explicitTombstoneHolds(const CleanupTombstone& tombstone, WallDate preparedAt) {
  if (tombstone.automaticProof || !tombstone.explicitUserConfirmationEvidenceID ||
      !isBoundedIdentifier(*tombstone.explicitUserConfirmationEvidenceID)) {
    return false;
  }
  const std::optional<WallDate> confirmedAt = parseTimestamp(tombstone.explicitUserConfirmationAt);
  // Equal times pass, since a confirmation and a preparation within the same millisecond are
  // written alike.
  return confirmedAt && *confirmedAt <= preparedAt;
}

// Requires a tombstone to be present, as it is dereferenced at once; validated tests for it before
// calling. Checks the evidence that fits the reason and then, if there is one, the removal time.
bool tombstoneHolds(const std::optional<std::string>& serverRecordingID,
                    const Finalization& finalization, const Retention& retention) {
  const CleanupTombstone& tombstone = *retention.cleanupTombstone;
  const std::optional<WallDate> preparedAt = parseRFC3339UTCTimestamp(tombstone.preparedAt);
  if (!preparedAt) {
    return false;
  }
  const bool reasonHolds =
      tombstone.reason == CleanupTombstone::Reason::explicitUserDelete
          ? explicitTombstoneHolds(tombstone, *preparedAt)
          : automaticTombstoneHolds(tombstone, *preparedAt, serverRecordingID,
                                    finalization.canonicalFinalizeSHA256, retention);
  if (!reasonHolds) {
    return false;
  }
  // A cleanup that is only pending has no removal time yet. That the time is present for a removed
  // backup has been settled by combinationHolds.
  if (!retention.removedAt) {
    return true;
  }
  const std::optional<WallDate> removedAt = parseRFC3339UTCTimestamp(*retention.removedAt);
  return removedAt && *removedAt >= *preparedAt;
}

// Both states are asked for because finalizedBackupRetained also covers a pending cleanup. This
// keeps a second preparation from replacing an existing tombstone.
bool isRetained(const Sidecar& sidecar) {
  return sidecar.transfer().state == Transfer::State::finalizedBackupRetained &&
         sidecar.retention().state == Retention::State::retained;
}

// --- JSON ---

// Every object's key set is checked before any value is read: each object's members are taken
// first (each key named once, there), then its unknown keys refused, then the values read in
// turn. Members that are not objects are left to the value reads, which refuse them.
using Member = json::ObjectMapper::Member;

// The object member, when it is one.
const json::Value* objectIn(const Member& member) {
  return member.isPresent() && member.value().is_object() ? &member.value() : nullptr;
}

// The enum type is deduced from the table, so a state can be read only with spellings of its own
// type.
template <class E, std::size_t N>
E spelled(const Member& member, const Spellings<E, N>& spellings) {
  return json::asSpelled(member.value(), member.key(), spellings);
}

// Only absence gives an empty result; a member that is present goes to asInt64 whatever it holds.
std::optional<std::int64_t> optionalInt64(const Member& member) {
  if (!member.isPresent()) return std::nullopt;
  return records::asInt64(member.value(), member.key());
}

// Members are initialised in declaration order, so the mapper must stay first: the initialisers
// below it already use it. The same holds for the other member structs here.
struct ProofMembers {
  explicit ProofMembers(const json::Value& value) : mapper(value) {}
  json::ObjectMapper mapper;
  Member recordingID = mapper.later("recording_id");
  Member digest = mapper.later("canonical_finalize_sha256");
  Member observedAt = mapper.later("server_observed_at");
  Member availability = mapper.later("source_availability");
  Member requestCacheControl = mapper.later("request_cache_control");
  Member responseCacheControl = mapper.later("response_cache_control");

  // The proof's key set is exact.
  void checkKeys() const { mapper.finish(invalid); }
  // The braces fill the proof by position. All six values are strings, so a swapped pair would
  // still compile; keep this order equal to that of the struct's fields.
  AutomaticCleanupProof read() const {
    return {recordingID.string(),         digest.string(),
            observedAt.string(),          availability.string(),
            requestCacheControl.string(), responseCacheControl.string()};
  }
};

// The constructor body runs after the member initialisers, so automaticProof has already been
// taken when it is examined. Opening the nested object this early makes its keys known before any
// value is read.
struct TombstoneMembers {
  explicit TombstoneMembers(const json::Value& value) : mapper(value) {
    if (const json::Value* object = objectIn(automaticProof)) proof.emplace(*object);
  }
  json::ObjectMapper mapper;
  Member reason = mapper.laterOptional("reason");
  Member preparedAt = mapper.laterOptional("prepared_at");
  Member automaticProof = mapper.laterOptional("automatic_proof");
  Member confirmationAt = mapper.laterOptional("explicit_user_confirmation_at");
  Member confirmationEvidenceID = mapper.laterOptional("explicit_user_confirmation_evidence_id");
  std::optional<ProofMembers> proof;

  // Goes from the outer object to the inner one, so an unknown key of the tombstone is reported
  // before one of its proof.
  void checkKeys() const {
    mapper.finish(invalid);
    if (proof) proof->checkKeys();
  }
  CleanupTombstone read() const {
    CleanupTombstone tombstone;
    tombstone.reason = spelled(reason, kCleanupReasons);
    tombstone.preparedAt = preparedAt.string();
    if (automaticProof.isPresent()) {
      // Throws for a member that is not an object, which is the very case in which the constructor
      // left proof empty. The dereference on the next line depends on this call.
      automaticProof.object();
      tombstone.automaticProof = proof->read();
    }
    // Both are read whatever the reason is. Whether they may or must be there is left to the
    // tombstone rules.
    tombstone.explicitUserConfirmationAt = confirmationAt.optionalString();
    tombstone.explicitUserConfirmationEvidenceID = confirmationEvidenceID.optionalString();
    return tombstone;
  }
};

// All four keys are taken as optional, so checkKeys looks only for unknown ones. The ids are then
// read as plain strings, the start and the duration as optional values; their formats are left to
// Receipt::isValid.
struct ReceiptMembers {
  explicit ReceiptMembers(const json::Value& value) : mapper(value) {}
  json::ObjectMapper mapper;
  Member deviceID = mapper.laterOptional("device_id");
  Member deploymentID = mapper.laterOptional("deployment_id");
  Member startedAt = mapper.laterOptional("started_at");
  Member durationSeconds = mapper.laterOptional("duration_seconds");

  void checkKeys() const { mapper.finish(invalid); }
  Receipt read() const {
    Receipt receipt;
    receipt.deviceID = deviceID.string();
    receipt.deploymentID = deploymentID.string();
    receipt.startedAt = startedAt.optionalString();
    receipt.durationSeconds = optionalInt64(durationSeconds);
    return receipt;
  }
};

// Opens the receipt and the tombstone while it is being built, so that one checkKeys call covers
// the whole subtree.
struct RetentionMembers {
  explicit RetentionMembers(const json::Value& value) : mapper(value) {
    if (const json::Value* object = objectIn(receipt)) receiptMembers.emplace(*object);
    if (const json::Value* object = objectIn(cleanupTombstone)) tombstone.emplace(*object);
  }
  json::ObjectMapper mapper;
  Member state = mapper.laterOptional("state");
  Member finalizedAt = mapper.laterOptional("finalized_at");
  Member retainUntil = mapper.laterOptional("retain_until");
  Member cleanupTombstone = mapper.laterOptional("cleanup_tombstone");
  Member removedAt = mapper.laterOptional("removed_at");
  Member receipt = mapper.laterOptional("receipt");
  std::optional<ReceiptMembers> receiptMembers;
  std::optional<TombstoneMembers> tombstone;

  void checkKeys() const {
    mapper.finish(invalid);
    if (receiptMembers) receiptMembers->checkKeys();
    if (tombstone) tombstone->checkKeys();
  }
  Retention read() const {
    Retention retention;
    retention.state = spelled(state, kRetentionStates);
    retention.finalizedAt = finalizedAt.optionalString();
    retention.retainUntil = retainUntil.optionalString();
    if (cleanupTombstone.isPresent()) {
      // As with the proof, this call must precede the dereference, since tombstone is filled only
      // when the member is an object.
      cleanupTombstone.object();
      retention.cleanupTombstone = tombstone->read();
    }
    retention.removedAt = removedAt.optionalString();
    if (receipt.isPresent()) {
      // Guards receiptMembers in the same way.
      receipt.object();
      retention.receipt = receiptMembers->read();
    }
    return retention;
  }
};

// Writes all six members unconditionally, since the reader demands the exact key set.
records::WireJson toJson(const AutomaticCleanupProof& proof) {
  records::WireJson json = records::WireJson::object();
  json["recording_id"] = proof.recordingID;
  json["canonical_finalize_sha256"] = proof.canonicalFinalizeSHA256;
  json["server_observed_at"] = proof.serverObservedAt;
  json["source_availability"] = proof.sourceAvailability;
  json["request_cache_control"] = proof.requestCacheControl;
  json["response_cache_control"] = proof.responseCacheControl;
  return json;
}

records::WireJson toJson(const CleanupTombstone& tombstone) {
  records::WireJson json = records::WireJson::object();
  json["reason"] = toString(tombstone.reason);
  json["prepared_at"] = tombstone.preparedAt;
  // An absent proof leaves the key out altogether, which is how the reader tells that there is
  // none.
  if (tombstone.automaticProof) {
    json["automatic_proof"] = toJson(*tombstone.automaticProof);
  }
  records::putIfPresent(json, "explicit_user_confirmation_at",
                           tombstone.explicitUserConfirmationAt);
  records::putIfPresent(json, "explicit_user_confirmation_evidence_id",
                           tombstone.explicitUserConfirmationEvidenceID);
  return json;
}

records::WireJson toJson(const Receipt& receipt) {
  records::WireJson json = records::WireJson::object();
  json["device_id"] = receipt.deviceID;
  json["deployment_id"] = receipt.deploymentID;
  records::putIfPresent(json, "started_at", receipt.startedAt);
  // Tests for presence, not for the value, so a duration of 0 is still written.
  if (receipt.durationSeconds) {
    json["duration_seconds"] = *receipt.durationSeconds;
  }
  return json;
}

records::WireJson toJson(const Retention& retention) {
  records::WireJson json = records::WireJson::object();
  json["state"] = toString(retention.state);
  records::putIfPresent(json, "finalized_at", retention.finalizedAt);
  records::putIfPresent(json, "retain_until", retention.retainUntil);
  if (retention.cleanupTombstone) {
    json["cleanup_tombstone"] = toJson(*retention.cleanupTombstone);
  }
  records::putIfPresent(json, "removed_at", retention.removedAt);
  if (retention.receipt) {
    json["receipt"] = toJson(*retention.receipt);
  }
  return json;
}

}  // namespace

// The two ids are mandatory. The start and the duration may be missing, but are held to their
// rules when given.
bool Receipt::isValid() const {
  return isBoundedIdentifier(deviceID) && isBoundedIdentifier(deploymentID) &&
         isOptionalTimestamp(startedAt) && (!durationSeconds || isWireCount(*durationSeconds));
}

// Every state before a confirmed finalization demands this. A receipt or a single time alone
// already makes the record non-empty and the sidecar invalid.
bool Retention::isEmpty() const {
  return state == State::notEligible && !finalizedAt && !retainUntil && !cleanupTombstone &&
         !removedAt && !receipt;
}

// Checks nothing itself; validated calls it once all the rules hold.
RecordingRetentionSidecar::RecordingRetentionSidecar(std::string clientRecordingID,
                                                     std::optional<std::string> serverRecordingID,
                                                     Transfer transfer, Finalization finalization,
                                                     Retention retention)
    : clientRecordingID_(std::move(clientRecordingID)),
      serverRecordingID_(std::move(serverRecordingID)),
      transfer_(std::move(transfer)),
      finalization_(std::move(finalization)),
      retention_(std::move(retention)) {}

// The single gate for the rules. The parameters are taken by value and moved into the sidecar only
// at the end, so every check sees them intact.
RecordingRetentionSidecar RecordingRetentionSidecar::validated(
    std::string clientRecordingID, std::optional<std::string> serverRecordingID, Transfer transfer,
    Finalization finalization, Retention retention) {
  // Looks at each field by itself, with the accepted count bounded by the total. The ids and
  // digest inside an automatic proof are not checked here, because they must later equal the ones
  // that are.
  const bool fieldsValid =
      isBoundedIdentifier(clientRecordingID) &&
      (!serverRecordingID || isBoundedIdentifier(*serverRecordingID)) &&
      isWireCount(transfer.acceptedPartCount) && isWireCount(transfer.totalPartCount) &&
      transfer.acceptedPartCount <= transfer.totalPartCount &&
      isOptionalTimestamp(transfer.retryAfter) &&
      (!finalization.canonicalFinalizeSHA256 ||
       records::isLowercaseSHA256Hex(*finalization.canonicalFinalizeSHA256)) &&
      isOptionalTimestamp(retention.finalizedAt) && isOptionalTimestamp(retention.retainUntil) &&
      isOptionalTimestamp(retention.removedAt) &&
      (!retention.receipt || retention.receipt->isValid());
  if (!fieldsValid || !combinationHolds(serverRecordingID, transfer, finalization, retention)) {
    invalid();
  }
  // Only these two states have a retention period. In the others isEmpty has already required both
  // of its times to be absent.
  const bool finalized = transfer.state == Transfer::State::finalizedBackupRetained ||
                         transfer.state == Transfer::State::backupRemoved;
  if (finalized && !spansRetentionPeriod(retention)) {
    invalid();
  }
  // The presence of a tombstone has been matched with the state by now; what remains is its
  // evidence and the order of its times.
  if (retention.cleanupTombstone && !tombstoneHolds(serverRecordingID, finalization, retention)) {
    invalid();
  }
  return RecordingRetentionSidecar(std::move(clientRecordingID), std::move(serverRecordingID),
                                   std::move(transfer), std::move(finalization),
                                   std::move(retention));
}

// Turns a server status into the evidence for a cleanup. The status must name this recording by
// both ids, carry the same digest and period, and report it finalized and available.
RecordingRetentionSidecar RecordingRetentionSidecar::preparingAutomaticCleanup(
    const RetentionStatusObservation& status, Retention::Receipt receipt, WallDate now) const {
  // The digest's presence is tested on its own because two absent optionals would compare equal.
  // The times are compared as text, so the same instant written with other digits ("00Z" against
  // "00.000Z") is refused.
  if (!isRetained(*this) || !status.cleanupProofAvailable || !serverRecordingID_ ||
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
  // Requires finalizedAt, observedAt and now in that order. A local clock that runs behind the
  // server's observation therefore stops the preparation.
  if (!observedAt || !finalizedAt || *observedAt < *finalizedAt || now < *observedAt) {
    invalid();
  }
  CleanupTombstone tombstone;
  // This reason needs a confirmed finalization but not the end of the retention period, so the
  // observation is not compared with retainUntil.
  tombstone.reason = CleanupTombstone::Reason::automaticAfterConfirmation;
  tombstone.preparedAt = timestampNotBefore(now, *status.serverObservedAt, *observedAt);
  tombstone.automaticProof = AutomaticCleanupProof{status.recordingID,
                                                   *status.canonicalFinalizeSHA256,
                                                   *status.serverObservedAt,
                                                   "available",
                                                   "no-cache",
                                                   "no-store"};
  // Built afresh: the two period times are carried over and the given receipt takes the place of
  // any earlier one.
  Retention retention;
  retention.state = Retention::State::cleanupPending;
  retention.finalizedAt = retention_.finalizedAt;
  retention.retainUntil = retention_.retainUntil;
  retention.cleanupTombstone = std::move(tombstone);
  retention.receipt = std::move(receipt);
  // Runs all the rules over the result. The receipt has not been looked at before this point, so
  // an invalid one is refused here.
  return validated(clientRecordingID_, serverRecordingID_, transfer_, finalization_,
                   std::move(retention));
}

// Prepares a cleanup on the user's word instead of the server's. It makes the same move from
// retained to cleanupPending, but the evidence is the confirmation time and its id.
RecordingRetentionSidecar RecordingRetentionSidecar::preparingExplicitUserDelete(
    WallDate confirmedAt, std::string evidenceID, Retention::Receipt receipt, WallDate now) const {
  // Compared at full precision, before the truncation below could hide that the confirmation came
  // later.
  if (!isRetained(*this) || !isBoundedIdentifier(evidenceID) || now < confirmedAt) {
    invalid();
  }
  // Both truncated alike, so the confirmation never lands after the preparation.
  CleanupTombstone tombstone;
  tombstone.reason = CleanupTombstone::Reason::explicitUserDelete;
  // A confirmation at .1232 s and a preparation at .1238 s are both written as .123, which the
  // tombstone rule accepts as equal.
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

// The second step of a cleanup. It refuses a sidecar that was never prepared as well as one
// already removed, so it cannot be applied to its own result.
RecordingRetentionSidecar RecordingRetentionSidecar::markingBackupRemoved(WallDate now) const {
  if (transfer_.state != Transfer::State::finalizedBackupRetained ||
      retention_.state != Retention::State::cleanupPending || !retention_.cleanupTombstone) {
    invalid();
  }
  const std::string& preparedText = retention_.cleanupTombstone->preparedAt;
  const std::optional<WallDate> preparedAt = parseRFC3339UTCTimestamp(preparedText);
  // A clock set back to before the preparation is refused, since the removal must not precede it.
  if (!preparedAt || now < *preparedAt) {
    invalid();
  }
  // The counts are carried over unchanged, and the retry time is left empty because backupRemoved
  // allows none.
  Transfer transfer{Transfer::State::backupRemoved, transfer_.acceptedPartCount,
                    transfer_.totalPartCount, std::nullopt};
  // Copied whole so that the tombstone, the receipt and the period times outlive the backup;
  // validated needs the tombstone and both times again.
  Retention retention = retention_;
  retention.state = Retention::State::removed;
  // The preparation may carry the finer digits of the server's observation. A removal within the
  // same millisecond would then be truncated to before it, so the preparation's text is used
  // instead.
  retention.removedAt = timestampNotBefore(now, preparedText, *preparedAt);
  return validated(clientRecordingID_, serverRecordingID_, std::move(transfer), finalization_,
                   std::move(retention));
}

records::WireJson RecordingRetentionSidecar::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["format_version"] = formatVersion_;
  json["client_recording_id"] = clientRecordingID_;
  records::putIfPresent(json, "server_recording_id", serverRecordingID_);

  records::WireJson transfer = records::WireJson::object();
  transfer["state"] = lw::toString(transfer_.state);
  transfer["accepted_part_count"] = transfer_.acceptedPartCount;
  transfer["total_part_count"] = transfer_.totalPartCount;
  records::putIfPresent(transfer, "retry_after", transfer_.retryAfter);
  json["transfer"] = std::move(transfer);

  records::WireJson finalization = records::WireJson::object();
  finalization["state"] = lw::toString(finalization_.state);
  records::putIfPresent(finalization, "canonical_finalize_sha256",
                           finalization_.canonicalFinalizeSHA256);
  json["finalization"] = std::move(finalization);

  // The qualification is needed: inside this member an unqualified toJson would find the class's
  // own function and look no further.
  json["retention"] = lw::toJson(retention_);
  return json;
}

// Works in three passes: take the members at every level, check every key set, then read the
// values. An unknown key deep in the retention record is thus reported before a wrong type at the
// top.
RecordingRetentionSidecar RecordingRetentionSidecar::fromJson(const json::Value& value) {
  json::ObjectMapper mapper(value);
  const Member formatVersion = mapper.laterOptional("format_version");
  const Member clientRecordingID = mapper.laterOptional("client_recording_id");
  const Member serverRecordingID = mapper.laterOptional("server_recording_id");
  const Member transferMember = mapper.laterOptional("transfer");
  const Member finalizationMember = mapper.laterOptional("finalization");
  const Member retentionMember = mapper.laterOptional("retention");
  // Declared out here because the blocks below fill them, while the key checks and the value reads
  // further down still use them.
  std::optional<json::ObjectMapper> transferMapper;
  std::optional<json::ObjectMapper> finalizationMapper;
  std::optional<RetentionMembers> retentionMembers;
  std::optional<Member> transferState, acceptedPartCount, totalPartCount, retryAfter;
  std::optional<Member> finalizationState, canonicalFinalizeSHA256;
  if (const json::Value* object = objectIn(transferMember)) {
    transferMapper.emplace(*object);
    transferState = transferMapper->laterOptional("state");
    acceptedPartCount = transferMapper->laterOptional("accepted_part_count");
    totalPartCount = transferMapper->laterOptional("total_part_count");
    retryAfter = transferMapper->laterOptional("retry_after");
  }
  if (const json::Value* object = objectIn(finalizationMember)) {
    finalizationMapper.emplace(*object);
    finalizationState = finalizationMapper->laterOptional("state");
    canonicalFinalizeSHA256 = finalizationMapper->laterOptional("canonical_finalize_sha256");
  }
  if (const json::Value* object = objectIn(retentionMember)) retentionMembers.emplace(*object);

  // The key checks run from the outside in; objects that could not be opened are skipped and fail
  // at their value read.
  mapper.finish(invalid);
  if (transferMapper) transferMapper->finish(invalid);
  if (finalizationMapper) finalizationMapper->finish(invalid);
  if (retentionMembers) retentionMembers->checkKeys();

  const std::int64_t version = records::asInt64(formatVersion.value(), formatVersion.key());
  std::string clientID = clientRecordingID.string();
  std::optional<std::string> serverID = serverRecordingID.optionalString();
  // Throws unless the member is an object, so the optionals dereferenced below are known to be
  // filled.
  transferMember.object();
  Transfer transfer;
  transfer.state = spelled(*transferState, kTransferStates);
  transfer.acceptedPartCount =
      records::asInt64(acceptedPartCount->value(), acceptedPartCount->key());
  transfer.totalPartCount = records::asInt64(totalPartCount->value(), totalPartCount->key());
  transfer.retryAfter = retryAfter->optionalString();
  // The same guard for the two finalization members.
  finalizationMember.object();
  Finalization finalization;
  finalization.state = spelled(*finalizationState, kFinalizationStates);
  finalization.canonicalFinalizeSHA256 = canonicalFinalizeSHA256->optionalString();
  // Must precede the next line, which dereferences retentionMembers.
  retentionMember.object();
  Retention retention = retentionMembers->read();
  // Compared after all the values are read, so a sidecar of another version that also has unknown
  // keys or states is refused for those first.
  if (version != kFormatVersion) {
    invalid();
  }
  // Readable text is not enough: a stored sidecar has to satisfy the same rules as one derived in
  // memory.
  return validated(std::move(clientID), std::move(serverID), std::move(transfer),
                   std::move(finalization), std::move(retention));
}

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

// An unlisted text gives an empty result, which leaves the decision to the caller, whereas reading
// a sidecar refuses it.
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

// Compared as exact instants: the period is a whole number of seconds, so any difference, a
// nanosecond included, is refused. Added rather than subtracted, since two dates the type holds
// may lie further apart than its range.
bool isExactRetentionPeriod(const std::optional<std::string>& finalizedAt,
                            const std::optional<std::string>& retainUntil) {
  // The period counts elapsed time, not calendar months: from 20 February of a leap year it ends
  // on 5 March at the same time of day.
  const std::optional<WallDate> from = parseTimestamp(finalizedAt);
  const std::optional<WallDate> until = parseTimestamp(retainUntil);
  // The bound must be tested before the addition, which would overflow for a date less than 14
  // days before the largest one. Such a date is refused.
  return from && until && *from <= WallDate::max() - kRetentionPeriod && *until == *from + kRetentionPeriod;
}

}  // namespace lw
