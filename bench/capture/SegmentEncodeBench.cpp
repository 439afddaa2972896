// Encoding and sealing one 30-second part of a 48 kHz track: the pipeline cuts the packets, the
// production encoder reserves the part, converts it to 16 kHz, encodes AAC-LC into M4A through
// FFmpeg and commits it to a spool on tmpfs. Everything runs on this one thread. Goal: at least
// 200 times real time per track, so that two tracks cost at most 1 % of a core.
//
// The anchor is FFmpeg alone on the same PCM through the same libraries: a plain libswresample
// and libavcodec "aac" loop, with no pipeline, container, file or spool. Compare the two
// "realtime" counters of one run.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
}

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/ProductionSpoolM4ASegmentEncoder.h"
#include "capture/TrackCapturePipeline.h"
#include "core/Check.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "spool/SpoolBenchSupport.h"
#include "support/SpeechLikeSignal.h"

namespace lw {
namespace {

constexpr std::int64_t kInputRate = 48'000;
constexpr std::int64_t kPacketFrames = 480;
constexpr std::int64_t kPartSeconds = 30;
constexpr std::int64_t kPartFrames = kPartSeconds * kInputRate;

// What the encoder is given decides much of its work, so each case names its signal.
enum class Signal : std::int64_t {
  // A 440 Hz tone with some noise: the first case this benchmark had.
  noisyTone,
  // A pure tone, as the end-to-end benchmark and the tests play through PipeWire.
  tone,
  // Speech-like: what a meeting mostly is.
  voice,
};

const char* name(Signal signal) {
  switch (signal) {
    case Signal::noisyTone:
      return "noisy tone";
    case Signal::tone:
      return "tone";
    case Signal::voice:
      return "voice";
  }
  LW_UNREACHABLE("a signal without a name");
}

std::vector<float> partPCM(Signal signal) {
  if (signal == Signal::voice) return test::speechLikeSignal(kInputRate, kPartFrames);
  std::vector<float> samples(static_cast<std::size_t>(kPartFrames));
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    noise = noise * 1'664'525u + 1'013'904'223u;
    const double white = static_cast<double>(noise >> 8) / (1 << 24) - 0.5;
    const double t = static_cast<double>(i) / kInputRate;
    double value = 0;
    switch (signal) {
      case Signal::noisyTone:
        value = 0.4 * std::sin(2.0 * std::numbers::pi * 440.0 * t) + 0.05 * white;
        break;
      case Signal::tone:
        value = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t);
        break;
      case Signal::voice:
        LW_UNREACHABLE("speech comes whole from its own generator");
    }
    samples[i] = static_cast<float>(value);
  }
  return samples;
}

CapturedAudioPacket packetAt(const std::vector<float>& pcm, std::int64_t frame, std::int64_t sampleTime) {
  CapturedAudioPacket packet;
  packet.bytes.resize(static_cast<std::size_t>(kPacketFrames) * sizeof(float));
  std::memcpy(packet.bytes.data(), pcm.data() + frame, packet.bytes.size());
  packet.frameCount = kPacketFrames;
  packet.sampleTime = sampleTime;
  packet.hostTime = 1'000'000'000 + static_cast<std::uint64_t>(sampleTime) * 1'000'000'000ULL / kInputRate;
  return packet;
}

asio::awaitable<void> feed(std::shared_ptr<TrackCapturePipeline> pipeline, const std::vector<float>* pcm,
                           std::int64_t* closedParts) {
  for (std::int64_t frame = 0; frame < kPartFrames; frame += kPacketFrames) {
    const std::vector<CapturePipelineEvent> events = co_await pipeline->ingest(packetAt(*pcm, frame, frame));
    for (const CapturePipelineEvent& event : events) {
      if (!std::holds_alternative<pipeline_event::SegmentClosed>(event)) throw std::runtime_error("part not stored");
      ++*closedParts;
    }
  }
}

