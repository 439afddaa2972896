// What a crash or a power loss leaves of a part, damaged, through the real launch close: real
// leftovers the production coder wrote, cut, with one byte of a fragment's header changed, with
// zeros where blocks never reached the disk. The launch never reads outside the file, keeps
// exactly the whole fragments before the first damaged one, seals them as a part that FFmpeg
// decodes to the frames the manifest declares at the part's own rate, and states every lost
// stretch as a recovery gap.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Text.h"
#include "platform/ffmpeg/FfmpegDecoding.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "spool/EncryptedSpool.h"
#include "spool/RecordingFinalizeRequest.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolTestSupport.h"
#include "support/SpeechLikeSignal.h"
#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

constexpr std::int64_t kInputRate = 48'000;
constexpr std::int64_t kOutputRate = 16'000;
constexpr std::int64_t kAacFrame = 1'024;
// The recording's codec as capture states it, which a part at 16 kHz must not take as its own.
const SpoolCodec kRecordingCodec{"m4a", "aac-lc", 48'000, 1, 64'000};

// A box of the file as its writer laid it out.
struct Box {
  std::size_t start = 0;
  std::size_t payload = 0;
  std::size_t end = 0;
};

std::uint32_t bigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

// The boxes of one type within [from, to), in order; the writer uses 32-bit sizes only.
std::vector<Box> boxes(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to, const char* type) {
  std::vector<Box> found;
  for (std::size_t at = from; at + 8 <= to;) {
    const std::size_t size = bigEndian32(bytes, at);
    if (size < 8 || at + size > to) break;
    if (std::memcmp(bytes.data() + at + 4, type, 4) == 0) found.push_back({at, at + 8, at + size});
    at += size;
  }
  return found;
}

Box only(const std::vector<std::uint8_t>& bytes, const Box& parent, const char* type) {
  const std::vector<Box> found = boxes(bytes, parent.payload, parent.end, type);
  EXPECT_EQ(found.size(), 1U) << type;
  return found.empty() ? Box{} : found[0];
}

// One fragment as the test reads it: where its boxes are and how many AAC frames it holds.
struct Fragment {
  Box moof;
  Box mdat;
  Box tfhd;
  Box tfdt;
  Box trun;
  std::int64_t packets = 0;
};

// A leftover and where its fragments and its track's time scale are.
struct Leftover {
  std::vector<std::uint8_t> bytes;
  std::vector<Fragment> fragments;
  std::size_t mdhd = 0;  // the payload of the track's media header
};

Leftover layoutOf(std::vector<std::uint8_t> bytes) {
  Leftover leftover;
  leftover.bytes = std::move(bytes);
  const std::vector<std::uint8_t>& b = leftover.bytes;
  const Box whole{0, 0, b.size()};
  const Box moov = only(b, whole, "moov");
  leftover.mdhd = only(b, only(b, only(b, moov, "trak"), "mdia"), "mdhd").payload;
  EXPECT_EQ(b[leftover.mdhd], 0) << "a media header of 32-bit times";
  const std::vector<Box> moofs = boxes(b, 0, b.size(), "moof");
  const std::vector<Box> mdats = boxes(b, 0, b.size(), "mdat");
  for (std::size_t index = 0; index < moofs.size() && index < mdats.size(); ++index) {
    Fragment fragment{moofs[index], mdats[index], {}, {}, {}, 0};
    const Box traf = only(b, fragment.moof, "traf");
    fragment.tfhd = only(b, traf, "tfhd");
    fragment.tfdt = only(b, traf, "tfdt");
    fragment.trun = only(b, traf, "trun");
    fragment.packets = bigEndian32(b, fragment.trun.payload + 4);
    leftover.fragments.push_back(fragment);
  }
  return leftover;
}

// Where in the trun the size of its `sample`th packet is, by the flags that say which fields each
// entry has.
std::size_t sampleSizeAt(const Leftover& leftover, const Fragment& fragment, std::size_t sample) {
  const std::uint32_t flags = bigEndian32(leftover.bytes, fragment.trun.payload) & 0xFFFFFF;
  EXPECT_TRUE(flags & 0x200) << "the trun lists no sizes";
  std::size_t at = fragment.trun.payload + 8;
  if (flags & 0x1) at += 4;  // data offset
  if (flags & 0x4) at += 4;  // first sample's flags
  std::size_t entry = 0;
  for (const std::uint32_t field : {0x100U, 0x200U, 0x400U, 0x800U}) {
    if (flags & field) entry += 4;
  }
  return at + sample * entry + ((flags & 0x100) ? 4 : 0);
}

