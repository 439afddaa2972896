#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "spool/SpoolLayout.h"
#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;
using CreationStatus = SpoolCapacityStatus;

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kGiB = 1'024 * kMiB;

mode_t creationModeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 0777;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class EncryptedSpoolCreation : public SpoolStoreTest {};

TEST_F(EncryptedSpoolCreation, CapacityKeepsTheQuotaAndTheVolumesFreeSpace) {
  struct Row {
    const char* name;
    std::int64_t freeBytes;
    std::int64_t usedBytes;
    std::int64_t request;
    CreationStatus forCreation;
    CreationStatus forCommit;
  };
  const Row rows[] = {
      {"plenty", 10 * kGiB, 0, 0, CreationStatus::available, CreationStatus::available},
      {"70 MiB free", 70 * kMiB, 0, 0, CreationStatus::nearLimit, CreationStatus::nearLimit},
      {"60 MiB free", 60 * kMiB, 0, 0, CreationStatus::refused, CreationStatus::refusedForCommit},
      {"the request eats into the minimum", 100 * kMiB, 0, 37 * kMiB, CreationStatus::refused,
       CreationStatus::refusedForCommit},
      {"exactly the minimum left", 100 * kMiB, 0, 36 * kMiB, CreationStatus::nearLimit, CreationStatus::nearLimit},
      {"a volume that reports nothing", 0, 0, 0, CreationStatus::refused, CreationStatus::refusedForCommit},
      {"within the warning of the quota", 10 * kGiB, kGiB - 128 * kMiB + 1, 0, CreationStatus::nearLimit,
       CreationStatus::nearLimit},
      {"just below the warning", 10 * kGiB, kGiB - 128 * kMiB, 0, CreationStatus::available, CreationStatus::available},
      {"quota reached", 10 * kGiB, kGiB, 0, CreationStatus::nearLimit, CreationStatus::nearLimit},
      {"quota passed by a byte", 10 * kGiB, kGiB, 1, CreationStatus::refused, CreationStatus::refusedForCommit},
      {"a sum beyond 64 bits", 10 * kGiB, std::numeric_limits<std::int64_t>::max(), 1,
       CreationStatus::refused, CreationStatus::refusedForCommit},
  };
  fs::create_directories(root());  // the used bytes are asked for only once the root exists
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capacity->freeBytes = row.freeBytes;
    capacity->usedBytes = row.usedBytes;
    EXPECT_EQ(spool->capacityStatus(row.request, false), row.forCreation);
    EXPECT_EQ(spool->capacityStatus(row.request, true), row.forCommit);
  }
  EXPECT_EQ(spoolErrorOf([&] { spool->capacityStatus(-1, false); }), Code::quotaExceeded);
  capacity->failing = true;
  EXPECT_EQ(spoolErrorOf([&] { spool->capacityStatus(0, false); }), Code::capacityUnavailable);
}

TEST_F(EncryptedSpoolCreation, UsedBytesAreEveryEntryBelowTheRootALinkByItsOwnSize) {
  fs::create_directories(root() / "a" / "microphone");
  writeFileBytes(root() / "a" / "manifest.json", std::vector<std::uint8_t>(100));
  writeFileBytes(root() / "a" / "microphone" / ".p11-cipher-000000.tmp", std::vector<std::uint8_t>(20));
  writeFileBytes(root() / ".p11-finalization-a.json", std::vector<std::uint8_t>(3));
  EXPECT_EQ(measureAllocatedSize(root()), 123);
  EXPECT_EQ(FileSystemCapacity().allocatedSize(root() / "a" / "manifest.json"), 100);

  // Links below the root are counted as links, never followed: one to a large folder outside, one
  // to the root itself (a loop) and a dangling one.
  fs::create_directories(temp.path() / "outside");
  writeFileBytes(temp.path() / "outside" / "big", std::vector<std::uint8_t>(5000));
  const std::string outside = (temp.path() / "outside").string();
  fs::create_directory_symlink(temp.path() / "outside", root() / "a" / "link");
  fs::create_directory_symlink(root(), root() / "a" / "microphone" / "loop");
  fs::create_symlink("missing", root() / "dangling");
  EXPECT_EQ(measureAllocatedSize(root()),
            123 + static_cast<std::int64_t>(outside.size() + root().string().size() + 7));

  // The measured path itself is the spool's root: a link there is still refused.
  fs::create_directory_symlink(root(), temp.path() / "linked-root");
  EXPECT_EQ(spoolErrorOf([&] { measureAllocatedSize(temp.path() / "linked-root"); }),
            Code::unsafeLayout);
}

