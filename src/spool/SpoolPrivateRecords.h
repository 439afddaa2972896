#pragma once

// The spool's own small records beside the manifest, how each is written, and the rules a reader
// applies before it trusts one. Every reader refuses a record whole, with its family's error:
// reservation and transaction records transactionMalformed, root records unsafeLayout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spool/SpoolManifest.h"

namespace lw {

// A part reserved for capture: written before its empty plaintext file is made.
struct SpoolPrivateReservation {
  std::string recordingID;
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t sequence = 0;
  std::string plaintextName;
  friend bool operator==(const SpoolPrivateReservation&, const SpoolPrivateReservation&) = default;
};

// A part being committed: written before the sealed part is moved into its track folder.
struct SpoolTransaction {
  std::string recordingID;
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t sequence = 0;
  std::string plaintextName;
  SpoolPart part;
  friend bool operator==(const SpoolTransaction&, const SpoolTransaction&) = default;
};

struct FinalizationTombstone {
  enum class State { pending, complete };
  std::string recordingID;
  State state = State::pending;
  friend bool operator==(const FinalizationTombstone&, const FinalizationTombstone&) = default;
};

struct AssociatedCreateRecovery {
  enum class State { requested, serverCreated, lateCreated };
  std::string clientRecordingID;
  std::string idempotencyKey;
  State state = State::requested;
  std::optional<SpoolManifest> manifest;
  friend bool operator==(const AssociatedCreateRecovery&, const AssociatedCreateRecovery&) = default;
};

struct FailedDeletionMarker {
  std::string clientRecordingID;
  std::string confirmedAt;
  std::string evidenceID;
  bool serverDeletionConfirmed = false;
  std::optional<bool> localDeletionConfirmed;
  bool complete = false;
  friend bool operator==(const FailedDeletionMarker&, const FailedDeletionMarker&) = default;
};

// The device and deployment ids a recording carries while it was made without a pairing.
inline constexpr std::string_view kUnpairedDeviceID = "local_unpaired_device";
inline constexpr std::string_view kUnpairedDeploymentID = "local_unpaired_deployment";

struct LocalRecordingPolicy {
  std::int64_t version = 1;
  std::string clientRecordingID;
  bool keepAnyLength = false;
  bool originallyUnbound = false;
  std::optional<std::string> associatedCancellationKey;
  friend bool operator==(const LocalRecordingPolicy&, const LocalRecordingPolicy&) = default;
};

// What the launch scan reports; never written to disk.
enum class RecoveryState {
  recoverablePartial,
  pendingCleanup,
  protected_,  // "protected", a keyword here
  unrecoverableLocalState,
  rejected,
  removedReceipt,
};

enum class RecoveryReason {
  healthy,
  staleTransaction,
  missingKey,
  corruptManifest,
  corruptPart,
  unsafeLayout,
  orphanPart,
  missingOrReorderedPart,
  malformedTransaction,
  pendingFinalizationCleanup,
  stalePrivateSource,
  associatedCreateUnresolved,
  associatedCreateServerCreated,
  associatedLateCreateCancellationPending,
};

struct RecoveryPartSummary {
  SpoolTrack track = SpoolTrack::microphone;
  std::int64_t sequence = 0;
  SpoolPartStatus status = SpoolPartStatus::closed;
  friend bool operator==(const RecoveryPartSummary&, const RecoveryPartSummary&) = default;
};

struct RecoveryItem {
  std::optional<std::string> recordingID;
  RecoveryState state = RecoveryState::protected_;
  RecoveryReason reason = RecoveryReason::healthy;
  std::vector<RecoveryPartSummary> parts;
  bool hasInProgressMarker = false;
  friend bool operator==(const RecoveryItem&, const RecoveryItem&) = default;
};

struct LateAssociatedCreateRecovery {
  std::string clientRecordingID;
  std::string createIdempotencyKey;
  std::string serverRecordingID;
  std::string deviceID;
  std::string deploymentID;
  friend bool operator==(const LateAssociatedCreateRecovery&,
                         const LateAssociatedCreateRecovery&) = default;
};

// Readers. Each takes the record's bytes, already read within its size limit, and what the
// caller expects of it.
SpoolPrivateReservation decodePrivateReservation(std::string_view bytes,
                                                 std::string_view expectedRecordingID,
                                                 std::string_view fileName);
SpoolTransaction decodeSpoolTransaction(std::string_view bytes, std::string_view expectedRecordingID,
                                        std::string_view fileName);
FinalizationTombstone decodeFinalizationTombstone(std::string_view bytes,
                                                  std::string_view expectedRecordingID);
// unsafeLayout, except that the embedded manifest's validation error keeps its case.
AssociatedCreateRecovery decodeAssociatedCreateRecovery(std::string_view bytes,
                                                        std::string_view expectedRecordingID);
// These two ignore keys they do not know. A JSON fault passes on as json::JsonError; a broken
// rule is cleanupFailed (marker) or invalidManifest (policy).
FailedDeletionMarker decodeFailedDeletionMarker(std::string_view bytes,
                                                std::string_view expectedRecordingID);
LocalRecordingPolicy decodeLocalRecordingPolicy(std::string_view bytes,
                                                std::string_view expectedRecordingID);

// Writers' form: one compact object, keys in the record's order, absent optionals left out
// (the create record always carries "manifest", null when none).
std::string encodePrivateReservation(const SpoolPrivateReservation& reservation);
std::string encodeSpoolTransaction(const SpoolTransaction& transaction);
std::string encodeAssociatedCreateRecovery(const AssociatedCreateRecovery& record);
std::string encodeFailedDeletionMarker(const FailedDeletionMarker& marker);
std::string encodeLocalRecordingPolicy(const LocalRecordingPolicy& policy);

}  // namespace lw
