// A recording started while the keyring does not answer (locked, its unlock prompt waiting for the
// user): capture starts at once, its parts wait whole as plaintext, and they are sealed in order
// with a key stored once the keyring answers; after a crash, at the next launch.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "spool/ClosedRecordingFixture.h"
#include "spool/SpoolLayout.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Code = SpoolError::Case;

// Generous: the waits below end on an event, this only bounds a test that would hang.
constexpr auto kKeyringPatience = 60s;

// What the launch's decoder finds in a leftover nobody committed: 12 s at 16 kHz.
class TwelveSecondLeftovers final : public SpoolLeftoverAudioReading {
 public:
  std::optional<SpoolLeftoverAudio> readLeftover(int) override {
    return SpoolLeftoverAudio{192'000, 16'000, 1};
  }
};

// Keys whose creation waits, as the Secret Service does while its unlock prompt is up, until the
// test answers for the user.
class PromptingKeys final : public RecordingKeyStore {
 public:
  explicit PromptingKeys(std::shared_ptr<FileRecordingKeys> inner) : inner_(std::move(inner)) {}

  crypto::SecureBytes createKey(std::string_view recordingID) override {
    std::unique_lock guard(mutex_);
    prompting_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return answered_; });
    return inner_->createKey(recordingID);
  }
  crypto::SecureBytes loadKey(std::string_view recordingID) override { return inner_->loadKey(recordingID); }
  void deleteKey(std::string_view recordingID) override { inner_->deleteKey(recordingID); }

  bool awaitPrompt() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, kKeyringPatience, [&] { return prompting_; });
  }
  void answer() {
    const std::lock_guard guard(mutex_);
    answered_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<FileRecordingKeys> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool prompting_ = false;
  bool answered_ = false;
};

class EncryptedSpoolPendingKey : public ClosedRecordingTest {
 protected:
  static constexpr std::string_view kID = "rec-pending-0001";

  // Reserves, writes and commits as capture does; the bytes are the part's own.
  SpoolPart capture(EncryptedSpool& target, SpoolTrack track, std::int64_t sequence,
                    std::string_view id = kID) {
    const SpoolPrivatePartFile handle = target.reservePart(id, track, sequence, kPartCodec);
    writeFileBytes(handle.destination, audioOf(track, sequence));
    return target.commitPart(handle, sequence * 30'000, 30'000, partTiming(sequence));
  }
  static std::vector<std::uint8_t> audioOf(SpoolTrack track, std::int64_t sequence) {
    return patternBytes(3'000 + static_cast<std::size_t>(sequence),
                        static_cast<std::uint32_t>(sequence) * 2 + (track == SpoolTrack::system ? 1 : 0) + 5);
  }

  std::vector<std::string> plaintexts() { return plaintextLeft(kID); }
  bool keyPending(std::string_view id = kID) { return fs::exists(folder(id) / spool_layout::kKeyPendingMarker); }

  // Every part of the manifest decrypts to what capture wrote into it.
  void expectSealedAsCaptured(std::string_view id = kID) {
    for (const SpoolPart& part : spool->loadManifest(id).parts) {
      SCOPED_TRACE(part.sequence);
      EXPECT_EQ(streamed(part.track, part.sequence, id), audioOf(part.track, part.sequence));
    }
  }

  std::vector<InterruptedRecordingClose> launch() { return launchClosing(leftovers); }

  TwelveSecondLeftovers leftovers;
};

TEST_F(EncryptedSpoolPendingKey, PartsCapturedBeforeTheKeyringAnswersAreSealedInOrderOnceItDoes) {
  keys->answering = false;
  spool->createAdHocRecording(manifestOf(kID, RecordingKind::adHoc), false);
  EXPECT_TRUE(keyPending());

  // Capture goes on as usual: each commit answers with the part as it will be listed.
  for (const auto& [track, sequence] : {std::pair(SpoolTrack::microphone, 0), std::pair(SpoolTrack::system, 0),
                                        std::pair(SpoolTrack::microphone, 1)}) {
    const SpoolPart part = capture(*spool, track, sequence);
    EXPECT_EQ(part.sequence, sequence);
    EXPECT_EQ(part.byteSize, static_cast<std::int64_t>(audioOf(track, sequence).size()));
  }
  EXPECT_TRUE(spool->loadManifest(kID).parts.empty());
  EXPECT_EQ(plaintexts().size(), 3U);
  EXPECT_FALSE(keys->has(kID));
  EXPECT_EQ(spoolErrorOf([&] { spool->storePendingRecordingKey(kID); }), Code::keyUnavailable);
  EXPECT_TRUE(keyPending());

  keys->answering = true;
  spool->retryPendingRecordingKeys().wait();
  EXPECT_TRUE(keys->has(kID));
  EXPECT_FALSE(keyPending());
  EXPECT_EQ(spool->loadManifest(kID).parts.size(), 3U);
  EXPECT_TRUE(plaintexts().empty());

  // Once stored, the key stays at hand: the next part is sealed at its commit.
  capture(*spool, SpoolTrack::microphone, 2);
  closeRecording(kID);
  const SpoolManifest closed = spool->loadManifest(kID);
  EXPECT_TRUE(closed.endedAt);
  EXPECT_EQ(closed.parts.size(), 4U);
  EXPECT_TRUE(closed.gaps.empty());
  expectSealedAsCaptured();
}