void BM_PipelineEncodesAndSealsPart(benchmark::State& state) {
  const auto signal = static_cast<Signal>(state.range(0));
  state.SetLabel(name(signal));
  const bench::ScratchFolder folderOnTmpfs;
  SpoolLockRegistry locks;
  auto coder = std::make_shared<FfmpegM4AAudioFileCoder>();
  auto spool = bench::captureSpool(folderOnTmpfs.path(), locks, coder);
  const std::vector<float> pcm = partPCM(signal);
  asio::io_context context;
  std::int64_t closedParts = 0;
  std::int64_t recording = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A recording per part, so that every iteration commits into a manifest of the same size.
    const std::string id = "rec-bench-" + std::to_string(recording++);
    spool->createRecording(bench::openManifest(id));
    auto encoder = std::make_shared<ProductionSpoolM4ASegmentEncoder>(
        CaptureTrack::microphone, ProductionRecordingContext{id}, spool, kDefaultCaptureFormat,
        makeStrand(context.get_executor()), context.get_executor(),
        ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), coder));
    auto pipeline = std::make_shared<TrackCapturePipeline>(
        CaptureTrack::microphone,
        CaptureCodecConfiguration{"m4a", "aac-lc", kInputRate, 1, 64'000,
                                  CaptureCodecConfiguration::Decision::acceptedForProduction},
        encoder, 1'000'000'000, CaptureTiming::Timebase{1, 1}, makeStrand(context.get_executor()));
    state.ResumeTiming();
    asio::co_spawn(pipeline->strand(), feed(pipeline, &pcm, &closedParts), asio::detached);
    context.restart();
    context.run();
  }
  if (closedParts != state.iterations()) state.SkipWithError("a part was not stored");
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPartSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipelineEncodesAndSealsPart)
    ->Arg(static_cast<std::int64_t>(Signal::noisyTone))
    ->Arg(static_cast<std::int64_t>(Signal::tone))
    ->Arg(static_cast<std::int64_t>(Signal::voice))
    ->Unit(benchmark::kMillisecond);

void check(int code) {
  if (code < 0) throw std::runtime_error("FFmpeg refused a step");
}

void BM_FFmpegAloneEncodesPart(benchmark::State& state) {
  const auto signal = static_cast<Signal>(state.range(0));
  state.SetLabel(name(signal));
  const std::vector<float> pcm = partPCM(signal);
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  std::int64_t bytes = 0;
  for (auto _ : state) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* converter = nullptr;
    check(swr_alloc_set_opts2(&converter, &mono, AV_SAMPLE_FMT_FLT, 16'000, &mono, AV_SAMPLE_FMT_FLT,
                              static_cast<int>(kInputRate), 0, nullptr));
    check(swr_init(converter));
    std::vector<float> converted(static_cast<std::size_t>(kPartSeconds * 16'000 + 1'024));
    auto* out = reinterpret_cast<std::uint8_t*>(converted.data());
    const auto* in = reinterpret_cast<const std::uint8_t*>(pcm.data());
    const int count = swr_convert(converter, &out, static_cast<int>(converted.size()), &in, static_cast<int>(pcm.size()));
    check(count);
    swr_free(&converter);

    AVCodecContext* codec = avcodec_alloc_context3(aac);
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = 16'000;
    codec->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    codec->bit_rate = 32'000;
    codec->time_base = AVRational{1, 16'000};
    codec->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
    // The coder the application's encoder picks, so that the two compare like with like.
    AVDictionary* options = nullptr;
    check(av_dict_set(&options, "aac_coder", "fast", 0));
    check(avcodec_open2(codec, aac, &options));
    if (av_dict_count(options) != 0) throw std::runtime_error("the encoder did not take its options");
    av_dict_free(&options);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    const auto drain = [&] {
      while (avcodec_receive_packet(codec, packet) >= 0) {
        bytes += packet->size;
        av_packet_unref(packet);
      }
    };
    for (int at = 0; at < count; at += codec->frame_size) {
      av_frame_unref(frame);
      frame->nb_samples = std::min(codec->frame_size, count - at);
      frame->format = codec->sample_fmt;
      frame->sample_rate = 16'000;
      check(av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout));
      check(av_frame_get_buffer(frame, 0));
      std::memcpy(frame->data[0], converted.data() + at, static_cast<std::size_t>(frame->nb_samples) * sizeof(float));
      frame->pts = at;
      check(avcodec_send_frame(codec, frame));
      drain();
    }
    check(avcodec_send_frame(codec, nullptr));
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPartSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FFmpegAloneEncodesPart)
    ->Arg(static_cast<std::int64_t>(Signal::noisyTone))
    ->Arg(static_cast<std::int64_t>(Signal::tone))
    ->Arg(static_cast<std::int64_t>(Signal::voice))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lw
