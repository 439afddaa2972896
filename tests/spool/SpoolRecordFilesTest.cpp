/*
 * Runs the functions that write, list and remove reservation and transaction files against a real
 * recording folder. Each test writes a reservation, then the transaction for the same part, and
 * checks the listings or the files left behind. A fault object can stop a write at a chosen step
 * to show what an interruption leaves on disk.
 */
#include "spool/SpoolRecordFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "spool/SpoolLayout.h"
#include "spool/SpoolTestManifest.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecordFilesRecording = "rec-0001-abcdef";

// The token is fixed, so equal arguments build equal transactions and a test can call this again
// to get the expected value. The last argument of testPart is narrowed to 8 bits, so sequences 256
// apart would share it; the tests stay between 0 and 5.
SpoolTransaction transactionFor(SpoolTrack track, std::int64_t sequence) {
  const Uuid token = *Uuid::parse("0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  return {kRecordFilesRecording, track, sequence, spool_layout::plaintextFileName(track, sequence, token),
          test::testPart(track, sequence, static_cast<std::uint8_t>(sequence))};
}

// Copies the plaintext name instead of building a new one, so the reservation and the transaction
// point to the same file.
SpoolPrivateReservation reservationOf(const SpoolTransaction& transaction) {
  return {transaction.recordingID, transaction.track, transaction.sequence,
          transaction.plaintextName};
}

class FailAt final : public SpoolFaultInjecting {
 public:
  explicit FailAt(SpoolWriteStep step) : step_(step) {}
  // Throws only at the chosen step and lets the others pass, so a write runs normally up to that
  // point.
  void reached(SpoolWriteStep step) override {
    if (step == step_) throw SpoolError(SpoolError::Case::faultInjected);
  }

 private:
  SpoolWriteStep step_;
};

class SpoolRecordFiles : public ::testing::Test {
 protected:
  SpoolRecordFiles() {
    // The recording folder comes first because mkdir creates a single level and would fail for the
    // two subfolders without their parent.
    for (const auto& folder : {recording(), transactions(), recording() / "private"}) {
      ::mkdir(folder.c_str(), 0700);
    }
  }
  fs::path recording() const { return temp_.path() / kRecordFilesRecording; }
  fs::path transactions() const { return recording() / "transactions"; }

  test::TempDirectory temp_;
};

TEST_F(SpoolRecordFiles, ListsTransactionsInCommitOrderAndChecksReservations) {
  // Written in an order that is neither by track nor by sequence, so the expected listing can only
  // come from sorting: microphone 1, microphone 2, system 0.
  for (const auto& [track, sequence] : {std::pair{SpoolTrack::system, 0}, {SpoolTrack::microphone, 2},
                                        {SpoolTrack::microphone, 1}}) {
    const auto transaction = transactionFor(track, sequence);
    writePrivateReservation(transactions(), reservationOf(transaction));
    writeSpoolTransaction(transactions(), transaction);
  }
  // A reservation without a transaction, as for a part not yet committed. It explains the counts
  // below: four reservations, but three transactions.
  writePrivateReservation(transactions(), reservationOf(transactionFor(SpoolTrack::system, 5)));

  const auto loaded = loadCommitTransactions(transactions(), kRecordFilesRecording);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].second, transactionFor(SpoolTrack::microphone, 1));
  EXPECT_EQ(loaded[1].second, transactionFor(SpoolTrack::microphone, 2));
  EXPECT_EQ(loaded[2].second, transactionFor(SpoolTrack::system, 0));
  EXPECT_EQ(loaded[2].first, transactions() / ".p11-txn-system-000000.json");
  EXPECT_EQ(loadPrivateReservations(transactions(), kRecordFilesRecording).size(), 4u);

  // Any entry that is not a valid record spoils the listing.
  std::ofstream(transactions() / "stray") << "{}";
  EXPECT_THROW(loadCommitTransactions(transactions(), kRecordFilesRecording), SpoolError);
  // The stray file spoils only the transaction listing. Reservations are still read, so the two
  // loaders treat foreign entries differently.
  EXPECT_EQ(loadPrivateReservations(transactions(), kRecordFilesRecording).size(), 4u);
}

TEST_F(SpoolRecordFiles, AnInterruptedRecordWriteLeavesOnlyItsTemporary) {
  const auto transaction = transactionFor(SpoolTrack::microphone, 0);
  writePrivateReservation(transactions(), reservationOf(transaction));
  FailAt failing(SpoolWriteStep::temporaryHalfWritten);
  EXPECT_THROW(writeSpoolTransaction(transactions(), transaction, &failing), SpoolError);
  // The final name must not exist after a failed write, since a reader would take a file under
  // that name for a complete record.
  EXPECT_FALSE(fs::exists(transactions() / ".p11-txn-microphone-000000.json"));

  // The half-written temporary is no record: the listing skips it, the next write replaces it.
  EXPECT_TRUE(loadCommitTransactions(transactions(), kRecordFilesRecording).empty());
  // No fault object is passed this time, so the write runs to its end despite the leftover
  // temporary.
  writeSpoolTransaction(transactions(), transaction);
  ASSERT_EQ(loadCommitTransactions(transactions(), kRecordFilesRecording).size(), 1u);
  // A record is written once: a second write of the same part is refused.
  EXPECT_THROW(writeSpoolTransaction(transactions(), transaction), SpoolError);
}

TEST_F(SpoolRecordFiles, RemovesAFinishedCommitsFilesRecordLast) {
  const auto transaction = transactionFor(SpoolTrack::microphone, 0);
  writePrivateReservation(transactions(), reservationOf(transaction));
  writeSpoolTransaction(transactions(), transaction);
  // Puts a plaintext where the transaction says it is, so that the removal has three files to
  // delete: this one, the reservation and the record.
  std::ofstream(recording() / "private" / transaction.plaintextName) << "audio";
  const fs::path record = transactions() / ".p11-txn-microphone-000000.json";

  removeCommitTransactionFiles(recording(), transaction, record);
  EXPECT_TRUE(fs::is_empty(transactions()));
  EXPECT_TRUE(fs::is_empty(recording() / "private"));
  try {
    // With the record gone the call is refused, even though nothing is left to delete. This is why
    // the record has to go last: while it exists, an interrupted removal can be run again.
    removeCommitTransactionFiles(recording(), transaction, record);
    FAIL() << "a missing transaction record must be refused";
  } catch (const SpoolError& error) {
    EXPECT_EQ(error.errorCase(), SpoolError::Case::unsafeLayout);
  }
}

}  // namespace
}  // namespace lw
