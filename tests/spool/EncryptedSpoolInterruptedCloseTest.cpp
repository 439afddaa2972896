// Recordings a crash left open, closed at the next launch: the leftover part becomes the track's
// next part when it decodes and a "recovery" gap when it does not; killed anywhere, the close
// ends whole at the launch after.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "core/Crypto.h"
#include "core/Text.h"
#include "spool/ClosedRecordingFixture.h"
#include "spool/RecordingFinalizeRequest.h"
#include "spool/SpoolLayout.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

// What the decoder finds in a leftover, as the test says.
class ScriptedLeftoverReader final : public SpoolLeftoverAudioReading {
 public:
  std::optional<SpoolLeftoverAudio> readLeftover(int) override { return audio; }
  std::optional<SpoolLeftoverAudio> audio;
};

// A remux that takes a part file as it is, and refuses one whose first byte says it is damaged.
class RefusingDamagedParts final : public SpoolPartRemuxing {
 public:
  static constexpr std::uint8_t kDamaged = 0xDD;
  std::optional<std::vector<std::uint8_t>> remuxPart(std::span<const std::uint8_t> written, std::int64_t) override {
    if (written.empty() || written[0] == kDamaged) return std::nullopt;
    return std::vector<std::uint8_t>(written.begin(), written.end());
  }
};

class EncryptedSpoolInterruptedClose : public ClosedRecordingTest {
 protected:
  // The next launch: its own registry, the close, then the recovery pass's clean-up.
  std::vector<InterruptedRecordingClose> launch(EncryptedSpool& launched) {
    auto closed = launched.closeInterruptedRecordings(reader, kNow);
    launched.finishInterruptedParts();
    return closed;
  }
  std::unique_ptr<EncryptedSpool> launchSpool(SpoolLockRegistry& registry,
                                              std::shared_ptr<SpoolFaultInjecting> fault = std::make_shared<NoSpoolFault>(),
                                              std::shared_ptr<SpoolPartRemuxing> remuxing = nullptr) {
    return std::make_unique<EncryptedSpool>(root(), keys, std::make_shared<SystemRandomness>(), capacity,
                                            std::move(fault), SpoolPolicy{}, registry, std::move(remuxing));
  }

  std::optional<RecoveryItem> scanned(EncryptedSpool& launched, std::string_view id) {
    for (const RecoveryItem& item : launched.scanForRecovery()) {
      if (item.recordingID == id) return item;
    }
    return std::nullopt;
  }

  bool privateFolderEmpty(std::string_view id) {
    const fs::path privateFolder = folder(id) / spool_layout::kPrivateFolder;
    return !fs::exists(privateFolder) || fs::is_empty(privateFolder);
  }

  ScriptedLeftoverReader reader;
  SpoolLockRegistry nextLaunch;
};

