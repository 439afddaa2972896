#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/CaptureSpoolHarness.h"
#include "capture/ProductionCaptureSession.h"
#include "capture/ProductionManifestCloser.h"
#include "capture/SyntheticAudioCapturer.h"
#include "core/Text.h"
#include "core/async/ActorCall.h"
#include "platform/ffmpeg/FfmpegDecoding.h"
#include "support/SpeechLikeSignal.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using test::decode;
using test::DecodedFile;
using test::tonePacket;

// The power of one frequency in one second of the samples, by Goertzel's recurrence.
double powerAt(const std::vector<float>& samples, std::size_t from, int rate, int frequency) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double previous = 0;
  double beforePrevious = 0;
  for (std::size_t i = from; i < from + static_cast<std::size_t>(rate); ++i) {
    const double current = samples[i] + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

// The strongest frequency of one second of the samples, in 10 Hz steps up to 4 kHz.
int strongestFrequency(const std::vector<float>& samples, std::size_t from, int rate) {
  int best = 0;
  double bestPower = -1;
  for (int frequency = 10; frequency <= 4'000; frequency += 10) {
    const double power = powerAt(samples, from, rate, frequency);
    if (power > bestPower) {
      bestPower = power;
      best = frequency;
    }
  }
  return best;
}

// The level of a band in one second of the samples, in dB of the samples' scale: the mean power
// of its 10 Hz steps, normalised by the window's length so that rates compare.
double bandLevel(const std::vector<float>& samples, std::size_t from, int rate, int low, int high) {
  double sum = 0;
  int steps = 0;
  for (int frequency = low; frequency < high; frequency += 10, ++steps) sum += powerAt(samples, from, rate, frequency);
  return 10 * std::log10(sum / steps / (static_cast<double>(rate) * rate));
}

// Built before the harness, whose spools take it.
struct WithCoder {
  std::shared_ptr<FfmpegM4AAudioFileCoder> coder = std::make_shared<FfmpegM4AAudioFileCoder>();
};

class FfmpegM4AAudioFileCoderTest : public WithCoder, public test::CaptureSpoolHarness {
 protected:
  // Capture's spool seals parts as the coder remuxes them, as in production.
  FfmpegM4AAudioFileCoderTest() { captureSpool = makeSpool(std::make_shared<NoSpoolFault>(), coder); }

  // Encodes `input` into a new file, handing it over `chunk` frames at a time (all at once
  // without); the frames written and the file's bytes.
  std::pair<std::int64_t, std::vector<std::uint8_t>> encode(std::span<const float> input, std::int64_t inputRate,
                                                            const M4AEncoderSettings& settings,
                                                            std::size_t chunk = 0) {
    const std::filesystem::path file = temp.path() / ("encoded-" + std::to_string(++files) + ".m4a");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    std::int64_t frames = 0;
    {
      const std::unique_ptr<M4AFileEncoding> encoding = coder->beginFile(fd, inputRate, settings);
      if (chunk == 0) chunk = std::max<std::size_t>(input.size(), 1);
      for (std::size_t at = 0; at < input.size(); at += chunk) {
        encoding->append(input.subspan(at, std::min(chunk, input.size() - at)));
      }
      frames = encoding->finish();
    }
    ::close(fd);
    return {frames, test::readFileBytes(file)};
  }

  int files = 0;
};

// A tone with some noise, so that the converter and the encoder have something to work on.
std::vector<float> noisyTone(std::int64_t frames, std::int64_t rate) {
  std::vector<float> samples(static_cast<std::size_t>(frames));
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    noise = noise * 1'664'525U + 1'013'904'223U;
    const double tone = 0.4 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / static_cast<double>(rate));
    samples[i] = static_cast<float>(tone + 0.05 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
  }
  return samples;
}

