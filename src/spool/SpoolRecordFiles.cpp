/*
 * Turns reservation and transaction records into files of the transactions folder and back. The
 * writers build the file name from the track and sequence inside the record, so name and content
 * agree; the loaders read each record under a size limit and give the decoder the file name and
 * the expected recording ID along with the bytes. Removal goes by the decoded transaction, from
 * which it rebuilds the paths of the plaintext and the reservation.
 */
#include "spool/SpoolRecordFiles.h"

#include <algorithm>
#include <string>

#include "spool/SpoolLayout.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

// Looks at the two ends of the name alone; the part between them is left to the decoder, which is
// handed the whole name.
bool isReservationName(std::string_view name) {
  return name.starts_with(spool_layout::kReservationPrefix) &&
         name.ends_with(spool_layout::kRecordSuffix);
}

// Borrows the bytes without copying, so the contents must stay alive while the text is in use;
// callers keep them in a local until decoding is done.
std::string_view asText(const SpoolFileContents& contents) {
  return {reinterpret_cast<const char*>(contents.bytes.data()), contents.bytes.size()};
}

SpoolPrivateReservation readReservation(const fs::path& folder, const std::string& name,
                                        std::string_view recordingID) {
  const auto contents = readBoundedRegularFile(folder / name, spool_layout::kReservationReadLimit);
  return decodePrivateReservation(asText(contents), recordingID, name);
}

}  // namespace

void writePrivateReservation(const fs::path& transactionsFolder,
                             const SpoolPrivateReservation& reservation,
                             SpoolFaultInjecting* fault) {
  const SpoolTrack track = reservation.track;
  const std::int64_t sequence = reservation.sequence;
  // The writer gets the same limit that readReservation reads with, so both sides agree on the
  // largest record.
  writeRecordFile(encodePrivateReservation(reservation),
                  transactionsFolder / spool_layout::reservationTemporaryName(track, sequence),
                  transactionsFolder / spool_layout::reservationFileName(track, sequence),
                  SpoolReplace::never, spool_layout::kReservationReadLimit, fault);
}

void writeSpoolTransaction(const fs::path& transactionsFolder, const SpoolTransaction& transaction,
                           SpoolFaultInjecting* fault, SpoolReplace replace) {
  const SpoolTrack track = transaction.track;
  const std::int64_t sequence = transaction.sequence;
  writeRecordFile(encodeSpoolTransaction(transaction),
                  transactionsFolder / spool_layout::transactionTemporaryName(track, sequence),
                  transactionsFolder / spool_layout::transactionFileName(track, sequence),
                  replace, spool_layout::kTransactionReadLimit, fault);
}

std::vector<SpoolPrivateReservation> loadPrivateReservations(const fs::path& transactionsFolder,
                                                             std::string_view expectedRecordingID) {
  std::vector<SpoolPrivateReservation> reservations;
  for (const auto& name : listFolderEntries(transactionsFolder)) {
    if (!isReservationName(name)) continue;
    reservations.push_back(readReservation(transactionsFolder, name, expectedRecordingID));
  }
  return reservations;
}

std::vector<std::pair<fs::path, SpoolTransaction>> loadCommitTransactions(
    const fs::path& transactionsFolder, std::string_view expectedRecordingID) {
  std::vector<std::pair<fs::path, SpoolTransaction>> transactions;
  for (const auto& name : listFolderEntries(transactionsFolder)) {
    // Must come before the decoding below, where a leftover temporary file would be taken for a
    // transaction and could end the whole load.
    if (spool_layout::isTransactionsTemporaryName(name)) continue;
    if (isReservationName(name)) {
      // The result is dropped on purpose: the call is made for its checks, and a bad reservation
      // stops the load here too.
      readReservation(transactionsFolder, name, expectedRecordingID);
      continue;
    }
    const fs::path file = transactionsFolder / name;
    const auto contents = readBoundedRegularFile(file, spool_layout::kTransactionReadLimit);
    transactions.emplace_back(file, decodeSpoolTransaction(asText(contents), expectedRecordingID, name));
  }
  // Compares the spelled track, not the enum value, then the sequence: system 1, microphone 2,
  // microphone 1 becomes microphone 1, microphone 2, system 1.
  std::stable_sort(transactions.begin(), transactions.end(), [](const auto& a, const auto& b) {
    const std::string_view trackA = toString(a.second.track);
    const std::string_view trackB = toString(b.second.track);
    if (trackA != trackB) return trackA < trackB;
    return a.second.sequence < b.second.sequence;
  });
  return transactions;
}

void removeCommitTransactionFiles(const fs::path& recordingFolder,
                                  const SpoolTransaction& transaction,
                                  const fs::path& transactionFile) {
  // The transaction record goes last because it names the other two files. If removal stops
  // halfway, the record is still there to repeat it from, and files already gone are accepted as
  // optional.
  removeRegularFile(recordingFolder / spool_layout::kPrivateFolder / transaction.plaintextName,
                    SpoolPresence::optional);
  removeRegularFile(recordingFolder / spool_layout::kTransactionsFolder /
                        spool_layout::reservationFileName(transaction.track, transaction.sequence),
                    SpoolPresence::optional);
  removeRegularFile(transactionFile, SpoolPresence::required);
  // Files of a finished commit that came back after a power loss would be taken for unfinished work.
  syncFolder(recordingFolder / spool_layout::kPrivateFolder);
  syncFolder(transactionFile.parent_path());
}

}  // namespace lw