// A stray link anywhere in the spool is measured like any foreign entry: creation and commits go on.
TEST_F(EncryptedSpoolCreation, ALinkInTheSpoolNeverStopsCapture) {
  spool->createRecording(openManifest());
  fs::create_directory_symlink(temp.path(), root() / "stray-link");
  const auto part = storePart(SpoolTrack::microphone, 0, std::vector<std::uint8_t>(1000, 7));
  EXPECT_EQ(spool->loadManifest(kRecordingID).parts, std::vector<SpoolPart>{part});
  spool->createRecording(openManifest("rec-0002-abcdef"));
}

TEST_F(EncryptedSpoolCreation, ACreatedRecordingIsOpenKeyedAndPrivate) {
  const mode_t previous = ::umask(022);
  spool->createRecording(openManifest());
  ::umask(previous);
  EXPECT_EQ(entriesOf(folder()), (std::vector<std::string>{"in-progress", "manifest.json"}));
  EXPECT_EQ(creationModeOf(root()), 0700u);
  EXPECT_EQ(creationModeOf(folder()), 0700u);
  EXPECT_EQ(creationModeOf(folder() / "manifest.json"), 0600u);
  EXPECT_EQ(creationModeOf(folder() / "in-progress"), 0600u);
  EXPECT_EQ(spool->loadManifest(kRecordingID), openManifest());
  const auto key = keychain->copy(kRecordingKeyService, kRecordingID);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);

  EXPECT_EQ(spoolErrorOf([&] { spool->createRecording(openManifest()); }), Code::duplicatePart);
  EXPECT_TRUE(*keychain->copy(kRecordingKeyService, kRecordingID) == *key);
}

TEST_F(EncryptedSpoolCreation, CreationIsRefusedBeforeAnythingIsWritten) {
  SpoolManifest invalid = openManifest("rec-0002-abcdef");
  invalid.createdAt = "yesterday";
  EXPECT_EQ(spoolErrorOf([&] { spool->createRecording(invalid); }), Code::invalidManifest);

  capacity->freeBytes = 60 * kMiB;
  EXPECT_EQ(spoolErrorOf([&] { spool->createRecording(openManifest("rec-0003-abcdef")); }),
            Code::capacityUnavailable);
  capacity->freeBytes = 70 * kMiB;
  spool->createRecording(openManifest("rec-0004-abcdef"));

  // A finalized recording's tombstone, or a deleted one's marker, keeps its id from coming back.
  const std::string tombstone = spool_layout::finalizationTombstoneName("rec-0005-abcdef");
  const std::string deletion = spool_layout::failedDeletionMarkerName("rec-0006-abcdef");
  for (const auto& [id, record] :
       {std::pair{"rec-0005-abcdef", tombstone}, std::pair{"rec-0006-abcdef", deletion}}) {
    writeFileBytes(root() / record, {});
    EXPECT_EQ(spoolErrorOf([&] { spool->createRecording(openManifest(id)); }), Code::duplicatePart)
        << id;
  }
  EXPECT_EQ(entriesOf(root()), (std::vector<std::string>{tombstone, deletion, "rec-0004-abcdef"}));
}

