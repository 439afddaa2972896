#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <set>
#include <span>
#include <utility>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/CaptureErrors.h"
#include "capture/FakeM4AAudioCoding.h"
#include "capture/ProductionCaptureSession.h"
#include "core/async/ActorCall.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "upload_api/RecordingUploadError.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// How a fake capturer's start ends.
enum class StartOutcome { started, throws, otherFormat };

AudioSampleFormat reportedFormat(StartOutcome outcome) {
  AudioSampleFormat format = kDefaultCaptureFormat;
  if (outcome == StartOutcome::otherFormat) format.sampleRate = 44'100;
  return format;
}

class FakeMicrophone final : public MicrophoneCapturer {
 public:
  asio::awaitable<AudioSampleFormat> start() override {
    ++starts;
    if (outcome == StartOutcome::throws) {
      throw CoreAudioMicrophoneCaptureError(CoreAudioMicrophoneCaptureError::Case::permissionUnavailable);
    }
    co_return reportedFormat(outcome);
  }
  asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  StartOutcome outcome = StartOutcome::started;
  int starts = 0;
  int stops = 0;
};

class FakeSystemMix final : public ApplicationAudioCapturer {
 public:
  asio::awaitable<AudioSampleFormat> start(SystemAudioCaptureTarget target) override {
    ++starts;
    targets.push_back(target);
    if (outcome == StartOutcome::throws) {
      throw CoreAudioApplicationCaptureError(CoreAudioApplicationCaptureError::Case::coreAudio, -1);
    }
    co_return reportedFormat(outcome);
  }
  asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  StartOutcome outcome = StartOutcome::started;
  std::vector<SystemAudioCaptureTarget> targets;
  int starts = 0;
  int stops = 0;
};

class FakeSources final : public CaptureSourceFactory {
 public:
  std::shared_ptr<MicrophoneCapturer> makeMicrophoneCapturer(std::shared_ptr<BoundedAudioPacketQueue> queue) override {
    microphoneQueue = std::move(queue);
    return microphone;
  }
  std::shared_ptr<ApplicationAudioCapturer> makeApplicationCapturer(std::shared_ptr<BoundedAudioPacketQueue> queue) override {
    systemQueue = std::move(queue);
    return system;
  }
  std::shared_ptr<BoundedAudioPacketQueue> microphoneQueue;
  std::shared_ptr<BoundedAudioPacketQueue> systemQueue;
  std::shared_ptr<FakeMicrophone> microphone = std::make_shared<FakeMicrophone>();
  std::shared_ptr<FakeSystemMix> system = std::make_shared<FakeSystemMix>();
};

class FixedHostClock final : public CaptureRecordingClock {
 public:
  std::uint64_t now() const override { return ticks; }
  std::uint64_t ticks = 5'000'000'000;
};

class FixedStartClock final : public CaptureStartClock {
 public:
  CaptureStartInstant now() const override { return instant; }
  CaptureStartInstant instant{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 15min + 0s + 900ms,
                              "Europe/Berlin", 3600};
};

// The spool, except that the commits of the parts named refuse as a full spool does.
class RefusingCommits final : public ProductionSpoolSegmentSink {
 public:
  RefusingCommits(std::shared_ptr<EncryptedSpool> spool, std::set<std::pair<SpoolTrack, std::int64_t>> refused)
      : spool_(std::move(spool)), refused_(std::move(refused)) {}
  SpoolPrivatePartFile reservePart(std::string_view recordingID, SpoolTrack track, std::int64_t sequence,
                                   const std::optional<SpoolCodec>& codec) override {
    return spool_->reservePart(recordingID, track, sequence, codec);
  }
  SpoolPart commitPart(const SpoolPrivatePartFile& handle, std::int64_t offsetMilliseconds,
                       std::int64_t durationMilliseconds, const SpoolPartTiming& timing) override {
    if (refused_.contains({handle.track, handle.sequence})) throw SpoolError(SpoolError::Case::quotaExceeded);
    return spool_->commitPart(handle, offsetMilliseconds, durationMilliseconds, timing);
  }

 private:
  std::shared_ptr<EncryptedSpool> spool_;
  std::set<std::pair<SpoolTrack, std::int64_t>> refused_;
};

template <class T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

class ProductionCaptureSessionTest : public SpoolStoreTest {
 protected:
  ProductionCaptureSessionTest() { spool->createRecording(openManifest()); }