TEST_F(EncryptedSpoolPendingKey, ACreationDoesNotWaitForAnUnlockPromptAndItsWorkerSealsOnceAnswered) {
  auto prompting = std::make_shared<PromptingKeys>(keys);
  {
    EncryptedSpool capturing(root(), prompting, std::make_shared<SystemRandomness>(), capacity,
                             std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
    auto started = std::async(std::launch::async, [&] {
      capturing.createAdHocRecording(manifestOf(kID, RecordingKind::adHoc), false);
      capture(capturing, SpoolTrack::microphone, 0);
    });
    ASSERT_TRUE(prompting->awaitPrompt());
    // Created and its first part committed while the prompt is still up.
    const bool startedWhilePrompting = started.wait_for(kKeyringPatience) == std::future_status::ready;
    prompting->answer();
    ASSERT_TRUE(startedWhilePrompting);
    started.get();
    // Leaving lets the worker finish the call in hand: the key stored and the part sealed.
  }
  EXPECT_TRUE(keys->has(kID));
  EXPECT_FALSE(keyPending());
  EXPECT_EQ(spool->loadManifest(kID).parts.size(), 1U);
  EXPECT_TRUE(plaintexts().empty());
  expectSealedAsCaptured();
}

// The stop never waits for the keyring: its facts are kept beside the manifest, and the close
// completes with them once the key is stored, by the keychain's news or by the upload that asks.
TEST_F(EncryptedSpoolPendingKey, AStopWhileTheKeyIsPendingIsKeptAndClosesOnceTheKeyIsStored) {
  const SpoolGap gap{SpoolTrack::system, 12'000, 500, 12 * kSecond, kSecond / 2, "source_unavailable"};
  const auto stop = [&] {
    spool->closeManifest(kID, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60}, "2026-03-01T09:16:02Z", {gap},
                         {SpoolTrack::system});
  };
  for (const bool byTheUpload : {false, true}) {
    SCOPED_TRACE(byTheUpload ? "completed by the upload" : "completed by the keychain's news");
    keys->answering = false;
    spool->createAdHocRecording(manifestOf(kID, RecordingKind::adHoc), false);
    for (const SpoolTrack track : {SpoolTrack::microphone, SpoolTrack::system}) capture(*spool, track, 0);
    capture(*spool, SpoolTrack::microphone, 1);
    stop();
    stop();  // a retried close changes nothing
    EXPECT_FALSE(spool->isManifestClosed(kID));
    EXPECT_TRUE(fs::exists(folder(kID) / spool_layout::kStopAwaitingKey));
    EXPECT_EQ(plaintexts().size(), 3U);
    EXPECT_EQ(spoolErrorOf([&] { spool->completeStopAwaitingKey(kID); }), Code::keyUnavailable);

    keys->answering = true;
    if (byTheUpload) {
      spool->completeStopAwaitingKey(kID);
    } else {
      spool->retryPendingRecordingKeys().wait();
    }
    const SpoolManifest closed = spool->loadManifest(kID);
    EXPECT_EQ(closed.endedAt, std::optional<std::string>("2026-03-01T09:16:02Z"));
    EXPECT_EQ(closed.startedAt, std::optional<std::string>("2026-03-01T09:15:01Z"));
    EXPECT_EQ(closed.gaps, std::vector<SpoolGap>{gap});
    EXPECT_EQ(closed.partialTracks, std::optional(std::vector<SpoolTrack>{SpoolTrack::system}));
    EXPECT_EQ(closed.parts.size(), 3U);
    EXPECT_FALSE(fs::exists(folder(kID) / spool_layout::kStopAwaitingKey));
    EXPECT_FALSE(fs::exists(folder(kID) / spool_layout::kInProgressMarker));
    EXPECT_TRUE(plaintexts().empty());
    expectSealedAsCaptured();
    EXPECT_NO_THROW(spool->completeStopAwaitingKey(kID));
    fs::remove_all(folder(kID));
    keys->deleteKey(kID);
  }
}

// A quit (or a crash) after such a stop: the next launch closes the recording with the stop's own
// end and gaps, not with an end guessed from its leftovers.
TEST_F(EncryptedSpoolPendingKey, AStopKeptForTheKeyIsClosedWithItsOwnFactsAtTheNextLaunch) {
  keys->answering = false;
  const SpoolGap gap{SpoolTrack::microphone, 5'000, 250, 5 * kSecond, kSecond / 4, "source_unavailable"};
  {
    SpoolLockRegistry quitRun;
    EncryptedSpool run(root(), keys, std::make_shared<SystemRandomness>(), capacity, std::make_shared<NoSpoolFault>(),
                       SpoolPolicy{}, quitRun);
    run.createAdHocRecording(manifestOf(kID, RecordingKind::adHoc), false);
    capture(run, SpoolTrack::microphone, 0);
    capture(run, SpoolTrack::microphone, 1);
    run.closeManifest(kID, "2026-03-01T09:15:01Z", {"UTC", 0}, "2026-03-01T09:16:07Z", {gap}, {});
  }
  keys->answering = true;
  const auto closed = launch();
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0].failure, std::nullopt);
  EXPECT_EQ(closed[0].sealed, (std::vector<InterruptedRecordingClose::SealedPart>{
                                  {SpoolTrack::microphone, 0, 30'000}, {SpoolTrack::microphone, 1, 30'000}}));
  const SpoolManifest manifest = spool->loadManifest(kID);
  EXPECT_EQ(manifest.endedAt, std::optional<std::string>("2026-03-01T09:16:07Z"));
  EXPECT_EQ(manifest.gaps, std::vector<SpoolGap>{gap});
  EXPECT_EQ(manifest.partialTracks, std::nullopt);
  EXPECT_FALSE(fs::exists(folder(kID) / spool_layout::kStopAwaitingKey));
  EXPECT_TRUE(plaintexts().empty());
  expectSealedAsCaptured();
  EXPECT_TRUE(launch().empty());
}

