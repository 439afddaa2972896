/*
 * Decodes and encodes the spool's small JSON records. A reader parses strictly under shared
 * limits, pulls out typed fields, then compares them with what the caller already knows, such as
 * the recording's id or the record's file name, so a well-formed record in the wrong place is
 * still refused. The reservation, transaction, tombstone and create readers accept exact key sets
 * and fold failures into one error; the marker and policy readers are looser and let JSON errors
 * through. The writers check nothing, so a value that breaks a rule is found only when it is read
 * back.
 */
#include "spool/SpoolPrivateRecords.h"

#include "core/Json.h"
#include "core/Spellings.h"
#include "core/Uuid.h"
#include "records/RecordingValidators.h"
#include "records/WireJson.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolManifestCoding.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace {

using json::ObjectMapper;
using json::ObjectReader;
using records::int64Member;

// Record files are small; their own size limits are applied before they are parsed.
const json::Limits kRecordLimits{static_cast<std::size_t>(spool_layout::kAssociatedCreateReadLimit),
                                 32};

// Runs a reader and turns every failure into the record family's one error.
template <typename Read>
auto refusingAs(SpoolError::Case code, Read read) -> decltype(read()) {
  // The first cause is dropped here: a syntax error, a missing key and a failed check all leave
  // with the same code, so callers can't tell them apart.
  try {
    return read();
  } catch (const std::exception&) {
    throw SpoolError(code);
  }
}

void check(bool condition) {
  // The caller's refusingAs turns this into the record family's error.
  if (!condition) throw std::invalid_argument("record rule");
}

bool inSafeRange(std::int64_t value) { return value >= 0 && value <= kSpoolMaxInteger; }

// ".p11-plain-<track>-<seq6>-<lower-case uuid>.m4a", nothing that could leave the folder.
bool isPlaintextNameFor(std::string_view name, SpoolTrack track, std::int64_t sequence) {
  // The prefix is rebuilt from the record's own track and sequence, so a name made for sequence 7
  // fails in a record that says 8.
  const std::string prefix = spool_layout::plaintextNamePrefix(track, sequence);
  constexpr std::string_view kSuffix = ".m4a";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  // A prefix and a suffix can both match while overlapping in a short name. Without this test the
  // unsigned subtraction below could wrap round to a huge length.
  if (name.size() < prefix.size() + kSuffix.size()) return false;
  const std::string_view token =
      name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  const auto uuid = Uuid::parse(token);
  // Comparing with the lower-case form refuses any other spelling of the same UUID, so one UUID
  // gives just one accepted file name.
  return uuid.has_value() && token == uuid->lowercaseString();
}

template <class E, std::size_t N>
E spelled(ObjectMapper& mapper, std::string_view key, const Spellings<E, N>& spellings) {
  return mapper.member(key, [&](const json::Value& v) { return json::asSpelled(v, key, spellings); });
}

constexpr Spellings<FinalizationTombstone::State, 2> kTombstoneStates{{
    {FinalizationTombstone::State::pending, "pending"},
    {FinalizationTombstone::State::complete, "complete"},
}};
// Shared by the reader and encodeAssociatedCreateRecovery, so a changed spelling here also stops
// records already on disk from being read.
constexpr Spellings<AssociatedCreateRecovery::State, 3> kCreateStates{{
    {AssociatedCreateRecovery::State::requested, "requested"},
    {AssociatedCreateRecovery::State::serverCreated, "server_created"},
    {AssociatedCreateRecovery::State::lateCreated, "late_created"},
}};

}  // namespace

SpoolPrivateReservation decodePrivateReservation(std::string_view bytes,
                                                 std::string_view expectedRecordingID,
                                                 std::string_view fileName) {
  // Everything from the parse to the last check runs inside the lambda, so no JSON error escapes
  // with its own type.
  return refusingAs(SpoolError::Case::transactionMalformed, [&] {
    const auto object = json::parseStrict(bytes, kRecordLimits);
    ObjectMapper mapper(object);
    SpoolPrivateReservation reservation{mapper.string("recordingID"), spoolTrackMember(mapper, "track"),
                                        int64Member(mapper, "sequence"), mapper.string("plaintextName")};
    // Called once each key has been read; a key that no read named makes the record malformed.
    mapper.finish();
    check(reservation.recordingID == expectedRecordingID &&
          isValidSpoolIdentifier(reservation.recordingID));
    check(inSafeRange(reservation.sequence));
    check(isPlaintextNameFor(reservation.plaintextName, reservation.track, reservation.sequence));
    // The file name must be the one this track and sequence produce, so a reservation copied or
    // renamed to another part's name is refused.
    check(fileName == spool_layout::reservationFileName(reservation.track, reservation.sequence));
    return reservation;
  });
}

