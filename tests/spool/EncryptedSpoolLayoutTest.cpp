#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "spool/SpoolLayout.h"
#include "support/SpoolStoreFixture.h"
#include "support/SeededRandomSource.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;

void writeRecord(const fs::path& file, const std::string& text = "") {
  writeNewFile(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), file);
}

void addGroupRead(const fs::path& path) {
  fs::permissions(path, fs::perms::group_read, fs::perm_options::add);
}

class RecordingLayout : public SpoolStoreTest {
 protected:
  void SetUp() override {
    storeTwoParts();
    close();
  }

  void storeTwoParts() {
    spool->createRecording(openManifest());
    storePart(SpoolTrack::microphone, 0, patternBytes(70'000, 1));
    storePart(SpoolTrack::system, 0, patternBytes(2'000, 2));
  }
  void close() {
    spool->closeManifest(kRecordingID, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60},
                         "2026-03-01T09:15:31Z", {}, {});
  }

  std::optional<Code> validation(const SpoolManifest& manifest) {
    return spoolErrorOf([&] { spool->validateRecordingLayout(folder(), manifest); });
  }
  std::optional<Code> validation() { return validation(spool->loadManifest(kRecordingID)); }

  // Reserves microphone part 1 and writes its plaintext; the commit, if any, is the caller's.
  SpoolPrivatePartFile reserveNext(EncryptedSpool& through) {
    const auto handle = through.reservePart(kRecordingID, SpoolTrack::microphone, 1, kPartCodec);
    writeFileBytes(handle.destination, patternBytes(3'000, 3));
    return handle;
  }
};

TEST_F(RecordingLayout, EveryBreachIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, SpoolManifest&)> breach;
    Code expected;
  };
  const std::vector<Case> cases = {
      {"a stray file in a track folder",
       [](const fs::path& f, SpoolManifest&) { writeRecord(f / "microphone" / "notes"); },
       Code::unsafeLayout},
      {"a part file readable by the group",
       [](const fs::path& f, SpoolManifest&) { addGroupRead(f / "microphone" / "000000.part"); },
       Code::unsafeLayout},
      {"a link carrying a part file's name",
       [](const fs::path& f, SpoolManifest&) {
         fs::rename(f / "system" / "000000.part", f.parent_path() / "moved.part");
         fs::create_symlink(f.parent_path() / "moved.part", f / "system" / "000000.part");
       },
       Code::unsafeLayout},
      {"a temporary envelope no transaction explains",
       [](const fs::path& f, SpoolManifest&) {
         writeRecord(f / "microphone" / spool_layout::cipherTemporaryName(1));
       },
       Code::unsafeLayout},
      {"a plaintext nobody reserved",
       [](const fs::path& f, SpoolManifest&) {
         writeRecord(f / "private" /
                     spool_layout::plaintextFileName(SpoolTrack::system, 4, test::SeededRandomSource(3).uuid()));
       },
       Code::unsafeLayout},
      {"a recording folder open to the group",
       [](const fs::path& f, SpoolManifest&) { addGroupRead(f); }, Code::unsafeLayout},
      {"a manifest readable by the group",
       [](const fs::path& f, SpoolManifest&) { addGroupRead(f / "manifest.json"); },
       Code::unsafeLayout},
      {"a transactions folder open to the group",
       [](const fs::path& f, SpoolManifest&) { addGroupRead(f / "transactions"); },
       Code::unsafeLayout},
      {"a sidecar name held by a folder",
       [](const fs::path& f, SpoolManifest&) {
         fs::create_directory(f / "retention-state.json");
         fs::permissions(f / "retention-state.json", fs::perms::owner_all);
       },
       Code::unsafeLayout},
      {"a link named like the local policy",
       [](const fs::path& f, SpoolManifest&) {
         fs::create_symlink(f / "manifest.json", f / "local-recording.json");
       },
       Code::unsafeLayout},
      {"a name outside the layout",
       [](const fs::path& f, SpoolManifest&) { writeRecord(f / "notes.txt"); }, Code::unsafeLayout},
      {"a listed part whose file is gone",
       [](const fs::path& f, SpoolManifest&) { fs::remove(f / "system" / "000000.part"); },
       Code::unsafeLayout},
      {"a listed part whose track folder is gone",
       [](const fs::path& f, SpoolManifest&) { fs::remove_all(f / "system"); }, Code::unsafeLayout},
      {"a part sealed under another nonce",
       [](const fs::path&, SpoolManifest& m) { m.parts[1].cipher.nonceB64 = "AAAAAAAAAAAAAAAA"; },
       Code::nonceMismatch},
      {"a manifest of another recording",
       [](const fs::path&, SpoolManifest& m) { m.clientRecordingID = "rec-0002-abcdef"; },
       Code::unsafeLayout},
      {"parts without any codec", [](const fs::path&, SpoolManifest& m) { m.codec.reset(); },
       Code::invalidManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = temp.path() / "pristine";
    fs::copy(folder(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    SpoolManifest manifest = spool->loadManifest(kRecordingID);
    c.breach(folder(), manifest);
    EXPECT_EQ(validation(manifest), c.expected);
    fs::remove_all(folder());
    fs::rename(copy, folder());
    ASSERT_EQ(validation(), std::nullopt);
  }
}

// Parts under way when the recording closes leave what they had written.
class RecordingLayoutWithPartsUnderWay : public RecordingLayout {
 protected:
  void SetUp() override { storeTwoParts(); }
};

TEST_F(RecordingLayoutWithPartsUnderWay, LeftoversOfUnfinishedPartsAreAccepted) {
  // A reservation, a commit stopped after its record was written and before its envelope was
  // sealed, and record temporaries a crash left.
  reserveNext(*spool);
  auto stopping = makeSpool(std::make_shared<FailAtStation>(SpoolCommitStep::transactionWritten));
  const auto handle = stopping->reservePart(kRecordingID, SpoolTrack::system, 1, kPartCodec);
  writeFileBytes(handle.destination, patternBytes(100'000, 4));
  EXPECT_THROW(stopping->commitPart(handle, 30'000, 30'000, partTiming(1)), SpoolError);
  writeRecord(folder() / "system" / spool_layout::cipherTemporaryName(1), "half");
  writeRecord(folder() / "transactions" /
              spool_layout::transactionTemporaryName(SpoolTrack::system, 7));
  close();
  EXPECT_EQ(validation(), std::nullopt);

  const auto recovered =
      spool->recoverCommitTransactions(folder(), spool->loadManifest(kRecordingID));
  EXPECT_TRUE(recovered.staleTransaction);
  EXPECT_TRUE(recovered.reservationsRemain);
  EXPECT_EQ(recovered.manifest, spool->loadManifest(kRecordingID));
  EXPECT_FALSE(fs::exists(folder() / "transactions" /
                          spool_layout::transactionTemporaryName(SpoolTrack::system, 7)));
}

TEST_F(RecordingLayoutWithPartsUnderWay, ASealedPartIsRolledForwardOnlyWhenItVerifies) {
  // The commit stops as it starts the manifest write: the envelope has its final name.
  auto stopping =
      makeSpool(std::make_shared<FailAtStation>(SpoolWriteStep::staleTemporaryRemoved, 3));
  const auto handle = reserveNext(*stopping);
  EXPECT_THROW(stopping->commitPart(handle, 30'000, 30'000, partTiming(1)), SpoolError);
  close();
  const SpoolManifest before = spool->loadManifest(kRecordingID);
  ASSERT_EQ(before.parts.size(), 2u);

  const fs::path part = folder() / "microphone" / "000001.part";
  const auto sealed = readFileBytes(part);
  auto damaged = sealed;
  damaged.back() ^= 0x01;
  writeFileBytes(part, damaged);
  EXPECT_EQ(spoolErrorOf([&] { spool->recoverCommitTransactions(folder(), before); }),
            Code::authenticationFailed);
  EXPECT_EQ(spool->loadManifest(kRecordingID), before);

  writeFileBytes(part, sealed);
  const auto recovered = spool->recoverCommitTransactions(folder(), before);
  EXPECT_FALSE(recovered.staleTransaction);
  EXPECT_FALSE(recovered.reservationsRemain);
  ASSERT_EQ(recovered.manifest.parts.size(), 3u);
  EXPECT_EQ(recovered.manifest, spool->loadManifest(kRecordingID));
  EXPECT_EQ(streamed(SpoolTrack::microphone, 1), patternBytes(3'000, 3));
  EXPECT_TRUE(fs::is_empty(folder() / "transactions"));
  EXPECT_TRUE(fs::is_empty(folder() / "private"));
}

TEST_F(RecordingLayout, WithoutATransactionsFolderNothingIsRolledForward) {
  spool->createRecording(openManifest("rec-0003-abcdef"));
  const SpoolManifest manifest = spool->loadManifest("rec-0003-abcdef");
  const auto recovered = spool->recoverCommitTransactions(folder("rec-0003-abcdef"), manifest);
  EXPECT_EQ(recovered.manifest, manifest);
  EXPECT_FALSE(recovered.staleTransaction || recovered.reservationsRemain);
  EXPECT_TRUE(
      spool->recoverReservations(folder("rec-0003-abcdef"), manifest).plaintextNames.empty());

  writeRecord(folder("rec-0003-abcdef") / "transactions");
  EXPECT_EQ(
      spoolErrorOf([&] { spool->recoverCommitTransactions(folder("rec-0003-abcdef"), manifest); }),
      Code::unsafeLayout);
}

TEST_F(RecordingLayout, AnUnpairedRecordingNeedsItsLocalPolicy) {
  SpoolManifest manifest = openManifest("rec-0004-abcdef");
  manifest.deviceID = std::string(kUnpairedDeviceID);
  manifest.deploymentID = std::string(kUnpairedDeploymentID);
  spool->createAdHocRecording(manifest, false);
  EXPECT_EQ(
      spoolErrorOf([&] { spool->validateRecordingLayout(folder("rec-0004-abcdef"), manifest); }),
      std::nullopt);
  fs::remove(folder("rec-0004-abcdef") / "local-recording.json");
  EXPECT_EQ(
      spoolErrorOf([&] { spool->validateRecordingLayout(folder("rec-0004-abcdef"), manifest); }),
      Code::invalidManifest);
}

}  // namespace
}  // namespace lw::test
