/*
 * Tests a capture run from prepare to stop with fake capturers, a fake route monitor and a manual
 * clock, while the parts go to an encrypted spool. The fixture builds sessions from its own
 * members, so a test changes those first and then calls makeSession. The usual path is: prepare
 * gives a run and its event stream, a reader is attached, start brings up the capturers, capture()
 * feeds their queues, sendRoute() injects device changes, and stop closes the parts and leaves the
 * close facts. Everything shares one io_context, so work advances when that context is run.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <cerrno>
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
#include "records/RecordingUploadError.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// How a fake capturer's start ends.
enum class StartOutcome { started, throws, otherFormat };

// A capturer that starts in another format differs in its sample rate alone. The start itself
// succeeds, so it is the session that has to compare the format and treat the track as failed.
AudioSampleFormat reportedFormat(StartOutcome outcome) {
  AudioSampleFormat format = kDefaultCaptureFormat;
  if (outcome == StartOutcome::otherFormat) format.sampleRate = 44'100;
  return format;
}

// Counts calls on entry, before a hold or a throw, so a start that is still waiting or that failed
// is in the counts too. The hold flags and `outcome` are read during the call, so a test sets them
// before the session gets there.
class FakeMicrophone final : public MicrophoneCapturer {
 public:
  asio::awaitable<AudioSampleFormat> start() override {
    ++starts;
    if (holdStart) {
      // The start waits until the test releases it, as a device that is slow to come up.
      auto [held, releaser] = AsyncStream<bool>::make();
      // Filled before the wait begins, so a test that finds `release` set knows the start has
      // reached the capturer. Calling finish() on it ends the wait with an empty value, and only
      // then is `outcome` looked at.
      release.emplace(std::move(releaser));
      co_await held.next();
    }
    if (outcome == StartOutcome::throws) {
      if (error) std::rethrow_exception(error);
      throw MicrophoneCaptureError(MicrophoneCaptureError::Case::permissionUnavailable);
    }
    co_return reportedFormat(outcome);
  }
  asio::awaitable<void> stop() override {
    ++stops;
    // Same hold as in start(), with a releaser of its own, so a test can hold the closing of a
    // capturer that started normally.
    if (holdStop) {
      auto [held, releaser] = AsyncStream<bool>::make();
      releaseStop.emplace(std::move(releaser));
      co_await held.next();
    }
  }
  StartOutcome outcome = StartOutcome::started;
  // What a throwing start throws, when not its default.
  std::exception_ptr error;
  bool holdStart = false;
  std::optional<AsyncStreamContinuation<bool>> release;
  // The stop waits until the test releases it, as a stream that is slow to close.
  bool holdStop = false;
  std::optional<AsyncStreamContinuation<bool>> releaseStop;
  int starts = 0;
  int stops = 0;
};

class FakeSystemMix final : public ApplicationAudioCapturer {
 public:
  asio::awaitable<AudioSampleFormat> start(SystemAudioCaptureTarget target) override {
    ++starts;
    // Recorded before the outcome is applied, so a start that throws still shows which target it
    // was asked for.
    targets.push_back(target);
    if (outcome == StartOutcome::throws) {
      if (error) std::rethrow_exception(error);
      // The default error gives the track the reason sourceUnavailable, while the microphone's
      // default, a missing permission, gives unknown. The cases below rely on that difference.
      throw ApplicationCaptureError(ApplicationCaptureError::Case::audioServer, -1);
    }
    co_return reportedFormat(outcome);
  }
  asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  StartOutcome outcome = StartOutcome::started;
  std::exception_ptr error;
  std::vector<SystemAudioCaptureTarget> targets;
  int starts = 0;
  int stops = 0;
};

// The first capturer of each track is `microphone` and `system`; a recovery's new capturers
// start as `restartOutcome` says. The queues are those of the newest capturers.
class FakeSources final : public CaptureSourceFactory {
 public:
  // The first call hands out the capturer that the test could configure beforehand. Later calls
  // come from a recovery and get a fresh one, set up before it is returned because the session
  // starts it next. The emptiness checks must come before the push_back, or the first capturer
  // would be taken for a restarted one.
  std::shared_ptr<MicrophoneCapturer> makeMicrophoneCapturer(std::shared_ptr<BoundedAudioPacketQueue> queue) override {
    // Overwrites the previous queue, so after a recovery capture() feeds the new one. A test that
    // needs the old queue has to copy the pointer before it sends the route event.
    microphoneQueue = std::move(queue);
    auto capturer = microphones.empty() ? microphone : std::make_shared<FakeMicrophone>();
    if (!microphones.empty()) {
      capturer->outcome = restartOutcome;
      capturer->holdStart = holdRestart;
    }
    microphones.push_back(capturer);
    return capturer;
  }
  std::shared_ptr<ApplicationAudioCapturer> makeApplicationCapturer(std::shared_ptr<BoundedAudioPacketQueue> queue) override {
    systemQueue = std::move(queue);
    auto capturer = systems.empty() ? system : std::make_shared<FakeSystemMix>();
    if (!systems.empty()) capturer->outcome = restartOutcome;
    systems.push_back(capturer);
    return capturer;
  }
  std::shared_ptr<BoundedAudioPacketQueue> microphoneQueue;
  std::shared_ptr<BoundedAudioPacketQueue> systemQueue;
  std::shared_ptr<FakeMicrophone> microphone = std::make_shared<FakeMicrophone>();
  std::shared_ptr<FakeSystemMix> system = std::make_shared<FakeSystemMix>();
  std::vector<std::shared_ptr<FakeMicrophone>> microphones;
  std::vector<std::shared_ptr<FakeSystemMix>> systems;
  StartOutcome restartOutcome = StartOutcome::started;
  bool holdRestart = false;  // microphones only
};

// A route monitor the test speaks through: send() yields an event on the stream of the run.
class FakeRouteMonitor final : public AudioRouteMonitor {
 public:
  explicit FakeRouteMonitor(ActorStrand strand) : strand_(std::move(strand)) {}
  const ActorStrand& strand() const override { return strand_; }
  // A start makes a new stream and keeps its sending end. Until then, and again after stop(),
  // send() does nothing.
  asio::awaitable<AsyncStream<AudioRouteEvent>> start() override {
    ++starts;
    auto [stream, continuation] = AsyncStream<AudioRouteEvent>::make();
    continuation_.emplace(std::move(continuation));
    co_return std::move(stream);
  }
  asio::awaitable<void> stop() override {
    ++stops;
    // The exchange empties the member before finishing the stream, so a second stop() is counted
    // but does not finish it again, and a later send() finds no receiver.
    if (continuation_) std::exchange(continuation_, std::nullopt)->finish();
    co_return;
  }
  void send(AudioRouteEvent event) const {
    if (continuation_) continuation_->yield(event);
  }
  int starts = 0;
  int stops = 0;

 private:
  ActorStrand strand_;
  std::optional<AsyncStreamContinuation<AudioRouteEvent>> continuation_;
};

class FakeRouteMonitors final : public AudioRouteMonitorFactory {
 public:
  explicit FakeRouteMonitors(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  std::shared_ptr<AudioRouteMonitor> makeMonitor() override {
    // Keeps the newest monitor within reach of the tests. The pointer is null until a session asks
    // for one, so sendRoute() needs a run whose start has got that far.
    monitor = std::make_shared<FakeRouteMonitor>(makeStrand(executor_));
    return monitor;
  }
  std::shared_ptr<FakeRouteMonitor> monitor;

 private:
  asio::any_io_executor executor_;
};

// Answers the targets given, one per call, in order; nothing once they run out.
class ScriptedResolver final : public ProductionCaptureTargetResolving {
 public:
  // Notes the candidate even when there is no answer to give. An entry in `answers` may itself be
  // empty, which stands for an application that is gone; running out of entries has the same
  // result.
  asio::awaitable<std::optional<SystemAudioCaptureTarget>> resolve(std::string candidateID) override {
    candidates.push_back(std::move(candidateID));
    if (answers.empty()) co_return std::nullopt;
    std::optional<SystemAudioCaptureTarget> answer = answers.front();
    answers.erase(answers.begin());
    co_return answer;
  }
  std::vector<std::optional<SystemAudioCaptureTarget>> answers;
  std::vector<std::string> candidates;
};

SystemAudioCaptureTarget applicationTarget(std::uint32_t process) {
  return system_audio_capture_target::DiagnosticApplication{
      {application_audio_selector::AudioObjectIDs{{process}}, CaptureBackend::audioObjectIDs}};
}

class FixedHostClock final : public CaptureRecordingClock {
 public:
  std::uint64_t now() const override { return ticks; }
  // Counted in nanoseconds, as capture() adds frame times to it, so the value is 5 s. It must not
  // be 0: a start with a host clock at 0 is refused.
  std::uint64_t ticks = 5'000'000'000;
};

class FixedStartClock final : public CaptureStartClock {
 public:
  CaptureStartInstant now() const override { return instant; }
  // The 900 ms show that the fraction is cut and not rounded: the close facts expect 09:15:00Z.
  // The offset is given here in seconds and stored in minutes, so 3600 becomes 60.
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
    // Thrown before the spool hears of the commit, so the part stays reserved and unlisted.
    // Reserving it was allowed, which puts the failure at the end of a part and not at its
    // beginning.
    if (refused_.contains({handle.track, handle.sequence})) throw SpoolError(SpoolError::Case::quotaExceeded);
    return spool_->commitPart(handle, offsetMilliseconds, durationMilliseconds, timing);
  }
  void abandonPart(const SpoolPrivatePartFile& handle) override { spool_->abandonPart(handle); }
  void storeGaps(std::string_view recordingID, const std::vector<SpoolGap>& gaps) override {
    spool_->storeGaps(recordingID, gaps);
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
  // The recording has to exist in the spool before a session writes parts to it. Members are
  // initialized before this body runs, so recordingID already has its value.
  ProductionCaptureSessionTest() { spool->createRecording(openManifest()); }

  // Reads the fixture's members at the time of the call. Replacing `sources`, `facts`, `scope` or
  // `resolver` afterwards does not reach a session already made, so the loops below swap them
  // first.
  std::shared_ptr<ProductionCaptureSession> makeSession(
      CaptureCodecConfiguration::Decision decision = CaptureCodecConfiguration::Decision::acceptedForProduction,
      std::set<std::pair<SpoolTrack, std::int64_t>> refusedCommits = {}) {
    ProductionCaptureSession::Dependencies deps;
    // Workers, blocking calls and the session's strand all use the test's context. One runReady()
    // therefore moves the whole session, on the test's own thread and in a repeatable order.
    deps.workers = context.get_executor();
    deps.blocking = context.get_executor();
    deps.sourceFactory = sources;
    deps.routeMonitorFactory = routes;
    deps.context = ProductionRecordingContext{recordingID};
    // The session gets a spool object of its own from makeSpool(), while the tests read the
    // manifest back through the fixture's `spool`.
    deps.sink = std::make_shared<RefusingCommits>(std::shared_ptr<EncryptedSpool>(makeSpool()), std::move(refusedCommits));
    deps.privateEncoderFactory = ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(
        context.get_executor(), std::make_shared<FakeM4AAudioCoding>());
    deps.codec = CaptureCodecConfiguration{"m4a", "aac-lc", 48'000, 1, 64'000, decision};
    deps.finalFactsSink = facts;
    deps.recordingClock = hostClock;
    deps.startClock = startClock;
    // Handed over by address: the clock stays the fixture's and has to outlive the session's use
    // of it.
    deps.sleeper = &clock;
    deps.systemTrackCaptureScope = scope;
    deps.resolver = resolver;
    deps.diagnosticsSink = diagnostics;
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
    // Shared with the completion handler, since an operation that waits for a release or for the
    // clock completes after this function has returned.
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
  // The overload for operations without a result. An optional of void cannot exist, so a bool
  // stands in, with true for success. Being no template, it is preferred for awaitable<void>, also
  // when finish() calls begin().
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
  // For operations that can complete without a clock step or a release by the test. Those that
  // have to wait go through begin(), whose `done` may be false. An error is thrown again here, so
  // tests can use EXPECT_THROW or catch it.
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

  // The capturers of `tracks` deliver `seconds` of a tone from where they stopped, in 100 ms
  // packets, while the drain workers run on virtual time. Host time runs on for every track.
  void capture(std::int64_t seconds,
               const std::vector<CaptureTrack>& tracks = {CaptureTrack::microphone, CaptureTrack::system}) {
    constexpr std::int64_t kPacketFrames = 4'800;
    std::vector<float> samples(kPacketFrames);
    for (std::int64_t second = 0; second < seconds; ++second) {
      for (int packet = 0; packet < 10; ++packet) {
        for (std::int64_t i = 0; i < kPacketFrames; ++i) {
          // The phase follows hostFrames, which runs on between packets and calls, so the 440 Hz
          // tone has no jump at a packet border.
          const double t = static_cast<double>(hostFrames + i) / 48'000.0;
          samples[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * 3.141592653589793 * 440.0 * t));
        }
        const CapturedAudioBuffer buffer{1, samples.data(), static_cast<std::uint32_t>(samples.size() * sizeof(float))};
        // Multiplying before dividing keeps the result whole: 4,800 frames give exactly
        // 100,000,000 ns.
        const std::uint64_t host = hostClock->ticks + static_cast<std::uint64_t>(hostFrames) * 1'000'000'000ULL / 48'000ULL;
        for (const CaptureTrack track : tracks) {
          const bool microphone = track == CaptureTrack::microphone;
          const auto& queue = microphone ? sources->microphoneQueue : sources->systemQueue;
          // The position of a track moves on with its own packets, while host time moves for all.
          // After a second in which a track was left out, its next packet is one second late by
          // host time but follows directly by sample time, as after a device change.
          std::int64_t& sampleTime = sampleFrames[microphone ? 0 : 1];
          // A failed ASSERT leaves this function but not the test that called it, so later
          // expectations still run and may fail as a consequence.
          ASSERT_TRUE(queue->enqueue(std::span(&buffer, 1), kPacketFrames, static_cast<double>(sampleTime), host));
          sampleTime += kPacketFrames;
        }
        hostFrames += kPacketFrames;
      }
      // Ten packets are queued before the drain gets its turn. The clock moves 10 ms for a second
      // of audio, so 65 s of capture take 650 ms of virtual time: the length of the parts follows
      // the audio and not this clock.
      clock.advance(10ms);
      runReady(context);
    }
  }

  // Lists what the manifest holds, in its order. A part that was reserved but whose commit was
  // refused does not appear.
  std::vector<std::int64_t> storedSequences(SpoolTrack track) {
    std::vector<std::int64_t> sequences;
    for (const SpoolPart& part : spool->loadManifest(recordingID).parts) {
      if (part.track == track) sequences.push_back(part.sequence);
    }
    return sequences;
  }

  // Looks for a failure of the track with whatever reason. Tests that care about the reason
  // compare whole events through failed() or healthEvents().
  static bool reportsFailure(const std::vector<CaptureSessionEvent::Payload>& events, CaptureTrack track) {
    for (const auto& event : events) {
      const auto* health = std::get_if<session_event::Health>(&event);
      const auto* failure = health ? std::get_if<health_event::TrackFailed>(&health->event) : nullptr;
      if (failure && failure->track == track) return true;
    }
    return false;
  }

  static CaptureSessionEvent::Payload failed(CaptureTrack track, CaptureGapReason reason = CaptureGapReason::unknown) {
    return session_event::Health{health_event::TrackFailed{track, reason}};
  }

  // Drops gaps and the system audio announcement but keeps the order, so a test can compare the
  // health of a run without listing its other events.
  static std::vector<CaptureHealthEvent> healthEvents(const std::vector<CaptureSessionEvent::Payload>& events) {
    std::vector<CaptureHealthEvent> health;
    for (const auto& event : events) {
      if (const auto* h = std::get_if<session_event::Health>(&event)) health.push_back(h->event);
    }
    return health;
  }

  static std::vector<CaptureGapReason> gapReasons(const std::vector<CaptureSessionEvent::Payload>& events,
                                                  CaptureTrack track) {
    std::vector<CaptureGapReason> reasons;
    for (const auto& event : events) {
      const auto* gap = std::get_if<session_event::Gap>(&event);
      if (gap && gap->gap.track == track) reasons.push_back(gap->gap.reason);
    }
    return reasons;
  }

  // A run prepared, read and started on a new session.
  struct StartedRun {
    std::shared_ptr<ProductionCaptureSession> session;
    CaptureRunID id;
    std::shared_ptr<Reader> reader;
  };
  // The reader is attached before the start, so it is already waiting when the start's first
  // events arrive. finish() throws if the start fails; a single track that fails does not make it
  // do so.
  StartedRun startRun() {
    auto session = makeSession();
    PreparedCaptureRun run = finish(*session, session->prepare());
    auto reader = readEvents(std::move(run.events));
    finish(*session, session->start("system-mix", run.id));
    return StartedRun{session, run.id, reader};
  }

  // Parts of a new run go to a recording of their own.
  void useNewRecording() {
    recordingID = "rec-" + std::to_string(++recordingNumber + 1000) + "-abcdef";
    spool->createRecording(openManifest(recordingID));
  }

  // A start waiting for the microphone capturer until the test releases it.
  struct HeldStart {
    StartedRun run;
    std::shared_ptr<Outcome<bool>> start;
  };
  HeldStart beginStartWithTheMicrophoneHeld() {
    // Set before the session exists, because the start runs into the hold at once. begin() is used
    // since finish() would expect the start to be done.
    sources->microphone->holdStart = true;
    auto session = makeSession();
    PreparedCaptureRun run = finish(*session, session->prepare());
    auto reader = readEvents(std::move(run.events));
    auto start = begin(*session, session->start("system-mix", run.id));
    return HeldStart{StartedRun{session, run.id, reader}, start};
  }

  void sendRoute(AudioRouteEvent event) {
    routes->monitor->send(event);
    runReady(context);
  }

  std::string recordingID{kRecordingID};
  int recordingNumber = 0;
  // Neither counter is reset between the cases of one test, so in a loop host time and sample
  // times run on from one run to the next.
  std::int64_t hostFrames = 0;
  // Index 0 is the microphone and index 1 the system track, as capture() picks them.
  std::array<std::int64_t, 2> sampleFrames{};
  asio::io_context context;
  ManualClock clock;
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
  std::shared_ptr<FakeRouteMonitors> routes = std::make_shared<FakeRouteMonitors>(context.get_executor());
  std::shared_ptr<FixedHostClock> hostClock = std::make_shared<FixedHostClock>();
  std::shared_ptr<FixedStartClock> startClock = std::make_shared<FixedStartClock>();
  // Tests that loop put in a new store per case, so facts left by an earlier case cannot pass for
  // those of the current one.
  std::shared_ptr<ProductionCaptureFinalFactsStore> facts = std::make_shared<ProductionCaptureFinalFactsStore>();
  SystemTrackCaptureScope scope = SystemTrackCaptureScope::globalMix;
  // Empty unless a test sets it, which is enough for the global mix. Capturing one application
  // needs it.
  std::shared_ptr<ScriptedResolver> resolver;
  std::shared_ptr<CaptureDiagnosticsSink> diagnostics = std::make_shared<CaptureDiagnosticsSink>();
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
  // One track is enough for a run: a failed one is reported and marked partial, and the start
  // still succeeds. A microphone failure comes before the announcement of the system audio, and a
  // failed system track has no announcement.
  const std::vector<Case> cases{
      {"both start", StartOutcome::started, StartOutcome::started, {systemStarted}, {}},
      {"no microphone permission", StartOutcome::throws, StartOutcome::started,
       {failed(CaptureTrack::microphone), systemStarted}, {CaptureTrack::microphone}},
      {"the microphone reports another format", StartOutcome::otherFormat, StartOutcome::started,
       {failed(CaptureTrack::microphone), systemStarted}, {CaptureTrack::microphone}},
      {"the audio server fails the system mix", StartOutcome::started, StartOutcome::throws,
       {failed(CaptureTrack::system, CaptureGapReason::sourceUnavailable)}, {CaptureTrack::system}},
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
    // The candidate "system-mix" does not shape the target here; the scope does, and the fixture's
    // scope is the global mix.
    EXPECT_EQ(sources->system->targets, std::vector<SystemAudioCaptureTarget>{system_audio_capture_target::GlobalMix{}});
    EXPECT_EQ(finish(*session, session->stop(run.id)), CaptureStopOutcome::stopped);
    runReady(context);

    EXPECT_TRUE(reader->finished);
    EXPECT_EQ(reader->events, c.events);
    // A lower bound, as a capturer whose start failed is stopped too and the number of calls is
    // left open.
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

// Both tracks failing to start stops the run, each track with the reason its capturer gave:
// without an audio server (the real capturers' error then) there is no source.
TEST_F(ProductionCaptureSessionTest, BothTracksFailingToStartStopsTheRun) {
  const auto noServer = std::make_exception_ptr(
      AudioServerError(-ECONNREFUSED, "no audio server: cannot connect to PipeWire: Connection refused"));
  struct Case {
    const char* name;
    std::exception_ptr microphoneError;
    StartOutcome system;
    std::exception_ptr systemError;
    CaptureGapReason microphoneReason;
    CaptureGapReason systemReason;
  };
  // A null error means the fake throws its own default. In the first case that is a missing
  // permission for the microphone, while the system capturer starts but reports 44,100 Hz; both
  // come out as unknown.
  const std::vector<Case> cases{
      {"no permission, another format", nullptr, StartOutcome::otherFormat, nullptr, CaptureGapReason::unknown,
       CaptureGapReason::unknown},
      {"no audio server", noServer, StartOutcome::throws, noServer, CaptureGapReason::sourceUnavailable,
       CaptureGapReason::sourceUnavailable},
      {"the audio server refuses the streams",
       std::make_exception_ptr(MicrophoneCaptureError(MicrophoneCaptureError::Case::audioServer, -EIO)),
       StartOutcome::throws, nullptr, CaptureGapReason::sourceUnavailable, CaptureGapReason::sourceUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources = std::make_shared<FakeSources>();
    sources->microphone->outcome = StartOutcome::throws;
    sources->microphone->error = c.microphoneError;
    sources->system->outcome = c.system;
    sources->system->error = c.systemError;
    auto session = makeSession();
    PreparedCaptureRun run = finish(*session, session->prepare());
    auto reader = readEvents(std::move(run.events));

    // Caught by hand instead of with EXPECT_THROW, because both the case and the track's reason
    // are compared.
    try {
      finish(*session, session->start("system-mix", run.id));
      ADD_FAILURE() << "start succeeded";
    } catch (const ProductionCaptureSessionError& error) {
      EXPECT_EQ(error.errorCase(), ProductionCaptureSessionError::Case::notImplemented);
      // The start's error names the first track's reason, for whoever reports the failed start.
      EXPECT_EQ(error.trackFailure(), c.microphoneReason);
    }
    runReady(context);
    // The order is fixed: microphone, system, then the failure of both. There is no announcement
    // of system audio, since no system track came up.
    const std::vector<CaptureSessionEvent::Payload> expected{
        failed(CaptureTrack::microphone, c.microphoneReason), failed(CaptureTrack::system, c.systemReason),
        session_event::Health{health_event::BothTracksFailed{}}};
    EXPECT_EQ(reader->events, expected);
    EXPECT_TRUE(reader->finished);
    // The run is gone: starting it again is refused.
    EXPECT_THROW(finish(*session, session->start("system-mix", run.id)), ProductionCaptureSessionError);
  }
}

TEST_F(ProductionCaptureSessionTest, StartsThatAreRefusedBeforeAnyCapturerRuns) {
  struct Case {
    const char* name;
    CaptureCodecConfiguration::Decision decision;
    CaptureStartInstant start;
    std::uint64_t hostTicks;
    bool invalidRequest;  // else notImplemented
  };
  // Taken from a fresh clock because the loop overwrites the fixture's instant for its cases.
  const CaptureStartInstant berlin = FixedStartClock{}.instant;
  CaptureStartInstant secondsOffset = berlin;
  // 3,630 s is 60 and a half minutes, which the whole minutes of the close facts cannot hold.
  secondsOffset.utcOffsetSeconds = 3630;
  CaptureStartInstant noZoneName = berlin;
  noZoneName.timeZoneIdentifier = "";
  CaptureStartInstant tooFarFromUTC = berlin;
  // 19 hours are 68,400 s, above the limit of 18 hours or 64,800 s.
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
    // A start time that cannot be written down is reported as a RecordingUploadError, while an
    // unaccepted codec or a dead host clock gives the session's own error.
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
    // Adding the two counts checks both at once: the refusal comes before either device is opened,
    // so there is nothing to undo.
    EXPECT_EQ(sources->microphone->starts + sources->system->starts, 0);
    EXPECT_EQ(finish(*session, session->stop(run.id)), CaptureStopOutcome::stopped);
  }
}

TEST_F(ProductionCaptureSessionTest, ARunIsPreparedOnceAndStartedOnce) {
  auto session = makeSession();
  PreparedCaptureRun run = finish(*session, session->prepare());
  // Takes the operation by value so it can be moved into finish(), and works for operations with
  // and without a result.
  const auto expectCase = [&](auto operation, ProductionCaptureSessionError::Case expected) {
    try {
      finish(*session, std::move(operation));
      ADD_FAILURE() << "accepted";
    } catch (const ProductionCaptureSessionError& error) {
      EXPECT_EQ(error.errorCase(), expected);
    }
  };
  expectCase(session->prepare(), ProductionCaptureSessionError::Case::productionContextAlreadyPrepared);
  // Only one run was prepared and it has the ID 1, so 2 names no run. The refusal leaves the
  // prepared run usable, as the start below shows.
  expectCase(session->start("system-mix", CaptureRunID{2}), ProductionCaptureSessionError::Case::invalidRun);
  finish(*session, session->start("system-mix", run.id));
  expectCase(session->start("system-mix", run.id), ProductionCaptureSessionError::Case::invalidRun);
  // The refused second start did not get as far as the capturer.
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
  // Exact counts, unlike the lower bounds elsewhere: the second stop gets its answer without
  // closing the capturers or the route monitor again.
  EXPECT_EQ(sources->microphone->stops, 1);
  EXPECT_EQ(sources->system->stops, 1);
  EXPECT_EQ(routes->monitor->stops, 1);
  EXPECT_TRUE(facts->facts());

  // A run that is gone, or never was, is stopped already.
  EXPECT_EQ(finish(*session, session->stop(run.id)), CaptureStopOutcome::stopped);
  EXPECT_EQ(finish(*session, session->stop(CaptureRunID{9})), CaptureStopOutcome::stopped);
}

TEST_F(ProductionCaptureSessionTest, AStoppedRunThatNeverStartedLeavesNoFacts) {
  auto session = makeSession();
  PreparedCaptureRun run = finish(*session, session->prepare());
  auto reader = readEvents(std::move(run.events));
  // A run that was prepared but not started has no capturers to stop and no start time to record.
  // Its stream still has to finish, or a reader would wait without end.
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

  // The expected sequences fit parts of about 30 s: 65 s fill parts 0 and 1 and leave 5 s in part
  // 2, which the stop closes. The refused commit of the system track's part 1 thus falls near 60
  // s, before the stop.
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

  // One second past the end of part 0, so the commit of that part has been tried and refused on
  // both tracks.
  capture(31);
  runReady(context);
  EXPECT_TRUE(reader->finished) << "the run ended without a stop";
  ASSERT_FALSE(reader->events.empty());
  EXPECT_EQ(reader->events.back(), CaptureSessionEvent::Payload{session_event::Health{health_event::BothTracksFailed{}}});
  EXPECT_EQ(sources->microphone->stops, 1);
  EXPECT_EQ(sources->system->stops, 1);
  const std::optional<ProductionManifestCloseFacts> closeFacts = facts->facts();
  // A run that ends by itself leaves close facts as a stopped one does, with both tracks partial
  // and the microphone first.
  ASSERT_TRUE(closeFacts);
  EXPECT_EQ(closeFacts->partialTracks, (std::vector<CaptureTrack>{CaptureTrack::microphone, CaptureTrack::system}));
}

// What one route event after the start does to its track: a device change gets one recovery (a
// new capturer over a new queue, the interruption a gap once audio resumes); a revoked
// permission, or a recovery whose restart fails, ends the track for the rest of the run.
TEST_F(ProductionCaptureSessionTest, ARouteEventAfterTheStart) {
  using Health = std::vector<CaptureHealthEvent>;
  using Reasons = std::vector<CaptureGapReason>;
  const auto microphone = CaptureTrack::microphone;
  const auto system = CaptureTrack::system;
  const auto routeChanged = CaptureGapReason::routeChanged;
  struct Case {
    const char* name;
    AudioRouteEvent event;
    StartOutcome restart;
    std::size_t capturers;  // of the event's track
    Health health;
    Reasons gaps;  // of the event's track
    std::vector<CaptureTrack> partialTracks;
  };
  // A recovered track is degraded and has one gap; an ended one has failed and has no gap. Either
  // way it is partial. Two capturers mean that a recovery was tried, also where the new one failed
  // or came up in another format.
  const std::vector<Case> cases{
      {"a new microphone", AudioRouteEvent::microphoneChanged, StartOutcome::started, 2,
       {health_event::TrackDegraded{microphone, routeChanged}}, {routeChanged}, {microphone}},
      {"a new output device", AudioRouteEvent::outputChanged, StartOutcome::started, 2,
       {health_event::TrackDegraded{system, routeChanged}}, {routeChanged}, {system}},
      {"the microphone permission revoked", AudioRouteEvent::microphonePermissionRevoked, StartOutcome::started, 1,
       {health_event::TrackFailed{microphone, CaptureGapReason::permissionRevoked}}, {}, {microphone}},
      {"a new output device that fails to start", AudioRouteEvent::outputChanged, StartOutcome::throws, 2,
       {health_event::TrackFailed{system, routeChanged}}, {}, {system}},
      {"a new microphone in another format", AudioRouteEvent::microphoneChanged, StartOutcome::otherFormat, 2,
       {health_event::TrackFailed{microphone, routeChanged}}, {}, {microphone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources = std::make_shared<FakeSources>();
    sources->restartOutcome = c.restart;
    facts = std::make_shared<ProductionCaptureFinalFactsStore>();
    useNewRecording();
    const CaptureTrack track = c.event == AudioRouteEvent::outputChanged ? system : microphone;
    const CaptureTrack other = track == microphone ? system : microphone;
    StartedRun run = startRun();
    EXPECT_EQ(clock.pendingSleepCount(), 1u) << "both tracks drain on one timer";
    capture(2);
    // A copy of the pointer, not a reference, since the factory overwrites its member. It also
    // keeps the old queue alive, so the new one cannot sit at the same address and look unchanged.
    const auto oldQueue = track == microphone ? sources->microphoneQueue : sources->systemQueue;

    sendRoute(c.event);
    const std::size_t capturers = track == microphone ? sources->microphones.size() : sources->systems.size();
    EXPECT_EQ(capturers, c.capturers);
    EXPECT_EQ(clock.pendingSleepCount(), 1u) << "a recovered or ended track leaves the one timer";
    // Checked before the run stops: the first capturer is closed by the route event itself,
    // whether or not a new one follows.
    EXPECT_EQ(track == microphone ? sources->microphone->stops : sources->system->stops, 1);
    // The device was away for a second; then both tracks record on.
    capture(1, {other});
    const bool replaced = (track == microphone ? sources->microphoneQueue : sources->systemQueue) != oldQueue;
    EXPECT_EQ(replaced, c.capturers == 2);
    // A new queue alone does not mean the track records again, since the factory gets it before
    // the new capturer is started. Audio goes to the track only if that start succeeded as well.
    capture(2, replaced && c.restart == StartOutcome::started ? std::vector{microphone, system} : std::vector{other});

    EXPECT_EQ(finish(*run.session, run.session->stop(run.id)), CaptureStopOutcome::stopped);
    runReady(context);
    EXPECT_EQ(clock.pendingSleepCount(), 0u) << "the timer ends with the run";
    ASSERT_TRUE(run.reader->finished);
    EXPECT_EQ(healthEvents(run.reader->events), c.health);
    EXPECT_EQ(gapReasons(run.reader->events, track), c.gaps);
    EXPECT_TRUE(gapReasons(run.reader->events, other).empty());
    // Every capturer of the track was stopped once, however the track ended.
    for (const auto& capturer : sources->microphones) EXPECT_EQ(capturer->stops, 1);
    for (const auto& capturer : sources->systems) EXPECT_EQ(capturer->stops, 1);
    const std::optional<ProductionManifestCloseFacts> closeFacts = facts->facts();
    ASSERT_TRUE(closeFacts);
    EXPECT_EQ(closeFacts->partialTracks, c.partialTracks);
    // The gap reported as an event during the run is also written to the close facts, and a failed
    // track adds none.
    EXPECT_EQ(closeFacts->gaps.size(), c.gaps.size());
  }
}

// One recovery per track and run: the next change ends the track, whether it comes after the
// recovered track reported its interruption or while it is still waiting for audio.
TEST_F(ProductionCaptureSessionTest, TheSecondRouteChangeOfATrackEndsIt) {
  for (const bool audioBetween : {true, false}) {
    SCOPED_TRACE(audioBetween ? "after audio resumed" : "before audio resumed");
    sources = std::make_shared<FakeSources>();
    facts = std::make_shared<ProductionCaptureFinalFactsStore>();
    useNewRecording();
    StartedRun run = startRun();
    capture(1);
    sendRoute(AudioRouteEvent::microphoneChanged);
    // Without this second of audio the recovered track is still waiting for its first packet when
    // the next change arrives. The expected events are the same in both cases.
    if (audioBetween) capture(1);
    sendRoute(AudioRouteEvent::microphoneChanged);
    capture(1);

    const std::vector<CaptureHealthEvent> expected{
        health_event::TrackDegraded{CaptureTrack::microphone, CaptureGapReason::routeChanged},
        health_event::TrackFailed{CaptureTrack::microphone, CaptureGapReason::routeChanged}};
    EXPECT_EQ(healthEvents(run.reader->events), expected);
    // The second change makes no third capturer; it only closes the second one, which the next
    // line checks.
    EXPECT_EQ(sources->microphones.size(), 2U) << "a track is recovered once per run";
    EXPECT_EQ(sources->microphones.back()->stops, 1);
    // What the track recorded after the change still reaches its parts; the system track goes on.
    capture(1, {CaptureTrack::system});
    EXPECT_EQ(finish(*run.session, run.session->stop(run.id)), CaptureStopOutcome::stopped);
    EXPECT_EQ(sources->microphones.back()->stops, 1);
    EXPECT_EQ(facts->facts()->partialTracks, std::vector<CaptureTrack>{CaptureTrack::microphone});
  }
}

// Route events seen while the capturers start end their track once the start completes, first
// event per track only and without a recovery; with both tracks ended the run stops by itself.
TEST_F(ProductionCaptureSessionTest, RouteEventsBeforeTheStartCompletedEndTheirTracks) {
  const HeldStart held = beginStartWithTheMicrophoneHeld();
  const auto& [session, id, reader] = held.run;
  const auto& start = held.start;
  ASSERT_FALSE(start->done);
  // Shows that the start is inside the microphone capturer, so the events that follow do arrive in
  // the middle of it.
  ASSERT_TRUE(sources->microphone->release);
  // Of the two microphone events the first decides, so the track ends with routeChanged and not
  // with permissionRevoked.
  sendRoute(AudioRouteEvent::microphoneChanged);
  sendRoute(AudioRouteEvent::microphonePermissionRevoked);
  sendRoute(AudioRouteEvent::outputChanged);
  EXPECT_TRUE(healthEvents(reader->events).empty());

  // Ending the hold lets the microphone start normally. The start then returns without an error
  // although both tracks end right after it.
  sources->microphone->release->finish();
  runReady(context);
  ASSERT_TRUE(start->done);
  EXPECT_FALSE(start->error);
  // The announcement of the system audio still comes first: the start is completed before the kept
  // route events are applied.
  const std::vector<CaptureSessionEvent::Payload> expected{
      session_event::SystemAudioCaptureStarted{},
      session_event::Health{health_event::TrackFailed{CaptureTrack::microphone, CaptureGapReason::routeChanged}},
      session_event::Health{health_event::TrackFailed{CaptureTrack::system, CaptureGapReason::routeChanged}},
      session_event::Health{health_event::BothTracksFailed{}}};
  EXPECT_EQ(reader->events, expected);
  EXPECT_TRUE(reader->finished) << "the run stopped by itself";
  // One capturer per track shows that an early event leads to no recovery, although the same event
  // after the start would.
  EXPECT_EQ(sources->microphones.size(), 1U);
  EXPECT_EQ(sources->systems.size(), 1U);
  EXPECT_EQ(sources->microphone->stops, 1);
  EXPECT_EQ(sources->system->stops, 1);
  EXPECT_EQ(routes->monitor->stops, 1);
}

TEST_F(ProductionCaptureSessionTest, AStopWhileTheMicrophoneStartsEndsTheStart) {
  const HeldStart held = beginStartWithTheMicrophoneHeld();
  const auto& [session, id, reader] = held.run;
  const auto& start = held.start;
  ASSERT_FALSE(start->done);

  // The stop completes while the microphone's start is still held, so it does not depend on a slow
  // device.
  EXPECT_EQ(finish(*session, session->stop(id)), CaptureStopOutcome::stopped);
  EXPECT_TRUE(reader->finished);
  EXPECT_EQ(routes->monitor->stops, 1);
  // The start wakes up in a run that no longer exists. It has to notice that, fail with invalidRun
  // and leave the system capturer alone.
  sources->microphone->release->finish();
  runReady(context);
  ASSERT_TRUE(start->done);
  ASSERT_TRUE(start->error);
  try {
    std::rethrow_exception(start->error);
  } catch (const ProductionCaptureSessionError& error) {
    EXPECT_EQ(error.errorCase(), ProductionCaptureSessionError::Case::invalidRun);
  } catch (...) {
    ADD_FAILURE() << "the start ended otherwise";
  }
  // The system capturer was never started.
  EXPECT_EQ(sources->system->starts, 0);
}

// The run may stop while a recovery waits for its new capturer: the stop ends the run without
// waiting for it and stops the new capturer; the recovery then finds the run gone. The track
// never got back to recording, so it ended failed by its route change.
TEST_F(ProductionCaptureSessionTest, AStopDuringARecoveryStopsTheNewCapturer) {
  // Applies to capturers made after the first, so startRun() is not held and only the recovery is.
  sources->holdRestart = true;
  StartedRun run = startRun();
  capture(1);
  sendRoute(AudioRouteEvent::microphoneChanged);
  ASSERT_EQ(sources->microphones.size(), 2U);
  const std::shared_ptr<FakeMicrophone> restarted = sources->microphones.back();
  ASSERT_TRUE(restarted->release) << "the recovery waits for the new capturer";

  EXPECT_EQ(finish(*run.session, run.session->stop(run.id)), CaptureStopOutcome::stopped);
  EXPECT_TRUE(run.reader->finished);
  // The new capturer is stopped while its start has not returned yet. A session must therefore
  // know of it from the moment it is made, not from the moment it runs.
  EXPECT_EQ(restarted->stops, 1);
  restarted->release->finish();
  runReady(context);
  // Still one: the recovery that wakes up after the release leaves the capturer alone, as the
  // run's stop has already closed it.
  EXPECT_EQ(restarted->stops, 1);
  EXPECT_EQ(sources->microphone->stops, 1);
  const std::vector<CaptureHealthEvent> expected{
      health_event::TrackFailed{CaptureTrack::microphone, CaptureGapReason::routeChanged}};
  EXPECT_EQ(healthEvents(run.reader->events), expected);
  EXPECT_EQ(facts->facts()->partialTracks, std::vector<CaptureTrack>{CaptureTrack::microphone});
}

// A stop that lands while a track is being shut down waits for it: the track's end and its
// failure belong to the run, and its last part is in before the close facts are made.
TEST_F(ProductionCaptureSessionTest, AStopDuringATrackShutDownWaitsForIt) {
  StartedRun run = startRun();
  capture(2);
  // Set after the start, in time for the shut-down that the next event causes. That shut-down
  // calls the capturer's stop() and waits there.
  sources->microphone->holdStop = true;
  sendRoute(AudioRouteEvent::microphonePermissionRevoked);
  ASSERT_TRUE(sources->microphone->releaseStop) << "the shut-down waits for the capturer";

  auto stop = begin(*run.session, run.session->stop(run.id));
  EXPECT_FALSE(stop->done) << "the stop went ahead of the shut-down";
  // One release lets both go on: the shut-down first finishes the track, and the waiting stop then
  // ends the run.
  sources->microphone->releaseStop->finish();
  runReady(context);
  ASSERT_TRUE(stop->done);
  EXPECT_FALSE(stop->error);
  ASSERT_TRUE(run.reader->finished);

  const std::vector<CaptureHealthEvent> expected{
      health_event::TrackFailed{CaptureTrack::microphone, CaptureGapReason::permissionRevoked}};
  EXPECT_EQ(healthEvents(run.reader->events), expected);
  const std::optional<ProductionManifestCloseFacts> closeFacts = facts->facts();
  ASSERT_TRUE(closeFacts);
  EXPECT_EQ(closeFacts->partialTracks, std::vector<CaptureTrack>{CaptureTrack::microphone});
  // The two seconds recorded before the permission went are in part 0. A stop that had not waited
  // could have made the close facts without it.
  EXPECT_EQ(storedSequences(SpoolTrack::microphone), std::vector<std::int64_t>{0});
  EXPECT_EQ(storedSequences(SpoolTrack::system), std::vector<std::int64_t>{0});
  EXPECT_EQ(sources->microphone->stops, 1);
}

// A track that never started, or that has ended, is never restarted in the run; a stopped run
// takes no route events at all.
TEST_F(ProductionCaptureSessionTest, RouteEventsForATrackThatIsNotCapturingChangeNothing) {
  sources->microphone->outcome = StartOutcome::throws;
  StartedRun run = startRun();
  // Neither microphone event does anything, because the track failed at the start. The first
  // output change, by contrast, uses up the one recovery of the system track.
  sendRoute(AudioRouteEvent::microphoneChanged);
  sendRoute(AudioRouteEvent::microphonePermissionRevoked);
  sendRoute(AudioRouteEvent::outputChanged);
  capture(1, {CaptureTrack::system});
  sendRoute(AudioRouteEvent::outputChanged);
  // The change before this one ended the system track and with it the run, so this one adds no
  // event and no capturer.
  sendRoute(AudioRouteEvent::outputChanged);
  // No packet had reached the system track before its first change, and the list holds no
  // TrackDegraded for it, unlike the runs above that had captured audio.
  const std::vector<CaptureHealthEvent> expected{
      health_event::TrackFailed{CaptureTrack::microphone, CaptureGapReason::unknown},
      health_event::TrackFailed{CaptureTrack::system, CaptureGapReason::routeChanged},
      health_event::BothTracksFailed{}};
  EXPECT_EQ(healthEvents(run.reader->events), expected);
  EXPECT_EQ(sources->microphones.size(), 1U);
  EXPECT_EQ(sources->systems.size(), 2U);
  runReady(context);
  EXPECT_TRUE(run.reader->finished);

  // The monitor was stopped with the run; a late event reaches nobody.
  sendRoute(AudioRouteEvent::microphoneChanged);
  EXPECT_EQ(sources->microphones.size(), 1U);
  EXPECT_EQ(routes->monitor->stops, 1);
}

// Capturing one application: the system track records what the resolver finds for the run's
// candidate, found at the start and found again at the track's recovery, since the application
// may play through another stream by then. Without an application there is no run.
TEST_F(ProductionCaptureSessionTest, OneApplicationsAudioIsResolvedAtTheStartAndAgainAtARecovery) {
  using Targets = std::vector<SystemAudioCaptureTarget>;
  struct Case {
    const char* name;
    std::vector<std::optional<SystemAudioCaptureTarget>> answers;
    Targets targets;  // the system capturers were started with
    std::vector<CaptureHealthEvent> health;
  };
  const auto system = CaptureTrack::system;
  // `answers` is what the resolver says at the start and at the recovery, `targets` what capturers
  // were really started with. When the second answer is empty, no capturer is started with a
  // second target and the track fails.
  const std::vector<Case> cases{
      {"the application plays on another stream",
       {applicationTarget(41), applicationTarget(42)},
       {applicationTarget(41), applicationTarget(42)},
       {health_event::TrackDegraded{system, CaptureGapReason::routeChanged}}},
      {"the application is gone",
       {applicationTarget(41), std::nullopt},
       {applicationTarget(41)},
       {health_event::TrackFailed{system, CaptureGapReason::routeChanged}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources = std::make_shared<FakeSources>();
    facts = std::make_shared<ProductionCaptureFinalFactsStore>();
    scope = SystemTrackCaptureScope::diagnosticApplication;
    resolver = std::make_shared<ScriptedResolver>();
    resolver->answers = c.answers;
    useNewRecording();
    auto session = makeSession();
    PreparedCaptureRun run = finish(*session, session->prepare());
    auto reader = readEvents(std::move(run.events));
    finish(*session, session->start("player", run.id));
    capture(1);
    sendRoute(AudioRouteEvent::outputChanged);
    // Both conditions are needed: a second capturer must have been made, and the case must expect
    // it to run. Otherwise the system track gets no packets.
    capture(2, sources->systems.size() == 2 && c.targets.size() == 2 ? std::vector{CaptureTrack::microphone, system}
                                                                      : std::vector{CaptureTrack::microphone});
    EXPECT_EQ(finish(*session, session->stop(run.id)), CaptureStopOutcome::stopped);
    runReady(context);

    // Collected over the track's capturers in the order they were made, so a target given at the
    // recovery follows the one from the start.
    Targets targets;
    for (const auto& capturer : sources->systems) {
      targets.insert(targets.end(), capturer->targets.begin(), capturer->targets.end());
    }
    EXPECT_EQ(targets, c.targets);
    // Asked twice in both cases: the recovery looks the application up again and does not reuse
    // the first answer.
    EXPECT_EQ(resolver->candidates, (std::vector<std::string>{"player", "player"}));
    EXPECT_EQ(healthEvents(reader->events), c.health);
    // Only the mix announces itself as the system audio.
    for (const auto& event : reader->events) {
      EXPECT_FALSE(std::holds_alternative<session_event::SystemAudioCaptureStarted>(event));
    }
  }

  // No resolver, or nothing resolved: the start is refused before any capturer runs.
  for (const bool withResolver : {false, true}) {
    sources = std::make_shared<FakeSources>();
    // A new resolver has no answers and returns nothing. The scope is still the one application
    // set in the loop above, so both rounds need a resolved target and are refused.
    resolver = withResolver ? std::make_shared<ScriptedResolver>() : nullptr;
    auto session = makeSession();
    PreparedCaptureRun run = finish(*session, session->prepare());
    try {
      finish(*session, session->start("player", run.id));
      ADD_FAILURE() << "the start succeeded";
    } catch (const ProductionCaptureSessionError& error) {
      EXPECT_EQ(error.errorCase(), ProductionCaptureSessionError::Case::notImplemented);
    }
    EXPECT_EQ(sources->microphone->starts + sources->system->starts, 0);
    finish(*session, session->stop(run.id));
  }
}

// A finished run leaves its diagnostics with the sink. A track that went through a recovery
// counts what both of its queues took: the old queue's from the first packet, the new one's to
// the last.
TEST_F(ProductionCaptureSessionTest, TheRunsDiagnosticsCountBothQueuesOfARecoveredTrack) {
  StartedRun run = startRun();
  capture(2);
  // Equals the host time of the first packet, as hostFrames was 0 when capture(2) began.
  const std::uint64_t firstHost = hostClock->ticks;
  sendRoute(AudioRouteEvent::microphoneChanged);
  capture(1, {CaptureTrack::system});
  capture(2);
  // The start of the last packet: 5 s of host time are 240,000 frames, less 4,800 gives 235,200,
  // which is 4.9 s after the first packet.
  const std::uint64_t lastHost =
      hostClock->ticks + static_cast<std::uint64_t>(hostFrames - 4'800) * 1'000'000'000ULL / 48'000ULL;
  EXPECT_EQ(finish(*run.session, run.session->stop(run.id)), CaptureStopOutcome::stopped);

  std::optional<CaptureRunDiagnostics> received;
  asio::co_spawn(
      context,
      [](std::shared_ptr<CaptureDiagnosticsSink> sink,
         std::optional<CaptureRunDiagnostics>* out) -> asio::awaitable<void> {
        *out = co_await sink->streamValue().next();
      }(diagnostics, &received),
      asio::detached);
  runReady(context);
  // The stream is first read after the run has ended, so the diagnostics have to wait in the sink
  // for a reader.
  ASSERT_TRUE(received) << "the run's diagnostics were dropped";
  EXPECT_EQ(received->run, run.id);

  const BoundedAudioPacketQueueSnapshot& microphone = received->microphone.queue;
  EXPECT_EQ(received->microphone.recoveryAttempts, 1);
  // 20 packets before the change and 20 after it. The second in between went to the system track
  // alone.
  EXPECT_EQ(microphone.acceptedPackets, 40);
  EXPECT_EQ(microphone.acceptedFrames, 4 * 48'000);
  EXPECT_EQ(microphone.droppedPackets, 0);
  EXPECT_EQ(microphone.depth, 0);
  EXPECT_EQ(microphone.firstHostTime, firstHost) << "the first packet went to the retired queue";
  EXPECT_EQ(microphone.firstSampleTime, 0);
  EXPECT_EQ(microphone.lastHostTime, lastHost) << "the last packet went to the new queue";
  // The microphone delivered 192,000 frames, so its last packet starts at 187,200. Sample time
  // leaves out the missing second, while lastHostTime includes it.
  EXPECT_EQ(microphone.lastSampleTime, 4 * 48'000 - 4'800);
  EXPECT_EQ(microphone.lastAcceptedFrameCount, 4'800u);
  EXPECT_EQ(received->system.recoveryAttempts, 0);
  // The system track recorded through all five seconds, hence 240,000 frames and no recovery.
  EXPECT_EQ(received->system.queue.acceptedFrames, 5 * 48'000);
  // Zero because capture() gives the first packets of both tracks the same host time.
  EXPECT_EQ(received->alignedFirstFrameDriftNanoseconds, 0);
  EXPECT_EQ(received->microphone.gaps.size(), 1u);
}

// The spool refuses the system track's last part, the one the stop closes: the failure comes in
// with the run's last events, the shut-down it would start finds the run gone, and the run still
// closes with the system track partial.
TEST_F(ProductionCaptureSessionTest, ATrackThatFailsAtTheStopEndsWithTheRun) {
  auto session = makeSession(CaptureCodecConfiguration::Decision::acceptedForProduction, {{SpoolTrack::system, 1}});
  PreparedCaptureRun run = finish(*session, session->prepare());
  auto reader = readEvents(std::move(run.events));
  finish(*session, session->start("system-mix", run.id));
  // Long enough to commit part 0 and leave about 10 s in part 1, so the refusal of part 1 cannot
  // come before the stop.
  capture(40);
  EXPECT_FALSE(reportsFailure(reader->events, CaptureTrack::system));

  EXPECT_EQ(finish(*session, session->stop(run.id)), CaptureStopOutcome::stopped);
  runReady(context);
  ASSERT_TRUE(reader->finished);
  ASSERT_FALSE(reader->events.empty());
  // A spool past its quota ends the track with the refusal's reason.
  const CaptureSessionEvent::Payload quotaFailure =
      session_event::Health{health_event::TrackFailed{CaptureTrack::system, CaptureGapReason::writerOverflow}};
  // The failure is the last event. The microphone is intact, so no BothTracksFailed follows, and
  // the failing track does not start a second teardown.
  EXPECT_EQ(reader->events.back(), quotaFailure) << "something came after the failure";
  // The run's own stop closed the capturer once; the late failure did not close it again.
  EXPECT_EQ(sources->system->stops, 1);
  const std::optional<ProductionManifestCloseFacts> closeFacts = facts->facts();
  ASSERT_TRUE(closeFacts);
  EXPECT_EQ(closeFacts->partialTracks, std::vector<CaptureTrack>{CaptureTrack::system});
  EXPECT_EQ(storedSequences(SpoolTrack::microphone), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(storedSequences(SpoolTrack::system), std::vector<std::int64_t>{0});
}

}  // namespace
}  // namespace lw::test