// While the parts that waited are sealed, one lock hold each, capture goes on: its commits wait
// behind them rather than seal ahead, and the manifest lists every part once, in order.
TEST_F(EncryptedSpoolPendingKey, CaptureGoesOnWhileTheWaitingPartsAreSealedAndNothingIsListedOutOfOrder) {
  constexpr std::int64_t kWaiting = 6;
  constexpr std::int64_t kAll = 12;
  keys->answering = false;
  spool->createAdHocRecording(manifestOf(kID, RecordingKind::adHoc), false);
  for (std::int64_t sequence = 0; sequence < kWaiting; ++sequence) {
    for (const SpoolTrack track : {SpoolTrack::microphone, SpoolTrack::system}) capture(*spool, track, sequence);
  }
  keys->answering = true;
  auto sealing = std::async(std::launch::async, [&] { spool->storePendingRecordingKey(kID); });
  for (std::int64_t sequence = kWaiting; sequence < kAll; ++sequence) {
    for (const SpoolTrack track : {SpoolTrack::microphone, SpoolTrack::system}) capture(*spool, track, sequence);
  }
  sealing.get();
  closeRecording(kID);
  const SpoolManifest closed = spool->loadManifest(kID);
  ASSERT_EQ(closed.parts.size(), static_cast<std::size_t>(2 * kAll));
  std::map<SpoolTrack, std::int64_t> next;
  for (const SpoolPart& part : closed.parts) EXPECT_EQ(part.sequence, next[part.track]++);
  EXPECT_TRUE(plaintexts().empty());
  expectSealedAsCaptured();
}

