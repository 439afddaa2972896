// A recording's creation killed at each of its steps: the next launch either finds the whole
// recording, its local policy included, or nothing of it and no key.

#include <gtest/gtest.h>

#include <string>

#include "spool/ClosedRecordingFixture.h"
#include "spool/SpoolLayout.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

class EncryptedSpoolCreationKill : public ClosedRecordingTest {
 protected:
  void create(EncryptedSpool& target, const SpoolManifest& manifest, RecordingKind kind) {
    if (kind == RecordingKind::associated) {
      target.createAssociatedRecording(manifest, false);
    } else {
      target.createAdHocRecording(manifest, false);
    }
  }

  // What the launch does first, then its report.
  void expectWholeOrGoneAfterLaunch(const std::string& id, const SpoolManifest& manifest,
                                    RecordingKind kind) {
    spool->removeAbandonedCreations();
    std::optional<RecoveryItem> found;
    for (const RecoveryItem& item : spool->scanForRecovery()) {
      if (item.recordingID == id) found = item;
    }
    if (fs::exists(folder(id))) {
      // Finished: the policy is there, the begin marker is not, and the recording is sound.
      EXPECT_FALSE(fs::exists(folder(id) / spool_layout::kBeginMarker));
      EXPECT_TRUE(fs::exists(folder(id) / spool_layout::kLocalRecordingPolicy));
      EXPECT_TRUE(keys->has(id));
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->state, RecoveryState::recoverablePartial);
      EXPECT_EQ(found->reason, RecoveryReason::healthy);
    } else {
      // Taken back whole: no folder, no key, nothing reported, and the id can be used again.
      EXPECT_FALSE(keys->has(id));
      EXPECT_FALSE(found.has_value());
      EXPECT_NO_THROW(create(*spool, manifest, kind));
    }
  }
};

TEST_F(EncryptedSpoolCreationKill, ACreationKilledAtAnyStepIsWholeOrGoneWithItsKeyAfterLaunch) {
  for (const RecordingKind kind : {RecordingKind::unpaired, RecordingKind::associated}) {
    int station = 1;
    for (;; ++station) {
      const std::string id = std::string(kind == RecordingKind::associated ? "rec-assoc-" : "rec-local-") +
                             std::to_string(1'000 + station);
      SCOPED_TRACE(id);
      const SpoolManifest manifest = manifestOf(id, kind);
      const bool killed =
          killedAt(station, [&](EncryptedSpool& killable) { create(killable, manifest, kind); });

      expectWholeOrGoneAfterLaunch(id, manifest, kind);
      emptySpool();
      if (!killed) break;
    }
    // The begin marker, the manifest's write, the marker and the policy's write all took a kill.
    EXPECT_GT(station, 12);
  }
}

// The launch's own removal of an abandoned creation can be stopped too; the launch after it
// still takes the creation back, also where only the empty folder was left.
TEST_F(EncryptedSpoolCreationKill, ALaunchKilledWhileRemovingACreationLeavesNothingRejected) {
  const RecordingKind kind = RecordingKind::unpaired;
  bool anyRemovalKilled = false;
  for (int creationStation = 1;; ++creationStation) {
    bool creationKilled = false;
    for (int removalStation = 1;; ++removalStation) {
      const std::string id = "rec-launch-" + std::to_string(1'000 + creationStation) + "-" +
                             std::to_string(100 + removalStation);
      SCOPED_TRACE(id);
      const SpoolManifest manifest = manifestOf(id, kind);
      creationKilled = killedAt(creationStation,
                                [&](EncryptedSpool& killable) { create(killable, manifest, kind); });
      const bool removalKilled = killedAt(
          removalStation, [](EncryptedSpool& killable) { killable.removeAbandonedCreations(); });
      anyRemovalKilled = anyRemovalKilled || removalKilled;
      expectWholeOrGoneAfterLaunch(id, manifest, kind);
      emptySpool();
      if (!removalKilled) break;
    }
    if (!creationKilled) break;
  }
  EXPECT_TRUE(anyRemovalKilled);
}

}  // namespace
}  // namespace lw::test