// The audio of `seconds` of speech-like sound as capture gives it, and the part file as it stood
// when the process died after that much: no index of fragments, the last fragment in progress.
std::vector<std::uint8_t> leftoverOf(FfmpegM4AAudioFileCoder& coder, const std::filesystem::path& file, double seconds) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const auto frames = static_cast<std::int64_t>(seconds * kInputRate);
  const std::vector<float> input = speechLikeSignal(kInputRate, frames);
  std::vector<std::uint8_t> left;
  {
    const std::unique_ptr<M4AFileEncoding> encoding =
        coder.beginFile(fd, kInputRate, M4AEncoderSettings{kOutputRate, 1, 2 * kOutputRate});
    for (std::size_t at = 0; at < input.size(); at += 480) {
      encoding->append(std::span<const float>(input).subspan(at, std::min<std::size_t>(480, input.size() - at)));
    }
    left = readFileBytes(file);
    encoding->finish();
  }
  ::close(fd);
  return left;
}

// The production coder, counting the reads and remuxes it is asked for while a spool lock is held
// (another thread's try tells).
class LockWatchingCoder final : public SpoolLeftoverAudioReading, public SpoolPartRemuxing {
 public:
  LockWatchingCoder(std::shared_ptr<FfmpegM4AAudioFileCoder> coder, std::shared_ptr<std::mutex> lock)
      : coder_(std::move(coder)), lock_(std::move(lock)) {}
  std::optional<SpoolLeftoverAudio> readLeftover(int fd) override {
    note();
    return coder_->readLeftover(fd);
  }
  std::optional<std::vector<std::uint8_t>> remuxPart(std::span<const std::uint8_t> written,
                                                     std::int64_t pcmFrameCount) override {
    note();
    return coder_->remuxPart(written, pcmFrameCount);
  }
  int calls = 0;
  int underLock = 0;

 private:
  void note() {
    ++calls;
    const bool held = std::async(std::launch::async, [lock = lock_] {
                        if (!lock->try_lock()) return true;
                        lock->unlock();
                        return false;
                      }).get();
    if (held) ++underLock;
  }
  std::shared_ptr<FfmpegM4AAudioFileCoder> coder_;
  std::shared_ptr<std::mutex> lock_;
};

class FfmpegDamagedLeftoverTest : public SpoolStoreTest {
 protected:
  // The next launch: the close and the recovery pass's clean-up over `launch`. The recording's
  // report and its manifest, which the close must have closed.
  std::pair<InterruptedRecordingClose, SpoolManifest> closedAtLaunch(EncryptedSpool& launch,
                                                                     SpoolLeftoverAudioReading& reader,
                                                                     const std::string& id) {
    const std::vector<InterruptedRecordingClose> closed =
        launch.closeInterruptedRecordings(reader, *text::parseRfc3339("2026-03-01T10:00:00Z"));
    launch.finishInterruptedParts();
    const auto report = std::find_if(closed.begin(), closed.end(),
                                     [&](const InterruptedRecordingClose& close) { return close.recordingID == id; });
    EXPECT_NE(report, closed.end());
    if (report == closed.end()) return {};
    EXPECT_EQ(report->failure, std::nullopt);
    const SpoolManifest manifest = launch.loadManifest(id);
    EXPECT_TRUE(manifest.endedAt);
    EXPECT_EQ(manifest.gaps, report->gaps);
    return {*report, manifest};
  }

  // A process's spool over the test's root and keychain, with its own lock registry.
  std::unique_ptr<EncryptedSpool> processSpool(SpoolLockRegistry& locks, std::shared_ptr<SpoolPartRemuxing> remuxing) {
    auto random = std::make_shared<SystemRandomness>();
    return std::make_unique<EncryptedSpool>(root(), std::make_shared<SecretServiceRecordingKeyStore>(keychain, random),
                                            random, capacity, std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks,
                                            std::move(remuxing));
  }

  // Capture's recording, whose codec a part at 16 kHz must not take for its own.
  static void startRecording(EncryptedSpool& run, const std::string& id) {
    SpoolManifest manifest = openManifest(id);
    manifest.codec = kRecordingCodec;
    run.createAdHocRecording(manifest, false);
  }

