// What a commit that cannot finish leaves: the rest of the track, a recording that still closes
// and lists its parts, and capture that never waits on a locked keyring.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "spool/SpoolLayout.h"
#include "spool/SpoolManifestCoding.h"
#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;
using Bytes = std::vector<std::uint8_t>;

// The in-memory keychain behind a lock the test opens and closes. While locked, every read counts
// and fails as a keyring that asks to be unlocked and is declined; `onRead` runs first.
class LockableKeychain final : public Keychain {
 public:
  void add(std::string_view service, std::string_view account,
           std::span<const std::uint8_t> data) override {
    inner_.add(service, account, data);
  }
  std::optional<crypto::SecureBytes> copy(std::string_view service,
                                          std::string_view account) override {
    if (onRead) onRead();
    if (locked) {
      ++readsWhileLocked;
      throw KeychainError(KeychainError::Code::unavailable);
    }
    return inner_.copy(service, account);
  }
  void update(std::string_view service, std::string_view account,
              std::span<const std::uint8_t> data) override {
    inner_.update(service, account, data);
  }
  bool deleteItem(std::string_view service, std::string_view account) override {
    return inner_.deleteItem(service, account);
  }

  std::atomic<bool> locked = false;
  std::atomic<int> readsWhileLocked = 0;
  std::function<void()> onRead;

 private:
  InMemoryKeychain inner_;
};

class EncryptedSpoolCommitFailure : public SpoolStoreTest {
 protected:
  std::unique_ptr<EncryptedSpool> spoolOver(std::shared_ptr<Keychain> chain,
                                            SpoolLockRegistry& registry) {
    auto random = std::make_shared<SystemRandomness>();
    return std::make_unique<EncryptedSpool>(
        root(), std::make_shared<SecretServiceRecordingKeyStore>(std::move(chain), random), random,
        capacity, std::make_shared<NoSpoolFault>(), SpoolPolicy{}, registry);
  }

  SpoolPrivatePartFile reserveWritten(EncryptedSpool& target, SpoolTrack track,
                                      std::int64_t sequence, const Bytes& bytes) {
    const SpoolPrivatePartFile handle = target.reservePart(kRecordingID, track, sequence, kPartCodec);
    writeFileBytes(handle.destination, bytes);
    return handle;
  }

  void close() {
    spool->closeManifest(kRecordingID, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60},
                         "2026-03-01T10:15:01Z", {}, {});
  }

  std::vector<RecoveryPartSummary> listed(const RecoveryItem& item, SpoolTrack track) {
    std::vector<RecoveryPartSummary> parts;
    for (const auto& part : item.parts) {
      if (part.track == track) parts.push_back(part);
    }
    return parts;
  }

  std::shared_ptr<LockableKeychain> chain = std::make_shared<LockableKeychain>();
};

