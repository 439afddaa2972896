#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "capture/AudioCapturers.h"
#include "capture/CaptureErrors.h"
#include "capture/SystemAudioRouteMonitor.h"
#include "core/async/ActorCall.h"
#include "platform/pipewire/PipeWireAudioRouteSnapshotProvider.h"
#include "platform/pipewire/SystemCaptureSourceFactory.h"
#include "support/SeededRandomSource.h"
#include "support/TempDirectory.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "support/pipewire/PrivatePipeWire.h"

namespace lw {
namespace {

using test::PrivatePipeWire;
using test::complete;
using namespace std::chrono_literals;

std::shared_ptr<BoundedAudioPacketQueue> productionQueue() {
  return std::make_shared<BoundedAudioPacketQueue>(kDefaultCaptureFormat, BoundedAudioPacketQueue::kProductionSlotCount,
                                                   BoundedAudioPacketQueue::kProductionSlotCapacity);
}

struct Captured {
  std::vector<float> samples;
  std::vector<std::int64_t> rates;
};

// Takes packets off the queue until `frames` frames of sound (after any leading silence) have
// arrived, or 10 s pass.
Captured collectSound(BoundedAudioPacketQueue& queue, std::size_t frames) {
  Captured captured;
  bool heard = false;
  PrivatePipeWire::waitUntil(
      [&] {
        while (std::optional<CapturedAudioPacket> packet = queue.dequeue()) {
          captured.rates.push_back(packet->format.sampleRate);
          const auto* values = reinterpret_cast<const float*>(packet->bytes.data());
          for (std::int64_t i = 0; i < packet->frameCount; ++i) {
            heard = heard || std::fabs(values[i]) > 0.1f;
            if (heard) captured.samples.push_back(values[i]);
          }
        }
        return captured.samples.size() >= frames;
      },
      10s);
  return captured;
}

// Rising zero crossings per second of a sine at 48 kHz.
double frequencyOf(const std::vector<float>& samples) {
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
  }
  return crossings * 48'000.0 / static_cast<double>(samples.size());
}

class PipeWireCaptureTest : public ::testing::Test {
 protected:
  asio::io_context context;
  test::SeededRandomSource random{7};
  SystemCaptureSourceFactory factory{context.get_executor(), random};
};

TEST_F(PipeWireCaptureTest, ATonePlayedIntoTheDefaultSinkArrivesOnTheSystemTrack) {
  PrivatePipeWire server;
  auto queue = productionQueue();
  std::shared_ptr<ApplicationAudioCapturer> capturer = factory.makeApplicationCapturer(queue);
  AudioSampleFormat format = complete(context, capturer->start(system_audio_capture_target::GlobalMix{}));
  EXPECT_EQ(format, kDefaultCaptureFormat);

  server.playToneIntoDefaultSink(1'000, 3);
  Captured captured = collectSound(*queue, 24'000);
  complete(context, capturer->stop());

  ASSERT_GE(captured.samples.size(), 24'000u) << "the tone did not arrive in the ring";
  captured.samples.resize(24'000);
  EXPECT_NEAR(frequencyOf(captured.samples), 1'000, 10);
  for (std::int64_t rate : captured.rates) ASSERT_EQ(rate, 48'000);
  EXPECT_EQ(queue->snapshot().droppedPackets, 0);
}

TEST_F(PipeWireCaptureTest, AToneFedIntoTheDefaultSourceArrivesOnTheMicrophoneTrack) {
  PrivatePipeWire server;
  auto queue = productionQueue();
  std::shared_ptr<MicrophoneCapturer> capturer = factory.makeMicrophoneCapturer(queue);
  EXPECT_EQ(complete(context, capturer->start()), kDefaultCaptureFormat);

  server.feedToneIntoSource(440, 3);
  Captured captured = collectSound(*queue, 24'000);
  complete(context, capturer->stop());

  ASSERT_GE(captured.samples.size(), 24'000u) << "the tone did not arrive in the ring";
  captured.samples.resize(24'000);
  EXPECT_NEAR(frequencyOf(captured.samples), 440, 10);
  for (std::int64_t rate : captured.rates) ASSERT_EQ(rate, 48'000);

  // Stopped means stopped: nothing more is queued, and the capturer starts again.
  std::int64_t accepted = queue->snapshot().acceptedPackets;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue->snapshot().acceptedPackets, accepted);
}

TEST_F(PipeWireCaptureTest, ChangingTheDefaultSinkIsOneRouteEvent) {
  PrivatePipeWire server;
  test::ManualClock clock;
  auto provider =
      std::make_shared<PipeWireAudioRouteSnapshotProvider>(std::make_shared<PipeWireMicrophonePermissionReader>());
  AudioRouteSnapshot before = provider->snapshot();
  ASSERT_TRUE(before.outputDevice && before.inputDevice);

  SystemAudioRouteMonitorFactory monitors(provider, clock, SystemAudioRouteMonitorFactory::kProductionInterval,
                                          context.get_executor());
  std::shared_ptr<AudioRouteMonitor> monitor = monitors.makeMonitor();
  AsyncStream<AudioRouteEvent> events = complete(context, callActor(monitor->strand(), monitor->start()));
  std::vector<AudioRouteEvent> seen;
  asio::co_spawn(
      context,
      [](AsyncStream<AudioRouteEvent>* stream, std::vector<AudioRouteEvent>* out) -> asio::awaitable<void> {
        while (std::optional<AudioRouteEvent> event = co_await stream->next()) out->push_back(*event);
      }(&events, &seen),
      asio::detached);
  test::runReady(context);

  server.setDefaultSink(PrivatePipeWire::kSinkB);
  ASSERT_TRUE(PrivatePipeWire::waitUntil([&] { return provider->snapshot().outputDevice != before.outputDevice; }, 5s));
  for (int second = 0; second < 3; ++second) {
    clock.advance(1s);
    test::runReady(context);
  }
  EXPECT_EQ(seen, std::vector<AudioRouteEvent>{AudioRouteEvent::outputChanged});

  complete(context, callActor(monitor->strand(), monitor->stop()));
  test::runReady(context);
}

TEST_F(PipeWireCaptureTest, WithoutAnAudioServerBothTracksFailWithTheReason) {
  test::TempDirectory empty;
  ::setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");

  auto microphone = factory.makeMicrophoneCapturer(productionQueue());
  auto system = factory.makeApplicationCapturer(productionQueue());
  for (int track = 0; track < 2; ++track) {
    try {
      if (track == 0) {
        complete(context, microphone->start());
      } else {
        complete(context, system->start(system_audio_capture_target::GlobalMix{}));
      }
      ADD_FAILURE() << "track " << track << " started without an audio server";
    } catch (const CoreAudioStatusError& error) {
      EXPECT_NE(std::string(error.what()).find("no audio server"), std::string::npos) << error.what();
      EXPECT_LT(error.status(), 0);
    }
  }
  // Without a server the route has no devices, and that is no failure.
  PipeWireAudioRouteSnapshotProvider provider(std::make_shared<PipeWireMicrophonePermissionReader>());
  AudioRouteSnapshot snapshot = provider.snapshot();
  EXPECT_FALSE(snapshot.inputDevice || snapshot.outputDevice);
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace lw
