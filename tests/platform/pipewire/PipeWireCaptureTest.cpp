#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <numbers>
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
      30s);
  return captured;
}

// The loudest sample of what arrived since the last call; -1 when nothing arrived.
float loudestSince(BoundedAudioPacketQueue& queue) {
  float loudest = -1;
  while (std::optional<CapturedAudioPacket> packet = queue.dequeue()) {
    const auto* values = reinterpret_cast<const float*>(packet->bytes.data());
    loudest = std::max(loudest, 0.0f);
    for (std::int64_t i = 0; i < packet->frameCount; ++i) loudest = std::max(loudest, std::fabs(values[i]));
  }
  return loudest;
}

// From the median distance between rising zero crossings, so that a dropout while the graph
// settles does not bend the answer.
double frequencyOf(const std::vector<float>& samples) {
  std::vector<std::size_t> periods;
  std::optional<std::size_t> last;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (last) periods.push_back(i - *last);
      last = i;
    }
  }
  if (periods.empty()) return 0;
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  return 48'000.0 / static_cast<double>(periods[periods.size() / 2]);
}

// The power of one frequency in the samples (Goertzel), for a signal of unit amplitude about 0.25.
double powerAt(const std::vector<float>& samples, double frequency) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 48'000.0);
  double previous = 0;
  double beforePrevious = 0;
  for (float sample : samples) {
    const double current = sample + coefficient * previous - beforePrevious;
    beforePrevious = previous;
    previous = current;
  }
  const double n = static_cast<double>(samples.size());
  return (previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious) / (n * n);
}

// The power of one frequency in the loudest tenth of a second of the samples. A player starved
// of CPU on a loaded machine leaves stretches of silence in what is captured; the tenths it did
// play still show whether the tone was there.
double loudestTenthPowerAt(const std::vector<float>& samples, double frequency) {
  constexpr std::size_t kTenth = 4'800;
  double loudest = 0;
  for (std::size_t from = 0; from + kTenth <= samples.size(); from += kTenth) {
    const std::vector<float> tenth(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                   samples.begin() + static_cast<std::ptrdiff_t>(from + kTenth));
    loudest = std::max(loudest, powerAt(tenth, frequency));
  }
  return loudest;
}

