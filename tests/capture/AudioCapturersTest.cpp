/*
 * Checks the capture path from the real-time callback to the packet queue, without an audio server
 * or a sound device. The first tests call CaptureInput directly and read from the queue how
 * buffers are split, gathered or dropped. The capturer tests put ScriptedStreamAPI in the server's
 * place: the test sets the answers in the ScriptedServer it shares with the capturer, starts and
 * stops on a local io_context, then compares the logged calls and the queue's counters. The last
 * tests drive the synthetic source with a manual clock and read raw sample files.
 */
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/CaptureCallback.h"
#include "capture/CaptureErrors.h"
#include "capture/PipeWireApplicationCapturer.h"
#include "capture/PipeWireMicrophoneCapturer.h"
#include "capture/SyntheticAudioCapturer.h"
#include "support/SeededRandomSource.h"
#include "support/TempDirectory.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

using test::complete;

std::shared_ptr<BoundedAudioPacketQueue> productionQueue() {
  return std::make_shared<BoundedAudioPacketQueue>(kDefaultCaptureFormat, BoundedAudioPacketQueue::kProductionSlotCount,
                                                   BoundedAudioPacketQueue::kProductionSlotCapacity);
}

std::vector<CapturedAudioPacket> drain(BoundedAudioPacketQueue& queue) {
  std::vector<CapturedAudioPacket> packets;
  while (std::optional<CapturedAudioPacket> packet = queue.dequeue()) packets.push_back(std::move(*packet));
  return packets;
}

// --- The real-time side ---------------------------------------------------------------------

