/*
 * Tests both layers that turn captured audio into M4A parts, with a fake audio library in place of
 * the real one. The native encoder converts the packets of one segment and writes them through an
 * open file; the spool encoder reserves a part, has a native encoder fill it, and commits the
 * result to the manifest. Both follow the same order of open, append, then close or abort, and
 * each call runs on the encoder's strand through await. At the default 48 kHz input and 16 kHz
 * output, three input frames make one output frame, which gives most of the expected counts. The
 * fake's knobs are shared by the encoders of a test, so a test that goes on to another case sets
 * them back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "capture/CaptureSpoolHarness.h"
#include "capture/FakeM4AAudioCoding.h"
#include "capture/NativeM4ASegmentEncoder.h"
#include "capture/ProductionM4AEncoding.h"
#include "capture/ProductionSpoolM4ASegmentEncoder.h"
#include "spool/SpoolFiles.h"

namespace lw {
namespace {

using Decision = CaptureCodecConfiguration::Decision;
using Error = NativeM4ASegmentEncoderError;
using test::tonePacket;

// The frame count is 0 and tests close with it unchanged: the closed segment's count comes from
// the encoded file, not from the descriptor.
constexpr CaptureSegment kSegment{CaptureTrack::microphone, 0, 0, 0, 0, false};

// Mono, with a bit rate of two bits per output sample: 16,000 Hz gives 32,000 bit/s.
CaptureCodecConfiguration partCodec(std::int64_t rate = 16'000) {
  return CaptureCodecConfiguration{"m4a", "aac-lc", rate, 1, 2 * rate, Decision::acceptedForProduction};
}

// The case of the NativeM4ASegmentEncoderError the operation throws; none when it returns.
template <class Operation>
std::optional<Error::Case> encoderErrorOf(Operation operation) {
  // Other exception types pass through and fail the test, so an unexpected error is not taken for
  // success.
  try {
    operation();
  } catch (const Error& error) {
    return error.errorCase();
  }
  return std::nullopt;
}

class M4ASegmentEncoderTest : public test::CaptureSpoolHarness {
 protected:
  M4ASegmentEncoderTest() = default;

  // A native encoder over an empty private file of its own, open as the spool hands one out.
  std::shared_ptr<NativeM4ASegmentEncoder> makeNative() {
    // Opening the stream creates the file or empties it if it is there, so each call starts from
    // zero bytes at the same path.
    std::ofstream(privateFile).close();
    std::filesystem::permissions(privateFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Opened for reading too, because a finished file is read back to be described.
    return nativeOver(openFile(privateFile, O_RDWR));
  }
  std::shared_ptr<NativeM4ASegmentEncoder> nativeOver(std::shared_ptr<const FileDescriptor> file) {
    return std::make_shared<NativeM4ASegmentEncoder>(std::move(file), kDefaultCaptureFormat,
                                                     makeStrand(context.get_executor()), fake);
  }
  static std::shared_ptr<const FileDescriptor> openFile(const std::filesystem::path& path, int flags) {
    // The descriptor is owned by the shared pointer, so it stays open as long as an encoder or
    // test holds it. A failed open is reported here but does not stop the test.
    auto file = std::make_shared<const FileDescriptor>(::open(path.c_str(), flags | O_CLOEXEC));
    EXPECT_TRUE(file->valid()) << path;
    return file;
  }

  std::shared_ptr<test::FakeM4AAudioCoding> fake = std::make_shared<test::FakeM4AAudioCoding>();
  // The harness's temporary folder belongs to the base class, so it exists before this path is
  // built from it.
  std::filesystem::path privateFile = temp.path() / "private-part.m4a";
};

TEST_F(M4ASegmentEncoderTest, ProductionEncodingTakesOnlyAcceptedM4ASettings) {
  struct Row {
    const char* name;
    CaptureCodecConfiguration codec;
    bool accepted;
  };
  CaptureCodecConfiguration withoutBitrate = partCodec();
  withoutBitrate.bitrate.reset();
  // Apart from 22.05 kHz, whose bit rate follows its rate, each refused row differs from the
  // accepted 16 kHz settings in one field, so a refusal can be traced to that field.
  const Row rows[] = {
      {"16 kHz", partCodec(), true},
      {"8 kHz", partCodec(8'000), true},
      {"the source's own rate", partCodec(48'000), true},
      {"22.05 kHz", partCodec(22'050), false},
      {"validation required", {"m4a", "aac-lc", 16'000, 1, 32'000, Decision::validationRequired}, false},
      {"diagnostic reference", {"m4a", "aac-lc", 16'000, 1, 32'000, Decision::diagnosticReference}, false},
      {"no bit rate", withoutBitrate, false},
      {"another container", {"mp4", "aac-lc", 16'000, 1, 32'000, Decision::acceptedForProduction}, false},
      {"another codec", {"m4a", "opus", 16'000, 1, 32'000, Decision::acceptedForProduction}, false},
      {"two channels", {"m4a", "aac-lc", 16'000, 2, 32'000, Decision::acceptedForProduction}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<ProductionM4AEncoding> encoding = ProductionM4AEncoding::make(row.codec, kDefaultCaptureFormat);
    EXPECT_EQ(encoding.has_value(), row.accepted);
    if (encoding) {
      // The manifest records the output rate and bit rate of the codec, not the rate of the
      // source.
      EXPECT_EQ(encoding->manifestCodec,
                (SpoolCodec{"m4a", "aac-lc", row.codec.outputSampleRate, 1, row.codec.bitrate}));
    } else {
      // The spool encoder refuses before it reserves anything.
      auto encoder = makeEncoder(fake);
      EXPECT_EQ(encoderErrorOf([&] { await(encoder->strand(), encoder->open(kSegment, row.codec)); }),
                Error::Case::codecNotAccepted);
      // Accepted rows open no encoder in this test, so the folder would appear only if a refused
      // open had reserved a part.
      EXPECT_FALSE(std::filesystem::exists(folder() / "transactions"));
    }
  }
}

TEST_F(M4ASegmentEncoderTest, ConvertsToExactlyTheOutputFrameCount) {
  struct Row {
    const char* name;
    std::int64_t frames;
    std::int64_t converterSkew;
    std::optional<std::int64_t> encodedFrames;  // none: invalidPacket
  };
  // Output frames are input frames / 3, rounded down: 100 gives 33. The skew makes the converter
  // answer 32 or 34, and either is refused; 2 input frames give 0, which is refused as well.
  const Row rows[] = {
      {"a full part", 30 * 48'000, 0, 480'000},
      {"100 frames", 100, 0, 33},
      {"a converter one frame short", 100, -1, std::nullopt},
      {"a converter one frame over", 100, 1, std::nullopt},
      {"too few frames for one output frame", 2, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake->frameSkew = row.converterSkew;
    auto native = makeNative();
    await(native->strand(), native->open(kSegment, partCodec()));
    await(native->strand(), native->append(tonePacket(0, row.frames)));
    CaptureSegment descriptor = kSegment;
    descriptor.frameCount = row.frames;
    std::optional<ClosedAudioSegment> closed;
    const auto error = encoderErrorOf([&] { closed = await(native->strand(), native->close(descriptor)); });
    if (row.encodedFrames) {
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->descriptor.frameCount, *row.encodedFrames);
      // A plain close carries no host times, so the timing is unavailable and holds just the
      // encoded frame count.
      EXPECT_EQ(closed->timing, CapturePartTiming{part_timing::Unavailable{*row.encodedFrames}});
      // The byte count must match the file on disk. The fake writes a 32-byte header and 4 bytes a
      // frame, so 33 frames make 164 bytes.
      EXPECT_EQ(closed->byteCount, static_cast<std::int64_t>(std::filesystem::file_size(privateFile)));
    } else {
      EXPECT_EQ(error, Error::Case::invalidPacket);
    }
    // Runs after a successful close as well as a refused one, so abort has to accept an encoder
    // with no segment left.
    await(native->strand(), native->abort());
  }
}

TEST_F(M4ASegmentEncoderTest, ConsecutivePartsEachEncodeOnlyTheirOwnFrames) {
  // The long part comes first, so audio carried over from it would raise the later counts of 33
  // and 1.
  const std::int64_t frames[] = {300, 100, 3};
  for (const std::int64_t count : frames) {
    SCOPED_TRACE(std::to_string(count) + " frames");
    auto native = makeNative();
    await(native->strand(), native->open(kSegment, partCodec()));
    await(native->strand(), native->append(tonePacket(0, count)));
    CaptureSegment descriptor = kSegment;
    descriptor.frameCount = count;
    const ClosedAudioSegment closed = await(native->strand(), native->close(descriptor));
    EXPECT_EQ(closed.descriptor.frameCount, count / 3);
  }
  // A part abandoned after some audio leaves nothing behind for the next one.
  auto native = makeNative();
  await(native->strand(), native->open(kSegment, partCodec()));
  await(native->strand(), native->append(tonePacket(0, 90)));
  await(native->strand(), native->abort());
  // Called to empty the private file; the encoder it returns is dropped and the earlier one is
  // opened again.
  makeNative();
  await(native->strand(), native->open(kSegment, partCodec()));
  await(native->strand(), native->append(tonePacket(0, 30)));
  // 30 / 3 = 10. With the 90 abandoned frames still held it would be 40.
  EXPECT_EQ(await(native->strand(), native->close(kSegment)).descriptor.frameCount, 10);
}

TEST_F(M4ASegmentEncoderTest, NativeEncoderRefusesBadAudioAndWrongFiles) {
  // Audio of another rate discards the segment.
  auto native = makeNative();
  await(native->strand(), native->open(kSegment, partCodec()));
  await(native->strand(), native->append(tonePacket(0, 480)));
  // Both packets last 10 ms, 480 frames at 48 kHz and 160 at 16 kHz, so the rate is what gets this
  // one refused.
  EXPECT_EQ(encoderErrorOf([&] { await(native->strand(), native->append(tonePacket(480, 160, 16'000))); }),
            Error::Case::invalidPacket);
  // The failed append already dropped the segment, so there is nothing left to close.
  EXPECT_EQ(encoderErrorOf([&] { await(native->strand(), native->close(kSegment)); }), Error::Case::noOpenSegment);

  // An audio library that refuses the audio discards the segment.
  native = makeNative();
  await(native->strand(), native->open(kSegment, partCodec()));
  // The fake now throws its own coding error on append, which the native encoder must report as
  // invalidPacket.
  fake->failConversion = true;
  EXPECT_EQ(encoderErrorOf([&] { await(native->strand(), native->append(tonePacket(0, 480))); }),
            Error::Case::invalidPacket);
  // Set back before the close, so that the close fails because the segment is gone and not because
  // of the knob.
  fake->failConversion = false;
  EXPECT_EQ(encoderErrorOf([&] { await(native->strand(), native->close(kSegment)); }), Error::Case::noOpenSegment);

  // More than 31 seconds are never taken.
  native = makeNative();
  await(native->strand(), native->open(kSegment, partCodec()));
  // One frame over the limit, in a single packet.
  EXPECT_EQ(encoderErrorOf([&] { await(native->strand(), native->append(tonePacket(0, 31 * 48'000 + 1))); }),
            Error::Case::invalidPacket);

  // A file that reads back as something else.
  fake->describeAs = M4AFileDescription{true, true, 8'000, 1};
  native = makeNative();
  await(native->strand(), native->open(kSegment, partCodec()));
  // A second open is refused without harming the first segment, which takes the append below. The
  // native encoder answers noOpenSegment here, where the spool encoder answers codecNotAccepted.
  EXPECT_EQ(encoderErrorOf([&] { await(native->strand(), native->open(kSegment, partCodec())); }),
            Error::Case::noOpenSegment);
  await(native->strand(), native->append(tonePacket(0, 480)));
  EXPECT_EQ(encoderErrorOf([&] { await(native->strand(), native->close(kSegment)); }),
            Error::Case::outputFormatMismatch);
  fake->describeAs.reset();

  // Without a bit rate the file is written at 64 kbit/s.
  native = makeNative();
  CaptureCodecConfiguration withoutBitrate = partCodec();
  withoutBitrate.bitrate.reset();
  // The native encoder takes a codec without a bit rate, which the production settings refuse.
  await(native->strand(), native->open(kSegment, withoutBitrate));
  await(native->strand(), native->append(tonePacket(0, 480)));
  await(native->strand(), native->close(kSegment));
  EXPECT_EQ(fake->written.back(), (M4AEncoderSettings{16'000, 1, 64'000}));
}

// The encoder is given the file open: a link put in its place afterwards is never written
// through, and nothing but an open regular file is taken.
TEST_F(M4ASegmentEncoderTest, NativeEncoderWritesOnlyThroughTheFileItIsGiven) {
  // The descriptor is opened here, before the file is moved, and that order is what the test
  // depends on.
  auto native = makeNative();
  const std::filesystem::path moved = temp.path() / "moved-part.m4a";
  const std::filesystem::path target = temp.path() / "elsewhere.m4a";
  std::ofstream(target) << "someone else's file";
  // A rename keeps the same file behind the open descriptor, so the audio must end up at the new
  // path.
  std::filesystem::rename(privateFile, moved);
  std::filesystem::create_symlink(target, privateFile);
  await(native->strand(), native->open(kSegment, partCodec()));
  await(native->strand(), native->append(tonePacket(0, 480)));
  const ClosedAudioSegment closed = await(native->strand(), native->close(kSegment));
  // 19 is the length of the text written above: the link's target is unchanged.
  EXPECT_EQ(std::filesystem::file_size(target), 19U);
  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(moved)), closed.byteCount);

  // In turn no file at all, a descriptor that is not open, and an open directory. Each must fail
  // at open, before any audio is taken.
  for (std::shared_ptr<const FileDescriptor> file :
       {std::shared_ptr<const FileDescriptor>(), std::make_shared<const FileDescriptor>(-1),
        openFile(temp.path(), O_RDONLY | O_DIRECTORY)}) {
    auto refused = nativeOver(file);
    EXPECT_THROW(await(refused->strand(), refused->open(kSegment, partCodec())), std::system_error);
  }
}

// Hands the spool's answers on, except that a stored part reports another size.
class MisreportingSink final : public ProductionSpoolSegmentSink {
 public:
  explicit MisreportingSink(std::shared_ptr<ProductionSpoolSegmentSink> inner) : inner_(std::move(inner)) {}
  SpoolPrivatePartFile reservePart(std::string_view id, SpoolTrack track, std::int64_t sequence,
                                   const std::optional<SpoolCodec>& codec) override {
    return inner_->reservePart(id, track, sequence, codec);
  }
  SpoolPart commitPart(const SpoolPrivatePartFile& handle, std::int64_t offset, std::int64_t duration,
                       const SpoolPartTiming& timing) override {
    // The part is really committed; the size is raised by one byte in the answer alone, so the
    // encoder sees a stored part that does not match the file it closed.
    SpoolPart part = inner_->commitPart(handle, offset, duration, timing);
    part.byteSize += 1;
    return part;
  }
  void abandonPart(const SpoolPrivatePartFile& handle) override { inner_->abandonPart(handle); }
  void storeGaps(std::string_view id, const std::vector<SpoolGap>& gaps) override { inner_->storeGaps(id, gaps); }

 private:
  std::shared_ptr<ProductionSpoolSegmentSink> inner_;
};

TEST_F(M4ASegmentEncoderTest, SpoolEncoderChecksEachStepOfAPart) {
  auto encoder = makeEncoder(fake);
  CaptureSegment other = kSegment;
  other.sequence = 1;
  EXPECT_EQ(encoderErrorOf([&] { await(encoder->strand(), encoder->append(tonePacket(0, 480))); }),
            Error::Case::noOpenSegment);
  await(encoder->strand(), encoder->open(kSegment, partCodec()));
  // The refusal leaves the first segment usable, as the append after it shows.
  EXPECT_EQ(encoderErrorOf([&] { await(encoder->strand(), encoder->open(kSegment, partCodec())); }),
            Error::Case::codecNotAccepted);
  await(encoder->strand(), encoder->append(tonePacket(0, 480)));
  // The sequence is checked against the open segment. A wrong one is refused without closing it,
  // so the proper close below still works.
  EXPECT_EQ(encoderErrorOf([&] { await(encoder->strand(), encoder->close(other)); }), Error::Case::noOpenSegment);

  // Timing places the part on the manifest; the stored frame count is the encoded file's.
  CaptureSegment descriptor = kSegment;
  descriptor.durationMilliseconds = 10;
  descriptor.frameCount = 480;
  // 480 frames at 48 kHz are 10 ms, which matches the host times of 1.50 and 1.51 seconds.
  const ClosedAudioSegment closed = await(
      encoder->strand(),
      encoder->closeWithTiming(descriptor, part_timing::Available{2, 1'500'000'000, 1'510'000'000, 480}));
  // The host times pass through unchanged; the frame count becomes 480 / 3 = 160.
  EXPECT_EQ(closed.timing, (CapturePartTiming{part_timing::Available{2, 1'500'000'000, 1'510'000'000, 160}}));
  const SpoolPart stored = spool->loadManifest(test::kRecordingID).parts.at(0);
  // The descriptor's own start is 0, so the 1,500 ms can only come from the timing's 1,500,000,000
  // ns.
  EXPECT_EQ(stored.offsetMilliseconds, 1'500);
  EXPECT_EQ(stored.durationMilliseconds, 10);
  EXPECT_EQ(stored.byteSize, closed.byteCount);
  // After a confirmed commit nothing is left for an abort or a recovery to settle.
  EXPECT_FALSE(await(encoder->strand(), encoder->hasUnconfirmedSegment()));
}

TEST_F(M4ASegmentEncoderTest, SpoolEncoderKeepsTheSegmentOpenWhenTheStoredPartDiffers) {
  // Built by hand so that the sink can be wrapped; the encoder behind it is the usual native one
  // over the fake.
  auto encoder = std::make_shared<ProductionSpoolM4ASegmentEncoder>(
      CaptureTrack::microphone, ProductionRecordingContext{std::string(test::kRecordingID)},
      std::make_shared<MisreportingSink>(captureSpool), kDefaultCaptureFormat, makeStrand(context.get_executor()),
      context.get_executor(), ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), fake));
  await(encoder->strand(), encoder->open(kSegment, partCodec()));
  await(encoder->strand(), encoder->append(tonePacket(0, 480)));
  // The mismatch arrives as a SpoolError, which encoderErrorOf would let through, so it is caught
  // here.
  try {
    await(encoder->strand(), encoder->close(kSegment));
    ADD_FAILURE() << "the close succeeded";
  } catch (const SpoolError& error) {
    EXPECT_EQ(error.errorCase(), SpoolError::Case::invalidManifest);
  }
  // Still open: a second open is refused until the abort.
  EXPECT_EQ(encoderErrorOf([&] { await(encoder->strand(), encoder->open(kSegment, partCodec())); }),
            Error::Case::codecNotAccepted);
  // Abort is the way out of a segment whose close failed after the commit.
  await(encoder->strand(), encoder->abort());
}

TEST_F(M4ASegmentEncoderTest, SpoolEncoderReportsAReservationWhosePrivateEncoderCouldNotOpen) {
  // The private encoder is given no open plaintext file.
  auto factory = ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), fake);
  auto encoder = std::make_shared<ProductionSpoolM4ASegmentEncoder>(
      CaptureTrack::microphone, ProductionRecordingContext{std::string(test::kRecordingID)}, captureSpool,
      kDefaultCaptureFormat, makeStrand(context.get_executor()), context.get_executor(),
      [factory](SpoolPrivatePartFile file, const AudioSampleFormat& format) {
        // The file is passed by value, so this clears the copy given to the native encoder, whose
        // open then fails for want of a descriptor.
        file.destinationFile.reset();
        return factory(file, format);
      });
  EXPECT_THROW(await(encoder->strand(), encoder->open(kSegment, partCodec())), std::system_error);
  // The part was reserved before the private encoder was opened, so a failed open still leaves a
  // segment that the caller must be told about.
  EXPECT_TRUE(await(encoder->strand(), encoder->hasUnconfirmedSegment()));
  // The reservation stays for the spool's recovery.
  EXPECT_FALSE(std::filesystem::is_empty(folder() / "transactions"));
}

}  // namespace
}  // namespace lw
