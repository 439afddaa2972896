#pragma once

// The records of a recording's "transactions" folder on disk: their crash-safe writers, the
// listings the launch recovery reads, and the removal of a finished commit's files.

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "spool/SpoolFiles.h"
#include "spool/SpoolPrivateRecords.h"

namespace lw {

// Written under a temporary name and moved onto ".p11-reservation-<track>-<seq6>.json" (or
// ".p11-txn-…"), never replacing unless `replace` says so: a crash leaves the whole record (the
// old one or the new) or only a temporary file.
void writePrivateReservation(const std::filesystem::path& transactionsFolder,
                             const SpoolPrivateReservation& reservation,
                             SpoolFaultInjecting* fault = nullptr);
void writeSpoolTransaction(const std::filesystem::path& transactionsFolder,
                           const SpoolTransaction& transaction,
                           SpoolFaultInjecting* fault = nullptr,
                           SpoolReplace replace = SpoolReplace::never);

// Every reservation record of the folder, in listing order. The first bad record ends the
// listing with its error; a listing error is the platform's.
std::vector<SpoolPrivateReservation> loadPrivateReservations(
    const std::filesystem::path& transactionsFolder, std::string_view expectedRecordingID);

// Every commit transaction of the folder with its file, microphone before system, then by
// sequence. Reservation records are checked but not returned; temporary names a crash left are
// skipped, since their record was never published; any other entry must be a transaction.
std::vector<std::pair<std::filesystem::path, SpoolTransaction>> loadCommitTransactions(
    const std::filesystem::path& transactionsFolder, std::string_view expectedRecordingID);

// Removes a finished commit's plaintext and reservation (when there) and then its transaction
// record (which must be there). Anything but a regular file is unsafeLayout.
void removeCommitTransactionFiles(const std::filesystem::path& recordingFolder,
                                  const SpoolTransaction& transaction,
                                  const std::filesystem::path& transactionFile);

}  // namespace lw