TEST_F(EncryptedSpoolCreation, AnInterruptedCreationIsReplacedAndAnythingElseIsKept) {
  spool->ensureRootDirectory();
  fs::create_directory(folder());
  writeFileBytes(folder() / ".p11-begin", {});
  writeFileBytes(folder() / ".p11-manifest.tmp", {1, 2});
  keychain->add(kRecordingKeyService, kRecordingID, std::vector<std::uint8_t>(32, 7));
  EXPECT_TRUE(spool->isAbandonedCreation(folder()));
  spool->createRecording(openManifest());
  EXPECT_EQ(entriesOf(folder()), (std::vector<std::string>{"in-progress", "manifest.json"}));
  EXPECT_FALSE(*keychain->copy(kRecordingKeyService, kRecordingID) ==
               crypto::SecureBytes(std::vector<std::uint8_t>(32, 7)));

  // An abandoned folder never takes another recording's key with it.
  fs::create_directory(folder("rec-0003-abcdef"));
  writeFileBytes(folder("rec-0003-abcdef") / ".p11-begin", {});
  EXPECT_EQ(spoolErrorOf([&] {
              spool->removeAbandonedCreation(folder("rec-0003-abcdef"), kRecordingID);
            }),
            Code::unsafeLayout);
  EXPECT_TRUE(keychain->copy(kRecordingKeyService, kRecordingID).has_value());
  spool->removeAbandonedCreation(folder("rec-0003-abcdef"), "rec-0003-abcdef");
  EXPECT_FALSE(fs::exists(folder("rec-0003-abcdef")));

  // Once capture has written into it, a folder is never an abandoned creation.
  const std::string other = "rec-0002-abcdef";
  fs::create_directories(folder(other) / "microphone");
  writeFileBytes(folder(other) / ".p11-begin", {});
  writeFileBytes(folder(other) / "microphone" / "000000.part", {1});
  EXPECT_FALSE(spool->isAbandonedCreation(folder(other)));
  EXPECT_EQ(spoolErrorOf([&] { spool->createRecording(openManifest(other)); }), Code::duplicatePart);
  EXPECT_EQ(spoolErrorOf([&] { spool->removeAbandonedCreation(folder(other), other); }),
            Code::cleanupFailed);
  EXPECT_TRUE(fs::exists(folder(other) / "microphone" / "000000.part"));

  fs::create_directory(folder("rec-empty-0001"));
  EXPECT_FALSE(spool->isAbandonedCreation(folder("rec-empty-0001")));
  fs::create_symlink(temp.path(), folder("rec-link-0001"));
  EXPECT_EQ(spoolErrorOf([&] { spool->isAbandonedCreation(folder("rec-link-0001")); }),
            Code::unsafeLayout);
}

// A keychain that refuses everything, as a locked one does.
class LockedKeychain final : public Keychain {
 public:
  void add(std::string_view, std::string_view, std::span<const std::uint8_t>) override { refuse(); }
  std::optional<crypto::SecureBytes> copy(std::string_view, std::string_view) override { refuse(); }
  void update(std::string_view, std::string_view, std::span<const std::uint8_t>) override { refuse(); }
  bool deleteItem(std::string_view, std::string_view) override { refuse(); }

 private:
  [[noreturn]] static void refuse() { throw KeychainError(KeychainError::Code::unavailable); }
};

TEST_F(EncryptedSpoolCreation, TheKeychainNeverStopsACreation) {
  // A key left under the id by an earlier run is never overwritten: the recording takes it, as it
  // takes one that a call past its limit stored after all.
  const std::vector<std::uint8_t> earlier(32, 7);
  keychain->add(kRecordingKeyService, kRecordingID, earlier);
  spool->createRecording(openManifest());
  EXPECT_EQ(entriesOf(folder()), (std::vector<std::string>{"in-progress", "manifest.json"}));
  const auto kept = keychain->copy(kRecordingKeyService, kRecordingID);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(kept->data(), kept->data() + kept->size()), earlier);
  storePart(SpoolTrack::microphone, 0, patternBytes(100));
  EXPECT_EQ(streamed(SpoolTrack::microphone, 0), patternBytes(100));

  // A keychain that does not answer: the recording is there all the same, its key pending.
  auto random = std::make_shared<SystemRandomness>();
  EncryptedSpool locked(
      root(),
      std::make_shared<SecretServiceRecordingKeyStore>(std::make_shared<LockedKeychain>(), random),
      random, capacity, std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
  locked.createRecording(openManifest("rec-0002-abcdef"));
  EXPECT_EQ(entriesOf(folder("rec-0002-abcdef")),
            (std::vector<std::string>{"in-progress", "key-pending", "manifest.json"}));
}

