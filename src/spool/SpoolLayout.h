#pragma once

// Names and read limits of everything the spool keeps on disk. A name that is not built here is
// not the spool's, and the layout check refuses it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Uuid.h"
#include "spool/SpoolTrack.h"

namespace lw::spool_layout {

// Inside a recording folder.
inline constexpr std::string_view kManifest = "manifest.json";
inline constexpr std::string_view kManifestTemporary = ".p11-manifest.tmp";
inline constexpr std::string_view kInProgressMarker = "in-progress";
inline constexpr std::string_view kBeginMarker = ".p11-begin";
// Empty marker: the recording's key is not in the keychain yet, so its parts wait as plaintext
// until it is stored; a launch that finds it stores a key then, instead of taking the key for gone.
inline constexpr std::string_view kKeyPendingMarker = "key-pending";
// The stop's facts of a recording whose capture ended while its key was pending: the manifest as
// the stop closed it. The close completes with them once the key is stored and every waiting part
// sealed, in this run or at the next launch.
inline constexpr std::string_view kStopAwaitingKey = "stop-awaiting-key.json";
inline constexpr std::string_view kStopAwaitingKeyTemporary = ".stop-awaiting-key.tmp";
inline constexpr std::string_view kLocalRecordingPolicy = "local-recording.json";
inline constexpr std::string_view kLocalRecordingPolicyTemporary = ".local-recording.tmp";
inline constexpr std::string_view kRetentionState = "retention-state.json";
inline constexpr std::string_view kRetentionStateTemporary = ".p12-retention-state.tmp";
inline constexpr std::string_view kTransferOperation = "transfer-operation.json";
inline constexpr std::string_view kTransferOperationTemporary = ".p12-transfer-operation.tmp";
inline constexpr std::string_view kPrivateFolder = "private";
inline constexpr std::string_view kTransactionsFolder = "transactions";

// Read limits, in bytes, of each kind of file.
inline constexpr std::int64_t kManifestReadLimit = 1'048'576;
inline constexpr std::int64_t kTransferOperationReadLimit = 1'048'576;
inline constexpr std::int64_t kAssociatedCreateReadLimit = 1'048'576;
inline constexpr std::int64_t kRetentionStateReadLimit = 65'536;
inline constexpr std::int64_t kTransactionReadLimit = 65'536;
inline constexpr std::int64_t kLocalRecordingPolicyReadLimit = 4'096;
inline constexpr std::int64_t kFailedDeletionMarkerReadLimit = 4'096;
inline constexpr std::int64_t kFinalizationTombstoneReadLimit = 4'096;
inline constexpr std::int64_t kReservationReadLimit = 4'096;
inline constexpr std::int64_t kStoredPartReadLimit = 8'392'768;
inline constexpr std::int64_t kPlaintextPartReadLimit = 8'388'608;

// The track folder of a recording ("microphone", "system").
std::string trackFolderName(SpoolTrack track);
// In a track folder: "000007.part" and the envelope being written, ".p11-cipher-000007.tmp".
std::string partFileName(std::int64_t sequence);
std::string cipherTemporaryName(std::int64_t sequence);
// In "private": ".p11-plain-microphone-000007-<lower-case uuid>.m4a".
std::string plaintextFileName(SpoolTrack track, std::int64_t sequence, const Uuid& token);
// The start every plaintext name of one part shares, up to the token.
std::string plaintextNamePrefix(SpoolTrack track, std::int64_t sequence);
// In "transactions": the records and the temporary names they are written under. A record is
// never created under its final name, so a crash can leave only a temporary, never half a record.
std::string reservationFileName(SpoolTrack track, std::int64_t sequence);
std::string reservationTemporaryName(SpoolTrack track, std::int64_t sequence);
std::string transactionFileName(SpoolTrack track, std::int64_t sequence);
std::string transactionTemporaryName(SpoolTrack track, std::int64_t sequence);
inline constexpr std::string_view kReservationPrefix = ".p11-reservation-";
inline constexpr std::string_view kTransactionPrefix = ".p11-txn-";
inline constexpr std::string_view kRecordSuffix = ".json";
// True for the temporary name of a reservation or transaction record.
bool isTransactionsTemporaryName(std::string_view name);

// At the spool root.
inline constexpr std::string_view kFailedDeletionMarkerPrefix = ".p12-failed-delete-";
inline constexpr std::string_view kAssociatedCreatePrefix = ".p04-create-";
inline constexpr std::string_view kFinalizationTombstonePrefix = ".p11-finalization-";
// The id a root record's name carries between its prefix and ".json"; none for another name.
std::optional<std::string> rootRecordID(std::string_view name, std::string_view prefix);
std::string finalizationTombstoneName(std::string_view recordingID);
std::string failedDeletionMarkerName(std::string_view recordingID);
std::string failedDeletionMarkerTemporaryName(std::string_view recordingID);
std::string associatedCreateName(std::string_view recordingID);
std::string associatedCreateTemporaryName(std::string_view recordingID);

}  // namespace lw::spool_layout
