#pragma once

// Closed recordings of a chosen media length, on a spool whose recording keys live in files so
// that an operation can be killed in a child process and its effect on the keys seen afterwards.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/Text.h"
#include "spool/RecordingFinalizeRequest.h"
#include "spool/SpoolKillSupport.h"
#include "spool/SpoolLayout.h"
#include "support/SpoolStoreFixture.h"

namespace lw::test {

inline constexpr std::int64_t kSecond = 1'000'000'000;
inline const WallDate kNow = std::chrono::sys_days{std::chrono::March / 2 / 2026};

enum class RecordingKind { adHoc, unpaired, associated };

// The plaintext a crash leaves of the part being encoded.
inline const std::vector<std::uint8_t> kInterruptedLeftover = patternBytes(1'500, 77);

class ClosedRecordingTest : public SpoolStoreTest {
 protected:
  ClosedRecordingTest() { spool = spoolWith(std::make_shared<NoSpoolFault>()); }

  std::unique_ptr<EncryptedSpool> spoolWith(std::shared_ptr<SpoolFaultInjecting> fault) {
    auto random = std::make_shared<SystemRandomness>();
    return std::make_unique<EncryptedSpool>(root(), keys, random, capacity, std::move(fault),
                                            SpoolPolicy{}, locks);
  }

  // Runs the operation on a spool of its own in a child killed at its nth station (see
  // runKilledAt).
  bool killedAt(int station, const std::function<void(EncryptedSpool&)>& operation) {
    return runKilledAt(station, [&](SpoolFaultInjecting& killer) {
      const auto killable =
          spoolWith(std::shared_ptr<SpoolFaultInjecting>(&killer, [](SpoolFaultInjecting*) {}));
      operation(*killable);
    });
  }

  static SpoolManifest manifestOf(std::string_view id, RecordingKind kind) {
    SpoolManifest manifest = openManifest(id);
    if (kind == RecordingKind::unpaired) {
      manifest.deviceID = std::string(kUnpairedDeviceID);
      manifest.deploymentID = std::string(kUnpairedDeploymentID);
    } else if (kind == RecordingKind::associated) {
      manifest.association = SpoolAssociation{"claim-0001", "meeting-0001"};
      manifest.associationWasPresent = true;
      manifest.serverRecordingID = "server-" + std::string(id);
    }
    return manifest;
  }

  // A recording of `media` nanoseconds in back-to-back parts of at most 30 seconds (none for 0),
  // closed.
  void recordClosed(std::string_view id, std::int64_t media, bool keepAnyLength = false,
                    RecordingKind kind = RecordingKind::adHoc) {
    recordOpen(id, media, keepAnyLength, kind);
    closeRecording(id);
  }

  void closeRecording(std::string_view id) {
    spool->closeManifest(id, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60}, "2026-03-01T10:00:00Z",
                         {}, {});
  }

  void recordOpen(std::string_view id, std::int64_t media, bool keepAnyLength = false,
                  RecordingKind kind = RecordingKind::adHoc) {
    const SpoolManifest manifest = manifestOf(id, kind);
    if (kind == RecordingKind::associated) {
      spool->createAssociatedRecording(manifest, keepAnyLength);
    } else {
      spool->createAdHocRecording(manifest, keepAnyLength);
    }
    for (std::int64_t start = 0, sequence = 0; start < media; start += 30 * kSecond, ++sequence) {
      const std::int64_t end = std::min(start + 30 * kSecond, media);
      storePartSpanning(id, sequence, start, end);
    }
  }

  // One microphone part from `start` to `end` on the timeline.
  SpoolPart storePartSpanning(std::string_view id, std::int64_t sequence, std::int64_t start,
                              std::int64_t end) {
    const SpoolPrivatePartFile handle =
        spool->reservePart(id, SpoolTrack::microphone, sequence, kPartCodec);
    writeFileBytes(handle.destination, patternBytes(2'000, static_cast<std::uint32_t>(sequence) + 1));
    const SpoolPartTiming timing{SpoolPartTiming::Available{
        1, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end), 16'000}};
    return spool->commitPart(handle, start / 1'000'000, (end - start) / 1'000'000, timing);
  }

  // What a run killed while recording leaves: `parts` microphone parts of 30 seconds committed,
  // and the next one's audio under its reservation. The run has its own lock registry, as a
  // process of its own has: its reservations and keys in memory die with it.
  void leaveInterruptedRecording(std::string_view id, std::int64_t parts, std::string createdAt = "2026-03-01T09:15:00Z",
                           const std::vector<std::uint8_t>& leftoverBytes = kInterruptedLeftover) {
    SpoolLockRegistry crashedRun;
    EncryptedSpool run(root(), keys, std::make_shared<SystemRandomness>(), capacity, std::make_shared<NoSpoolFault>(),
                       SpoolPolicy{}, crashedRun);
    SpoolManifest manifest = manifestOf(id, RecordingKind::adHoc);
    manifest.createdAt = std::move(createdAt);
    run.createAdHocRecording(manifest, false);
    for (std::int64_t sequence = 0; sequence < parts; ++sequence) {
      const SpoolPrivatePartFile handle = run.reservePart(id, SpoolTrack::microphone, sequence, kPartCodec);
      writeFileBytes(handle.destination, patternBytes(2'000, static_cast<std::uint32_t>(sequence) + 1));
      const auto start = static_cast<std::uint64_t>(sequence * 30 * kSecond);
      run.commitPart(handle, sequence * 30'000, 30'000,
                     SpoolPartTiming{SpoolPartTiming::Available{1, start, start + 30 * kSecond, 480'000}});
    }
    const SpoolPrivatePartFile leftover = run.reservePart(id, SpoolTrack::microphone, parts, kPartCodec);
    writeFileBytes(leftover.destination, leftoverBytes);
  }

  // The crashed run's encoder last wrote the recording's leftover this long after its start; each
  // part was reserved as it opened, 30 seconds after the one before.
  void leftoverLastWritten(std::string_view id, std::chrono::nanoseconds afterStart,
                           const std::string& createdAt = "2026-03-01T09:15:00Z") {
    const auto setWritten = [&](const std::filesystem::path& file, std::chrono::nanoseconds after) {
      const auto at = (*text::parseRfc3339(createdAt) + after).time_since_epoch();
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
      const timespec times[2] = {{0, UTIME_OMIT},
                                 {static_cast<time_t>(nanoseconds / 1'000'000'000), nanoseconds % 1'000'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    for (const auto& entry : std::filesystem::directory_iterator(folder(id) / spool_layout::kPrivateFolder)) {
      setWritten(entry.path(), afterStart);
    }
    for (const SpoolTrack track : kAllSpoolTracks) {
      for (std::int64_t sequence = 0; sequence < 100; ++sequence) {
        const auto reservation = folder(id) / spool_layout::kTransactionsFolder /
                                 spool_layout::reservationFileName(track, sequence);
        if (std::filesystem::exists(reservation)) setWritten(reservation, sequence * std::chrono::seconds(30));
      }
    }
  }

  // A closed recording of 90 seconds the server finalized and confirmed, retained.
  void retainedBackup(std::string_view id, std::optional<std::string> digest = std::nullopt) {
    recordClosed(id, 90 * kSecond);
    finalizeAndRetain(id, std::move(digest));
  }

  // The server finalized the closed recording and confirmed it; its sidecar holds `digest`, or
  // else the digest of its manifest.
  void finalizeAndRetain(std::string_view id, std::optional<std::string> digest = std::nullopt) {
    spool->markManifestFinalized(id, "server-" + std::string(id), "2026-03-01T10:05:00Z");
    if (!digest) digest = canonicalFinalizeDigest(spool->loadManifest(id));
    ASSERT_TRUE(digest.has_value());
    RecordingRetentionSidecar::Retention retention;
    retention.state = RecordingRetentionSidecar::Retention::State::retained;
    retention.finalizedAt = "2026-03-01T10:05:00Z";
    retention.retainUntil = "2026-03-15T10:05:00Z";
    spool->saveRetentionSidecar(
        RecordingRetentionSidecar::validated(
            std::string(id), "server-" + std::string(id),
            {RecordingRetentionSidecar::Transfer::State::finalizedBackupRetained, 0, 0, {}},
            {RecordingRetentionSidecar::Finalization::State::confirmed, digest}, retention),
        id);
  }

  // The next launch over its own lock registry: the close of what a crash left open, then the
  // recovery pass's clean-up; over the fixture's keys unless given others.
  std::vector<InterruptedRecordingClose> launchClosing(SpoolLeftoverAudioReading& reader,
                                                       std::shared_ptr<RecordingKeyStore> over = nullptr) {
    SpoolLockRegistry registry;
    EncryptedSpool launched(root(), over ? std::move(over) : keys, std::make_shared<SystemRandomness>(), capacity,
                            std::make_shared<NoSpoolFault>(), SpoolPolicy{}, registry);
    auto closed = launched.closeInterruptedRecordings(reader, kNow);
    launched.finishInterruptedParts();
    return closed;
  }

  // The names in the recording's "private" folder.
  std::vector<std::string> plaintextLeft(std::string_view id) {
    std::vector<std::string> names;
    const std::filesystem::path privateFolder = folder(id) / "private";
    if (!std::filesystem::exists(privateFolder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(privateFolder)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  std::optional<FailedDeletionMarker> marker(std::string_view id) {
    return spool->loadFailedDeletionMarker(id);
  }

  // Takes away every recording, root record and key, as before the first round of a test that
  // repeats its operation: the launch each round runs then reads that round's recording only,
  // rather than every earlier one's again.
  void emptySpool() {
    namespace fs = std::filesystem;
    for (const fs::path& folder : {root(), temp.path() / "keychain"}) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    }
  }

  std::shared_ptr<FileRecordingKeys> keys =
      std::make_shared<FileRecordingKeys>(temp.path() / "keychain");
};

}  // namespace lw::test