std::size_t threadsOfThisProcess() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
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

  // The stream carries its private names into the server.
  std::string objects = server.dump();
  EXPECT_NE(objects.find("\"node.name\": \"LumenwardenCapture-"), std::string::npos);
  EXPECT_NE(objects.find("\"node.description\": \"Lumenwarden Capture (private)\""), std::string::npos);

  server.playToneIntoDefaultSink(1'000, 1);
  Captured captured = collectSound(*queue, 24'000);

  ASSERT_GE(captured.samples.size(), 24'000u) << "the tone did not arrive in the ring";
  captured.samples.resize(24'000);
  EXPECT_NEAR(frequencyOf(captured.samples), 1'000, 21) << "one sample of period is 2 %";
  for (std::int64_t rate : captured.rates) ASSERT_EQ(rate, 48'000);
  EXPECT_EQ(queue->snapshot().droppedPackets, 0);

  // Another default sink is a route change, not a move: the stream stays on the sink it opened
  // on and does not hear what now plays on the new default.
  ASSERT_TRUE(PrivatePipeWire::waitUntil([&] { return loudestSince(*queue) == 0; }, 30s)) << "the tone did not end";
  server.setDefaultSink(PrivatePipeWire::kSinkB);
  loudestSince(*queue);
  // Played straight into the new default: the session manager may still be linking new players
  // to the old one for a moment after the switch, which is not what this checks.
  server.playToneIntoSink(PrivatePipeWire::kSinkB, 2'000, 1);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(loudestSince(*queue), 0) << "the stream followed the default sink";
  complete(context, capturer->stop());
}

TEST_F(PipeWireCaptureTest, OneApplicationIsHeardWithoutWhatTheOthersPlay) {
  PrivatePipeWire server;
  constexpr double kCapturedTone = 440;
  constexpr double kOtherTone = 1'500;
  // Both play into the same sink for longer than the test listens.
  const pid_t player = server.playToneIntoDefaultSink(kCapturedTone, 30, "lw-test-player-captured");
  server.playToneIntoDefaultSink(kOtherTone, 30, "lw-test-player-other");

  // A process that plays nothing has no audio to take, and the start leaves nothing behind.
  auto queue = productionQueue();
  std::shared_ptr<ApplicationAudioCapturer> capturer = factory.makeApplicationCapturer(queue);
  const auto targetOf = [](std::uint32_t process) -> SystemAudioCaptureTarget {
    return system_audio_capture_target::DiagnosticApplication{
        {application_audio_selector::AudioObjectIDs{{process}}, CaptureBackend::audioObjectIDs}};
  };
  EXPECT_THROW(complete(context, capturer->start(targetOf(static_cast<std::uint32_t>(::getpid())))), AudioServerError);

  // The player's stream appears a moment after its process starts.
  std::optional<AudioSampleFormat> format;
  PrivatePipeWire::waitUntil(
      [&] {
        try {
          format = complete(context, capturer->start(targetOf(static_cast<std::uint32_t>(player))));
        } catch (const AudioServerError&) {
        }
        return format.has_value();
      },
      30s);
  ASSERT_EQ(format, kDefaultCaptureFormat);
  EXPECT_NE(server.dump().find("\"node.name\": \"LumenwardenDiagnostic-"), std::string::npos);
  // The mix beside it, to show the other player was heard in the sink all along.
  auto mixQueue = productionQueue();
  std::shared_ptr<ApplicationAudioCapturer> mix = factory.makeApplicationCapturer(mixQueue);
  complete(context, mix->start(system_audio_capture_target::GlobalMix{}));

  Captured application = collectSound(*queue, 96'000);
  Captured everything = collectSound(*mixQueue, 96'000);
  complete(context, mix->stop());
  complete(context, capturer->stop());

  ASSERT_GE(application.samples.size(), 96'000u) << "the player's tone did not arrive";
  ASSERT_GE(everything.samples.size(), 96'000u) << "the mix did not arrive";
  application.samples.resize(96'000);
  everything.samples.resize(96'000);
  EXPECT_NEAR(frequencyOf(application.samples), kCapturedTone, 5);
  // A tone of amplitude 0.5 has a power of 0.0625; the other's leaks in nowhere near the captured
  // one's.
  const double captured = loudestTenthPowerAt(application.samples, kCapturedTone);
  EXPECT_GT(captured, 0.01);
  EXPECT_LT(powerAt(application.samples, kOtherTone), captured * 1e-4) << "the other player is in the capture";
  EXPECT_GT(loudestTenthPowerAt(everything.samples, kCapturedTone), 0.01);
  EXPECT_GT(loudestTenthPowerAt(everything.samples, kOtherTone), 0.01) << "the other player was not playing";
  for (std::int64_t rate : application.rates) ASSERT_EQ(rate, 48'000);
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
  EXPECT_NEAR(frequencyOf(captured.samples), 440, 5);
  for (std::int64_t rate : captured.rates) ASSERT_EQ(rate, 48'000);

  // Stopped means stopped: nothing more is queued, and the capturer starts again.
  std::int64_t accepted = queue->snapshot().acceptedPackets;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(queue->snapshot().acceptedPackets, accepted);
}

TEST_F(PipeWireCaptureTest, BothTracksOfARunShareOneConnectionAndItsProcessingThread) {
  PrivatePipeWire server;
  auto microphoneQueue = productionQueue();
  auto systemQueue = productionQueue();
  std::shared_ptr<MicrophoneCapturer> microphone = factory.makeMicrophoneCapturer(microphoneQueue);
  std::shared_ptr<ApplicationAudioCapturer> system = factory.makeApplicationCapturer(systemQueue);
  complete(context, microphone->start());
  const std::size_t threadsWithOneTrack = threadsOfThisProcess();
  complete(context, system->start(system_audio_capture_target::GlobalMix{}));
  // Each cycle of the graph then wakes one thread of ours for both tracks.
  EXPECT_EQ(threadsOfThisProcess(), threadsWithOneTrack) << "the second track brought threads of its own";

  server.feedToneIntoSource(440, 6);
  server.playToneIntoDefaultSink(1'000, 6);
  Captured heard = collectSound(*microphoneQueue, 24'000);
  Captured played = collectSound(*systemQueue, 24'000);
  ASSERT_GE(heard.samples.size(), 24'000u) << "the microphone's tone did not arrive";
  ASSERT_GE(played.samples.size(), 24'000u) << "the system's tone did not arrive";
  heard.samples.resize(24'000);
  played.samples.resize(24'000);
  EXPECT_NEAR(frequencyOf(heard.samples), 440, 5);
  EXPECT_NEAR(frequencyOf(played.samples), 1'000, 21);

  // One track stopping leaves the other running on the connection.
  complete(context, microphone->stop());
  loudestSince(*systemQueue);
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(loudestSince(*systemQueue), 0.1f) << "the system track stopped with the microphone";
  complete(context, system->stop());
  EXPECT_EQ(microphoneQueue->snapshot().droppedPackets + systemQueue->snapshot().droppedPackets, 0);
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
  ASSERT_TRUE(PrivatePipeWire::waitUntil([&] { return provider->snapshot().outputDevice != before.outputDevice; }, 30s));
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
    } catch (const AudioServerError& error) {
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