TEST_F(EncryptedSpoolInterruptedClose, ADecodableLeftoverIsSealedAsTheTracksNextPartAndTheRecordingCloses) {
  leaveInterruptedRecording("rec-crashed", 2);
  // Last written as its last whole fragment closed: nothing after it was lost.
  leftoverLastWritten("rec-crashed", std::chrono::seconds(72));
  reader.audio = SpoolLeftoverAudio{192'000, 16'000, 1};  // 12 seconds
  const auto launched = launchSpool(nextLaunch);
  const auto closed = launch(*launched);

  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0].recordingID, "rec-crashed");
  EXPECT_EQ(closed[0].sealed, (std::vector<InterruptedRecordingClose::SealedPart>{{SpoolTrack::microphone, 2, 12'000}}));
  EXPECT_TRUE(closed[0].gaps.empty());
  EXPECT_FALSE(closed[0].failure);

  const SpoolManifest manifest = launched->loadManifest("rec-crashed");
  ASSERT_EQ(manifest.parts.size(), 3U);
  const SpoolPart& sealed = manifest.parts[2];
  EXPECT_EQ(sealed.sequence, 2);
  EXPECT_EQ(sealed.offsetMilliseconds, 60'000);
  EXPECT_EQ(sealed.durationMilliseconds, 12'000);
  EXPECT_EQ(sealed.timing,
            (SpoolPartTiming{SpoolPartTiming::Available{1, 60 * kSecond, 72 * kSecond, 192'000}}));
  EXPECT_EQ(sealed.byteSize, static_cast<std::int64_t>(kInterruptedLeftover.size()));
  EXPECT_EQ(sealed.plaintextSHA256, text::hexString(crypto::sha256(kInterruptedLeftover)));
  // Closed at the end of its media; the crash cut the microphone short.
  EXPECT_EQ(manifest.startedAt, "2026-03-01T09:15:00Z");
  EXPECT_EQ(manifest.endedAt, "2026-03-01T09:16:12Z");
  EXPECT_EQ(manifest.partialTracks, std::optional(std::vector<SpoolTrack>{SpoolTrack::microphone}));
  EXPECT_TRUE(manifest.gaps.empty());
  EXPECT_FALSE(fs::exists(folder("rec-crashed") / spool_layout::kInProgressMarker));
  EXPECT_TRUE(privateFolderEmpty("rec-crashed"));

  // The scan proves every part decrypts to its record: the recording takes the normal road.
  const auto item = scanned(*launched, "rec-crashed");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->reason, RecoveryReason::healthy);
  // A second launch has nothing left to close.
  EXPECT_TRUE(launchSpool(nextLaunch)->closeInterruptedRecordings(reader, kNow).empty());
}

TEST_F(EncryptedSpoolInterruptedClose, ALeftoverThatDoesNotDecodeBecomesARecoveryGapAndLeavesNoPlaintext) {
  struct Case {
    std::string id;
    std::vector<std::uint8_t> bytes;
    std::optional<SpoolLeftoverAudio> found;
  };
  const Case cases[] = {
      // As FFmpeg finds a file whose index was never written, or one with no whole frame.
      {"rec-no-index", kInterruptedLeftover, std::nullopt},
      {"rec-no-frame", kInterruptedLeftover, SpoolLeftoverAudio{0, 16'000, 1}},
      // Reserved, and its audio still in the encoder's memory.
      {"rec-nothing-written", {}, SpoolLeftoverAudio{16'000, 16'000, 1}},
  };
  for (const Case& entry : cases) {
    const std::string& id = entry.id;
    SCOPED_TRACE(id);
    leaveInterruptedRecording(id, 2, "2026-03-01T09:15:00Z", entry.bytes);
    leftoverLastWritten(id, std::chrono::hours(2));
    reader.audio = entry.found;
    SpoolLockRegistry registry;
    const auto launched = launchSpool(registry);
    const auto closed = launch(*launched);

    ASSERT_EQ(closed.size(), 1U);
    EXPECT_TRUE(closed[0].sealed.empty());
    ASSERT_EQ(closed[0].gaps.size(), 1U) << closed[0].failure.value_or("closed");
    const SpoolManifest manifest = launched->loadManifest(id);
    EXPECT_EQ(manifest.parts.size(), 2U);
    ASSERT_EQ(manifest.gaps.size(), 1U);
    const SpoolGap& gap = manifest.gaps[0];
    EXPECT_EQ(gap, closed[0].gaps[0]);
    EXPECT_EQ(gap.track, SpoolTrack::microphone);
    EXPECT_EQ(gap.reason, "recovery");
    EXPECT_EQ(gap.startOffsetNanoseconds, std::optional<std::uint64_t>(60 * kSecond));
    // Until the leftover was last written, long after its part opened: no longer than a part.
    EXPECT_EQ(gap.durationNanoseconds, std::optional<std::uint64_t>(30 * kSecond));
    EXPECT_TRUE(gap.isValid());
    EXPECT_TRUE(manifest.endedAt);
    EXPECT_EQ(manifest.partialTracks, std::optional(std::vector<SpoolTrack>{SpoolTrack::microphone}));
    EXPECT_TRUE(privateFolderEmpty(id));
    const auto item = scanned(*launched, id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->reason, RecoveryReason::healthy);
  }
}

TEST_F(EncryptedSpoolInterruptedClose, TheRecoveryGapRunsFromWhatIsKeptToTheLeftoversLastWriteAndNoFurtherThanAPart) {
  // Microphone parts and a stored capture gap, each [start, end) in milliseconds on the timeline.
  struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  struct Case {
    std::string id;
    std::vector<Span> parts;
    std::optional<Span> storedGap;
    // When the encoder last wrote the leftover, after the recording's creation; its part opened
    // where the gap starts.
    std::chrono::milliseconds lastWrite;
    std::uint64_t gapStart;     // ms
    std::uint64_t gapDuration;  // ms
  };
  const Case cases[] = {
      // A gap split the parts: the short part before the crash does not bound the loss.
      {"rec-short-previous", {{0, 30'000}, {30'000, 36'100}}, {}, std::chrono::milliseconds(60'000), 36'100, 23'900},
      {"rec-no-previous", {}, {}, std::chrono::milliseconds(12'000), 0, 12'000},
      // The wall clock stepped two hours forward before the crash: a part is all a leftover held.
      {"rec-clock-step-first-part", {}, {}, std::chrono::hours(2), 0, 30'000},
      {"rec-clock-step", {{0, 30'000}}, {}, std::chrono::hours(2), 30'000, 30'000},
      // Stepped back before the start: nothing is proved but that something was lost.
      {"rec-clock-back", {{0, 30'000}}, {}, std::chrono::milliseconds(-5'000), 30'000, 1},
      // The track's kept audio ends with a capture gap on disk, not with its last part.
      {"rec-after-stored-gap", {{0, 30'000}}, Span{30'000, 30'500}, std::chrono::milliseconds(45'000), 30'500, 14'500},
  };
  const WallDate created = *text::parseRfc3339("2026-03-01T09:15:00Z");
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.id);
    fs::path leftover;
    {
      // The crashed run, with its own registry.
      SpoolLockRegistry crashedRun;
      EncryptedSpool run(root(), keys, std::make_shared<SystemRandomness>(), capacity, std::make_shared<NoSpoolFault>(),
                         SpoolPolicy{}, crashedRun);
      run.createAdHocRecording(manifestOf(entry.id, RecordingKind::adHoc), false);
      std::int64_t sequence = 0;
      for (const Span& span : entry.parts) {
        const SpoolPrivatePartFile handle = run.reservePart(entry.id, SpoolTrack::microphone, sequence, kPartCodec);
        writeFileBytes(handle.destination, patternBytes(2'000, static_cast<std::uint32_t>(sequence) + 1));
        const auto start = static_cast<std::uint64_t>(span.start) * 1'000'000;
        const auto end = static_cast<std::uint64_t>(span.end) * 1'000'000;
        run.commitPart(handle, span.start, span.end - span.start,
                       SpoolPartTiming{SpoolPartTiming::Available{1, start, end, 16'000}});
        ++sequence;
      }
      if (entry.storedGap) {
        SpoolGap gap{SpoolTrack::microphone, entry.storedGap->start, entry.storedGap->end - entry.storedGap->start,
                     static_cast<std::uint64_t>(entry.storedGap->start) * 1'000'000,
                     static_cast<std::uint64_t>(entry.storedGap->end - entry.storedGap->start) * 1'000'000,
                     "source_unavailable"};
        run.storeGaps(entry.id, {gap});
      }
      leftover = run.reservePart(entry.id, SpoolTrack::microphone, sequence, kPartCodec).destination;
      writeFileBytes(leftover, kInterruptedLeftover);
    }
    const auto setWritten = [&](const fs::path& file, std::chrono::milliseconds after) {
      const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>((created + after).time_since_epoch());
      const timespec times[2] = {{0, UTIME_OMIT},
                                 {static_cast<time_t>(at.count() / 1'000'000'000), at.count() % 1'000'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    setWritten(leftover, entry.lastWrite);
    setWritten(folder(entry.id) / spool_layout::kTransactionsFolder /
                   spool_layout::reservationFileName(SpoolTrack::microphone,
                                                     static_cast<std::int64_t>(entry.parts.size())),
               std::chrono::milliseconds(entry.gapStart));
    reader.audio = std::nullopt;
    SpoolLockRegistry registry;
    const auto launched = launchSpool(registry);
    const auto closed = launch(*launched);

    ASSERT_EQ(closed.size(), 1U);
    ASSERT_EQ(closed[0].gaps.size(), 1U) << closed[0].failure.value_or("closed");
    const SpoolGap& gap = closed[0].gaps[0];
    EXPECT_EQ(gap.reason, "recovery");
    EXPECT_EQ(gap.startOffsetNanoseconds, std::optional(entry.gapStart * 1'000'000));
    EXPECT_EQ(gap.durationNanoseconds, std::optional(entry.gapDuration * 1'000'000));
    EXPECT_TRUE(gap.isValid());
    const SpoolManifest manifest = launched->loadManifest(entry.id);
    EXPECT_EQ(manifest.gaps.back(), gap);
    EXPECT_EQ(manifest.gaps.size(), entry.storedGap ? 2U : 1U);
  }
}

// A leftover that decodes is sealed in the format its stream declares, at the bit rate every part
// is encoded at, and what it lost after its last whole fragment, up to its last write, is stated
// as a recovery gap: with what decoded, no longer than a part.
TEST_F(EncryptedSpoolInterruptedClose, ARecoveredLeftoverDeclaresItsOwnFormatAndStatesItsLostTail) {
  struct Case {
    std::string id;
    SpoolLeftoverAudio found;
    std::chrono::milliseconds lastWrite;  // after the recording's start
    bool sealed;
    std::optional<SpoolCodec> partCodec;  // none: the recording's own
    std::optional<std::pair<std::uint64_t, std::uint64_t>> gap;  // start and duration, ms
  };
  const Case cases[] = {
      {"rec-tail", {192'000, 16'000, 1}, std::chrono::milliseconds(73'500), true, {}, std::pair{72'000, 1'500}},
      {"rec-tail-clock-step", {192'000, 16'000, 1}, std::chrono::hours(2), true, {}, std::pair{72'000, 18'000}},
      {"rec-nothing-after", {192'000, 16'000, 1}, std::chrono::milliseconds(71'000), true, {}, {}},
      {"rec-whole-part", {480'000, 16'000, 1}, std::chrono::hours(2), true, {}, {}},
      {"rec-8-khz", {96'000, 8'000, 1}, std::chrono::milliseconds(72'000), true, SpoolCodec{"m4a", "aac-lc", 8'000, 1, 16'000},
       {}},
      // No part may declare these: the leftover is lost, from where the track's kept audio ends.
      {"rec-48-khz", {576'000, 48'000, 1}, std::chrono::milliseconds(72'000), false, {}, std::pair{60'000, 12'000}},
      {"rec-stereo", {192'000, 16'000, 2}, std::chrono::milliseconds(72'000), false, {}, std::pair{60'000, 12'000}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.id);
    emptySpool();
    leaveInterruptedRecording(entry.id, 2);
    leftoverLastWritten(entry.id, entry.lastWrite);
    reader.audio = entry.found;
    SpoolLockRegistry registry;
    const auto launched = launchSpool(registry);
    const auto closed = launch(*launched);
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_FALSE(closed[0].failure);

    const SpoolManifest manifest = launched->loadManifest(entry.id);
    ASSERT_EQ(manifest.parts.size(), entry.sealed ? 3U : 2U);
    std::uint64_t end = 60 * kSecond;
    if (entry.sealed) {
      const SpoolPart& part = manifest.parts[2];
      EXPECT_EQ(part.codec, entry.partCodec);
      const SpoolCodec declared = part.codec.value_or(*manifest.codec);
      EXPECT_EQ(declared.sampleRateHz, entry.found.sampleRate);
      EXPECT_EQ(declared.bitrateBps, 2 * entry.found.sampleRate);
      EXPECT_EQ(part.timing.pcmFrameCount(), entry.found.pcmFrameCount);
      end = std::get<SpoolPartTiming::Available>(part.timing.value).endOffsetNanoseconds;
      EXPECT_EQ(end, 60 * kSecond + static_cast<std::uint64_t>(entry.found.pcmFrameCount) * kSecond /
                                        static_cast<std::uint64_t>(entry.found.sampleRate));
      // What the deployment is told of the part is what it holds.
      const RecordingFinalizeRequest request = RecordingFinalizeRequest::fromManifest(manifest);
      EXPECT_EQ(request.parts.back().codec.sampleRateHz, entry.found.sampleRate);
    }
    EXPECT_EQ(manifest.gaps, closed[0].gaps);
    if (entry.gap) {
      ASSERT_EQ(manifest.gaps.size(), 1U);
      const SpoolGap& gap = manifest.gaps[0];
      EXPECT_EQ(gap.reason, "recovery");
      EXPECT_EQ(gap.startOffsetNanoseconds, std::optional(entry.gap->first * 1'000'000));
      EXPECT_EQ(gap.durationNanoseconds, std::optional(entry.gap->second * 1'000'000));
      EXPECT_TRUE(gap.isValid());
      end = entry.gap->first * 1'000'000 + entry.gap->second * 1'000'000;
    } else {
      EXPECT_TRUE(manifest.gaps.empty());
    }
    // Closed at the end of what it holds and states, in whole seconds.
    const auto endedAt = std::chrono::ceil<std::chrono::seconds>(*text::parseRfc3339("2026-03-01T09:15:00Z") +
                                                                  std::chrono::nanoseconds(end));
    EXPECT_EQ(manifest.endedAt, text::formatRfc3339Seconds(endedAt));
    EXPECT_TRUE(privateFolderEmpty(entry.id));
    const auto item = scanned(*launched, entry.id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->reason, RecoveryReason::healthy);
  }
}

TEST_F(EncryptedSpoolInterruptedClose, RecordingsOfTheRunningProcessStayOpen) {
  reader.audio = SpoolLeftoverAudio{16'000, 16'000, 1};
  // Created in the second of the launch or after it: this process's own.
  leaveInterruptedRecording("rec-created-now", 1, text::formatRfc3339Seconds(kNow));
  // Capture of this process has a part reserved.
  recordOpen("rec-capturing", 30 * kSecond);
  const SpoolPrivatePartFile capturing = spool->reservePart("rec-capturing", SpoolTrack::microphone, 1, kPartCodec);
  writeFileBytes(capturing.destination, kInterruptedLeftover);

  EXPECT_TRUE(spool->closeInterruptedRecordings(reader, kNow).empty());
  EXPECT_FALSE(spool->loadManifest("rec-created-now").endedAt);
  EXPECT_FALSE(spool->loadManifest("rec-capturing").endedAt);
  EXPECT_TRUE(fs::exists(capturing.destination));
  EXPECT_EQ(spool->commitPart(capturing, 30'000, 30'000,
                              SpoolPartTiming{SpoolPartTiming::Available{1, 30 * kSecond, 60 * kSecond, 16'000}})
                .sequence,
            1);
}

TEST_F(EncryptedSpoolInterruptedClose, ACloseKilledAtAnyStepEndsWholeAtTheNextLaunch) {
  reader.audio = SpoolLeftoverAudio{192'000, 16'000, 1};
  int station = 1;
  for (;; ++station) {
    const std::string id = "rec-killed-" + std::to_string(1'000 + station);
    SCOPED_TRACE(id);
    leaveInterruptedRecording(id, 2);
    leftoverLastWritten(id, std::chrono::seconds(72));
    const bool killed = runKilledAt(station, [&](SpoolFaultInjecting& killer) {
      SpoolLockRegistry registry;
      const auto killable =
          launchSpool(registry, std::shared_ptr<SpoolFaultInjecting>(&killer, [](SpoolFaultInjecting*) {}));
      killable->closeInterruptedRecordings(reader, kNow);
    });

    SpoolLockRegistry registry;
    const auto launched = launchSpool(registry);
    launch(*launched);
    const SpoolManifest manifest = launched->loadManifest(id);
    EXPECT_TRUE(manifest.endedAt);
    // The leftover made it, once, right after the committed parts.
    ASSERT_EQ(manifest.parts.size(), 3U);
    EXPECT_EQ(manifest.parts[2].offsetMilliseconds, 60'000);
    EXPECT_EQ(manifest.parts[2].plaintextSHA256, text::hexString(crypto::sha256(kInterruptedLeftover)));
    EXPECT_TRUE(manifest.gaps.empty());
    EXPECT_TRUE(privateFolderEmpty(id));
    // Killed between the closed manifest and the marker's removal, too: the marker goes.
    EXPECT_FALSE(fs::exists(folder(id) / spool_layout::kInProgressMarker));
    const auto item = scanned(*launched, id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->reason, RecoveryReason::healthy);
    EXPECT_FALSE(item->hasInProgressMarker);
    // Other recordings of earlier rounds are closed; only this round's counts.
    fs::remove_all(folder(id));
    if (!killed) break;
  }
  // The seal's writes, the commit's records and the manifest's close all took a kill.
  EXPECT_GT(station, 8);
}

// Three parts waited for the key when the process died, and the second was damaged since: it keeps
// nothing, and the one after it takes its sequence and keeps the place capture gave it. Killed
// anywhere on the way, the next launch ends with the same recording.
TEST_F(EncryptedSpoolInterruptedClose, APartThatKeepsNothingCostsOnlyItsOwnAudioEvenKilledAtAnyStep) {
  const auto remuxing = std::make_shared<RefusingDamagedParts>();
  const auto partBytes = [](std::int64_t part) { return patternBytes(2'500, static_cast<std::uint32_t>(part) + 11); };
  reader.audio = std::nullopt;
  int station = 1;
  for (;; ++station) {
    const std::string id = "rec-waited-" + std::to_string(1'000 + station);
    SCOPED_TRACE(id);
    {
      keys->answering = false;
      SpoolLockRegistry crashedRun;
      const auto run = launchSpool(crashedRun, std::make_shared<NoSpoolFault>(), remuxing);
      run->createAdHocRecording(manifestOf(id, RecordingKind::adHoc), false);
      for (std::int64_t part = 0; part < 3; ++part) {
        const SpoolPrivatePartFile handle = run->reservePart(id, SpoolTrack::microphone, part, kPartCodec);
        writeFileBytes(handle.destination, partBytes(part));
        run->commitPart(handle, part * 30'000, 30'000, partTiming(part));
        if (part == 1) {
          std::vector<std::uint8_t> damaged = partBytes(part);
          damaged[0] = RefusingDamagedParts::kDamaged;
          writeFileBytes(handle.destination, damaged);
        }
      }
      keys->answering = true;
    }
    const bool killed = runKilledAt(station, [&](SpoolFaultInjecting& killer) {
      SpoolLockRegistry registry;
      const auto killable =
          launchSpool(registry, std::shared_ptr<SpoolFaultInjecting>(&killer, [](SpoolFaultInjecting*) {}), remuxing);
      killable->closeInterruptedRecordings(reader, kNow);
    });

    SpoolLockRegistry registry;
    const auto launched = launchSpool(registry, std::make_shared<NoSpoolFault>(), remuxing);
    launched->closeInterruptedRecordings(reader, kNow);
    launched->finishInterruptedParts();
    const SpoolManifest manifest = launched->loadManifest(id);
    EXPECT_TRUE(manifest.endedAt);
    ASSERT_EQ(manifest.parts.size(), 2U);
    for (const auto& [sequence, source] : {std::pair(0, 0), std::pair(1, 2)}) {
      const SpoolPart& part = manifest.parts[static_cast<std::size_t>(sequence)];
      EXPECT_EQ(part.sequence, sequence);
      EXPECT_EQ(part.timing, partTiming(source));
      EXPECT_EQ(part.plaintextSHA256, text::hexString(crypto::sha256(partBytes(source))));
    }
    // The damaged part's 30 seconds, and nothing else, are stated lost.
    std::uint64_t covered = 30 * kSecond;
    for (const SpoolGap& gap : manifest.gaps) {
      EXPECT_EQ(gap.reason, "recovery");
      EXPECT_EQ(gap.startOffsetNanoseconds, std::optional(covered));
      covered += gap.durationNanoseconds.value_or(0);
    }
    EXPECT_EQ(covered, 60 * kSecond);
    EXPECT_TRUE(privateFolderEmpty(id));
    const auto item = scanned(*launched, id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->reason, RecoveryReason::healthy);
    fs::remove_all(folder(id));
    if (!killed) break;
  }
  // The key's store, the move's records and rename, the seals and the close all took a kill.
  EXPECT_GT(station, 40);
}

}  // namespace
}  // namespace lw::test