  std::shared_ptr<ProductionCaptureSession> makeSession(
      CaptureCodecConfiguration::Decision decision = CaptureCodecConfiguration::Decision::acceptedForProduction,
      std::set<std::pair<SpoolTrack, std::int64_t>> refusedCommits = {}) {
    ProductionCaptureSession::Dependencies deps;
    deps.workers = context.get_executor();
    deps.blocking = context.get_executor();
    deps.sourceFactory = sources;
    deps.context = ProductionRecordingContext{std::string(kRecordingID)};
    deps.sink = std::make_shared<RefusingCommits>(std::shared_ptr<EncryptedSpool>(makeSpool()), std::move(refusedCommits));
    deps.privateEncoderFactory = ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(
        context.get_executor(), std::make_shared<FakeM4AAudioCoding>());
    deps.codec = CaptureCodecConfiguration{"m4a", "aac-lc", 48'000, 1, 64'000, decision};
    deps.finalFactsSink = facts;
    deps.recordingClock = hostClock;
    deps.startClock = startClock;
    deps.sleeper = &clock;
    return ProductionCaptureSession::make(makeStrand(context.get_executor()), std::move(deps));
  }

  // Starts the operation on the session's strand and runs what is ready; the test looks at
  // `done` to see whether it has ended.
  // A run's stream cannot be default-made, as Asio's completion wants: carried in an optional.
  template <class T>
  static asio::awaitable<std::optional<T>> optionally(asio::awaitable<T> operation) {
    co_return co_await std::move(operation);
  }
  template <class T>
  std::shared_ptr<Outcome<T>> begin(const ProductionCaptureSession& session, asio::awaitable<T> operation) {
    auto outcome = std::make_shared<Outcome<T>>();
    asio::co_spawn(session.strand(), optionally(std::move(operation)),
                   [outcome](std::exception_ptr error, std::optional<T> value) {
                     outcome->done = true;
                     outcome->error = error;
                     if (!error) outcome->value = std::move(value);
                   });
    runReady(context);
    return outcome;
  }
  std::shared_ptr<Outcome<bool>> begin(const ProductionCaptureSession& session, asio::awaitable<void> operation) {
    auto outcome = std::make_shared<Outcome<bool>>();
    asio::co_spawn(session.strand(), std::move(operation), [outcome](std::exception_ptr error) {
      outcome->done = true;
      outcome->error = error;
      if (!error) outcome->value = true;
    });
    runReady(context);
    return outcome;
  }
  template <class T>
  T finish(const ProductionCaptureSession& session, asio::awaitable<T> operation) {
    auto outcome = begin(session, std::move(operation));
    EXPECT_TRUE(outcome->done);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  // Reads the run's stream into `events` until it ends.
  struct Reader {
    std::vector<CaptureSessionEvent::Payload> events;
    bool finished = false;
  };
  static asio::awaitable<void> read(AsyncStream<CaptureSessionEvent> stream, std::shared_ptr<Reader> reader) {
    while (std::optional<CaptureSessionEvent> event = co_await stream.next()) reader->events.push_back(event->payload);
    reader->finished = true;
  }
  std::shared_ptr<Reader> readEvents(AsyncStream<CaptureSessionEvent> stream) {
    auto reader = std::make_shared<Reader>();
    asio::co_spawn(context, read(std::move(stream), reader), asio::detached);
    runReady(context);
    return reader;
  }

  // Both capturers deliver `seconds` of a tone from where they stopped, in 100 ms packets, while
  // the drain workers run on virtual time.
  void capture(std::int64_t seconds) {
    constexpr std::int64_t kPacketFrames = 4'800;
    std::vector<float> samples(kPacketFrames);
    for (std::int64_t second = 0; second < seconds; ++second) {
      for (int packet = 0; packet < 10; ++packet) {
        for (std::int64_t i = 0; i < kPacketFrames; ++i) {
          const double t = static_cast<double>(capturedFrames + i) / 48'000.0;
          samples[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * 3.141592653589793 * 440.0 * t));
        }
        const CapturedAudioBuffer buffer{1, samples.data(), static_cast<std::uint32_t>(samples.size() * sizeof(float))};
        const std::uint64_t host =
            hostClock->ticks + static_cast<std::uint64_t>(capturedFrames) * 1'000'000'000ULL / 48'000ULL;
        for (auto& queue : {sources->microphoneQueue, sources->systemQueue}) {
          ASSERT_TRUE(queue->enqueue(std::span(&buffer, 1), kPacketFrames, static_cast<double>(capturedFrames), host));
        }
        capturedFrames += kPacketFrames;
      }
      clock.advance(10ms);
      runReady(context);
    }
  }