SpoolTransaction decodeSpoolTransaction(std::string_view bytes, std::string_view expectedRecordingID,
                                        std::string_view fileName) {
  return refusingAs(SpoolError::Case::transactionMalformed, [&] {
    const auto object = json::parseStrict(bytes, kRecordLimits);
    ObjectMapper mapper(object);
    // The part starts empty and is filled in once the outer object's key set has been tested.
    SpoolTransaction transaction{mapper.string("recordingID"), spoolTrackMember(mapper, "track"),
                                 int64Member(mapper, "sequence"), mapper.string("plaintextName"),
                                 SpoolPart{}};
    const json::Value& rawPart = mapper.object("part");
    mapper.finish();
    // The outer finish does not look inside "part"; decodeSpoolPart tests the key sets there. It
    // applies no value rules, which is why the checks below go through the part's fields one by
    // one.
    transaction.part = decodeSpoolPart(rawPart);
    const SpoolPart& part = transaction.part;
    check(transaction.recordingID == expectedRecordingID &&
          isValidSpoolIdentifier(transaction.recordingID));
    // Track and sequence are stored twice, in the record and in its part, and must agree. Only a
    // closed part can be in a transaction.
    check(part.status == SpoolPartStatus::closed && part.sequence == transaction.sequence &&
          part.track == transaction.track && inSafeRange(transaction.sequence));
    check(isPlaintextNameFor(transaction.plaintextName, transaction.track, transaction.sequence));
    check(fileName == spool_layout::transactionFileName(transaction.track, transaction.sequence));
    // Only tests that the nonce decodes; the decoded bytes are not kept.
    check(decodeNonceBase64(part.cipher.nonceB64).has_value());

    // A part without a codec passes; one that names a codec must name an accepted one.
    if (part.codec) check(isAcceptedPartCodec(*part.codec));
    check(inSafeRange(part.offsetMilliseconds) && inSafeRange(part.durationMilliseconds) &&
          inSafeRange(part.byteSize));
    // The plaintext size is bounded here, before the expected ciphertext size is worked out from
    // it.
    check(isSpoolDigestHex(part.plaintextSHA256) && part.byteSize <= kSpoolMaximumPlaintextBytes);
    // Comes before the size comparison, so that expectedCiphertextByteSize is asked only about
    // versions 1 and 2.
    check((part.cipher.envelopeVersion == 1 || part.cipher.envelopeVersion == 2) &&
          part.cipher.algorithm == "AES-256-GCM");
    // The stored ciphertext size must be exactly what the plaintext size and envelope version
    // give, so the two sizes can't drift apart.
    check(expectedCiphertextByteSize(part.byteSize, part.cipher.envelopeVersion) ==
          part.cipher.ciphertextByteSize);
    // Throws invalidManifest by itself, but inside this lambda it reaches the caller as
    // transactionMalformed.
    part.timing.validate();
    return transaction;
  });
}

FinalizationTombstone decodeFinalizationTombstone(std::string_view bytes,
                                                  std::string_view expectedRecordingID) {
  return refusingAs(SpoolError::Case::unsafeLayout, [&] {
    const auto object = json::parseStrict(bytes, kRecordLimits);
    ObjectMapper mapper(object);
    FinalizationTombstone tombstone{mapper.string("recording_id"),
                                    spelled(mapper, "state", kTombstoneStates)};
    mapper.finish();
    // The id must match the caller's and also be a valid identifier, so an ill-formed expected id
    // can't be accepted merely because the record repeats it.
    check(tombstone.recordingID == expectedRecordingID &&
          isValidSpoolIdentifier(tombstone.recordingID));
    return tombstone;
  });
}

AssociatedCreateRecovery decodeAssociatedCreateRecovery(std::string_view bytes,
                                                        std::string_view expectedRecordingID) {
  using State = AssociatedCreateRecovery::State;
  // Works in two stages: the lambda settles the record's shape and its own rules under
  // unsafeLayout, and the manifest is validated only afterwards, outside it. Moving that
  // validation inside would hide the manifest's own error case.
  AssociatedCreateRecovery record = refusingAs(SpoolError::Case::unsafeLayout, [&] {
    const auto object = json::parseStrict(bytes, kRecordLimits);
    ObjectMapper mapper(object);
    AssociatedCreateRecovery decoded{mapper.string("client_recording_id"),
                                     mapper.string("idempotency_key"),
                                     spelled(mapper, "state", kCreateStates), std::nullopt};
    // The key has to be present even when there is no manifest, in which case it holds null;
    // leaving it out is a fault.
    const json::Value& manifest = mapper.value("manifest");
    mapper.finish();
    if (!manifest.is_null()) decoded.manifest = decodeManifestFields(json::asObject(manifest, "manifest"));
    check(decoded.clientRecordingID == expectedRecordingID &&
          isValidSpoolIdentifier(decoded.clientRecordingID));
    check(records::isValidIdempotencyKey(decoded.idempotencyKey));
    // State and manifest must fit together. "requested" with a manifest is refused, and so is
    // "server_created" or "late_created" with null, or with a manifest that lacks a server
    // recording id or an association.
    if (decoded.state == State::requested) {
      check(!decoded.manifest.has_value());
    } else {
      check(decoded.manifest.has_value() &&
            decoded.manifest->clientRecordingID == expectedRecordingID &&
            decoded.manifest->serverRecordingID.has_value() &&
            decoded.manifest->association.has_value());
    }
    return decoded;
  });
  // The embedded manifest's own fault is reported as such.
  if (record.manifest) record.manifest->validate();
  return record;
}