TEST_F(FfmpegM4AAudioFileCoderTest, SixtyFiveSecondsBecomeThreeSealedPartsFFmpegDecodesAsTheTone) {
  auto pipeline = makePipeline(makeEncoder(coder));
  std::vector<ClosedAudioSegment> closed;
  const auto collect = [&](const test::Events& events) {
    for (const CapturePipelineEvent& event : events) {
      ASSERT_TRUE(std::holds_alternative<pipeline_event::SegmentClosed>(event));
      closed.push_back(std::get<pipeline_event::SegmentClosed>(event).segment);
    }
  };
  for (std::int64_t at = 0; at < 65 * 48'000; at += 480) collect(await(pipeline->strand(), pipeline->ingest(tonePacket(at, 480))));
  collect(await(pipeline->strand(), pipeline->finish(std::nullopt)));

  ASSERT_EQ(closed.size(), 3U);
  const std::int64_t durations[] = {30'000, 30'000, 5'000};
  const SpoolManifest manifest = spool->loadManifest(test::kRecordingID);
  ASSERT_EQ(manifest.parts.size(), 3U);
  for (std::int64_t sequence = 0; sequence < 3; ++sequence) {
    SCOPED_TRACE("part " + std::to_string(sequence));
    const SpoolPart& part = manifest.parts[static_cast<std::size_t>(sequence)];
    const std::int64_t frames = durations[sequence] * 16;  // at 16 kHz
    EXPECT_EQ(part.sequence, sequence);
    EXPECT_EQ(part.offsetMilliseconds, sequence * 30'000);
    EXPECT_EQ(part.durationMilliseconds, durations[sequence]);
    // A part that keeps the recording's codec names none of its own.
    EXPECT_EQ(part.codec.value_or(*manifest.codec), (SpoolCodec{"m4a", "aac-lc", 16'000, 1, 32'000}));
    EXPECT_EQ(part.timing.pcmFrameCount(), frames);
    EXPECT_EQ(closed[static_cast<std::size_t>(sequence)].descriptor.frameCount, frames);

    // Sealed: the spool opens the part, checks its digest and hands back the file as written.
    const std::vector<std::uint8_t> plaintext = streamed(SpoolTrack::microphone, sequence);
    EXPECT_EQ(static_cast<std::int64_t>(plaintext.size()), part.byteSize);
    const std::filesystem::path opened = temp.path() / ("opened-" + std::to_string(sequence) + ".m4a");
    test::writeFileBytes(opened, plaintext);

    const DecodedFile decoded = decode(opened);
    EXPECT_EQ(decoded.demuxer, "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(decoded.majorBrand, "M4A ");
    EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(decoded.profile, FF_PROFILE_AAC_LOW);
    EXPECT_EQ(decoded.sampleRate, 16'000);
    EXPECT_EQ(decoded.channels, 1);
    EXPECT_EQ(decoded.containerFrames, frames);
    // The decoder skips the encoder's priming and pads the last AAC frame of 1024 samples.
    EXPECT_GE(static_cast<std::int64_t>(decoded.samples.size()), frames);
    EXPECT_LT(static_cast<std::int64_t>(decoded.samples.size()), frames + 1'024);
    ASSERT_GE(decoded.samples.size(), 2U * 16'000);
    EXPECT_EQ(strongestFrequency(decoded.samples, 16'000, 16'000), 440);
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder() / "private"));
}

TEST_F(FfmpegM4AAudioFileCoderTest, WritesExactlyTheFloorOfTheOutputFrames) {
  struct Row {
    std::int64_t inputRate;
    std::int64_t frames;
    std::int64_t outputRate;
  };
  const Row rows[] = {{48'000, 30 * 48'000, 16'000}, {48'000, 100, 16'000}, {96'000, 100, 16'000},
                      {44'100, 30 * 44'100 + 7, 16'000}, {22'050, 2, 16'000}, {384'000, 1'000, 16'000},
                      {8'000, 333, 8'000}, {11'025, 4'000, 8'000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.inputRate) + " Hz, " + std::to_string(row.frames) + " frames");
    const CapturedAudioPacket packet = tonePacket(0, row.frames, row.inputRate);
    std::vector<float> input(static_cast<std::size_t>(row.frames));
    std::memcpy(input.data(), packet.bytes.data(), packet.bytes.size());
    const std::int64_t expected = row.outputRate * row.frames / row.inputRate;
    EXPECT_EQ(encode(input, row.inputRate, M4AEncoderSettings{row.outputRate, 1, 2 * row.outputRate}).first, expected);
  }
}

// A part's file does not depend on how its audio arrived: in capture packets, in odd pieces or
// in one piece, at the source's rate or converted, the bytes are the same.
TEST_F(FfmpegM4AAudioFileCoderTest, AFileIsTheSameHoweverItsAudioIsSplit) {
  struct Row {
    std::int64_t inputRate;
    std::int64_t outputRate;
  };
  const Row rows[] = {{48'000, 16'000}, {48'000, 48'000}, {44'100, 16'000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.inputRate) + " Hz to " + std::to_string(row.outputRate) + " Hz");
    const std::vector<float> input = noisyTone(3 * row.inputRate + 11, row.inputRate);
    const M4AEncoderSettings settings{row.outputRate, 1, 64'000};
    const auto whole = encode(input, row.inputRate, settings);
    EXPECT_EQ(whole.first, row.outputRate * static_cast<std::int64_t>(input.size()) / row.inputRate);
    for (const std::size_t chunk : {std::size_t{480}, std::size_t{4'800}, std::size_t{7}, std::size_t{16'385}}) {
      SCOPED_TRACE(std::to_string(chunk) + " frames at a time");
      const auto split = encode(input, row.inputRate, settings, chunk);
      EXPECT_EQ(split.first, whole.first);
      EXPECT_TRUE(split.second == whole.second) << "the files differ";
    }
  }
}

// What a meeting gives the encoder comes back at its level across the voice's range, at the
// rate and bit rate of a part: the encoder's speed must not be bought with bands it drops.
TEST_F(FfmpegM4AAudioFileCoderTest, SpeechKeepsItsLevelInEveryBandAtAPartsRateAndBitRate) {
  constexpr int kInputRate = 48'000;
  constexpr int kOutputRate = 16'000;
  const std::vector<float> input = test::speechLikeSignal(kInputRate, 4 * kInputRate);
  const auto encoded = encode(input, kInputRate, M4AEncoderSettings{kOutputRate, 1, 2 * kOutputRate});
  const std::filesystem::path file = temp.path() / "speech.m4a";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(encoded.second.data()), static_cast<std::streamsize>(encoded.second.size()));
  const DecodedFile decoded = decode(file);
  ASSERT_GE(decoded.samples.size(), 3U * kOutputRate);

  struct Band {
    int low;
    int high;
  };
  // The pitch and its first harmonics, the body of the voice, and its upper harmonics.
  for (const Band band : {Band{100, 500}, Band{500, 1'000}, Band{1'000, 2'000}, Band{2'000, 3'500}}) {
    SCOPED_TRACE(std::to_string(band.low) + " to " + std::to_string(band.high) + " Hz");
    const double before = bandLevel(input, 2 * kInputRate, kInputRate, band.low, band.high);
    const double after = bandLevel(decoded.samples, 2 * kOutputRate, kOutputRate, band.low, band.high);
    EXPECT_NEAR(after, before, 1.0);
  }
}

TEST_F(FfmpegM4AAudioFileCoderTest, DescribesWhatAFileHolds) {
  const std::filesystem::path written = temp.path() / "written.m4a";
  std::vector<float> samples(8'000, 0.25F);
  {
    const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::unique_ptr<M4AFileEncoding> encoding = coder->beginFile(fd, 8'000, M4AEncoderSettings{8'000, 1, 16'000});
    encoding->append(samples);
    EXPECT_EQ(encoding->finish(), 8'000);
    ::close(fd);
  }
  const int readable = ::open(written.c_str(), O_RDONLY | O_CLOEXEC);
  const M4AFileDescription description = coder->describe(readable, 8'000);
  ::close(readable);
  EXPECT_EQ(description, (M4AFileDescription{true, true, 8'000, 1, description.byteCount}));
  EXPECT_GT(description.byteCount, 0);

  // Not an MPEG-4 file at all.
  const std::filesystem::path text = temp.path() / "notes.txt";
  std::ofstream(text) << "nothing to hear here";
  const int other = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_THROW(coder->describe(other, 8'000), M4AAudioCodingError);
  ::close(other);
}

// What the launch finds of a part a crash stopped: the fragments written so far, the last one
// perhaps cut anywhere. Everything before the fragment in progress reads back and becomes an
// ordinary M4A, its index at the end, that FFmpeg decodes as the tone that went in.
TEST_F(FfmpegM4AAudioFileCoderTest, ALeftoverKeepsEveryWholeFragment) {
  constexpr std::int64_t kInputRate = 48'000;
  constexpr std::int64_t kOutputRate = 16'000;
  // A fragment of about a second closes once its last AAC frame is encoded: the encoder holds
  // back its priming and the frame being filled, the converter a few milliseconds.
  constexpr std::int64_t kMostLostInFragment = kOutputRate + 3 * 1'024;
  const std::filesystem::path written = temp.path() / "part.m4a";
  const int fd = ::open(written.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<float> input = noisyTone(20 * kInputRate, kInputRate);
  // The process dies after this many seconds of audio reached the encoder.
  const double deaths[] = {0.5, 1.3, 2.9, 7.0, 19.9};
  std::vector<std::pair<double, std::vector<std::uint8_t>>> left;
  std::int64_t frames = 0;
  {
    const std::unique_ptr<M4AFileEncoding> encoding =
        coder->beginFile(fd, kInputRate, M4AEncoderSettings{kOutputRate, 1, 2 * kOutputRate});
    std::size_t next = 0;
    for (std::size_t at = 0; at < input.size(); at += 480) {
      encoding->append(std::span<const float>(input).subspan(at, 480));
      const double fed = static_cast<double>(at + 480) / kInputRate;
      if (next < std::size(deaths) && fed >= deaths[next]) left.emplace_back(deaths[next++], test::readFileBytes(written));
    }
    frames = encoding->finish();
  }
  ::close(fd);
  ASSERT_EQ(left.size(), std::size(deaths));

  const auto readLeftover = [&](const std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path file = temp.path() / "leftover.m4a";
    test::writeFileBytes(file, bytes);
    const int readable = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(readable, 0);
    const auto found = coder->readLeftover(readable);
    ::close(readable);
    return found;
  };
  struct Row {
    std::size_t death;
    std::size_t cutBytes;  // taken off the end: a write the kill broke off
    std::int64_t mostLost;
  };
  const Row rows[] = {{1, 0, kMostLostInFragment},     {2, 0, kMostLostInFragment}, {3, 0, kMostLostInFragment},
                      {4, 0, kMostLostInFragment},     {4, 1, 2 * kMostLostInFragment},
                      {4, 100, 2 * kMostLostInFragment}, {3, 300, 2 * kMostLostInFragment}};
  for (const Row& row : rows) {
    const auto& [seconds, bytes] = left[row.death];
    SCOPED_TRACE("killed after " + std::to_string(seconds) + " s, " + std::to_string(row.cutBytes) + " bytes cut");
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(row.cutBytes));
    const std::optional<SpoolLeftoverAudio> found = readLeftover(cut);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sampleRate, kOutputRate);
    const auto given = static_cast<std::int64_t>(seconds * kOutputRate);
    EXPECT_LE(found->pcmFrameCount, given);
    EXPECT_GE(found->pcmFrameCount, given - row.mostLost);

    // The spool seals it as an ordinary file of exactly those frames.
    const std::optional<std::vector<std::uint8_t>> sealed = coder->remuxPart(cut, found->pcmFrameCount);
    ASSERT_TRUE(sealed);
    const std::filesystem::path opened = temp.path() / "sealed-leftover.m4a";
    test::writeFileBytes(opened, *sealed);
    const DecodedFile decoded = decode(opened);
    EXPECT_EQ(decoded.majorBrand, "M4A ");
    EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(decoded.containerFrames, found->pcmFrameCount);
    EXPECT_GE(static_cast<std::int64_t>(decoded.samples.size()), found->pcmFrameCount);
    EXPECT_LT(static_cast<std::int64_t>(decoded.samples.size()), found->pcmFrameCount + 1'024);
    if (decoded.samples.size() >= 2U * kOutputRate) {
      EXPECT_EQ(strongestFrequency(decoded.samples, 4'096, kOutputRate), 440);
    }
    // No other length fits those fragments.
    EXPECT_FALSE(coder->remuxPart(cut, found->pcmFrameCount + 1'024));
  }
  // Less than a fragment: nothing to bring back.
  EXPECT_EQ(readLeftover(left[0].second), std::nullopt);
  // The finished file reads back whole, up to its last AAC frame.
  const std::optional<SpoolLeftoverAudio> whole = readLeftover(test::readFileBytes(written));
  ASSERT_TRUE(whole);
  EXPECT_GE(whole->pcmFrameCount, frames);
  EXPECT_LT(whole->pcmFrameCount, frames + 1'024);
}

asio::awaitable<std::optional<PreparedCaptureRun>> prepareRun(std::shared_ptr<ProductionCaptureSession> session) {
  co_return co_await callActor(session->strand(), session->prepare());
}

// Two synthetic tones through the whole engine: a run of 65 seconds is started, stopped and
// closed, and every part the manifest lists decrypts to an M4A file FFmpeg decodes as its tone.
TEST_F(FfmpegM4AAudioFileCoderTest, ASixtyFiveSecondTwoTrackRunIsStartedStoppedAndClosed) {
  auto clock = std::make_shared<test::ManualClock>();
  auto facts = std::make_shared<ProductionCaptureFinalFactsStore>();
  ProductionCaptureSession::Dependencies deps;
  deps.workers = context.get_executor();
  deps.blocking = context.get_executor();
  deps.sourceFactory = std::make_shared<SyntheticCaptureSourceFactory>(
      SyntheticAudioSignal::tone(440, 0.5F), SyntheticAudioSignal::tone(1'000, 0.5F), context.get_executor(), *clock,
      *clock);
  deps.routeMonitorFactory = std::make_shared<SystemAudioRouteMonitorFactory>(
      std::make_shared<SyntheticAudioRouteSnapshotProvider>(), *clock,
      SystemAudioRouteMonitorFactory::kProductionInterval, context.get_executor());
  deps.context = ProductionRecordingContext{std::string(test::kRecordingID)};
  deps.sink = captureSpool;
  deps.privateEncoderFactory = ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), coder);
  deps.codec = test::productionCodec();
  deps.finalFactsSink = facts;
  deps.recordingClock = std::make_shared<SyntheticCaptureRecordingClock>(*clock);
  deps.startClock = std::make_shared<UtcCaptureStartClock>(*clock);
  deps.sleeper = clock.get();
  auto session = ProductionCaptureSession::make(makeStrand(context.get_executor()), std::move(deps));

  std::optional<PreparedCaptureRun> run = test::complete(context, prepareRun(session));
  ASSERT_TRUE(run);
  test::complete(context, callActor(session->strand(), session->start("system-mix", run->id)));
  for (int step = 0; step < 6'500; ++step) {
    clock->advance(std::chrono::milliseconds{10});
    test::runReady(context);
  }
  EXPECT_EQ(test::complete(context, callActor(session->strand(), session->stop(run->id))), CaptureStopOutcome::stopped);

  auto closer = std::make_shared<ProductionManifestCloser>(makeStrand(context.get_executor()), context.get_executor(),
                                                           makeSpool(), facts, clock, 2);
  EXPECT_EQ(test::complete(context, callActor(closer->strand(), closer->close(std::string(test::kRecordingID)))),
            DurableManifestCloseOutcome{manifest_close::Closed{2}});

  const SpoolManifest manifest = spool->loadManifest(test::kRecordingID);
  EXPECT_EQ(manifest.startedAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(manifest.endedAt, "2024-01-01T00:01:05Z");
  EXPECT_TRUE(manifest.gaps.empty());
  EXPECT_TRUE(manifest.partialTracks.value_or(std::vector<SpoolTrack>{}).empty());
  for (const auto& [track, frequency] : {std::pair{SpoolTrack::microphone, 440}, std::pair{SpoolTrack::system, 1'000}}) {
    std::vector<SpoolPart> parts;
    for (const SpoolPart& part : manifest.parts) {
      if (part.track == track) parts.push_back(part);
    }
    ASSERT_EQ(parts.size(), 3U);
    std::uint64_t expectedStart = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(std::string(toString(track)) + " part " + std::to_string(i));
      const SpoolPart& part = parts[i];
      EXPECT_EQ(part.sequence, static_cast<std::int64_t>(i));
      EXPECT_EQ(part.offsetMilliseconds, static_cast<std::int64_t>(i) * 30'000);
      EXPECT_EQ(part.durationMilliseconds, i < 2 ? 30'000 : 5'000);
      // Each part starts on host time where the one before ended: no gaps.
      const auto* timing = std::get_if<SpoolPartTiming::Available>(&part.timing.value);
      ASSERT_NE(timing, nullptr);
      EXPECT_EQ(timing->startOffsetNanoseconds, expectedStart);
      expectedStart = timing->endOffsetNanoseconds;

      const std::filesystem::path opened = temp.path() / ("run-" + std::string(toString(track)) + std::to_string(i) + ".m4a");
      test::writeFileBytes(opened, streamed(track, part.sequence));
      const DecodedFile decoded = decode(opened);
      EXPECT_EQ(decoded.majorBrand, "M4A ");
      EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC);
      ASSERT_GE(decoded.samples.size(), 2U * 16'000);
      EXPECT_EQ(strongestFrequency(decoded.samples, 16'000, 16'000), frequency);
    }
    EXPECT_EQ(expectedStart, 65'000'000'000ULL);
  }
}

// The recording's private folder is swapped for a link to someone else's folder between the
// reservation and the encoder's start: the audio goes into the file the spool reserved, never
// through the link, and the spool refuses to seal what it reaches only through the link.
TEST_F(FfmpegM4AAudioFileCoderTest, AFolderSwappedForALinkAfterTheReservationIsNeverWrittenThrough) {
  const std::filesystem::path foreign = temp.path() / "someone-elses-folder";
  const std::filesystem::path away = temp.path() / "private-moved-away";
  std::filesystem::path reserved;
  auto native = ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), coder);
  auto encoder = std::make_shared<ProductionSpoolM4ASegmentEncoder>(
      CaptureTrack::microphone, ProductionRecordingContext{std::string(test::kRecordingID)}, captureSpool,
      kDefaultCaptureFormat, makeStrand(context.get_executor()), context.get_executor(),
      [&](const SpoolPrivatePartFile& file, const AudioSampleFormat& format) {
        // A file of the same name waits in the foreign folder, ready to be written into.
        const std::filesystem::path privateFolder = file.destination.parent_path();
        std::filesystem::create_directory(foreign);
        std::ofstream(foreign / file.destination.filename()).close();
        std::filesystem::rename(privateFolder, away);
        std::filesystem::create_directory_symlink(foreign, privateFolder);
        reserved = away / file.destination.filename();
        return native(file, format);
      });
  const CaptureSegment segment{CaptureTrack::microphone, 0, 0, 2'000, 96'000, false};
  const CaptureCodecConfiguration partCodec{"m4a", "aac-lc", 16'000, 1, 32'000,
                                            CaptureCodecConfiguration::Decision::acceptedForProduction};
  await(encoder->strand(), encoder->open(segment, partCodec));
  await(encoder->strand(), encoder->append(tonePacket(0, 96'000)));
  std::optional<SpoolError::Case> refusal;
  try {
    await(encoder->strand(), encoder->close(segment));
  } catch (const SpoolError& error) {
    refusal = error.errorCase();
  }

  // Nothing reached the foreign folder: its one file is as empty as it was put there.
  std::vector<std::filesystem::path> foreignFiles;
  for (const auto& entry : std::filesystem::directory_iterator(foreign)) foreignFiles.push_back(entry.path());
  ASSERT_EQ(foreignFiles.size(), 1U);
  EXPECT_EQ(std::filesystem::file_size(foreignFiles[0]), 0U);
  EXPECT_EQ(refusal, SpoolError::Case::unsafeLayout);
  EXPECT_TRUE(storedSequences().empty());
  // The audio went into the reserved file, whole: the spool would seal it as all 32,000 frames.
  ASSERT_TRUE(std::filesystem::exists(reserved));
  const std::optional<std::vector<std::uint8_t>> sealed = coder->remuxPart(test::readFileBytes(reserved), 32'000);
  ASSERT_TRUE(sealed);
  const std::filesystem::path remuxed = temp.path() / "reserved-as-sealed.m4a";
  test::writeFileBytes(remuxed, *sealed);
  const DecodedFile decoded = decode(remuxed);
  EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(decoded.containerFrames, 32'000);
  EXPECT_EQ(strongestFrequency(decoded.samples, 4'096, 16'000), 440);
  await(encoder->strand(), encoder->abort());
}

}  // namespace
}  // namespace lw

namespace lw {
namespace {

// Where a kill would leave the recording, at every station: each step of the spool's writes and
// commits, and every so often while a part is being encoded. A kill keeps exactly the files as
// they are written so far, so each station's copy of the recording folder is what the next launch
// would find had the process died there; one run stands for all the kills.
class CopyAtEveryStation final : public SpoolFaultInjecting {
 public:
  CopyAtEveryStation(std::filesystem::path recording, std::filesystem::path copies, const std::int64_t* fed,
                     std::int64_t* record)
      : recording_(std::move(recording)), copies_(std::move(copies)), fed_(fed), record_(record) {}
  void reached(SpoolWriteStep) override { pass(); }
  void reachedCommitStep(SpoolCommitStep) override { pass(); }
  void reachedRemovalStep(SpoolRemovalStep) override { pass(); }
  // Copies the folder as it is; records the audio each track had been given.
  void pass() {
    const std::int64_t station = ++record_[0];
    const std::filesystem::path copy = copies_ / std::to_string(station) / recording_.filename();
    std::filesystem::create_directories(copy.parent_path());
    // A spool root of its own, as private as the spool makes its root.
    std::filesystem::permissions(copy.parent_path(), std::filesystem::perms::owner_all);
    std::filesystem::copy(recording_, copy, std::filesystem::copy_options::recursive);
    record_[2 * station - 1] = fed_[0];
    record_[2 * station] = fed_[1];
  }

 private:
  std::filesystem::path recording_;
  std::filesystem::path copies_;
  const std::int64_t* fed_;
  std::int64_t* record_;
};

// A two-track recording through the pipelines and the production encoders, run through its
// first part's encoding and commit into the second part, and killed; the recording as it was at
// each station is closed by a launch. Each track keeps every second but the last, as FFmpeg
// decodes what the spool sealed, its parts following each other without a hole or an overlap.
TEST_F(FfmpegM4AAudioFileCoderTest, AKillAnywhereInAPartLosesAtMostItsLastSecond) {
  constexpr std::int64_t kInputRate = 48'000;
  constexpr std::int64_t kOutputRate = 16'000;
  constexpr std::int64_t kPacketFrames = 480;
  // Past the first part of each track, into the second.
  constexpr std::int64_t kRecordedFrames = 33 * kInputRate;
  // An encoding station every 0.7 seconds of a track: right after fragments and within them.
  constexpr std::int64_t kEncodingStationFrames = 7 * kInputRate / 10;
  // The fragment being written, the encoder's priming and the frame it is filling.
  constexpr std::int64_t kMostLost = kOutputRate + 3 * 1'024;
  constexpr std::size_t kMostStations = 4'096;
  const SpoolTrack tracks[] = {SpoolTrack::microphone, SpoolTrack::system};
  const WallDate launchedAt = *text::parseRfc3339("2026-03-01T10:00:00Z");
  const std::string id(test::kRecordingID);
  const std::filesystem::path copies = temp.path() / "stations";

  // Shared with the recording process: what it has given each track, and per station (1…)
  // what it had given when it got there; [0] of the record counts the stations.
  const std::size_t sharedBytes = (2 + 1 + 2 * kMostStations) * sizeof(std::int64_t);
  auto* fed = static_cast<std::int64_t*>(
      ::mmap(nullptr, sharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(fed, MAP_FAILED);
  std::int64_t* record = fed + 2;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto copier = std::make_shared<CopyAtEveryStation>(folder(), copies, fed, record);
    std::shared_ptr<EncryptedSpool> recording = makeSpool(copier, coder);
    std::vector<std::shared_ptr<TrackCapturePipeline>> pipelines;
    for (const CaptureTrack track : {CaptureTrack::microphone, CaptureTrack::system}) {
      pipelines.push_back(makePipeline(
          std::make_shared<ProductionSpoolM4ASegmentEncoder>(
              track, ProductionRecordingContext{id}, recording, kDefaultCaptureFormat,
              makeStrand(context.get_executor()), context.get_executor(),
              ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), coder)),
          track));
    }
    for (std::int64_t at = 0; at < kRecordedFrames; at += kPacketFrames) {
      for (std::size_t track = 0; track < 2; ++track) {
        const test::Events events =
            await(pipelines[track]->strand(), pipelines[track]->ingest(tonePacket(at, kPacketFrames)));
        for (const CapturePipelineEvent& event : events) {
          if (!std::holds_alternative<pipeline_event::SegmentClosed>(event)) ::_exit(3);
        }
        fed[track] = at + kPacketFrames;
      }
      if ((at + kPacketFrames) % kEncodingStationFrames < kPacketFrames) copier->pass();
      if (static_cast<std::size_t>(record[0]) + 64 > kMostStations) ::_exit(4);
    }
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the recording ended otherwise";
  const std::int64_t stations = record[0];
  // Stations of the encoding and of both tracks' commits and next reservations.
  EXPECT_GT(stations, 2 * 33 * 10 / 7 + 2 * 10);

  for (std::int64_t station = 1; station <= stations; ++station) {
    SCOPED_TRACE("killed at station " + std::to_string(station));
    SpoolLockRegistry launchLocks;
    auto random = std::make_shared<SystemRandomness>();
    EncryptedSpool launch(copies / std::to_string(station), std::make_shared<SecretServiceRecordingKeyStore>(keychain, random),
                          random, capacity, std::make_shared<NoSpoolFault>(), SpoolPolicy{}, launchLocks, coder);
    bool closed = false;
    for (const InterruptedRecordingClose& report : launch.closeInterruptedRecordings(*coder, launchedAt)) {
      EXPECT_EQ(report.recordingID, id);
      EXPECT_EQ(report.failure, std::nullopt);
      closed = true;
    }
    ASSERT_TRUE(closed);
    const SpoolManifest manifest = launch.loadManifest(id);
    EXPECT_TRUE(manifest.endedAt.has_value());
    for (std::size_t index = 0; index < 2; ++index) {
      SCOPED_TRACE(std::string(toString(tracks[index])));
      std::int64_t kept = 0;  // frames at the output rate
      std::int64_t end = 0;
      for (const SpoolPart& part : manifest.parts) {
        if (part.track != tracks[index]) continue;
        EXPECT_NEAR(static_cast<double>(part.offsetMilliseconds), static_cast<double>(end), 1.0);
        end = part.offsetMilliseconds + part.durationMilliseconds;
        std::vector<std::uint8_t> bytes;
        launch.streamDecryptedPart(id, tracks[index], part.sequence, [&](std::span<const std::uint8_t> chunk) {
          bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        });
        const std::filesystem::path opened = temp.path() / "killed-part.m4a";
        test::writeFileBytes(opened, bytes);
        const DecodedFile decoded = decode(opened);
        EXPECT_EQ(decoded.majorBrand, "M4A ");
        EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC);
        EXPECT_EQ(decoded.containerFrames, part.timing.pcmFrameCount());
        EXPECT_GE(static_cast<std::int64_t>(decoded.samples.size()), part.timing.pcmFrameCount());
        kept += part.timing.pcmFrameCount();
      }
      const std::int64_t given = record[2 * station - 1 + static_cast<std::int64_t>(index)] * kOutputRate / kInputRate;
      // A finished part found before its commit keeps its last AAC frame whole.
      EXPECT_LE(kept, given + 1'024);
      EXPECT_GE(kept, given - kMostLost) << "given " << given << " frames, kept " << kept;
    }
  }
  ::munmap(fed, sharedBytes);
}

}  // namespace
}  // namespace lw