  // A sealed part as the deployment receives it, decoded by FFmpeg.
  DecodedFile decodeSealed(EncryptedSpool& launch, const std::string& id, std::int64_t sequence) {
    std::vector<std::uint8_t> sealed;
    launch.streamDecryptedPart(id, SpoolTrack::microphone, sequence, [&](std::span<const std::uint8_t> chunk) {
      sealed.insert(sealed.end(), chunk.begin(), chunk.end());
    });
    const std::filesystem::path opened = temp.path() / "sealed.m4a";
    writeFileBytes(opened, sealed);
    return decode(opened);
  }

  std::shared_ptr<FfmpegM4AAudioFileCoder> coder = std::make_shared<FfmpegM4AAudioFileCoder>();
};

// Each row: one damage to a real leftover, and how many of its fragments stay whole and undamaged.
TEST_F(FfmpegDamagedLeftoverTest, ALaunchKeepsExactlyTheWholeFragmentsBeforeTheFirstDamagedOne) {
  const Leftover twenty = layoutOf(leftoverOf(*coder, temp.path() / "twenty.m4a", 20.0));
  const Leftover longer = layoutOf(leftoverOf(*coder, temp.path() / "longer.m4a", 35.0));
  ASSERT_GE(twenty.fragments.size(), 15U);
  ASSERT_GE(twenty.bytes.size(), 64U * 1024 + 8U * 1024);

  // The fragments that lie wholly before `at`.
  const auto before = [](const Leftover& leftover, std::size_t at) {
    std::size_t count = 0;
    while (count < leftover.fragments.size() && leftover.fragments[count].mdat.end <= at) ++count;
    return count;
  };
  using Damage = std::function<void(const Leftover&, std::vector<std::uint8_t>&)>;
  const auto cut = [](double share) -> Damage {
    return [share](const Leftover& leftover, std::vector<std::uint8_t>& bytes) {
      bytes.resize(static_cast<std::size_t>(share * static_cast<double>(leftover.bytes.size())));
    };
  };
  const auto zeroTail = [](std::size_t count) -> Damage {
    return [count](const Leftover&, std::vector<std::uint8_t>& bytes) {
      std::fill(bytes.end() - static_cast<std::ptrdiff_t>(count), bytes.end(), 0);
    };
  };
  const auto setByte = [](std::function<std::size_t(const Leftover&)> where, std::uint8_t value) -> Damage {
    return [where, value](const Leftover& leftover, std::vector<std::uint8_t>& bytes) { bytes[where(leftover)] = value; };
  };
  const auto flipByte = [](std::function<std::size_t(const Leftover&)> where, std::uint8_t mask) -> Damage {
    return [where, mask](const Leftover& leftover, std::vector<std::uint8_t>& bytes) { bytes[where(leftover)] ^= mask; };
  };
  const auto fragment = [](std::size_t index) {
    return [index](const Leftover& leftover) -> const Fragment& { return leftover.fragments[index]; };
  };
  struct Row {
    const char* name;
    const Leftover* leftover;
    Damage damage;
    // How many fragments stay whole; none given: those wholly before the damage's offset.
    std::function<std::size_t(const Leftover&, const std::vector<std::uint8_t>&)> kept;
  };
  const auto firstDamagedIs = [](std::size_t index) {
    return [index](const Leftover&, const std::vector<std::uint8_t>&) { return index; };
  };
  const auto wholeInWhatIsLeft = [before](const Leftover& leftover, const std::vector<std::uint8_t>& bytes) {
    return before(leftover, bytes.size());
  };
  const auto beforeTheLast = [before](std::size_t count) {
    return [before, count](const Leftover& leftover, const std::vector<std::uint8_t>& bytes) {
      return before(leftover, bytes.size() - count);
    };
  };
  const Row rows[] = {
      {"cut at 10 %", &twenty, cut(0.10), wholeInWhatIsLeft},
      {"cut at 37 %", &twenty, cut(0.37), wholeInWhatIsLeft},
      {"cut at 50 %", &twenty, cut(0.50), wholeInWhatIsLeft},
      {"cut at 83 %", &twenty, cut(0.83), wholeInWhatIsLeft},
      {"not cut", &twenty, [](const Leftover&, std::vector<std::uint8_t>&) {}, wholeInWhatIsLeft},
      {"first trun: packet count lowered", &twenty,
       setByte([&](const Leftover& l) { return fragment(0)(l).trun.payload + 7; }, 0x08), firstDamagedIs(0)},
      {"first trun: packet count raised", &twenty,
       setByte([&](const Leftover& l) { return fragment(0)(l).trun.payload + 7; }, 0x7F), firstDamagedIs(0)},
      {"first trun: one packet more", &twenty,
       flipByte([&](const Leftover& l) { return fragment(0)(l).trun.payload + 7; }, 0x01), firstDamagedIs(0)},
      {"first trun: data offset far past the end", &twenty,
       setByte([&](const Leftover& l) { return fragment(0)(l).trun.payload + 8; }, 0x7F), firstDamagedIs(0)},
      {"first trun: a packet's size far past the end", &twenty,
       setByte([&](const Leftover& l) { return sampleSizeAt(l, fragment(0)(l), 3); }, 0x40), firstDamagedIs(0)},
      {"third trun: a packet one byte longer", &twenty,
       flipByte([&](const Leftover& l) { return sampleSizeAt(l, fragment(2)(l), 5) + 3; }, 0x01), firstDamagedIs(2)},
      {"third trun lost", &twenty, setByte([&](const Leftover& l) { return fragment(2)(l).trun.start + 4; }, 'x'),
       firstDamagedIs(2)},
      {"first tfhd: another track", &twenty,
       setByte([&](const Leftover& l) { return fragment(0)(l).tfhd.payload + 7; }, 0x02), firstDamagedIs(0)},
      {"fifth tfhd: its flags", &twenty,
       flipByte([&](const Leftover& l) { return fragment(4)(l).tfhd.payload + 3; }, 0x01), firstDamagedIs(4)},
      {"fourth tfdt: a later start", &twenty,
       flipByte([&](const Leftover& l) { return fragment(3)(l).tfdt.end - 2; }, 0x10), firstDamagedIs(3)},
      {"mdhd: its time scale", &twenty, flipByte([&](const Leftover& l) { return l.mdhd + 14; }, 0x01),
       firstDamagedIs(0)},
      {"a zeroed tail of 4 KiB", &twenty, zeroTail(4'096), beforeTheLast(4'096)},
      {"a zeroed tail of 64 KiB", &twenty, zeroTail(64 * 1'024), beforeTheLast(64 * 1'024)},
      {"a zeroed block in the third fragment's media data", &twenty,
       [&](const Leftover& l, std::vector<std::uint8_t>& bytes) {
         const std::size_t from = fragment(2)(l).mdat.payload + 100;
         std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from + 4'096, bytes.size())), 0);
       },
       firstDamagedIs(2)},
      // More than a part could hold: the fragments up to its 30 seconds.
      {"35 seconds", &longer, [](const Leftover&, std::vector<std::uint8_t>&) {},
       [](const Leftover& l, const std::vector<std::uint8_t>&) {
         std::size_t count = 0;
         std::int64_t packets = 0;
         while (count < l.fragments.size() && packets + l.fragments[count].packets <= 30 * kOutputRate / kAacFrame + 2) {
           packets += l.fragments[count++].packets;
         }
         return count;
       }},
  };

  const std::string createdAt = "2026-03-01T09:15:00Z";
  const WallDate created = *text::parseRfc3339(createdAt);
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Leftover& leftover = *row.leftover;
    std::vector<std::uint8_t> bytes = leftover.bytes;
    row.damage(leftover, bytes);
    const std::size_t kept = row.kept(leftover, bytes);
    std::int64_t packets = 0;
    for (std::size_t index = 0; index < kept; ++index) packets += leftover.fragments[index].packets;
    // Every packet a whole AAC frame, the first one the encoder's priming; no more than a part.
    const std::int64_t frames = kept == 0 ? 0 : std::min((packets - 1) * kAacFrame, 30 * kOutputRate);

    // The run that died: its recording, its reservation and the leftover as the disk kept it,
    // last written when the process died.
    const std::string id = "rec-damaged-" + std::to_string(++number);
    {
      SpoolLockRegistry crashedRun;
      const auto spoolOfTheRun = processSpool(crashedRun, coder);
      EncryptedSpool& run = *spoolOfTheRun;
      startRecording(run, id);
      const SpoolPrivatePartFile reserved = run.reservePart(id, SpoolTrack::microphone, 0, kPartCodec);
      writeFileBytes(reserved.destination, bytes);
      const auto died = std::chrono::duration_cast<std::chrono::nanoseconds>(
          (created + std::chrono::seconds(20)).time_since_epoch()).count();
      const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(died / 1'000'000'000), died % 1'000'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, reserved.destination.c_str(), times, 0), 0);
      // Reserved as the part opened, at the recording's start.
      const auto opened = std::chrono::duration_cast<std::chrono::nanoseconds>(created.time_since_epoch()).count();
      const timespec openedTimes[2] = {{0, UTIME_OMIT},
                                       {static_cast<time_t>(opened / 1'000'000'000), opened % 1'000'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD,
                            (root() / id / spool_layout::kTransactionsFolder /
                             spool_layout::reservationFileName(SpoolTrack::microphone, 0))
                                .c_str(),
                            openedTimes, 0),
                0);
    }

    SpoolLockRegistry launchLocks;
    const auto launched = processSpool(launchLocks, coder);
    EncryptedSpool& launch = *launched;
    const SpoolManifest manifest = closedAtLaunch(launch, *coder, id).second;
    ASSERT_TRUE(manifest.endedAt);

    std::uint64_t lostFrom = 0;
    EXPECT_EQ(manifest.parts.size(), kept == 0 ? 0U : 1U);
    if (kept != 0 && manifest.parts.size() == 1) {
      const SpoolPart& part = manifest.parts[0];
      EXPECT_EQ(part.timing.pcmFrameCount(), frames) << kept << " fragments kept";
      // Its own rate and bit rate, wherever the deployment reads them.
      EXPECT_EQ(part.codec, std::optional(kPartCodec));
      EXPECT_EQ(RecordingFinalizeRequest::fromManifest(manifest).parts[0].codec.sampleRateHz, kOutputRate);
      lostFrom = static_cast<std::uint64_t>(frames) * 1'000'000'000ULL / kOutputRate;
      EXPECT_EQ(part.durationMilliseconds, static_cast<std::int64_t>(lostFrom / 1'000'000));

      const DecodedFile decoded = decodeSealed(launch, id, 0);
      EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC);
      EXPECT_EQ(decoded.sampleRate, kOutputRate);
      EXPECT_EQ(decoded.containerFrames, frames);
      EXPECT_GE(static_cast<std::int64_t>(decoded.samples.size()), frames);
      EXPECT_LT(static_cast<std::int64_t>(decoded.samples.size()), frames + kAacFrame);
    }
    // What was lost, up to the leftover's last write, no longer than a part with what was kept.
    const std::size_t gaps = lostFrom < 20'000'000'000ULL ? 1U : 0U;
    EXPECT_EQ(manifest.gaps.size(), gaps);
    if (gaps == 1 && !manifest.gaps.empty()) {
      const SpoolGap& gap = manifest.gaps[0];
      EXPECT_EQ(gap.reason, "recovery");
      EXPECT_EQ(gap.startOffsetNanoseconds, std::optional(lostFrom));
      EXPECT_EQ(gap.durationNanoseconds, std::optional(20'000'000'000ULL - lostFrom));
    }
    EXPECT_EQ(manifest.partialTracks, std::optional(std::vector<SpoolTrack>{SpoolTrack::microphone}));
  }
}

// The parts of a meeting recorded while the keyring did not answer all wait as plaintext with their
// commit records; the process dies, and one of them is damaged before the next launch. Each part is
// recovered on its own: the intact ones before and after it are sealed where capture placed them,
// the damaged one keeps its whole fragments where its own decode times put them, and each loss is
// a recovery gap at its true place and length. The tone in every sealed part is exactly the tone
// of the intact part at that place on the timeline, which a part shifted by any whole number of
// AAC frames would not be.
TEST_F(FfmpegDamagedLeftoverTest, EachWaitingPartIsRecoveredOnItsOwnAndEveryLossIsAGapAtItsPlace) {
  constexpr std::int64_t kParts = 5;
  constexpr std::int64_t kDamaged = 2;
  constexpr std::uint64_t kPartNanoseconds = 4'000'000'000ULL;
  constexpr std::uint64_t kNanosecondsPerFrame = 1'000'000'000ULL / kOutputRate;
  // A tone whose period no AAC frame's length is a multiple of.
  std::vector<float> tone(static_cast<std::size_t>(kParts * 4 * kInputRate));
  for (std::size_t at = 0; at < tone.size(); ++at) {
    tone[at] = 0.4F * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(at) / kInputRate));
  }
  // Each part as capture's encoder finished it, and its audio as an intact seal decodes.
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<std::vector<float>> intactAudio;
  std::int64_t partFrames = 0;
  for (std::int64_t part = 0; part < kParts; ++part) {
    const std::filesystem::path file = temp.path() / ("part-" + std::to_string(part) + ".m4a");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
      const std::unique_ptr<M4AFileEncoding> encoding =
          coder->beginFile(fd, kInputRate, M4AEncoderSettings{kOutputRate, 1, 2 * kOutputRate});
      encoding->append(std::span<const float>(tone).subspan(static_cast<std::size_t>(part * 4 * kInputRate),
                                                            static_cast<std::size_t>(4 * kInputRate)));
      partFrames = encoding->finish();
    }
    ::close(fd);
    written.push_back(readFileBytes(file));
    const std::optional<std::vector<std::uint8_t>> sealed = coder->remuxPart(written.back(), partFrames);
    ASSERT_TRUE(sealed);
    writeFileBytes(file, *sealed);
    intactAudio.push_back(decode(file).samples);
  }
  ASSERT_EQ(partFrames, 4 * kOutputRate);
  const Leftover layout = layoutOf(written[kDamaged]);
  ASSERT_GE(layout.fragments.size(), 4U);

  struct Row {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::size_t firstKept;  // the first whole fragment kept
    std::size_t kept;       // how many, none when nothing is
  };
  const std::size_t fragments = layout.fragments.size();
  const Row rows[] = {
      {"cut in half", [&](std::vector<std::uint8_t>& bytes) { bytes.resize(layout.fragments[2].mdat.end + 10); }, 0, 3},
      {"a zeroed block in the third fragment's media data",
       [&](std::vector<std::uint8_t>& bytes) {
         std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(layout.fragments[2].mdat.payload + 50), 200, 0);
       },
       0, 2},
      {"third trun's packet count raised in its high byte",
       [&](std::vector<std::uint8_t>& bytes) { bytes[layout.fragments[2].trun.payload + 4] = 0x03; }, 0, 2},
      {"first trun's packet count raised in its high byte",
       [&](std::vector<std::uint8_t>& bytes) { bytes[layout.fragments[0].trun.payload + 4] = 0x05; }, 0, 0},
      {"first moof's type changed",
       [&](std::vector<std::uint8_t>& bytes) { bytes[layout.fragments[0].moof.start + 7] = 'x'; }, 1, fragments - 1},
  };

  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "rec-waiting-" + std::to_string(++number);
    {
      // The run that died while the key was pending: every part waits, whole, with its record.
      keychain->setFailure(KeychainError::Code::unavailable);
      SpoolLockRegistry crashedRun;
      const auto spoolOfTheRun = processSpool(crashedRun, coder);
      EncryptedSpool& run = *spoolOfTheRun;
      startRecording(run, id);
      for (std::int64_t part = 0; part < kParts; ++part) {
        const SpoolPrivatePartFile handle = run.reservePart(id, SpoolTrack::microphone, part, kPartCodec);
        writeFileBytes(handle.destination, written[static_cast<std::size_t>(part)]);
        const std::uint64_t start = static_cast<std::uint64_t>(part) * kPartNanoseconds;
        run.commitPart(handle, static_cast<std::int64_t>(start / 1'000'000), 4'000,
                       SpoolPartTiming{SpoolPartTiming::Available{1, start, start + kPartNanoseconds, partFrames}});
      }
      ASSERT_TRUE(run.loadManifest(id).parts.empty());
      std::filesystem::path damaged;
      for (const auto& entry : std::filesystem::directory_iterator(folder(id) / spool_layout::kPrivateFolder)) {
        if (entry.path().filename().string().starts_with(spool_layout::plaintextNamePrefix(SpoolTrack::microphone, kDamaged))) {
          damaged = entry.path();
        }
      }
      ASSERT_FALSE(damaged.empty());
      std::vector<std::uint8_t> bytes = written[kDamaged];
      row.damage(bytes);
      writeFileBytes(damaged, bytes);
      keychain->setFailure(std::nullopt);
    }

    SpoolLockRegistry launchLocks;
    const auto watching = std::make_shared<LockWatchingCoder>(coder, launchLocks.lockFor(root()));
    const auto launched = processSpool(launchLocks, watching);
    EncryptedSpool& launch = *launched;
    const SpoolManifest manifest = closedAtLaunch(launch, *watching, id).second;
    ASSERT_TRUE(manifest.endedAt);
    // Every leftover was read, decoded and remuxed while capture's calls could still take the lock.
    EXPECT_GT(watching->calls, 0);
    EXPECT_EQ(watching->underLock, 0);

    // What the damaged part keeps, in frames from its start.
    std::int64_t leading = 0;
    std::int64_t keptPackets = 0;
    for (std::size_t index = 0; index < row.firstKept; ++index) leading += layout.fragments[index].packets * kAacFrame;
    for (std::size_t index = row.firstKept; index < row.firstKept + row.kept; ++index) {
      keptPackets += layout.fragments[index].packets;
    }
    const bool keptToTheEnd = row.firstKept + row.kept == fragments;
    const std::int64_t keptFrames = row.kept == 0 ? 0 : keptToTheEnd ? partFrames - leading : (keptPackets - 1) * kAacFrame;
    const std::uint64_t damagedStart = kDamaged * kPartNanoseconds;
    std::vector<SpoolGap> gaps;
    const auto gap = [](std::uint64_t from, std::uint64_t to) {
      return SpoolGap{SpoolTrack::microphone, static_cast<std::int64_t>(from / 1'000'000),
                      static_cast<std::int64_t>((to - from) / 1'000'000), from, to - from, "recovery"};
    };
    if (row.kept == 0) {
      gaps.push_back(gap(damagedStart, damagedStart + kPartNanoseconds));
    } else {
      const std::uint64_t keptStart = damagedStart + static_cast<std::uint64_t>(leading) * kNanosecondsPerFrame;
      const std::uint64_t keptEnd = keptStart + static_cast<std::uint64_t>(keptFrames) * kNanosecondsPerFrame;
      if (leading > 0) gaps.push_back(gap(damagedStart, keptStart));
      if (!keptToTheEnd) gaps.push_back(gap(keptEnd, damagedStart + kPartNanoseconds));
    }
    EXPECT_EQ(manifest.gaps, gaps);

    // Every other part sealed where capture placed it; the sequences run on without a hole.
    const std::size_t sealedParts = row.kept == 0 ? kParts - 1 : kParts;
    ASSERT_EQ(manifest.parts.size(), sealedParts);
    std::int64_t sequence = 0;
    for (std::int64_t source = 0; source < kParts; ++source) {
      if (source == kDamaged && row.kept == 0) continue;
      SCOPED_TRACE("part " + std::to_string(source));
      const SpoolPart& part = manifest.parts[static_cast<std::size_t>(sequence)];
      EXPECT_EQ(part.sequence, sequence);
      const auto& timing = std::get<SpoolPartTiming::Available>(part.timing.value);
      const std::uint64_t sourceStart = static_cast<std::uint64_t>(source) * kPartNanoseconds;
      const std::int64_t offset = source == kDamaged ? leading : 0;
      const std::int64_t frames = source == kDamaged ? keptFrames : partFrames;
      EXPECT_EQ(timing.startOffsetNanoseconds, sourceStart + static_cast<std::uint64_t>(offset) * kNanosecondsPerFrame);
      EXPECT_EQ(timing.pcmFrameCount, frames);

      // Its audio is the intact part's at that place: the tone's phase lines up sample for sample.
      const DecodedFile decoded = decodeSealed(launch, id, sequence);
      EXPECT_EQ(decoded.containerFrames, frames);
      const std::vector<float>& reference = intactAudio[static_cast<std::size_t>(source)];
      ASSERT_GE(static_cast<std::int64_t>(decoded.samples.size()), frames);
      ASSERT_GE(static_cast<std::int64_t>(reference.size()), offset + frames);
      double difference = 0;
      double energy = 0;
      for (std::int64_t at = 0; at < frames; ++at) {
        const double expected = reference[static_cast<std::size_t>(offset + at)];
        const double error = decoded.samples[static_cast<std::size_t>(at)] - expected;
        difference += error * error;
        energy += expected * expected;
      }
      EXPECT_LT(difference, 1e-4 * energy);
      ++sequence;
    }
    EXPECT_EQ(manifest.partialTracks, std::optional(std::vector<SpoolTrack>{SpoolTrack::microphone}));
    EXPECT_TRUE(std::filesystem::is_empty(folder(id) / spool_layout::kPrivateFolder));
  }
}

}  // namespace
}  // namespace lw::test