TEST_F(EncryptedSpoolCommitFailure, AKeyFailingOnceAtTheFirstPartLosesNoAudioOfTheTrack) {
  // The recording was made by another process run: this one has to read its key.
  SpoolLockRegistry creator;
  spoolOver(chain, creator)->createRecording(openManifest());
  spool = spoolOver(chain, locks);
  EncryptedSpool* const capture = spool.get();

  // Microphone: the keyring refuses once and capture goes on with the next part. System (the
  // key is in memory by then): the disk is full once and capture retries the same part.
  for (const SpoolTrack track : {SpoolTrack::microphone, SpoolTrack::system}) {
    SCOPED_TRACE(std::string(toString(track)));
    const bool keyFails = track == SpoolTrack::microphone;
    std::vector<Bytes> audio;
    for (int sequence = 0; sequence < 4; ++sequence) {
      audio.push_back(patternBytes(2'000 + sequence, static_cast<std::uint8_t>(sequence + 1)));
    }
    const auto first = reserveWritten(*capture, track, 0, audio[0]);
    chain->locked = keyFails;
    if (!keyFails) capacity->usedBytes = SpoolPolicy{}.quotaBytes;
    EXPECT_EQ(spoolErrorOf([&] { capture->commitPart(first, 0, 30'000, partTiming(0)); }),
              keyFails ? Code::missingKey : Code::quotaExceeded);
    // Nothing was sealed; the reservation stays, and the part's record waits for a retry.
    EXPECT_FALSE(fs::exists(folder() / spool_layout::trackFolderName(track) / "000000.part"));
    EXPECT_TRUE(
        fs::exists(folder() / "transactions" / spool_layout::transactionFileName(track, 0)));
    EXPECT_TRUE(
        fs::exists(folder() / "transactions" / spool_layout::reservationFileName(track, 0)));
    chain->locked = false;
    capacity->usedBytes.reset();
    if (!keyFails) capture->commitPart(first, 0, 30'000, partTiming(0));

    for (int sequence = 1; sequence < 4; ++sequence) {
      const auto next = reserveWritten(*capture, track, sequence, audio[sequence]);
      capture->commitPart(next, sequence * 30'000, 30'000, partTiming(sequence));
    }
    for (int sequence = 0; sequence < 4; ++sequence) {
      EXPECT_EQ(streamed(track, sequence), audio[sequence]) << sequence;
    }
  }
  close();
  const RecoveryItem item = spool->scanForRecovery().front();
  EXPECT_EQ(item.reason, RecoveryReason::healthy);
  EXPECT_EQ(listed(item, SpoolTrack::microphone).size(), 4u);
  EXPECT_EQ(listed(item, SpoolTrack::system).size(), 4u);
}

TEST_F(EncryptedSpoolCommitFailure, PartsTheKeyringRefusedUntilCaptureEndedAreSealedAtLaunch) {
  SpoolLockRegistry creator;
  spoolOver(chain, creator)->createRecording(openManifest());
  {
    SpoolLockRegistry captureLocks;
    const auto capture = spoolOver(chain, captureLocks);
    const auto first = reserveWritten(*capture, SpoolTrack::microphone, 0, patternBytes(900, 1));
    capture->commitPart(first, 0, 30'000, partTiming(0));
  }
  // A later run of capture never gets the key: every part of it is refused.
  chain->locked = true;
  std::vector<Bytes> audio;
  {
    SpoolLockRegistry captureLocks;
    const auto capture = spoolOver(chain, captureLocks);
    for (std::int64_t sequence = 1; sequence < 4; ++sequence) {
      audio.push_back(patternBytes(1'000 + sequence, static_cast<std::uint8_t>(sequence + 1)));
      const auto handle = reserveWritten(*capture, SpoolTrack::microphone, sequence, audio.back());
      EXPECT_EQ(spoolErrorOf([&] {
                  capture->commitPart(handle, sequence * 30'000, 30'000, partTiming(sequence));
                }),
                Code::missingKey);
    }
    capture->closeManifest(kRecordingID, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60},
                           "2026-03-01T10:15:01Z", {}, {});
  }
  // The next launch has the key again: the complete plaintexts are sealed, not deleted.
  chain->locked = false;
  spool = spoolOver(chain, locks);
  spool->finishInterruptedParts();
  for (std::int64_t sequence = 1; sequence < 4; ++sequence) {
    EXPECT_EQ(streamed(SpoolTrack::microphone, sequence), audio[sequence - 1]) << sequence;
  }
  const RecoveryItem item = spool->scanForRecovery().front();
  EXPECT_EQ(item.reason, RecoveryReason::healthy);
  EXPECT_EQ(listed(item, SpoolTrack::microphone).size(), 4u);
  EXPECT_TRUE(fs::is_empty(folder() / "private"));
}

TEST_F(EncryptedSpoolCommitFailure, ACommitStoppedAfterPublishingIsFinishedByItsRetry) {
  // The manifest write fails once, after the sealed file reached its final name.
  spool->createRecording(openManifest());
  // Renames: transaction record, sealed part, then the manifest.
  const auto failing = makeSpool(std::make_shared<FailAtStation>(SpoolWriteStep::renamed, 3));
  const Bytes audio = patternBytes(3'000, 9);
  const SpoolPrivatePartFile handle =
      failing->reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec);
  writeFileBytes(handle.destination, audio);
  EXPECT_EQ(spoolErrorOf([&] { failing->commitPart(handle, 0, 30'000, partTiming(0)); }),
            Code::faultInjected);
  EXPECT_TRUE(fs::exists(folder() / "microphone" / "000000.part"));
  failing->commitPart(handle, 0, 30'000, partTiming(0));
  EXPECT_EQ(streamed(SpoolTrack::microphone, 0), audio);
  EXPECT_TRUE(fs::is_empty(folder() / "transactions"));
  EXPECT_TRUE(fs::is_empty(folder() / "private"));
}

// Gaps of one encoded width until the manifest's encoding reaches `target` bytes: a manifest
// close to its limit without thousands of parts.
void padWithGaps(SpoolManifest& manifest, std::size_t target) {
  SpoolGap gap;
  gap.track = SpoolTrack::system;
  gap.durationMilliseconds = 1;
  gap.durationNanoseconds = 1'000'000;
  gap.reason = "writer_overflow";
  const auto add = [&](std::size_t count) {
    while (count-- > 0) {
      gap.startOffsetMilliseconds = 100'000'000 + static_cast<std::int64_t>(manifest.gaps.size());
      gap.startOffsetNanoseconds =
          static_cast<std::uint64_t>(gap.startOffsetMilliseconds) * 1'000'000;
      manifest.gaps.push_back(gap);
    }
  };
  const std::size_t empty = encodeManifest(manifest).size();
  add(100);
  const std::size_t perGap = (encodeManifest(manifest).size() - empty) / 100 + 1;
  for (std::size_t size = encodeManifest(manifest).size(); size < target;
       size = encodeManifest(manifest).size()) {
    add((target - size) / perGap + 1);
  }
}

TEST_F(EncryptedSpoolCommitFailure, ARecordingThatFillsItsManifestIsRefusedCleanlyAndCloses) {
  // Gaps fill the manifest close to its limit, so a handful of parts reach it.
  SpoolManifest manifest = openManifest();
  spool->createRecording(manifest);
  padWithGaps(manifest, spool_layout::kManifestReadLimit - 64 * 1'024 - 3'000);
  writeManifest(manifest, folder());

  std::int64_t sequence = 0;
  std::optional<SpoolError::Case> refused;
  SpoolPrivatePartFile last;
  while (!refused && sequence < 50) {
    last = reserveWritten(*spool, SpoolTrack::microphone, sequence, patternBytes(10, 3));
    refused = spoolErrorOf(
        [&] { spool->commitPart(last, sequence * 30'000, 30'000, partTiming(sequence)); });
    if (!refused) ++sequence;
  }
  ASSERT_EQ(refused, Code::manifestFull);
  ASSERT_GT(sequence, 0);
  // Refused before anything was written: no envelope, no transaction.
  EXPECT_FALSE(fs::exists(folder() / "microphone" / spool_layout::partFileName(sequence)));
  EXPECT_FALSE(fs::exists(folder() / "transactions" /
                          spool_layout::transactionFileName(SpoolTrack::microphone, sequence)));

  close();
  spool->finishInterruptedParts();
  const RecoveryItem item = spool->scanForRecovery().front();
  EXPECT_NE(item.state, RecoveryState::rejected);
  EXPECT_EQ(listed(item, SpoolTrack::microphone).size(), static_cast<std::size_t>(sequence));
  EXPECT_EQ(spool->loadManifest(kRecordingID).parts.size(), static_cast<std::size_t>(sequence));
}

TEST_F(EncryptedSpoolCommitFailure, ASealedPartNoManifestCanTakeLeavesTheListedPartsRecoverable) {
  // What an earlier version left: a part sealed and published, its manifest write refused.
  spool->createRecording(openManifest());
  storePart(SpoolTrack::microphone, 0, patternBytes(700, 1));
  const auto failing = makeSpool(std::make_shared<FailAtStation>(SpoolWriteStep::renamed, 3));
  const auto handle = reserveWritten(*failing, SpoolTrack::microphone, 1, patternBytes(800, 2));
  EXPECT_THROW(failing->commitPart(handle, 30'000, 30'000, partTiming(1)), SpoolError);
  close();
  // And the closed manifest has no room left for it.
  SpoolManifest manifest = spool->loadManifest(kRecordingID);
  padWithGaps(manifest, spool_layout::kManifestReadLimit - 100);
  writeManifest(manifest, folder());

  RecoveryItem item = spool->scanForRecovery().front();
  EXPECT_EQ(item.state, RecoveryState::recoverablePartial);
  EXPECT_EQ(item.reason, RecoveryReason::staleTransaction);
  EXPECT_EQ(listed(item, SpoolTrack::microphone).size(), 1u);

  // The launch gives up the part that can never be listed and says the track lost audio.
  spool->finishInterruptedParts();
  item = spool->scanForRecovery().front();
  EXPECT_NE(item.state, RecoveryState::rejected);
  EXPECT_EQ(listed(item, SpoolTrack::microphone).size(), 1u);
  EXPECT_EQ(streamed(SpoolTrack::microphone, 0), patternBytes(700, 1));
}

TEST_F(EncryptedSpoolCommitFailure, ALockedKeyringDuringCaptureHoldsUpNoCommit) {
  spool = spoolOver(chain, locks);
  spool->createRecording(openManifest());
  chain->locked = true;
  for (std::int64_t sequence = 0; sequence < 3; ++sequence) {
    for (SpoolTrack track : {SpoolTrack::microphone, SpoolTrack::system}) {
      const auto handle = reserveWritten(*spool, track, sequence, patternBytes(500, 5));
      EXPECT_NO_THROW(spool->commitPart(handle, sequence * 30'000, 30'000, partTiming(sequence)));
    }
  }
  EXPECT_EQ(chain->readsWhileLocked, 0);

  // Once capture ends the key leaves memory: reading the part asks the keyring again, which does
  // not answer — not a key that is gone.
  close();
  EXPECT_EQ(spoolErrorOf([&] { streamed(SpoolTrack::microphone, 0); }), Code::keyUnavailable);
  EXPECT_GT(chain->readsWhileLocked, 0);
}

TEST_F(EncryptedSpoolCommitFailure, AKeyReadForACommitLeavesTheSpoolFreeMeanwhile) {
  SpoolLockRegistry creator;
  spoolOver(chain, creator)->createRecording(openManifest());
  spool = spoolOver(chain, locks);
  const auto handle = reserveWritten(*spool, SpoolTrack::microphone, 0, patternBytes(500, 6));

  // While the keyring is being asked, another thread can take the spool's lock.
  std::optional<bool> lockFree;
  const std::shared_ptr<std::mutex> spoolLock = locks.lockFor(root());
  chain->onRead = [&] {
    std::thread other([&] {
      lockFree = spoolLock->try_lock();
      if (*lockFree) spoolLock->unlock();
    });
    other.join();
  };
  spool->commitPart(handle, 0, 30'000, partTiming(0));
  EXPECT_EQ(lockFree, true);
}

}  // namespace
}  // namespace lw::test