TEST(CaptureInputTest, DeliversWhatTheGateLetsThroughAndSplitsWhatASlotCannotHold) {
  struct Case {
    const char* name;
    bool gateOpen;
    CaptureInput::HostTimePolicy policy;
    std::uint32_t frames;
    CaptureCallbackTiming timing;
    std::vector<std::int64_t> packetFrames;
    std::int64_t droppedPackets;
  };
  using Policy = CaptureInput::HostTimePolicy;
  // A closed gate and an empty buffer are no losses, so they count no drop; a buffer whose needed
  // time is missing counts one. The sample time is needed even where the host time is optional.
  // 40,000 frames need three slots of at most 16,384: 16,384 + 16,384 + 7,232.
  const std::vector<Case> cases = {
      {"closed gate", false, Policy::required, 480, {1'000.0, 5'000}, {}, 0},
      {"empty buffer", true, Policy::required, 0, {1'000.0, 5'000}, {}, 0},
      {"one slot", true, Policy::required, 480, {1'000.0, 5'000}, {480}, 0},
      {"three slots", true, Policy::required, 40'000, {1'000.0, 5'000}, {16'384, 16'384, 7'232}, 0},
      {"no host time, microphone", true, Policy::required, 480, {1'000.0, std::nullopt}, {}, 1},
      {"no host time, system", true, Policy::optional, 480, {1'000.0, std::nullopt}, {480}, 0},
      {"no sample time", true, Policy::optional, 480, {std::nullopt, 5'000}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = productionQueue();
    CaptureInput input(queue, c.policy);
    if (c.gateOpen) input.gate().open();
    std::vector<float> samples(c.frames);
    // Each sample holds its own index, so the first sample of a packet tells which frame it was
    // cut at. A float holds whole numbers up to 16,777,216 exactly, well above 40,000.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    input.deliver(samples.data(), c.frames, c.timing);

    std::vector<CapturedAudioPacket> packets = drain(*queue);
    ASSERT_EQ(packets.size(), c.packetFrames.size());
    std::int64_t offset = 0;
    for (std::size_t p = 0; p < packets.size(); ++p) {
      EXPECT_EQ(packets[p].frameCount, c.packetFrames[p]);
      EXPECT_EQ(packets[p].sampleTime, 1'000 + offset) << "each piece starts where the previous ended";
      if (c.timing.hostTime) {
        // Frames become nanoseconds by multiplying before the division, which rounds down. The
        // second piece starts 16,384 frames in: 16,384 x 1,000,000,000 / 48,000 = 341,333,333, and
        // with the buffer's 5,000 its host time is 341,338,333.
        EXPECT_EQ(packets[p].hostTime, *c.timing.hostTime + static_cast<std::uint64_t>(offset) * 1'000'000'000 / 48'000);
      }
      float first = 0;
      std::memcpy(&first, packets[p].bytes.data(), sizeof first);
      EXPECT_EQ(first, static_cast<float>(offset)) << "no frame lost or repeated at a split";
      offset += packets[p].frameCount;
    }
    EXPECT_EQ(queue->snapshot().droppedPackets, c.droppedPackets);
  }
}

// Short buffers are gathered into packets of a tenth of a second, so that the ring holds seconds of
// audio whatever the server's quantum; a buffer that does not follow on, or cannot be timed, starts
// afresh after what was gathered, and flush() hands over the rest.
TEST(CaptureInputTest, GathersShortBuffersIntoPacketsOfATenthOfASecond) {
  using Policy = CaptureInput::HostTimePolicy;
  struct Buffer {
    std::uint32_t frames;
    CaptureCallbackTiming timing;
  };
  struct Case {
    const char* name;
    Policy policy;
    std::vector<Buffer> buffers;
    std::vector<std::pair<std::int64_t, std::int64_t>> packets;  // sample time, frames
    std::int64_t droppedPackets;
  };
  // 64-frame buffers at 48 kHz: 75 make one packet of 4,800 frames.
  std::vector<Buffer> steady;
  // 80 buffers make 5,120 frames: a full packet of 4,800 and 320 left for flush(). The host step
  // is 64 / 48,000 of a second cut to whole nanoseconds, so it lags by a third of a nanosecond per
  // buffer, and that must not count as a break.
  for (std::uint32_t i = 0; i < 80; ++i) steady.push_back({64, {64.0 * i, 7'000 + std::uint64_t{i} * 1'333'333}});
  // The third buffer would have to start at 128 to follow on, but starts at 10,000, so the 128
  // frames gathered so far go out and it opens a new packet. Its host time has moved on to match.
  std::vector<Buffer> jumping = {{64, {0.0, 7'000}}, {64, {64.0, 1'340'000}}, {64, {10'000.0, 208'340'000}}};
  // The buffer in the middle has no host time. When that is required it is dropped and its
  // neighbours stay apart, since 128 does not follow on from 64; when optional it goes out by
  // itself, joined to neither.
  std::vector<Buffer> untimed = {{64, {0.0, 7'000}}, {64, {64.0, std::nullopt}}, {64, {128.0, 2'674'000}}};
  const std::vector<Case> cases = {
      {"steady short buffers", Policy::required, steady, {{0, 4'800}, {4'800, 320}}, 0},
      {"a jump in sample time", Policy::required, jumping, {{0, 128}, {10'000, 64}}, 0},
      {"a buffer without host time, microphone", Policy::required, untimed, {{0, 64}, {128, 64}}, 1},
      {"a buffer without host time, system", Policy::optional, untimed, {{0, 64}, {64, 64}, {128, 64}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = productionQueue();
    CaptureInput input(queue, c.policy, CaptureInput::Packing::gathered);
    input.gate().open();
    float next = 0;
    for (const Buffer& buffer : c.buffers) {
      std::vector<float> samples(buffer.frames);
      for (float& sample : samples) sample = next++;
      input.deliver(samples.data(), buffer.frames, buffer.timing);
    }
    // flush() comes after the gate has closed and still hands over the rest: the gate holds back
    // new buffers, not what is already gathered.
    input.gate().close();
    input.flush();

    std::vector<std::pair<std::int64_t, std::int64_t>> packets;
    for (const CapturedAudioPacket& packet : drain(*queue)) {
      packets.emplace_back(packet.sampleTime, packet.frameCount);
      // Each packet's samples run on without a seam.
      const auto* values = reinterpret_cast<const float*>(packet.bytes.data());
      for (std::int64_t i = 1; i < packet.frameCount; ++i) ASSERT_EQ(values[i], values[i - 1] + 1);
    }
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(queue->snapshot().droppedPackets, c.droppedPackets);
  }
}

// --- The capturers over a scripted audio server ---------------------------------------------

struct ScriptedServer {
  std::vector<std::string> calls;
  std::vector<CaptureStreamRequest> requests;
  std::optional<AudioServerError> openError;
  CaptureStreamFormat delivered{48'000, 1, true};
  std::int32_t startStatus = 0;
  std::shared_ptr<CaptureInput> input;
};

class ScriptedStreamAPI final : public AudioCaptureStreamAPI {
 public:
  explicit ScriptedStreamAPI(std::shared_ptr<ScriptedServer> server) : server_(std::move(server)) {}
  CaptureStreamFormat open(const CaptureStreamRequest& request, std::shared_ptr<CaptureInput> input) override {
    server_->calls.push_back("open");
    // The call and the request are logged before the error is thrown, and the input is kept only
    // after it, so a failed open shows in the log and leaves no input behind.
    server_->requests.push_back(request);
    if (server_->openError) throw *server_->openError;
    server_->input = std::move(input);
    return server_->delivered;
  }
  std::int32_t start() override {
    server_->calls.push_back("start");
    return server_->startStatus;
  }
  void close() noexcept override {
    server_->calls.push_back("close");
    server_->input.reset();
  }

 private:
  std::shared_ptr<ScriptedServer> server_;
};

class FixedPermission final : public MicrophonePermissionReading {
 public:
  explicit FixedPermission(bool granted) : granted(granted) {}
  bool isRecordPermissionGranted() override { return granted; }
  bool granted;
};

class CapturerTest : public ::testing::Test {
 protected:
  // Each call wraps whatever server points to at that moment, so a test that replaces the server
  // must do so before it makes the capturer. The queue is the fixture's, shared by the capturers
  // of one test.
  std::shared_ptr<PipeWireMicrophoneCapturer> microphone(bool permission = true) {
    return PipeWireMicrophoneCapturer::make(std::make_unique<ScriptedStreamAPI>(server),
                                            std::make_shared<FixedPermission>(permission), queue,
                                            context.get_executor());
  }
  std::shared_ptr<PipeWireApplicationCapturer> application() {
    return PipeWireApplicationCapturer::make(std::make_unique<ScriptedStreamAPI>(server), queue, context.get_executor(),
                                             random);
  }
  // Feeds one buffer through whatever input the server holds now.
  void play(std::uint32_t frames) {
    std::vector<float> samples(frames, 0.25f);
    // The times count frames played: the sample time starts at 0 and the host time at 1, one step
    // a frame and not real nanoseconds.
    if (server->input) server->input->deliver(samples.data(), frames, {static_cast<double>(played), 1 + played});
    // Counted with no stream open too, so buffers missed during a stop leave a gap in the sample
    // time.
    played += frames;
  }
  std::uint32_t played = 0;

  asio::io_context context;
  test::SeededRandomSource random{3};
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::shared_ptr<BoundedAudioPacketQueue> queue = productionQueue();
};

using MicrophoneCase = MicrophoneCaptureError::Case;
using ApplicationCase = ApplicationCaptureError::Case;

// Fails when the start succeeds or ends in another case. An exception of a type unrelated to Error
// is not caught here and goes on to the caller.
template <class Error, class Case>
void expectError(asio::io_context& context, asio::awaitable<AudioSampleFormat> start, Case expected) {
  try {
    complete(context, std::move(start));
    ADD_FAILURE() << "the start succeeded";
  } catch (const Error& error) {
    EXPECT_EQ(error.errorCase(), expected) << error.what();
  }
}

TEST_F(CapturerTest, TheMicrophoneStartsOnTheDeviceRateAndOpensItsGateLast) {
  server->delivered.sampleRate = 16'000;
  auto capturer = microphone();
  AudioSampleFormat format = complete(context, capturer->start());
  EXPECT_EQ(format.sampleRate, 16'000);
  EXPECT_EQ(format.channels, 1);
  EXPECT_EQ(queue->format(), format);
  EXPECT_EQ(server->calls, (std::vector<std::string>{"open", "start"}));
  EXPECT_EQ(server->requests[0].source, CaptureStreamRequest::Source::defaultInput);
  EXPECT_EQ(server->requests[0].sampleRate, 48'000) << "the request is made before the device rate is known";
  EXPECT_EQ(server->requests[0].maximumFrames, 16'384u);

  // Buffers are gathered into packets of a tenth of a second; what is left goes at the stop.
  for (int buffer = 0; buffer < 11; ++buffer) play(160);
  // At 16 kHz a tenth of a second is 1,600 frames: ten buffers of 160 fill one packet, and the
  // eleventh waits inside the input until the stop hands it over as the second.
  EXPECT_EQ(queue->snapshot().acceptedPackets, 1);

  // A second start fails and leaves the first stream running.
  expectError<MicrophoneCaptureError>(context, capturer->start(), MicrophoneCase::alreadyStarted);
  EXPECT_EQ(server->calls, (std::vector<std::string>{"open", "start"}));

  complete(context, capturer->stop());
  EXPECT_EQ(server->calls.back(), "close");
  EXPECT_EQ(queue->snapshot().acceptedPackets, 2);
  EXPECT_EQ(queue->snapshot().acceptedFrames, 11 * 160);
  play(160);
  EXPECT_EQ(queue->snapshot().acceptedPackets, 2) << "nothing is queued once stopped";

  // The queue has taken audio at 16 kHz: a restart that would change its rate is refused.
  server->delivered.sampleRate = 48'000;
  // The device rate is known only once the stream is open, so this refusal comes after an open and
  // needs a close, unlike the refusal of a second start above.
  expectError<MicrophoneCaptureError>(context, capturer->start(), MicrophoneCase::unsupportedFormat);
  EXPECT_EQ(server->calls.back(), "close") << "the half-built stream is torn down";
}

TEST_F(CapturerTest, AFailedMicrophoneStartLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool permission;
    std::optional<AudioServerError> openError;
    CaptureStreamFormat delivered;
    std::int32_t startStatus;
    std::optional<MicrophoneCase> expected;  // absent: the server's status error
    std::vector<std::string> calls;
  };
  // The calls show how far a start got. Without permission the server is not asked at all. A
  // failed open is still followed by close, and the format is checked between open and start. An
  // error from open comes through as AudioServerError, while a bad start status becomes the
  // audioServer case.
  const std::vector<Case> cases = {
      {"permission denied", false, std::nullopt, {48'000, 1, true}, 0, MicrophoneCase::permissionUnavailable, {}},
      {"no default input",
       true,
       AudioServerError(-19, "no default input device"),
       {48'000, 1, true},
       0,
       std::nullopt,
       {"open", "close"}},
      {"device rate too low",
       true,
       std::nullopt,
       {7'000, 1, true},
       0,
       MicrophoneCase::unsupportedFormat,
       {"open", "close"}},
      {"stereo", true, std::nullopt, {48'000, 2, true}, 0, MicrophoneCase::unsupportedFormat, {"open", "close"}},
      {"start refused",
       true,
       std::nullopt,
       {48'000, 1, true},
       -5,
       MicrophoneCase::audioServer,
       {"open", "start", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_shared<ScriptedServer>();
    server->openError = c.openError;
    server->delivered = c.delivered;
    server->startStatus = c.startStatus;
    auto capturer = microphone(c.permission);
    if (c.expected) {
      expectError<MicrophoneCaptureError>(context, capturer->start(), *c.expected);
    } else {
      EXPECT_THROW(complete(context, capturer->start()), AudioServerError);
    }
    EXPECT_EQ(server->calls, c.calls);
    EXPECT_EQ(server->input, nullptr);
  }
}

TEST_F(CapturerTest, TheSystemTrackNamesEachStreamAfreshAndFailsCleanly) {
  auto capturer = application();
  EXPECT_EQ(complete(context, capturer->start(system_audio_capture_target::GlobalMix{})), kDefaultCaptureFormat);
  expectError<ApplicationCaptureError>(context, capturer->start(system_audio_capture_target::GlobalMix{}),
                                       ApplicationCase::unsupportedTarget);
  complete(context, capturer->stop());
  EXPECT_EQ(complete(context, capturer->start(system_audio_capture_target::GlobalMix{})), kDefaultCaptureFormat);
  complete(context, capturer->stop());

  // Three starts but two requests: the one made while a stream was running did not reach the
  // server.
  ASSERT_EQ(server->requests.size(), 2u);
  for (const CaptureStreamRequest& request : server->requests) {
    EXPECT_EQ(request.source, CaptureStreamRequest::Source::defaultOutputMonitor);
    EXPECT_EQ(request.nodeName.rfind("LumenwardenCapture-", 0), 0u) << request.nodeName;
    EXPECT_EQ(request.nodeName.size(), std::string("LumenwardenCapture-").size() + 36);
    EXPECT_EQ(request.nodeDescription, "Lumenwarden Capture (private)");
  }
  EXPECT_NE(server->requests[0].nodeName, server->requests[1].nodeName);

  // Stereo, or a start the server refuses: everything is torn down again.
  server->calls.clear();
  server->delivered.channels = 2;
  expectError<ApplicationCaptureError>(context, capturer->start(system_audio_capture_target::GlobalMix{}),
                                       ApplicationCase::unsupportedTarget);
  // Back to mono, or the format check would end the start before the refused status is seen. The
  // log tells the two failures apart: the first has no start call.
  server->delivered.channels = 1;
  server->startStatus = -5;
  expectError<ApplicationCaptureError>(context, capturer->start(system_audio_capture_target::GlobalMix{}),
                                       ApplicationCase::audioServer);
  EXPECT_EQ(server->calls, (std::vector<std::string>{"open", "close", "open", "start", "close"}));

  // A diagnostic target whose selector does not match its backend never reaches the server.
  server->calls.clear();
  system_audio_capture_target::DiagnosticApplication mismatched{
      {application_audio_selector::BundleIDs{{"org.example.player"}}, CaptureBackend::audioObjectIDs}};
  expectError<ApplicationCaptureError>(context, capturer->start(mismatched), ApplicationCase::unsupportedTarget);
  EXPECT_TRUE(server->calls.empty());
}

// One application's audio is asked of the server by the application's processes; a bundle
// identifier means nothing to the server and never reaches it.
TEST_F(CapturerTest, AnApplicationTargetAsksForWhatItsProcessesPlay) {
  auto capturer = application();
  const SystemAudioCaptureTarget byProcess = system_audio_capture_target::DiagnosticApplication{
      {application_audio_selector::AudioObjectIDs{{4242, 4243}}, CaptureBackend::audioObjectIDs}};
  EXPECT_EQ(complete(context, capturer->start(byProcess)), kDefaultCaptureFormat);
  complete(context, capturer->stop());
  ASSERT_EQ(server->requests.size(), 1u);
  const CaptureStreamRequest& request = server->requests[0];
  EXPECT_EQ(request.source, CaptureStreamRequest::Source::applicationOutput);
  EXPECT_EQ(request.processIDs, (std::vector<std::uint32_t>{4242, 4243}));
  EXPECT_EQ(request.nodeName.rfind("LumenwardenDiagnostic-", 0), 0u) << request.nodeName;
  EXPECT_EQ(request.nodeDescription, "Lumenwarden Capture (private)");

  server->calls.clear();
  const SystemAudioCaptureTarget byBundle = system_audio_capture_target::DiagnosticApplication{
      {application_audio_selector::BundleIDs{{"org.example.player"}}, CaptureBackend::bundleIDs}};
  // Here selector and backend do match, so the error is not unsupportedTarget as for a mismatch;
  // the start fails with a server error although open was not called.
  EXPECT_THROW(complete(context, capturer->start(byBundle)), AudioServerError);
  EXPECT_TRUE(server->calls.empty());
}

TEST_F(CapturerTest, ACapturerReleasedBeforeItsStartRanFails) {
  auto capturer = microphone();
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(context, capturer->start(), [&](std::exception_ptr e, AudioSampleFormat) {
    error = e;
    done = true;
  });
  context.run_one();  // the start has handed its sequence to the lifecycle executor
  // This was the test's only reference. The pending start does not keep the capturer alive, so its
  // sequence finds it gone and fails with inputUnavailable before it opens a stream.
  capturer.reset();
  while (!done) context.run_one();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const MicrophoneCaptureError& e) {
    EXPECT_EQ(e.errorCase(), MicrophoneCase::inputUnavailable);
  }
  EXPECT_TRUE(server->calls.empty());
}

// --- The synthetic source --------------------------------------------------------------------

TEST(SyntheticAudioCapturerTest, PlaysItsToneEveryTenMillisecondsUntilStopped) {
  asio::io_context context;
  test::ManualClock clock;
  auto queue = productionQueue();
  // The manual clock is passed for both clock parameters, so the source plays a period when the
  // test advances it and not as real time passes.
  auto capturer = SyntheticAudioCapturer::make(SyntheticAudioSignal::tone(1'000, 0.5f), queue,
                                               context.get_executor(), clock, clock);
  EXPECT_EQ(complete(context, static_cast<MicrophoneCapturer&>(*capturer).start()), kDefaultCaptureFormat);

  // One period at a time, with the source run in between so that it can go back to sleep for the
  // next. 50 periods of 480 frames are 24,000 frames, half a second.
  for (int period = 0; period < 50; ++period) {
    clock.advance(std::chrono::milliseconds{10});
    test::runReady(context);
  }
  std::vector<CapturedAudioPacket> packets = drain(*queue);
  ASSERT_EQ(packets.size(), 50u);
  std::vector<float> samples;
  for (std::size_t p = 0; p < packets.size(); ++p) {
    EXPECT_EQ(packets[p].frameCount, 480);
    EXPECT_EQ(packets[p].sampleTime, static_cast<std::int64_t>(p) * 480);
    const auto* values = reinterpret_cast<const float*>(packets[p].bytes.data());
    samples.insert(samples.end(), values, values + packets[p].frameCount);
  }
  int crossings = 0;
  // Counts the rises through zero, one for each cycle. Half a second at 1,000 Hz has about 500,
  // and one crossing more or less moves the result by 48,000 / 24,000 = 2 Hz, so the tolerance of
  // 4 allows two.
  for (std::size_t i = 1; i < samples.size(); ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
  EXPECT_NEAR(crossings * 48'000.0 / static_cast<double>(samples.size()), 1'000, 4);

  complete(context, capturer->stop());
  clock.advance(std::chrono::milliseconds{100});
  test::runReady(context);
  EXPECT_FALSE(queue->dequeue()) << "a stopped source plays nothing";
}

TEST(SyntheticAudioCapturerTest, AFileSignalIsItsWholeSamples) {
  test::TempDirectory folder;
  const float values[] = {0.25f, -0.5f};
  std::string bytes(reinterpret_cast<const char*>(values), sizeof values);
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before it is read. It holds 9 bytes: two floats of 4 and one byte over, which is left out.
  std::ofstream(folder.path() / "two.raw", std::ios::binary) << bytes << "x";  // and a stray byte
  std::ofstream(folder.path() / "short.raw", std::ios::binary) << "abc";

  SyntheticAudioSignal signal = SyntheticAudioSignal::rawFloatFile(folder.path() / "two.raw", 16'000);
  EXPECT_EQ(signal.sampleRate, 16'000);
  EXPECT_EQ(signal.samples, (std::vector<float>{0.25f, -0.5f}));
  // 3 bytes are less than one float, so the file has no whole sample; that is an error and not an
  // empty signal.
  EXPECT_THROW(SyntheticAudioSignal::rawFloatFile(folder.path() / "short.raw", 48'000), std::runtime_error);
  EXPECT_THROW(SyntheticAudioSignal::rawFloatFile(folder.path() / "missing.raw", 48'000), std::runtime_error);
}

}  // namespace
}  // namespace lw
