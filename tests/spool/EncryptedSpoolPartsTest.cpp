#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "core/Text.h"
#include "spool/PartEnvelope.h"
#include "spool/SpoolLayout.h"
#include "support/SpoolStoreFixture.h"
#include "support/SeededRandomSource.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Code = SpoolError::Case;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kEightMiB = 8'388'608;

std::string digestOf(const Bytes& bytes) { return text::hexString(crypto::sha256(bytes)); }

std::vector<std::string> partsEntriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class EncryptedSpoolParts : public SpoolStoreTest {
 protected:
  void SetUp() override { spool->createRecording(openManifest()); }
};

TEST_F(EncryptedSpoolParts, AWholeRecordingIsStoredClosedAndReadBack) {
  // Two tracks; the microphone's last part is short, the system track stops early.
  const std::vector<std::pair<SpoolTrack, Bytes>> written = {
      {SpoolTrack::microphone, patternBytes(245'760, 1)},
      {SpoolTrack::system, patternBytes(245'760, 2)},
      {SpoolTrack::microphone, patternBytes(245'760, 3)},
      {SpoolTrack::system, patternBytes(65'536, 4)},
      {SpoolTrack::microphone, patternBytes(1'234, 5)},
  };
  std::map<SpoolTrack, std::int64_t> next;
  for (const auto& [track, bytes] : written) {
    const SpoolPart part = storePart(track, next[track]++, bytes);
    EXPECT_EQ(part.byteSize, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(part.plaintextSHA256, digestOf(bytes));
    EXPECT_EQ(part.cipher.ciphertextByteSize, *expectedCiphertextByteSize(part.byteSize, 2));
    EXPECT_EQ(part.codec, std::nullopt);  // the recording's own codec
  }
  SpoolGap gap;
  gap.track = SpoolTrack::system;
  gap.startOffsetMilliseconds = 60'000;
  gap.durationMilliseconds = 30'000;
  gap.startOffsetNanoseconds = 60'000'000'000ULL;
  gap.durationNanoseconds = 30'000'000'000ULL;
  gap.reason = "route_changed";
  spool->closeManifest(kRecordingID, "2026-03-01T09:15:01Z", {"Europe/Zurich", 60},
                       "2026-03-01T09:16:31Z", {gap}, {SpoolTrack::system});

  const SpoolManifest manifest = spool->loadManifest(kRecordingID);
  ASSERT_EQ(manifest.parts.size(), written.size());
  EXPECT_EQ(manifest.endedAt, "2026-03-01T09:16:31Z");
  EXPECT_EQ(manifest.startTimeZone, (RecordingStartTimeZone{"Europe/Zurich", 60}));
  EXPECT_EQ(manifest.gaps, std::vector<SpoolGap>{gap});
  EXPECT_EQ(manifest.partialTracks, std::vector<SpoolTrack>{SpoolTrack::system});
  EXPECT_EQ(partsEntriesOf(folder()), (std::vector<std::string>{"manifest.json", "microphone", "private",
                                                           "system", "transactions"}));
  EXPECT_TRUE(fs::is_empty(folder() / "private"));
  EXPECT_TRUE(fs::is_empty(folder() / "transactions"));
  EXPECT_EQ(partsEntriesOf(folder() / "microphone"),
            (std::vector<std::string>{"000000.part", "000001.part", "000002.part"}));

  for (std::size_t i = 0; i < written.size(); ++i) {
    const SpoolPart& part = manifest.parts[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(part.track, written[i].first);
    EXPECT_EQ(streamed(part.track, part.sequence), written[i].second);
    EXPECT_EQ(spool->partForUpload(kRecordingID, part.track, part.sequence), part);
    const fs::path file = folder() / toString(part.track) / spool_layout::partFileName(part.sequence);
    EXPECT_NO_THROW(spool->verifyStoredPart(file, part, kRecordingID, manifest.codec));
    struct stat status {};
    ::lstat(file.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
  // Every part has a nonce of its own.
  std::set<std::string> nonces;
  for (const auto& part : manifest.parts) nonces.insert(part.cipher.nonceB64);
  EXPECT_EQ(nonces.size(), manifest.parts.size());
}

TEST_F(EncryptedSpoolParts, SizesAtTheEdgesAndOneByteTooMany) {
  const SpoolPart empty = storePart(SpoolTrack::microphone, 0, {});
  EXPECT_EQ(empty.cipher.ciphertextByteSize, 16);
  EXPECT_EQ(streamed(SpoolTrack::microphone, 0), Bytes{});
  const Bytes largest = patternBytes(kEightMiB);
  const SpoolPart part = storePart(SpoolTrack::microphone, 1, largest);
  EXPECT_EQ(streamed(SpoolTrack::microphone, 1), largest);
  EXPECT_NO_THROW(spool->verifyStoredPart(folder() / "microphone" / "000001.part", part,
                                          kRecordingID, kPartCodec));

  const SpoolPrivatePartFile handle = spool->reservePart(kRecordingID, SpoolTrack::system, 0, kPartCodec);
  writeFileBytes(handle.destination, Bytes(kEightMiB + 1, 0));
  EXPECT_EQ(spoolErrorOf([&] { spool->commitPart(handle, 0, 30'000, partTiming(0)); }),
            Code::partTooLarge);
  EXPECT_FALSE(fs::exists(folder() / "system"));
  EXPECT_EQ(spool->loadManifest(kRecordingID).parts.size(), 2u);
}

TEST_F(EncryptedSpoolParts, OnlyTheHandleAsIssuedCommits) {
  const SpoolPrivatePartFile handle = spool->reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec);
  EXPECT_TRUE(fs::exists(handle.destination));
  EXPECT_TRUE(fs::exists(folder() / "transactions" / ".p11-reservation-microphone-000000.json"));
  EXPECT_EQ(spoolErrorOf([&] { spool->reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec); }),
            Code::unsafeLayout);

  SpoolPrivatePartFile changed = handle;
  changed.sequence = 1;
  SpoolPrivatePartFile forged = handle;
  forged.token = test::SeededRandomSource(99).uuid();
  std::unique_ptr<EncryptedSpool> other = makeSpool();
  for (const auto& [name, call] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"changed sequence", [&] { spool->commitPart(changed, 0, 30'000, partTiming(0)); }},
           {"never issued", [&] { spool->commitPart(forged, 0, 30'000, partTiming(0)); }},
           {"another spool", [&] { other->commitPart(handle, 0, 30'000, partTiming(0)); }},
       }) {
    SCOPED_TRACE(name);
    EXPECT_EQ(spoolErrorOf(call), Code::invalidPrivateHandle);
  }
  writeFileBytes(handle.destination, {1, 2, 3});
  spool->commitPart(handle, 0, 30'000, partTiming(0));
  // Committed once; the handle is spent.
  EXPECT_EQ(spoolErrorOf([&] { spool->commitPart(handle, 0, 30'000, partTiming(0)); }),
            Code::invalidPrivateHandle);
  EXPECT_EQ(spoolErrorOf([&] { spool->reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec); }),
            Code::duplicatePart);
  EXPECT_EQ(spoolErrorOf([&] { spool->reservePart(kRecordingID, SpoolTrack::microphone, -1, kPartCodec); }),
            Code::duplicatePart);
}

TEST_F(EncryptedSpoolParts, TimingAndCodecAreCheckedAgainstTheCommit) {
  const SpoolPrivatePartFile handle = spool->reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec);
  writeFileBytes(handle.destination, {1});
  const SpoolPartTiming timing{SpoolPartTiming::Available{1, 0, 29'999'999'999ULL, 479'999}};
  EXPECT_EQ(spoolErrorOf([&] { spool->commitPart(handle, 0, 30'000, timing); }), Code::duplicatePart);
  EXPECT_EQ(spoolErrorOf([&] { spool->commitPart(handle, 1, 29'999, timing); }), Code::duplicatePart);
  const SpoolPartTiming backwards{SpoolPartTiming::Available{1, 5, 5, 1}};
  EXPECT_EQ(spoolErrorOf([&] { spool->commitPart(handle, 0, 0, backwards); }), Code::invalidManifest);
  EXPECT_EQ(spool->commitPart(handle, 0, 29'999, timing).durationMilliseconds, 29'999);

  // Another production codec is kept on the part; anything else is refused at reservation.
  const SpoolCodec narrow{"m4a", "aac-lc", 8'000, 1, 16'000};
  const SpoolPrivatePartFile second = spool->reservePart(kRecordingID, SpoolTrack::microphone, 1, narrow);
  writeFileBytes(second.destination, {2});
  EXPECT_EQ(spool->commitPart(second, 30'000, 30'000, partTiming(1)).codec, narrow);
  EXPECT_EQ(streamed(SpoolTrack::microphone, 1), Bytes{2});
  const SpoolCodec stereo{"m4a", "aac-lc", 16'000, 2, 32'000};
  EXPECT_EQ(spoolErrorOf([&] { spool->reservePart(kRecordingID, SpoolTrack::system, 0, stereo); }),
            Code::codecMismatch);
}

TEST_F(EncryptedSpoolParts, AFullQuotaRefusesACommitAndKeepsTheReservation) {
  const SpoolPrivatePartFile handle = spool->reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec);
  writeFileBytes(handle.destination, patternBytes(1'000));
  capacity->usedBytes = SpoolPolicy{}.quotaBytes;
  EXPECT_EQ(spoolErrorOf([&] { spool->commitPart(handle, 0, 30'000, partTiming(0)); }),
            Code::quotaExceeded);
  EXPECT_TRUE(fs::exists(folder() / "transactions" / ".p11-reservation-microphone-000000.json"));
  // The reserve is the sealed file with the largest header: 1,000 + 20 + 4,125 bytes.
  capacity->usedBytes = SpoolPolicy{}.quotaBytes - 5'145;
  EXPECT_NO_THROW(spool->commitPart(handle, 0, 30'000, partTiming(0)));
}

// A remux that reverses the bytes, for the pcm frame count it expects; none for any other.
class ReversingRemux final : public SpoolPartRemuxing {
 public:
  std::optional<std::vector<std::uint8_t>> remuxPart(std::span<const std::uint8_t> written,
                                                     std::int64_t pcmFrameCount) override {
    asked.push_back(pcmFrameCount);
    if (pcmFrameCount != 480'000) return std::nullopt;
    return std::vector<std::uint8_t>(written.rbegin(), written.rend());
  }
  std::vector<std::int64_t> asked;
};

// What capture writes is remuxed when the part is sealed: the sealed part, its size and digest
// are the remux's, and the file stays as written until the part is listed. A file that does not
// remux to the part's frames is refused with its reservation and file kept for the launch.
TEST_F(EncryptedSpoolParts, APartIsSealedAsItsRemuxAndKeptAsWrittenUntilThen) {
  auto remux = std::make_shared<ReversingRemux>();
  auto remuxing = makeSpool(std::make_shared<NoSpoolFault>(), remux);
  const Bytes written = patternBytes(5'000, 7);
  const Bytes sealed(written.rbegin(), written.rend());

  const SpoolPrivatePartFile refused = remuxing->reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec);
  writeFileBytes(refused.destination, written);
  const SpoolPartTiming shorter{SpoolPartTiming::Available{1, 0, 30'000'000'000ULL, 479'000}};
  EXPECT_EQ(spoolErrorOf([&] { remuxing->commitPart(refused, 0, 30'000, shorter); }), Code::envelopeMalformed);
  EXPECT_EQ(readFileBytes(refused.destination), written);
  EXPECT_TRUE(fs::exists(folder() / "transactions" / ".p11-reservation-microphone-000000.json"));
  EXPECT_TRUE(spool->loadManifest(kRecordingID).parts.empty());

  const SpoolPart part = remuxing->commitPart(refused, 0, 30'000, partTiming(0));
  EXPECT_EQ(remux->asked, (std::vector<std::int64_t>{479'000, 480'000}));
  EXPECT_EQ(part.byteSize, static_cast<std::int64_t>(sealed.size()));
  EXPECT_EQ(part.plaintextSHA256, digestOf(sealed));
  EXPECT_EQ(streamed(SpoolTrack::microphone, 0), sealed);
  EXPECT_FALSE(fs::exists(refused.destination));
}

// A closed recording has said what it holds: a part reserved before the close, or one asked for
// after it, is refused before anything is written, and the manifest stays as closed.
TEST_F(EncryptedSpoolParts, AClosedRecordingTakesNoMoreParts) {
  storePart(SpoolTrack::microphone, 0, patternBytes(1'000, 1));
  const SpoolPrivatePartFile late = spool->reservePart(kRecordingID, SpoolTrack::microphone, 1, kPartCodec);
  writeFileBytes(late.destination, patternBytes(1'000, 2));
  spool->closeManifest(kRecordingID, "2026-03-01T09:15:01Z", {"UTC", 0}, "2026-03-01T09:16:01Z", {}, {});
  const std::vector<std::uint8_t> closed = readFileBytes(folder() / "manifest.json");
  const std::vector<std::string> transactions = partsEntriesOf(folder() / "transactions");

  EXPECT_EQ(spoolErrorOf([&] { spool->commitPart(late, 30'000, 30'000, partTiming(1)); }), Code::recordingClosed);
  EXPECT_EQ(spoolErrorOf([&] { spool->reservePart(kRecordingID, SpoolTrack::system, 0, kPartCodec); }),
            Code::recordingClosed);
  EXPECT_EQ(readFileBytes(folder() / "manifest.json"), closed);
  EXPECT_EQ(partsEntriesOf(folder() / "transactions"), transactions) << "nothing written for the refused part";
  EXPECT_EQ(partsEntriesOf(folder() / "microphone"), std::vector<std::string>{"000000.part"});
  EXPECT_FALSE(fs::exists(folder() / "system"));
}

TEST_F(EncryptedSpoolParts, APartOutOfOrderWaitsForItsPredecessorWithNothingSealed) {
  // Part 0's commit failed (say the disk was full); capture goes on with part 1.
  const SpoolPrivatePartFile first =
      spool->reservePart(kRecordingID, SpoolTrack::microphone, 0, kPartCodec);
  const SpoolPrivatePartFile second =
      spool->reservePart(kRecordingID, SpoolTrack::microphone, 1, kPartCodec);
  writeFileBytes(first.destination, patternBytes(1'000, 1));
  writeFileBytes(second.destination, patternBytes(1'000, 2));
  EXPECT_EQ(spoolErrorOf([&] { spool->commitPart(second, 30'000, 30'000, partTiming(1)); }),
            Code::missingOrReorderedPart);
  EXPECT_FALSE(fs::exists(folder() / "microphone"));
  EXPECT_TRUE(fs::exists(folder() / "transactions" / ".p11-reservation-microphone-000001.json"));
  EXPECT_TRUE(spool->loadManifest(kRecordingID).parts.empty());

  // Nothing stands in the way once the earlier part is in.
  spool->commitPart(first, 0, 30'000, partTiming(0));
  spool->commitPart(second, 30'000, 30'000, partTiming(1));
  EXPECT_EQ(spool->loadManifest(kRecordingID).parts.size(), 2u);
  EXPECT_EQ(spool->scanForRecovery().front().reason, RecoveryReason::healthy);
}

// A commit keeps the manifest it wrote, but never writes that back over a manifest another
// process or program changed meanwhile: the next commit reads the file again.
TEST_F(EncryptedSpoolParts, AManifestChangedBehindTheSpoolsBackIsReadAgainByTheNextCommit) {
  const auto replaceInPlace = [&](const fs::path& file, std::string_view from, std::string_view to) {
    // Same inode, same size, and the modification time put back as it was.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::vector<std::uint8_t> bytes = readFileBytes(file);
    std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    std::fstream(file, std::ios::in | std::ios::out | std::ios::binary).write(text.data(), text.size());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
  };
  struct Case {
    const char* name;
    std::function<void(std::string_view id)> change;
    std::function<void(const SpoolManifest&)> expect;
  };
  const std::vector<Case> cases = {
      {"another process sets the server's id",
       [&](std::string_view id) {
         SpoolLockRegistry otherProcess;
         auto random = std::make_shared<SystemRandomness>();
         EncryptedSpool other(root(), std::make_shared<SecretServiceRecordingKeyStore>(keychain, random), random,
                              capacity, std::make_shared<NoSpoolFault>(), SpoolPolicy{}, otherProcess);
         other.setServerRecordingID(id, "server-rec-0001");
       },
       [](const SpoolManifest& manifest) {
         EXPECT_EQ(manifest.serverRecordingID, "server-rec-0001");
         EXPECT_EQ(manifest.parts.size(), 2u);
       }},
      {"a program rewrites it in place",
       [&](std::string_view id) {
         replaceInPlace(folder(id) / "manifest.json", R"("device-0001")", R"("device-0002")");
       },
       [](const SpoolManifest& manifest) {
         EXPECT_EQ(manifest.deviceID, "device-0002");
         EXPECT_EQ(manifest.parts.size(), 2u);
       }},
  };
  int number = 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::string id = "rec-100" + std::to_string(++number) + "-abcdef";
    spool->createRecording(openManifest(id));
    storePart(SpoolTrack::microphone, 0, patternBytes(1'000, 1), id);
    const SpoolPrivatePartFile next = spool->reservePart(id, SpoolTrack::microphone, 1, kPartCodec);
    writeFileBytes(next.destination, patternBytes(1'000, 2));
    testCase.change(id);
    spool->commitPart(next, 30'000, 30'000, partTiming(1));
    testCase.expect(spool->loadManifest(id));
  }

  // A part taken out of the list behind the spool's back is missing for the next commit too.
  storePart(SpoolTrack::microphone, 0, patternBytes(1'000, 1));
  const SpoolPrivatePartFile next = spool->reservePart(kRecordingID, SpoolTrack::microphone, 1, kPartCodec);
  writeFileBytes(next.destination, patternBytes(1'000, 2));
  SpoolManifest shortened = spool->loadManifest(kRecordingID);
  shortened.parts.clear();
  writeManifest(shortened, folder());
  EXPECT_EQ(spoolErrorOf([&] { spool->commitPart(next, 30'000, 30'000, partTiming(1)); }),
            Code::missingOrReorderedPart);
  EXPECT_TRUE(spool->loadManifest(kRecordingID).parts.empty());
}

TEST_F(EncryptedSpoolParts, ClosingHappensOnceAndKeepsTheManifestsStart) {
  SpoolManifest started = openManifest("rec-0002-abcdef");
  started.startedAt = "2026-03-01T09:00:00Z";
  started.startTimeZone = RecordingStartTimeZone{"UTC", 0};
  started.partialTracks = std::vector<SpoolTrack>{SpoolTrack::system};
  spool->createRecording(started);
  const std::string id = started.clientRecordingID;
  const std::vector<SpoolTrack> partial{SpoolTrack::microphone, SpoolTrack::microphone,
                                        SpoolTrack::system};

  SpoolGap zero;
  zero.startOffsetNanoseconds = 0;
  zero.durationNanoseconds = 0;
  zero.reason = "unknown";
  SpoolGap rounded = zero;
  rounded.durationNanoseconds = 1'500'000;
  rounded.durationMilliseconds = 2;
  const std::string before = text::hexString(crypto::sha256(readFileBytes(folder(id) / "manifest.json")));
  for (const auto& gap : {zero, rounded}) {
    EXPECT_EQ(spoolErrorOf([&] {
                spool->closeManifest(id, "2026-03-01T09:15:00Z", {"UTC", 0}, "2026-03-01T10:00:00Z",
                                     {gap}, partial);
              }),
              Code::invalidManifest);
  }
  EXPECT_EQ(spoolErrorOf([&] {
              spool->closeManifest(id, "2026-03-01 09:15", {"UTC", 0}, "2026-03-01T10:00:00Z", {}, {});
            }),
            Code::invalidManifest);
  EXPECT_EQ(text::hexString(crypto::sha256(readFileBytes(folder(id) / "manifest.json"))), before);
  EXPECT_FALSE(spool->isManifestClosed(id));
  EXPECT_TRUE(fs::exists(folder(id) / "in-progress"));

  spool->closeManifest(id, "2026-03-01T09:15:00Z", {"Europe/Rome", 60}, "2026-03-01T10:00:00Z", {},
                       partial);
  const SpoolManifest closed = spool->loadManifest(id);
  EXPECT_EQ(closed.startedAt, "2026-03-01T09:00:00Z");
  EXPECT_EQ(closed.startTimeZone, (RecordingStartTimeZone{"UTC", 0}));
  EXPECT_EQ(closed.partialTracks, (std::vector<SpoolTrack>{SpoolTrack::system, SpoolTrack::microphone}));
  EXPECT_FALSE(fs::exists(folder(id) / "in-progress"));

  // The same close again writes nothing but clears a marker a crash left; another end is refused.
  struct stat first {}, second {};
  ::lstat((folder(id) / "manifest.json").c_str(), &first);
  writeFileBytes(folder(id) / "in-progress", {});
  spool->closeManifest(id, "2026-03-01T09:15:00Z", {"UTC", 0}, "2026-03-01T10:00:00Z", {}, {});
  ::lstat((folder(id) / "manifest.json").c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_FALSE(fs::exists(folder(id) / "in-progress"));
  EXPECT_EQ(spoolErrorOf([&] {
              spool->closeManifest(id, "2026-03-01T09:15:00Z", {"UTC", 0}, "2026-03-01T10:00:01Z", {}, {});
            }),
            Code::invalidManifest);
  writeFileBytes(folder(id) / "in-progress", {});
  EXPECT_TRUE(spool->isManifestClosed(id));
  EXPECT_FALSE(fs::exists(folder(id) / "in-progress"));
}

TEST_F(EncryptedSpoolParts, CaptureGapsKeptBeforeTheCloseAreListedOnce) {
  const auto gapAt = [](SpoolTrack track, std::uint64_t startNanoseconds, std::uint64_t durationNanoseconds) {
    return SpoolGap{track,
                    static_cast<std::int64_t>(startNanoseconds / 1'000'000),
                    static_cast<std::int64_t>(durationNanoseconds / 1'000'000),
                    startNanoseconds,
                    durationNanoseconds,
                    "source_unavailable"};
  };
  const SpoolGap first = gapAt(SpoolTrack::microphone, 30'000'000'000, 106'000'000);
  const SpoolGap other = gapAt(SpoolTrack::system, 12'000'000'000, 168'400'000);
  const SpoolGap last = gapAt(SpoolTrack::microphone, 60'106'000'000, 150'000'000);
  SpoolGap broken = first;
  broken.durationMilliseconds = 107;

  storePart(SpoolTrack::microphone, 0, patternBytes(600, 1));
  EXPECT_EQ(spoolErrorOf([&] { spool->storeGaps(kRecordingID, {other, broken}); }), Code::invalidManifest);
  EXPECT_TRUE(spool->loadManifest(kRecordingID).gaps.empty());
  spool->storeGaps(kRecordingID, {first, other});
  // Kept again with the next part's: the manifest does not change.
  struct stat before {}, after {};
  ::lstat((folder() / "manifest.json").c_str(), &before);
  spool->storeGaps(kRecordingID, {first});
  ::lstat((folder() / "manifest.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The next commit lists its part beside them.
  const SpoolPrivatePartFile handle = spool->reservePart(kRecordingID, SpoolTrack::microphone, 1, kPartCodec);
  writeFileBytes(handle.destination, patternBytes(600, 2));
  spool->commitPart(handle, 30'106, 30'000,
                    SpoolPartTiming{SpoolPartTiming::Available{1, 30'106'000'000, 60'106'000'000, 480'000}});
  EXPECT_EQ(spool->loadManifest(kRecordingID).gaps, (std::vector<SpoolGap>{first, other}));
  EXPECT_EQ(spool->loadManifest(kRecordingID).parts.size(), 2U);

  // The close hands every gap of the run; each is listed once, in the order first kept.
  spool->closeManifest(kRecordingID, "2026-03-01T09:15:00Z", {"UTC", 0}, "2026-03-01T09:16:01Z",
                       {other, first, last}, {});
  EXPECT_EQ(spool->loadManifest(kRecordingID).gaps, (std::vector<SpoolGap>{first, other, last}));
  EXPECT_EQ(spoolErrorOf([&] { spool->storeGaps(kRecordingID, {last}); }), Code::recordingClosed);
}

TEST_F(EncryptedSpoolParts, TheServerRecordingIdIsSetOnce) {
  spool->setServerRecordingID(kRecordingID, "server-rec-0001");
  spool->setServerRecordingID(kRecordingID, "server-rec-0001");
  EXPECT_EQ(spool->loadManifest(kRecordingID).serverRecordingID, "server-rec-0001");
  EXPECT_EQ(spoolErrorOf([&] { spool->setServerRecordingID(kRecordingID, "server-rec-0002"); }),
            Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] { spool->setServerRecordingID(kRecordingID, "bad id"); }),
            Code::invalidManifest);
  EXPECT_EQ(spoolErrorOf([&] { spool->setServerRecordingID("rec-001", "server-rec-0001"); }),
            Code::invalidIdentifier);
}

TEST_F(EncryptedSpoolParts, StreamingRunsOutsideTheSpoolsLock) {
  const Bytes bytes = patternBytes(3 * 65'536, 9);
  storePart(SpoolTrack::microphone, 0, bytes);
  const SpoolPrivatePartFile next = spool->reservePart(kRecordingID, SpoolTrack::microphone, 1, kPartCodec);
  writeFileBytes(next.destination, {4, 5, 6});

  const std::shared_ptr<std::mutex> shared = locks.lockFor(root());
  int chunks = 0;
  spool->streamDecryptedPart(kRecordingID, SpoolTrack::microphone, 0, [&](std::span<const std::uint8_t>) {
    ++chunks;
    // While the upload waits on its consumer, capture goes on committing parts.
    ASSERT_TRUE(shared->try_lock());
    shared->unlock();
    if (chunks == 1) spool->commitPart(next, 30'000, 30'000, partTiming(1));
  });
  EXPECT_EQ(chunks, 3);
  EXPECT_EQ(streamed(SpoolTrack::microphone, 1), (Bytes{4, 5, 6}));

  // A consumer's error ends the stream after the chunk it refused, and reaches the caller.
  chunks = 0;
  EXPECT_THROW(spool->streamDecryptedPart(kRecordingID, SpoolTrack::microphone, 0,
                                          [&](std::span<const std::uint8_t>) {
                                            if (++chunks == 2) throw std::runtime_error("network gone");
                                          }),
               std::runtime_error);
  EXPECT_EQ(chunks, 2);
}

TEST_F(EncryptedSpoolParts, TheReadPathRefusesWhatDoesNotMatch) {
  const Bytes bytes = patternBytes(100'000, 3);
  const SpoolPart part = storePart(SpoolTrack::microphone, 0, bytes);
  const fs::path file = folder() / "microphone" / "000000.part";
  const std::optional<SpoolCodec> codec = kPartCodec;

  SpoolPart otherDigest = part;
  otherDigest.plaintextSHA256 = std::string(64, 'a');
  SpoolPart otherSize = part;
  otherSize.byteSize = 100'001;
  SpoolPart paddedNonce = part;
  paddedNonce.cipher.nonceB64 = part.cipher.nonceB64.substr(0, 15) + "=";
  SpoolPart otherVersion = part;
  otherVersion.cipher.envelopeVersion = 3;
  struct Case {
    const char* name;
    std::function<void()> call;
    Code expected;
  };
  const Case cases[] = {
      {"other digest", [&] { spool->verifyStoredPart(file, otherDigest, kRecordingID, codec); },
       Code::authenticationFailed},
      {"other size", [&] { spool->verifyStoredPart(file, otherSize, kRecordingID, codec); },
       Code::envelopeMalformed},
      {"padded nonce", [&] { spool->verifyStoredPart(file, paddedNonce, kRecordingID, codec); },
       Code::invalidManifest},
      {"envelope version 3", [&] { spool->verifyStoredPart(file, otherVersion, kRecordingID, codec); },
       Code::invalidManifest},
      {"no codec at all", [&] { spool->verifyStoredPart(file, part, kRecordingID, std::nullopt); },
       Code::invalidManifest},
      {"missing file", [&] { spool->verifyStoredPart(file.parent_path() / "000009.part", part, kRecordingID, codec); },
       Code::unsafeLayout},
      {"no such part", [&] { spool->partForUpload(kRecordingID, SpoolTrack::system, 0); }, Code::invalidManifest},
      {"no such stream", [&] { streamed(SpoolTrack::microphone, 1); }, Code::invalidManifest},
      {"7-character id", [&] { spool->partForUpload("rec-001", SpoolTrack::microphone, 0); },
       Code::invalidIdentifier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spoolErrorOf(c.call), c.expected);
  }

  keychain->deleteItem(kRecordingKeyService, kRecordingID);
  EXPECT_EQ(spoolErrorOf([&] { streamed(SpoolTrack::microphone, 0); }), Code::missingKey);
  EXPECT_EQ(spoolErrorOf([&] { spool->verifyStoredPart(file, part, kRecordingID, codec); }),
            Code::missingKey);
}

TEST_F(EncryptedSpoolParts, ALegacyPartIsVerifiedButNeverUploaded) {
  const Bytes plaintext = patternBytes(5'000, 4);
  const SpoolNonce nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const crypto::SecureBytes key = *keychain->copy(kRecordingKeyService, kRecordingID);
  const EnvelopeBytes metadata =
      makePartMetadata(kRecordingID, SpoolTrack::microphone, 0, kPartCodec, 5'000);
  fs::create_directory(folder() / "microphone", folder());
  writeFileBytes(folder() / "microphone" / "000000.part",
                 sealLegacyEnvelope(key, nonce, metadata, plaintext));

  SpoolManifest manifest = spool->loadManifest(kRecordingID);
  SpoolPart part;
  part.sequence = 0;
  part.durationMilliseconds = 30'000;
  part.timing = partTiming(0);
  part.byteSize = 5'000;
  part.plaintextSHA256 = digestOf(plaintext);
  part.cipher = SpoolCipher{1, "AES-256-GCM", encodeNonceBase64(nonce), 5'016};
  manifest.parts.push_back(part);
  writeManifest(manifest, folder());

  const fs::path file = folder() / "microphone" / "000000.part";
  EXPECT_NO_THROW(spool->verifyStoredPart(file, part, kRecordingID, manifest.codec));
  EXPECT_EQ(spoolErrorOf([&] { spool->partForUpload(kRecordingID, SpoolTrack::microphone, 0); }),
            Code::legacyQMF1UploadNotSupported);
  EXPECT_EQ(spoolErrorOf([&] { streamed(SpoolTrack::microphone, 0); }), Code::invalidManifest);

  SpoolPart otherDigest = part;
  otherDigest.plaintextSHA256 = std::string(64, 'b');
  EXPECT_EQ(spoolErrorOf([&] { spool->verifyStoredPart(file, otherDigest, kRecordingID, manifest.codec); }),
            Code::authenticationFailed);
}

}  // namespace
}  // namespace lw::test