FailedDeletionMarker decodeFailedDeletionMarker(std::string_view bytes,
                                                std::string_view expectedRecordingID) {
  // Parsed outside refusingAs, so a JSON fault keeps its type and only the rules below give
  // cleanupFailed.
  const auto object = json::parseStrict(bytes, kRecordLimits);
  const ObjectReader reader(object);
  FailedDeletionMarker marker{reader.string("clientRecordingID"),
                              reader.string("confirmedAt"),
                              reader.string("evidenceID"),
                              reader.boolean("serverDeletionConfirmed"),
                              reader.optionalBoolean("localDeletionConfirmed"),
                              reader.boolean("complete")};
  // An absent local confirmation counts the same as false. With server false and local absent, a
  // marker is accepted while complete is false and refused once complete is true; either
  // confirmation alone is enough for a complete one.
  const bool confirmed = marker.serverDeletionConfirmed || marker.localDeletionConfirmed == true;
  if (marker.clientRecordingID != expectedRecordingID ||
      !records::isRFC3339UTCTimestamp(marker.confirmedAt) ||
      !records::isBoundedIdentifier(marker.evidenceID) || (marker.complete && !confirmed)) {
    throw SpoolError(SpoolError::Case::cleanupFailed);
  }
  return marker;
}

LocalRecordingPolicy decodeLocalRecordingPolicy(std::string_view bytes,
                                                std::string_view expectedRecordingID) {
  const auto object = json::parseStrict(bytes, kRecordLimits);
  const ObjectReader reader(object);
  LocalRecordingPolicy policy{int64Member(reader, "version"), reader.string("clientRecordingID"),
                              reader.boolean("keepAnyLength"), reader.boolean("originallyUnbound"),
                              reader.optionalString("associatedCancellationKey")};
  // Version 1 is the only one read. Another version and another recording's id give the same
  // error, and the cancellation key is passed on without a check of its form.
  if (policy.version != 1 || policy.clientRecordingID != expectedRecordingID) {
    throw SpoolError(SpoolError::Case::invalidManifest);
  }
  return policy;
}

// The ordered JSON type keeps the keys as listed here, where the default type would sort them. As
// in the other writers, dump() throws on text that is not valid UTF-8.
std::string encodePrivateReservation(const SpoolPrivateReservation& reservation) {
  return OrderedJson{{"recordingID", reservation.recordingID},
                     {"track", toString(reservation.track)},
                     {"sequence", reservation.sequence},
                     {"plaintextName", reservation.plaintextName}}
      .dump();
}

std::string encodeSpoolTransaction(const SpoolTransaction& transaction) {
  // These five keys are the exact set decodeSpoolTransaction accepts, so a key added here alone
  // would make each new record unreadable.
  return OrderedJson{{"recordingID", transaction.recordingID},
                     {"track", toString(transaction.track)},
                     {"sequence", transaction.sequence},
                     {"plaintextName", transaction.plaintextName},
                     {"part", encodeSpoolPart(transaction.part)}}
      .dump();
}

std::string encodeAssociatedCreateRecovery(const AssociatedCreateRecovery& record) {
  return OrderedJson{{"client_recording_id", record.clientRecordingID},
                     {"idempotency_key", record.idempotencyKey},
                     {"state", spell(kCreateStates, record.state)},
                     {"manifest", record.manifest ? encodeManifestObject(*record.manifest)
                                                  : OrderedJson(nullptr)}}
      .dump();
}

std::string encodeFailedDeletionMarker(const FailedDeletionMarker& marker) {
  OrderedJson object = {{"clientRecordingID", marker.clientRecordingID},
                        {"confirmedAt", marker.confirmedAt},
                        {"evidenceID", marker.evidenceID},
                        {"serverDeletionConfirmed", marker.serverDeletionConfirmed}};
  // Added between the fixed keys and "complete" to keep the record's key order. An unset value
  // writes no key, which keeps it distinct from a stored false.
  if (marker.localDeletionConfirmed) object["localDeletionConfirmed"] = *marker.localDeletionConfirmed;
  object["complete"] = marker.complete;
  return object.dump();
}

std::string encodeLocalRecordingPolicy(const LocalRecordingPolicy& policy) {
  OrderedJson object = {{"version", policy.version},
                        {"clientRecordingID", policy.clientRecordingID},
                        {"keepAnyLength", policy.keepAnyLength},
                        {"originallyUnbound", policy.originallyUnbound}};
  // Written only when set; the reader takes it as optional, so a policy without a key reads back
  // the same.
  if (policy.associatedCancellationKey) {
    object["associatedCancellationKey"] = *policy.associatedCancellationKey;
  }
  return object.dump();
}

}  // namespace lw
