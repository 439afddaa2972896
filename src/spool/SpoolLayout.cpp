#include "spool/SpoolLayout.h"

#include "spool/SpoolValueRules.h"

namespace lw::spool_layout {

namespace {

constexpr std::string_view kReservationTemporaryPrefix = ".p11-reservation-tmp-";
constexpr std::string_view kTransactionTemporaryPrefix = ".p11-txn-tmp-";

std::string trackAndSequence(SpoolTrack track, std::int64_t sequence) {
  return std::string(toString(track)) + "-" + formatSpoolSequence(sequence);
}

}  // namespace

std::string trackFolderName(SpoolTrack track) { return std::string(toString(track)); }

std::string partFileName(std::int64_t sequence) { return formatSpoolSequence(sequence) + ".part"; }

std::string cipherTemporaryName(std::int64_t sequence) {
  return ".p11-cipher-" + formatSpoolSequence(sequence) + ".tmp";
}

std::string plaintextNamePrefix(SpoolTrack track, std::int64_t sequence) {
  return ".p11-plain-" + trackAndSequence(track, sequence) + "-";
}

std::string plaintextFileName(SpoolTrack track, std::int64_t sequence, const Uuid& token) {
  return plaintextNamePrefix(track, sequence) + token.lowercaseString() + ".m4a";
}

std::string reservationFileName(SpoolTrack track, std::int64_t sequence) {
  return std::string(kReservationPrefix) + trackAndSequence(track, sequence) +
         std::string(kRecordSuffix);
}

std::string reservationTemporaryName(SpoolTrack track, std::int64_t sequence) {
  return std::string(kReservationTemporaryPrefix) + trackAndSequence(track, sequence);
}

std::string transactionFileName(SpoolTrack track, std::int64_t sequence) {
  return std::string(kTransactionPrefix) + trackAndSequence(track, sequence) +
         std::string(kRecordSuffix);
}

std::string transactionTemporaryName(SpoolTrack track, std::int64_t sequence) {
  return std::string(kTransactionTemporaryPrefix) + trackAndSequence(track, sequence);
}

bool isTransactionsTemporaryName(std::string_view name) {
  return name.starts_with(kReservationTemporaryPrefix) ||
         name.starts_with(kTransactionTemporaryPrefix);
}

std::optional<std::string> rootRecordID(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + kRecordSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kRecordSuffix)) {
    return std::nullopt;
  }
  return std::string(name.substr(prefix.size(), name.size() - prefix.size() - kRecordSuffix.size()));
}

std::string finalizationTombstoneName(std::string_view recordingID) {
  return std::string(kFinalizationTombstonePrefix) + std::string(recordingID) +
         std::string(kRecordSuffix);
}

std::string failedDeletionMarkerName(std::string_view recordingID) {
  return std::string(kFailedDeletionMarkerPrefix) + std::string(recordingID) +
         std::string(kRecordSuffix);
}

std::string failedDeletionMarkerTemporaryName(std::string_view recordingID) {
  return ".p12-failed-delete-tmp-" + std::string(recordingID);
}

std::string associatedCreateName(std::string_view recordingID) {
  return std::string(kAssociatedCreatePrefix) + std::string(recordingID) +
         std::string(kRecordSuffix);
}

std::string associatedCreateTemporaryName(std::string_view recordingID) {
  return ".p04-create-tmp-" + std::string(recordingID);
}

}  // namespace lw::spool_layout