TEST_F(EncryptedSpoolPendingKey, AProcessKilledBeforeTheKeyIsStoredLeavesAudioTheNextLaunchSealsWithAKeyStoredThen) {
  keys->answering = false;
  // A real process: it creates, captures a whole part and half of the next, and is killed.
  const bool killed = runKilledAt(1'000'000, [&](SpoolFaultInjecting&) {
    SpoolLockRegistry crashedRun;
    EncryptedSpool run(root(), keys, std::make_shared<SystemRandomness>(), capacity,
                       std::make_shared<NoSpoolFault>(), SpoolPolicy{}, crashedRun);
    SpoolManifest manifest = manifestOf(kID, RecordingKind::adHoc);
    run.createAdHocRecording(manifest, false);
    capture(run, SpoolTrack::microphone, 0);
    const SpoolPrivatePartFile next = run.reservePart(kID, SpoolTrack::microphone, 1, kPartCodec);
    writeFileBytes(next.destination, audioOf(SpoolTrack::microphone, 1));
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(killed);
  EXPECT_TRUE(keyPending());
  EXPECT_EQ(plaintexts().size(), 2U);

  // Still locked at the next launch: nothing is taken for gone, everything waits.
  const auto waiting = launch();
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_EQ(waiting[0].failure, std::optional<std::string>("keyUnavailable"));
  EXPECT_TRUE(keyPending());
  EXPECT_EQ(plaintexts().size(), 2U);

  keys->answering = true;
  // The killed process last wrote as its second part's twelve seconds ended: nothing after them lost.
  leftoverLastWritten(kID, std::chrono::seconds(42));
  const auto closed = launch();
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0].failure, std::nullopt);
  EXPECT_EQ(closed[0].sealed, (std::vector<InterruptedRecordingClose::SealedPart>{
                                  {SpoolTrack::microphone, 0, 30'000}, {SpoolTrack::microphone, 1, 12'000}}));
  EXPECT_TRUE(closed[0].gaps.empty());
  EXPECT_TRUE(keys->has(kID));
  EXPECT_FALSE(keyPending());
  EXPECT_TRUE(plaintexts().empty());
  EXPECT_TRUE(spool->isManifestClosed(kID));
  expectSealedAsCaptured();
}

TEST_F(EncryptedSpoolPendingKey, ARecordingWhoseKeyIsGoneCanBeDeleted) {
  recordClosed(kID, 60 * kSecond);
  keys->deleteKey(kID);
  spool->beginFailedRecordingDeletion(kID, kNow, "confirmation-0001");
  spool->completeFailedRecordingDeletion(kID);
  EXPECT_FALSE(fs::exists(folder(kID)));
  const auto marker = spool->loadFailedDeletionMarker(kID);
  ASSERT_TRUE(marker.has_value());
  EXPECT_TRUE(marker->complete);
}

TEST_F(EncryptedSpoolPendingKey, APartSealedButNotListedBeforeACrashBecomesARecoveryGapWhenItsKeyIsGone) {
  {
    SpoolLockRegistry crashedRun;
    EncryptedSpool run(root(), keys, std::make_shared<SystemRandomness>(), capacity,
                       std::make_shared<FailAtStation>(SpoolCommitStep::reservationRemoved, 2),
                       SpoolPolicy{}, crashedRun);
    run.createAdHocRecording(manifestOf(kID, RecordingKind::adHoc), false);
    capture(run, SpoolTrack::microphone, 0);
    // Stopped once its sealed file is published, before the manifest lists it.
    EXPECT_EQ(spoolErrorOf([&] { capture(run, SpoolTrack::microphone, 1); }), Code::faultInjected);
  }
  ASSERT_TRUE(fs::exists(folder(kID) / "microphone" / spool_layout::partFileName(1)));
  keys->deleteKey(kID);

  const auto closed = launch();
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0].failure, std::nullopt);
  ASSERT_EQ(closed[0].gaps.size(), 1U);
  EXPECT_EQ(closed[0].gaps[0].reason, "recovery");
  EXPECT_EQ(closed[0].gaps[0].startOffsetNanoseconds, std::optional<std::uint64_t>(30 * kSecond));
  EXPECT_EQ(closed[0].gaps[0].durationNanoseconds, std::optional<std::uint64_t>(30 * kSecond));
  const SpoolManifest manifest = spool->loadManifest(kID);
  EXPECT_TRUE(manifest.endedAt);
  EXPECT_EQ(manifest.parts.size(), 1U);
  EXPECT_TRUE(plaintexts().empty());
  EXPECT_FALSE(fs::exists(folder(kID) / "microphone" / spool_layout::partFileName(1)));
  EXPECT_TRUE(launch().empty());
  // And the user can delete what cannot be uploaded.
  spool->beginFailedRecordingDeletion(kID, kNow, "confirmation-0001");
  spool->completeFailedRecordingDeletion(kID);
  EXPECT_FALSE(fs::exists(folder(kID)));
}

}  // namespace
}  // namespace lw::test