  std::vector<std::int64_t> storedSequences(SpoolTrack track) {
    std::vector<std::int64_t> sequences;
    for (const SpoolPart& part : spool->loadManifest(kRecordingID).parts) {
      if (part.track == track) sequences.push_back(part.sequence);
    }
    return sequences;
  }

  static bool reportsFailure(const std::vector<CaptureSessionEvent::Payload>& events, CaptureTrack track) {
    for (const auto& event : events) {
      const auto* health = std::get_if<session_event::Health>(&event);
      const auto* failure = health ? std::get_if<health_event::TrackFailed>(&health->event) : nullptr;
      if (failure && failure->track == track) return true;
    }
    return false;
  }

  static CaptureSessionEvent::Payload failed(CaptureTrack track) {
    return session_event::Health{health_event::TrackFailed{track, CaptureGapReason::unknown}};
  }

  std::int64_t capturedFrames = 0;
  asio::io_context context;
  ManualClock clock;
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
  std::shared_ptr<FixedHostClock> hostClock = std::make_shared<FixedHostClock>();
  std::shared_ptr<FixedStartClock> startClock = std::make_shared<FixedStartClock>();
  std::shared_ptr<ProductionCaptureFinalFactsStore> facts = std::make_shared<ProductionCaptureFinalFactsStore>();
};

