#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <fcntl.h>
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
#include "core/async/ActorCall.h"
#include "support/SpeechLikeSignal.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using test::tonePacket;

// What FFmpeg's own demuxer and decoder make of a file.
struct DecodedFile {
  std::string demuxer;
  std::string majorBrand;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int profile = FF_PROFILE_UNKNOWN;
  int sampleRate = 0;
  int channels = 0;
  std::int64_t containerFrames = 0;  // the stream's duration, in samples
  std::vector<float> samples;
};

DecodedFile decode(const std::filesystem::path& file) {
  DecodedFile decoded;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("unreadable");
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closeInput(
      input, [](AVFormatContext* c) { avformat_close_input(&c); });
  if (avformat_find_stream_info(input, nullptr) < 0 || input->nb_streams != 1) throw std::runtime_error("no stream");
  const AVStream* stream = input->streams[0];
  decoded.demuxer = input->iformat->name;
  if (const AVDictionaryEntry* brand = av_dict_get(input->metadata, "major_brand", nullptr, 0)) {
    decoded.majorBrand = brand->value;
  }
  decoded.codec = stream->codecpar->codec_id;
  decoded.sampleRate = stream->codecpar->sample_rate;
  decoded.channels = stream->codecpar->ch_layout.nb_channels;
  decoded.containerFrames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, decoded.sampleRate});

  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> context(
      avcodec_alloc_context3(decoder), [](AVCodecContext* c) { avcodec_free_context(&c); });
  avcodec_parameters_to_context(context.get(), stream->codecpar);
  if (avcodec_open2(context.get(), decoder, nullptr) < 0) throw std::runtime_error("no decoder");
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  const auto drain = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) >= 0) {
      // The decoder answers planar float; one channel is one plane.
      const auto* plane = reinterpret_cast<const float*>(frame->data[0]);
      decoded.samples.insert(decoded.samples.end(), plane, plane + frame->nb_samples);
    }
  };
  while (av_read_frame(input, packet.get()) >= 0) {
    avcodec_send_packet(context.get(), packet.get());
    av_packet_unref(packet.get());
    drain();
  }
  avcodec_send_packet(context.get(), nullptr);
  drain();
  decoded.profile = context->profile;
  return decoded;
}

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

class FfmpegM4AAudioFileCoderTest : public test::CaptureSpoolHarness {
 protected:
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

  std::shared_ptr<FfmpegM4AAudioFileCoder> coder = std::make_shared<FfmpegM4AAudioFileCoder>();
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
  EXPECT_EQ(coder->describe(readable), (M4AFileDescription{true, true, 8'000, 1}));
  ::close(readable);

  // Not an MPEG-4 file at all.
  const std::filesystem::path text = temp.path() / "notes.txt";
  std::ofstream(text) << "nothing to hear here";
  const int other = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_THROW(coder->describe(other), M4AAudioCodingError);
  ::close(other);
}

// What the launch finds of a part: a finished file decodes whole; a file whose encoding a crash
// stopped has its audio but not the index the muxer writes at its end, so nothing of it decodes
// and the launch records a gap instead.
TEST_F(FfmpegM4AAudioFileCoderTest, ALeftoverDecodesWholeOnceFinishedAndNotAtAllWhenCutShort) {
  const std::filesystem::path written = temp.path() / "part.m4a";
  const std::filesystem::path cut = temp.path() / "cut-short.m4a";
  const std::vector<float> input = noisyTone(20 * 48'000, 48'000);
  const int fd = ::open(written.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::int64_t frames = 0;
  {
    const std::unique_ptr<M4AFileEncoding> encoding = coder->beginFile(fd, 48'000, M4AEncoderSettings{48'000, 1, 64'000});
    encoding->append(input);
    // What the disk holds when the process dies here.
    const std::vector<std::uint8_t> sofar = test::readFileBytes(written);
    ASSERT_FALSE(sofar.empty());
    test::writeFileBytes(cut, sofar);
    frames = encoding->finish();
  }
  const auto read = [&](const std::filesystem::path& file) {
    const int readable = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(readable, 0);
    const auto found = coder->readLeftover(readable);
    ::close(readable);
    return found;
  };
  const std::optional<SpoolLeftoverAudio> whole = read(written);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->sampleRate, 48'000);
  // Up to the encoder's last frame of 1,024 samples.
  EXPECT_NEAR(static_cast<double>(whole->pcmFrameCount), static_cast<double>(frames), 1'024.0);
  EXPECT_EQ(read(cut), std::nullopt);
  ::close(fd);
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
  // The audio went into the reserved file, whole.
  ASSERT_TRUE(std::filesystem::exists(reserved));
  const DecodedFile decoded = decode(reserved);
  EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(decoded.containerFrames, 32'000);
  EXPECT_EQ(strongestFrequency(decoded.samples, 4'096, 16'000), 440);
  await(encoder->strand(), encoder->abort());
}

}  // namespace
}  // namespace lw