TEST_F(EncryptedSpoolCreation, AdHocAndAssociatedRecordingsCarryTheirLocalPolicy) {
  SpoolManifest unpaired = openManifest("rec-unpaired-01");
  unpaired.deviceID = std::string(kUnpairedDeviceID);
  unpaired.deploymentID = std::string(kUnpairedDeploymentID);
  spool->createAdHocRecording(unpaired, true);
  EXPECT_EQ(spool->loadLocalRecordingPolicy("rec-unpaired-01"),
            (LocalRecordingPolicy{1, "rec-unpaired-01", true, true, std::nullopt}));
  EXPECT_EQ(creationModeOf(folder("rec-unpaired-01") / "local-recording.json"), 0600u);

  spool->createAdHocRecording(openManifest("rec-paired-0001"), false);
  EXPECT_EQ(spool->loadLocalRecordingPolicy("rec-paired-0001"),
            (LocalRecordingPolicy{1, "rec-paired-0001", false, false, std::nullopt}));

  SpoolManifest associated = openManifest("rec-assoc-0001");
  associated.association = SpoolAssociation{"claim-0001", "meeting-0001"};
  associated.associationWasPresent = true;
  associated.serverRecordingID = "server-rec-0001";
  spool->createAssociatedRecording(associated, false);
  const auto policy = spool->loadLocalRecordingPolicy("rec-assoc-0001");
  ASSERT_TRUE(policy && policy->associatedCancellationKey);
  const auto key = Uuid::parse(*policy->associatedCancellationKey);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*policy->associatedCancellationKey, key->uppercaseString());

  SpoolManifest halfUnpaired = openManifest("rec-half-00001");
  halfUnpaired.deviceID = std::string(kUnpairedDeviceID);
  SpoolManifest adHocWithServer = openManifest("rec-server-0001");
  adHocWithServer.serverRecordingID = "server-rec-0002";
  SpoolManifest associatedUnpaired = associated;
  associatedUnpaired.clientRecordingID = "rec-assoc-0002";
  associatedUnpaired.deviceID = std::string(kUnpairedDeviceID);
  associatedUnpaired.deploymentID = std::string(kUnpairedDeploymentID);
  SpoolManifest associatedFinalized = associated;
  associatedFinalized.clientRecordingID = "rec-assoc-0003";
  associatedFinalized.finalization.state = SpoolFinalizationState::requested;
  associatedFinalized.finalization.localManifestSHA256 = std::string(64, 'a');
  EXPECT_EQ(spoolErrorOf([&] { spool->createAdHocRecording(halfUnpaired, false); }), Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] { spool->createAdHocRecording(adHocWithServer, false); }), Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] { spool->createAdHocRecording(associated, false); }), Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] { spool->createAssociatedRecording(openManifest("rec-plain-0001"), false); }),
            Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] { spool->createAssociatedRecording(associatedUnpaired, false); }),
            Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] { spool->createAssociatedRecording(associatedFinalized, false); }),
            Code::invalidManifest);
  for (const char* id : {"rec-half-00001", "rec-server-0001", "rec-plain-0001", "rec-assoc-0002",
                         "rec-assoc-0003"}) {
    EXPECT_FALSE(fs::exists(folder(id))) << id;
  }
}

TEST_F(EncryptedSpoolCreation, ThePolicyIsWrittenOnceAndReadStrictly) {
  spool->createRecording(openManifest());
  EXPECT_EQ(spool->loadLocalRecordingPolicy(kRecordingID), std::nullopt);

  writeFileBytes(folder() / ".local-recording.tmp", {});
  EXPECT_EQ(spoolErrorOf([&] { spool->writeLocalRecordingPolicy(openManifest(), false, std::nullopt); }),
            Code::unsafeLayout);
  fs::remove(folder() / ".local-recording.tmp");
  spool->writeLocalRecordingPolicy(openManifest(), false, std::nullopt);
  fs::remove(folder() / ".local-recording.tmp");
  EXPECT_EQ(spoolErrorOf([&] { spool->writeLocalRecordingPolicy(openManifest(), true, std::nullopt); }),
            Code::unsafeLayout);
  EXPECT_FALSE(spool->loadLocalRecordingPolicy(kRecordingID)->keepAnyLength);

  const fs::path file = folder() / "local-recording.json";
  struct Case {
    const char* name;
    std::string contents;
    mode_t mode;
    Code expected;
  };
  const Case cases[] = {
      {"other recording",
       R"({"version":1,"clientRecordingID":"rec-0002-abcdef","keepAnyLength":true,"originallyUnbound":false})",
       0600, Code::invalidManifest},
      {"version 2",
       R"({"version":2,"clientRecordingID":"rec-0001-abcdef","keepAnyLength":true,"originallyUnbound":false})",
       0600, Code::invalidManifest},
      {"not JSON", "{", 0600, Code::invalidManifest},
      {"readable by others",
       R"({"version":1,"clientRecordingID":"rec-0001-abcdef","keepAnyLength":true,"originallyUnbound":false})",
       0644, Code::unsafeLayout},
      {"over 4,096 bytes", std::string(4'097, ' '), 0600, Code::partTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << c.contents;
    ::chmod(file.c_str(), c.mode);
    EXPECT_EQ(spoolErrorOf([&] { spool->loadLocalRecordingPolicy(kRecordingID); }), c.expected);
  }
  // Keys it does not know are ignored.
  std::ofstream(file, std::ios::trunc)
      << R"({"version":1,"clientRecordingID":"rec-0001-abcdef","keepAnyLength":true,"originallyUnbound":false,"later":1})";
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(spool->loadLocalRecordingPolicy(kRecordingID)->keepAnyLength);
}

}  // namespace
}  // namespace lw::test