TEST_F(ProductionCaptureSessionTest, StartAndStopByHowTheCapturersStart) {
  using Payloads = std::vector<CaptureSessionEvent::Payload>;
  const CaptureSessionEvent::Payload systemStarted = session_event::SystemAudioCaptureStarted{};
  struct Case {
    const char* name;
    StartOutcome microphone;
    StartOutcome system;
    Payloads events;
    std::vector<CaptureTrack> partialTracks;
  };
  const std::vector<Case> cases{
      {"both start", StartOutcome::started, StartOutcome::started, {systemStarted}, {}},
      {"no microphone permission", StartOutcome::throws, StartOutcome::started,
       {failed(CaptureTrack::microphone), systemStarted}, {CaptureTrack::microphone}},
      {"the microphone reports another format", StartOutcome::otherFormat, StartOutcome::started,
       {failed(CaptureTrack::microphone), systemStarted}, {CaptureTrack::microphone}},
      {"the system mix fails", StartOutcome::started, StartOutcome::throws, {failed(CaptureTrack::system)},
       {CaptureTrack::system}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources = std::make_shared<FakeSources>();
    sources->microphone->outcome = c.microphone;
    sources->system->outcome = c.system;
    facts = std::make_shared<ProductionCaptureFinalFactsStore>();
    auto session = makeSession();
    PreparedCaptureRun run = finish(*session, session->prepare());
    EXPECT_EQ(run.id, CaptureRunID{1});
    auto reader = readEvents(std::move(run.events));

    finish(*session, session->start("system-mix", run.id));
    EXPECT_EQ(sources->system->targets, std::vector<SystemAudioCaptureTarget>{system_audio_capture_target::GlobalMix{}});
    EXPECT_EQ(finish(*session, session->stop(run.id)), CaptureStopOutcome::stopped);
    runReady(context);

    EXPECT_TRUE(reader->finished);
    EXPECT_EQ(reader->events, c.events);
    EXPECT_GE(sources->microphone->stops, 1);
    EXPECT_GE(sources->system->stops, 1);
    ProductionManifestCloseFacts expected{ProductionRecordingContext{std::string(kRecordingID)},
                                          CaptureRunID{1},
                                          1,
                                          "2026-03-01T09:15:00Z",
                                          RecordingStartTimeZone{"Europe/Berlin", 60},
                                          {},
                                          c.partialTracks};
    EXPECT_EQ(facts->facts(), expected);
  }
}

TEST_F(ProductionCaptureSessionTest, BothTracksFailingToStartStopsTheRun) {
  sources->microphone->outcome = StartOutcome::throws;
  sources->system->outcome = StartOutcome::otherFormat;
  auto session = makeSession();
  PreparedCaptureRun run = finish(*session, session->prepare());
  auto reader = readEvents(std::move(run.events));

  try {
    finish(*session, session->start("system-mix", run.id));
    ADD_FAILURE() << "start succeeded";
  } catch (const ProductionCaptureSessionError& error) {
    EXPECT_EQ(error.errorCase(), ProductionCaptureSessionError::Case::notImplemented);
  }
  runReady(context);
  const std::vector<CaptureSessionEvent::Payload> expected{
      failed(CaptureTrack::microphone), failed(CaptureTrack::system),
      session_event::Health{health_event::BothTracksFailed{}}};
  EXPECT_EQ(reader->events, expected);
  EXPECT_TRUE(reader->finished);
  // The run is gone: starting it again is refused.
  EXPECT_THROW(finish(*session, session->start("system-mix", run.id)), ProductionCaptureSessionError);
}

TEST_F(ProductionCaptureSessionTest, StartsThatAreRefusedBeforeAnyCapturerRuns) {
  struct Case {
    const char* name;
    CaptureCodecConfiguration::Decision decision;
    CaptureStartInstant start;
    std::uint64_t hostTicks;
    bool invalidRequest;  // else notImplemented
  };
  const CaptureStartInstant berlin = FixedStartClock{}.instant;
  CaptureStartInstant secondsOffset = berlin;
  secondsOffset.utcOffsetSeconds = 3630;
  CaptureStartInstant noZoneName = berlin;
  noZoneName.timeZoneIdentifier = "";
  CaptureStartInstant tooFarFromUTC = berlin;
  tooFarFromUTC.utcOffsetSeconds = 19 * 3600;
  const auto accepted = CaptureCodecConfiguration::Decision::acceptedForProduction;
  const std::vector<Case> cases{
      {"a codec not for production", CaptureCodecConfiguration::Decision::validationRequired, berlin, 5, false},
      {"an offset with seconds", accepted, secondsOffset, 5, true},
      {"a zone without a name", accepted, noZoneName, 5, true},
      {"an offset beyond 18 hours", accepted, tooFarFromUTC, 5, true},
      {"a host clock at 0", accepted, berlin, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources = std::make_shared<FakeSources>();
    startClock->instant = c.start;
    hostClock->ticks = c.hostTicks;
    auto session = makeSession(c.decision);
    PreparedCaptureRun run = finish(*session, session->prepare());
    if (c.invalidRequest) {
      EXPECT_THROW(finish(*session, session->start("system-mix", run.id)), RecordingUploadError);
    } else {
      try {
        finish(*session, session->start("system-mix", run.id));
        ADD_FAILURE() << "start succeeded";
      } catch (const ProductionCaptureSessionError& error) {
        EXPECT_EQ(error.errorCase(), ProductionCaptureSessionError::Case::notImplemented);
      }
    }
    EXPECT_EQ(sources->microphone->starts + sources->system->starts, 0);
    EXPECT_EQ(finish(*session, session->stop(run.id)), CaptureStopOutcome::stopped);
  }
}

TEST_F(ProductionCaptureSessionTest, ARunIsPreparedOnceAndStartedOnce) {
  auto session = makeSession();
  PreparedCaptureRun run = finish(*session, session->prepare());
  const auto expectCase = [&](auto operation, ProductionCaptureSessionError::Case expected) {
    try {
      finish(*session, std::move(operation));
      ADD_FAILURE() << "accepted";
    } catch (const ProductionCaptureSessionError& error) {
      EXPECT_EQ(error.errorCase(), expected);
    }
  };
  expectCase(session->prepare(), ProductionCaptureSessionError::Case::productionContextAlreadyPrepared);
  expectCase(session->start("system-mix", CaptureRunID{2}), ProductionCaptureSessionError::Case::invalidRun);
  finish(*session, session->start("system-mix", run.id));
  expectCase(session->start("system-mix", run.id), ProductionCaptureSessionError::Case::invalidRun);
  EXPECT_EQ(sources->microphone->starts, 1);
  finish(*session, session->stop(run.id));
  expectCase(session->start("system-mix", run.id), ProductionCaptureSessionError::Case::invalidRun);
}

TEST_F(ProductionCaptureSessionTest, ConcurrentStopsShareOneTeardown) {
  auto session = makeSession();
  PreparedCaptureRun run = finish(*session, session->prepare());
  auto reader = readEvents(std::move(run.events));
  finish(*session, session->start("system-mix", run.id));

  auto first = begin(*session, session->stop(run.id));
  auto second = begin(*session, session->stop(run.id));
  runReady(context);
  ASSERT_TRUE(first->done && second->done);
  EXPECT_EQ(first->value, CaptureStopOutcome::stopped);
  EXPECT_EQ(second->value, CaptureStopOutcome::stopped);
  EXPECT_TRUE(reader->finished);
  EXPECT_EQ(sources->microphone->stops, 1);
  EXPECT_EQ(sources->system->stops, 1);
  EXPECT_TRUE(facts->facts());

  // A run that is gone, or never was, is stopped already.
  EXPECT_EQ(finish(*session, session->stop(run.id)), CaptureStopOutcome::stopped);
  EXPECT_EQ(finish(*session, session->stop(CaptureRunID{9})), CaptureStopOutcome::stopped);
}

TEST_F(ProductionCaptureSessionTest, AStoppedRunThatNeverStartedLeavesNoFacts) {
  auto session = makeSession();
  PreparedCaptureRun run = finish(*session, session->prepare());
  auto reader = readEvents(std::move(run.events));
  EXPECT_EQ(finish(*session, session->stop(run.id)), CaptureStopOutcome::stopped);
  runReady(context);
  EXPECT_TRUE(reader->finished);
  EXPECT_TRUE(reader->events.empty());
  EXPECT_EQ(facts->facts(), std::nullopt);
  EXPECT_EQ(sources->microphone->stops + sources->system->stops, 0);
}

// The spool refuses the system track's second part: that track fails with the part reserved,
// the microphone records on, and the run still leaves the facts that close it, with the system
// track partial and its open part left out.
TEST_F(ProductionCaptureSessionTest, ATrackThatFailsMidPartStillLeavesCloseFacts) {
  auto session = makeSession(CaptureCodecConfiguration::Decision::acceptedForProduction, {{SpoolTrack::system, 1}});
  PreparedCaptureRun run = finish(*session, session->prepare());
  auto reader = readEvents(std::move(run.events));
  finish(*session, session->start("system-mix", run.id));

  capture(65);
  EXPECT_TRUE(reportsFailure(reader->events, CaptureTrack::system));
  EXPECT_FALSE(reportsFailure(reader->events, CaptureTrack::microphone));
  EXPECT_EQ(finish(*session, session->stop(run.id)), CaptureStopOutcome::stopped);
  runReady(context);
  ASSERT_TRUE(reader->finished);

  const std::optional<ProductionManifestCloseFacts> closeFacts = facts->facts();
  ASSERT_TRUE(closeFacts);
  EXPECT_EQ(closeFacts->partialTracks, std::vector<CaptureTrack>{CaptureTrack::system});
  EXPECT_EQ(storedSequences(SpoolTrack::microphone), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(storedSequences(SpoolTrack::system), std::vector<std::int64_t>{0});
}

TEST_F(ProductionCaptureSessionTest, BothTracksFailingStopsTheRunByItself) {
  auto session = makeSession(CaptureCodecConfiguration::Decision::acceptedForProduction,
                             {{SpoolTrack::microphone, 0}, {SpoolTrack::system, 0}});
  PreparedCaptureRun run = finish(*session, session->prepare());
  auto reader = readEvents(std::move(run.events));
  finish(*session, session->start("system-mix", run.id));

  capture(31);
  runReady(context);
  EXPECT_TRUE(reader->finished) << "the run ended without a stop";
  ASSERT_FALSE(reader->events.empty());
  EXPECT_EQ(reader->events.back(), CaptureSessionEvent::Payload{session_event::Health{health_event::BothTracksFailed{}}});
  EXPECT_EQ(sources->microphone->stops, 1);
  EXPECT_EQ(sources->system->stops, 1);
  const std::optional<ProductionManifestCloseFacts> closeFacts = facts->facts();
  ASSERT_TRUE(closeFacts);
  EXPECT_EQ(closeFacts->partialTracks, (std::vector<CaptureTrack>{CaptureTrack::microphone, CaptureTrack::system}));
}

}  // namespace
}  // namespace lw::test
