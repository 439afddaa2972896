#pragma once

// A track's pipeline and production encoder writing into a real spool on the test's io_context,
// with packets of a 440 Hz tone on a host clock that counts nanoseconds from the run's anchor.
// The audio library is the test's choice: a stand-in here, FFmpeg in its own tests.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/M4AAudioFileCoding.h"
#include "capture/ProductionSpoolM4ASegmentEncoder.h"
#include "capture/TrackCapturePipeline.h"
#include "support/SpoolStoreFixture.h"

namespace lw::test {

using Events = std::vector<CapturePipelineEvent>;

inline constexpr std::uint64_t kAnchorHostTime = 1'000'000'000;
inline constexpr CaptureTiming::Timebase kNanosecondTimebase{1, 1};

inline CaptureCodecConfiguration productionCodec() {
  return CaptureCodecConfiguration{"m4a", "aac-lc", 48'000, 1, 64'000,
                                   CaptureCodecConfiguration::Decision::acceptedForProduction};
}

// Host time of a frame of a source that started at the anchor.
inline std::uint64_t hostTimeOf(std::int64_t frame, std::int64_t rate) {
  return kAnchorHostTime + static_cast<std::uint64_t>(frame) * 1'000'000'000ULL / static_cast<std::uint64_t>(rate);
}

inline std::vector<std::byte> floatBytes(const std::vector<float>& samples) {
  std::vector<std::byte> bytes(samples.size() * sizeof(float));
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Frames [sampleTime, sampleTime + frames) of a 440 Hz tone at half scale.
inline CapturedAudioPacket tonePacket(std::int64_t sampleTime, std::int64_t frames, std::int64_t rate = 48'000,
                                      std::optional<std::uint64_t> hostTime = std::nullopt) {
  std::vector<float> samples(static_cast<std::size_t>(frames));
  for (std::int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(sampleTime + i) / static_cast<double>(rate);
    samples[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
  }
  CapturedAudioPacket packet;
  packet.bytes = floatBytes(samples);
  packet.frameCount = frames;
  packet.sampleTime = sampleTime;
  packet.format = AudioSampleFormat{rate, 1, PCMScalarType::float32, AudioPacketLayout::packedInterleaved};
  packet.hostTime = hostTime ? hostTime : std::optional(hostTimeOf(sampleTime, rate));
  return packet;
}

class CaptureSpoolHarness : public SpoolStoreTest {
 protected:
  CaptureSpoolHarness() { spool->createRecording(openManifest()); }

  std::shared_ptr<ProductionSpoolM4ASegmentEncoder> makeEncoder(std::shared_ptr<M4AAudioFileCoding> coding,
                                                                CaptureTrack track = CaptureTrack::microphone) {
    return std::make_shared<ProductionSpoolM4ASegmentEncoder>(
        track, ProductionRecordingContext{std::string(kRecordingID)}, captureSpool, kDefaultCaptureFormat,
        makeStrand(context.get_executor()), context.get_executor(),
        ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), coding));
  }

  std::shared_ptr<TrackCapturePipeline> makePipeline(std::shared_ptr<AudioSegmentEncoder> encoder,
                                                     CaptureTrack track = CaptureTrack::microphone) {
    return std::make_shared<TrackCapturePipeline>(track, productionCodec(), std::move(encoder), kAnchorHostTime,
                                                  kNanosecondTimebase, makeStrand(context.get_executor()));
  }

  // Runs the operation on the actor's strand to its end and answers its result.
  template <class T>
  T await(const ActorStrand& strand, asio::awaitable<T> operation) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(strand, std::move(operation), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
    });
    context.restart();
    context.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
  void await(const ActorStrand& strand, asio::awaitable<void> operation) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(strand, std::move(operation), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    context.restart();
    context.run();
    if (error) std::rethrow_exception(error);
    ASSERT_TRUE(done);
  }

  std::vector<std::int64_t> storedSequences(SpoolTrack track = SpoolTrack::microphone) {
    std::vector<std::int64_t> sequences;
    for (const SpoolPart& part : spool->loadManifest(kRecordingID).parts) {
      if (part.track == track) sequences.push_back(part.sequence);
    }
    return sequences;
  }

  // Declared before the actors whose strands run on it.
  asio::io_context context;
  // Capture's own spool instance over the test's root: a part is committed through the
  // instance that reserved it.
  std::shared_ptr<EncryptedSpool> captureSpool = makeSpool();
};

}  // namespace lw::test
