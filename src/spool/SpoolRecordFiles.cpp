#include "spool/SpoolRecordFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "spool/SpoolLayout.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

// The folder's entry names in listing order, without following a link in the folder's place.
std::vector<std::string> listFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open folder");
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "list folder");
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw std::system_error(error, std::generic_category(), "list folder");
  return names;
}

bool isReservationName(std::string_view name) {
  return name.starts_with(spool_layout::kReservationPrefix) &&
         name.ends_with(spool_layout::kRecordSuffix);
}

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
  writeRecordFile(encodePrivateReservation(reservation),
                  transactionsFolder / spool_layout::reservationTemporaryName(track, sequence),
                  transactionsFolder / spool_layout::reservationFileName(track, sequence),
                  SpoolReplace::never, spool_layout::kReservationReadLimit, fault);
}

void writeSpoolTransaction(const fs::path& transactionsFolder, const SpoolTransaction& transaction,
                           SpoolFaultInjecting* fault) {
  const SpoolTrack track = transaction.track;
  const std::int64_t sequence = transaction.sequence;
  writeRecordFile(encodeSpoolTransaction(transaction),
                  transactionsFolder / spool_layout::transactionTemporaryName(track, sequence),
                  transactionsFolder / spool_layout::transactionFileName(track, sequence),
                  SpoolReplace::never, spool_layout::kTransactionReadLimit, fault);
}

std::vector<SpoolPrivateReservation> loadPrivateReservations(const fs::path& transactionsFolder,
                                                             std::string_view expectedRecordingID) {
  std::vector<SpoolPrivateReservation> reservations;
  for (const auto& name : listFolder(transactionsFolder)) {
    if (!isReservationName(name)) continue;
    reservations.push_back(readReservation(transactionsFolder, name, expectedRecordingID));
  }
  return reservations;
}

std::vector<std::pair<fs::path, SpoolTransaction>> loadCommitTransactions(
    const fs::path& transactionsFolder, std::string_view expectedRecordingID) {
  std::vector<std::pair<fs::path, SpoolTransaction>> transactions;
  for (const auto& name : listFolder(transactionsFolder)) {
    if (spool_layout::isTransactionsTemporaryName(name)) continue;
    if (isReservationName(name)) {
      readReservation(transactionsFolder, name, expectedRecordingID);
      continue;
    }
    const fs::path file = transactionsFolder / name;
    const auto contents = readBoundedRegularFile(file, spool_layout::kTransactionReadLimit);
    transactions.emplace_back(file, decodeSpoolTransaction(asText(contents), expectedRecordingID, name));
  }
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
  removeRegularFile(recordingFolder / spool_layout::kPrivateFolder / transaction.plaintextName,
                    SpoolPresence::optional);
  removeRegularFile(recordingFolder / spool_layout::kTransactionsFolder /
                        spool_layout::reservationFileName(transaction.track, transaction.sequence),
                    SpoolPresence::optional);
  removeRegularFile(transactionFile, SpoolPresence::required);
}

}  // namespace lw
