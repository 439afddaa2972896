// Both tracks recorded through the production capture session against a private PipeWire server,
// with a busy loop per core beside, while a plain PipeWire stream client of this program's own
// captures the same two sources as the reference of what the server delivered. Each round records
// with one capture configuration (how the streams share connections, how many capture threads);
// rounds alternate between configurations, so that they share the machine's load. Per
// configuration it prints the gaps the recording declared (count, total, largest), the frames the
// reference never received (in ms, with its largest stretch) and their ratio.
// Goal: declared gaps total no more than the reference's lost time, and no declared gap longer
// than the reference's largest stretch plus one quantum.
//
//   lw_capture_under_load [--seconds 60] [--rounds 2] [--busy <nproc>] [--rate <Hz>] [--quantum <frames>]
//
// Not a Google Benchmark: one run records for minutes and prints its table.

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipewire/PipeWireCaptureStreamAPI.h"
#include "platform/pipewire/SystemCaptureSourceFactory.h"
#include "spool/SpoolBenchSupport.h"
#include "support/BusyThreads.h"
#include "support/SeededRandomSource.h"
#include "support/pipewire/CaptureSessionOnPipeWire.h"
#include "support/pipewire/PrivatePipeWire.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStreamRate = 48'000;

struct Options {
  int seconds = 60;
  int rounds = 2;
  int busy = static_cast<int>(std::thread::hardware_concurrency());
  std::int64_t rate = 0;
  std::int64_t quantum = 0;
};

struct Configuration {
  std::string name;
  PipeWireCaptureConnections::Sharing sharing;
  std::size_t captureThreads;
};

// What a track lost, as a recording declares it or as the reference counts it.
struct Losses {
  std::int64_t count = 0;
  double totalMilliseconds = 0;
  double largestMilliseconds = 0;

  void add(double milliseconds) {
    ++count;
    totalMilliseconds += milliseconds;
    largestMilliseconds = std::max(largestMilliseconds, milliseconds);
  }
  void add(const Losses& other) {
    count += other.count;
    totalMilliseconds += other.totalMilliseconds;
    largestMilliseconds = std::max(largestMilliseconds, other.largestMilliseconds);
  }
};

// One capture stream on a connection and real-time thread of its own, as a plain client takes it:
// every buffer is dequeued and given back at once. The graph's clock says how much audio each
// cycle carried; what the stream never received of it is counted as lost, in stretches.
class ReferenceStream {
 public:
  ReferenceStream(const std::string& target, bool sinkMonitor) {
    loop_ = pw_thread_loop_new("lw-reference", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (loop_ == nullptr || context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
      throw std::runtime_error("cannot start the reference client's loop");
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
      pw_thread_loop_unlock(loop_);
      throw std::runtime_error("the reference client cannot connect");
    }
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_TARGET_OBJECT, target.c_str(), nullptr);
    if (sinkMonitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.process = &ReferenceStream::onProcess;
    stream_ = pw_stream_new(core_, "reference", props);
    pw_stream_add_listener(stream_, &listener_, &events_, this);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = kStreamRate;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_thread_loop_unlock(loop_);
  }

  ~ReferenceStream() {
    pw_thread_loop_stop(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  ReferenceStream(const ReferenceStream&) = delete;
  ReferenceStream& operator=(const ReferenceStream&) = delete;

  // From now on losses count (the stream has settled into the graph).
  void startCounting() {
    pw_thread_loop_lock(loop_);
    counting_ = true;
    started_ = false;
    stretches_ = 0;
    largestTicks_ = 0;
    pw_thread_loop_unlock(loop_);
  }

  // Stops counting and answers the losses since startCounting(), in milliseconds.
  Losses stopCounting() {
    pw_thread_loop_lock(loop_);
    counting_ = false;
    Losses losses;
    if (graphRate_ > 0) {
      losses.count = stretches_;
      losses.totalMilliseconds = static_cast<double>(lostTicks()) * 1'000.0 / static_cast<double>(graphRate_);
      losses.largestMilliseconds = static_cast<double>(largestTicks_) * 1'000.0 / static_cast<double>(graphRate_);
    }
    pw_thread_loop_unlock(loop_);
    return losses;
  }

  double quantumMilliseconds() const {
    return graphRate_ > 0 ? static_cast<double>(largestCycleTicks_) * 1'000.0 / static_cast<double>(graphRate_) : 0;
  }

 private:
  // The real-time thread: arithmetic only.
  static void onProcess(void* data) {
    auto* self = static_cast<ReferenceStream*>(data);
    std::uint64_t frames = 0;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
      const spa_buffer* spa = buffer->buffer;
      if (spa->n_datas > 0 && spa->datas[0].chunk != nullptr) frames += spa->datas[0].chunk->size / sizeof(float);
      pw_stream_queue_buffer(self->stream_, buffer);
    }
    pw_time time{};
    if (pw_stream_get_time_n(self->stream_, &time, sizeof time) != 0 || time.rate.denom == 0) return;
    self->account(static_cast<std::int64_t>(time.ticks), static_cast<std::int64_t>(time.rate.denom),
                  static_cast<std::int64_t>(frames));
  }

  // The graph's ticks since the first cycle against the audio received since then, both in the
  // graph's ticks: their difference (the deficit) grows only by audio the stream never received.
  // The total is exact: the deficit at the end less the one at the start, each the least over a
  // few cycles, since a callback that runs late can read the next cycle's clock for this cycle's
  // audio. Stretches are the steps of at least half a cycle that the next cycle confirms.
  void account(std::int64_t ticks, std::int64_t graphRate, std::int64_t frames) {
    if (!counting_) return;
    const std::int64_t cycleTicks = frames * graphRate / kStreamRate;
    if (!started_ || graphRate != graphRate_) {
      started_ = true;
      graphRate_ = graphRate;
      firstTicks_ = ticks;
      deliveredTicks_ = 0;
      calls_ = 0;
      pending_ = 0;
    }
    const std::int64_t deficit = (ticks - firstTicks_) - deliveredTicks_ / kStreamRate;
    recent_[calls_ % kRecent] = deficit;
    if (calls_ < kRecent) {
      startDeficit_ = calls_ == 0 ? deficit : std::min(startDeficit_, deficit);
      baseline_ = startDeficit_;
    } else {
      if (pending_ > 0) {
        const std::int64_t lost = std::min(pending_, deficit - baseline_);
        if (lost > std::max<std::int64_t>(1, cycleTicks / 2)) {
          ++stretches_;
          largestTicks_ = std::max(largestTicks_, lost);
          baseline_ += lost;
        }
        pending_ = 0;
      }
      if (deficit - baseline_ > std::max<std::int64_t>(1, cycleTicks / 2)) {
        pending_ = deficit - baseline_;
      } else if (deficit < baseline_) {
        baseline_ = deficit;
      }
    }
    ++calls_;
    largestCycleTicks_ = std::max(largestCycleTicks_, cycleTicks);
    deliveredTicks_ += frames * graphRate;
  }

  std::int64_t lostTicks() const {
    if (calls_ < 2 * kRecent) return 0;
    return std::max<std::int64_t>(0, *std::min_element(recent_.begin(), recent_.end()) - startDeficit_);
  }

  static constexpr std::int64_t kRecent = 8;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  pw_stream_events events_{};
  bool counting_ = false;
  bool started_ = false;
  std::int64_t graphRate_ = 0;
  std::int64_t firstTicks_ = 0;
  // Frames received × graph rate: ticks × the stream's rate, exact.
  std::int64_t deliveredTicks_ = 0;
  std::int64_t calls_ = 0;
  std::array<std::int64_t, kRecent> recent_{};
  std::int64_t startDeficit_ = 0;
  std::int64_t baseline_ = 0;
  std::int64_t pending_ = 0;
  std::int64_t stretches_ = 0;
  std::int64_t largestTicks_ = 0;
  std::int64_t largestCycleTicks_ = 0;
};

struct Seen {
  std::mutex mutex;
  std::map<CaptureTrack, Losses> gaps;
  std::int64_t health = 0;
  bool finished = false;
};

asio::awaitable<void> readEvents(AsyncStream<CaptureSessionEvent> events, std::shared_ptr<Seen> seen) {
  while (std::optional<CaptureSessionEvent> event = co_await events.next()) {
    const std::lock_guard lock(seen->mutex);
    if (const auto* gap = std::get_if<session_event::Gap>(&event->payload)) {
      const double milliseconds = gap->gap.durationNanoseconds
                                      ? static_cast<double>(*gap->gap.durationNanoseconds) / 1e6
                                      : static_cast<double>(gap->gap.durationMilliseconds);
      seen->gaps[gap->gap.track].add(milliseconds);
    } else if (std::holds_alternative<session_event::Health>(event->payload)) {
      ++seen->health;
    }
  }
  const std::lock_guard lock(seen->mutex);
  seen->finished = true;
}

struct RoundResult {
  std::map<CaptureTrack, Losses> declared;
  std::map<CaptureTrack, Losses> reference;
  double quantumMilliseconds = 0;
  std::int64_t health = 0;
};

RoundResult recordRound(const Configuration& configuration, const Options& options, const std::string& recordingID,
                        EncryptedSpool& spoolForManifest, std::shared_ptr<EncryptedSpool> spool,
                        std::shared_ptr<FfmpegM4AAudioFileCoder> coder) {
  spoolForManifest.createRecording(bench::openManifest(recordingID));
  test::CaptureSessionThreads threads(configuration.captureThreads);
  test::SeededRandomSource random(5);
  const std::shared_ptr<ProductionCaptureSession> session = test::makeCaptureSessionOnPipeWire(
      threads,
      std::make_shared<SystemCaptureSourceFactory>(threads.blocking.executor(), random,
                                                   std::make_shared<PipeWireCaptureConnections>(configuration.sharing)),
      std::move(spool), std::move(coder), recordingID, std::make_shared<ProductionCaptureFinalFactsStore>());

  RoundResult result;
  auto seen = std::make_shared<Seen>();
  {
    ReferenceStream microphone(test::PrivatePipeWire::kSource, false);
    ReferenceStream system(test::PrivatePipeWire::kSinkA, true);
    std::optional<PreparedCaptureRun> run = test::awaitOn(session->strand(), test::prepareCaptureRun(session));
    if (!run) throw std::runtime_error("the run was not prepared");
    asio::co_spawn(threads.workers.executor(), readEvents(std::move(run->events), seen), asio::detached);
    test::awaitOn(session->strand(), session->start("system-mix", run->id));
    microphone.startCounting();
    system.startCounting();
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    result.reference[CaptureTrack::microphone] = microphone.stopCounting();
    result.reference[CaptureTrack::system] = system.stopCounting();
    result.quantumMilliseconds = std::max(microphone.quantumMilliseconds(), system.quantumMilliseconds());
    if (test::awaitOn(session->strand(), session->stop(run->id)) != CaptureStopOutcome::stopped) {
      throw std::runtime_error("the run did not stop");
    }
  }
  if (!test::PrivatePipeWire::waitUntil(
          [&] {
            const std::lock_guard lock(seen->mutex);
            return seen->finished;
          },
          10s)) {
    throw std::runtime_error("the run's events did not end");
  }
  const std::lock_guard lock(seen->mutex);
  result.declared = seen->gaps;
  result.health = seen->health;
  return result;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const long long value = std::strtoll(argv[i + 1], nullptr, 10);
    if (name == "--seconds") {
      options.seconds = static_cast<int>(value);
    } else if (name == "--rounds") {
      options.rounds = static_cast<int>(value);
    } else if (name == "--busy") {
      options.busy = static_cast<int>(value);
    } else if (name == "--rate") {
      options.rate = value;
    } else if (name == "--quantum") {
      options.quantum = value;
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return options;
}

int runBench(int argc, char** argv) {
  const Options options = parse(argc, argv);
  pw_init(nullptr, nullptr);
  const std::vector<Configuration> configurations{
      {"shared connection, 1 capture thread", PipeWireCaptureConnections::Sharing::shared, 1},
      {"connection per track, 1 capture thread", PipeWireCaptureConnections::Sharing::perStream, 1},
      {"connection per track, 2 capture threads", PipeWireCaptureConnections::Sharing::perStream, 2},
  };
  test::PrivatePipeWire server;
  if (options.rate > 0) server.setClockSetting("clock.force-rate", options.rate);
  if (options.quantum > 0) server.setClockSetting("clock.force-quantum", options.quantum);
  const double total = static_cast<double>(options.seconds + 10) *
                           static_cast<double>(options.rounds * static_cast<int>(configurations.size())) +
                       30.0;
  server.playToneIntoDefaultSink(440, total);
  server.feedToneIntoSource(660, total);

  const bench::ScratchFolder folder;
  SpoolLockRegistry locks;
  auto coder = std::make_shared<FfmpegM4AAudioFileCoder>();
  std::shared_ptr<EncryptedSpool> spool = bench::captureSpool(folder.path(), locks, coder);

  std::printf("%d rounds of %d s per configuration, %d busy loops, graph rate %lld, quantum %lld\n", options.rounds,
              options.seconds, options.busy, static_cast<long long>(options.rate),
              static_cast<long long>(options.quantum));
  std::vector<RoundResult> totals(configurations.size());
  {
    test::BusyThreads busy(options.busy);
    int recording = 0;
    for (int round = 0; round < options.rounds; ++round) {
      for (std::size_t c = 0; c < configurations.size(); ++c) {
        const RoundResult result = recordRound(configurations[c], options, "rec-load-" + std::to_string(recording++),
                                               *spool, spool, coder);
        for (const CaptureTrack track : {CaptureTrack::microphone, CaptureTrack::system}) {
          totals[c].declared[track].add(result.declared.count(track) ? result.declared.at(track) : Losses{});
          totals[c].reference[track].add(result.reference.at(track));
        }
        totals[c].quantumMilliseconds = std::max(totals[c].quantumMilliseconds, result.quantumMilliseconds);
        totals[c].health += result.health;
        std::printf("round %d: %s done\n", round + 1, configurations[c].name.c_str());
        std::fflush(stdout);
      }
    }
  }

  std::printf("\n| configuration | track | declared gaps | declared ms | largest ms | reference stretches | "
              "reference lost ms | largest ms | declared / lost | goal |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (std::size_t c = 0; c < configurations.size(); ++c) {
    for (const CaptureTrack track : {CaptureTrack::microphone, CaptureTrack::system}) {
      const Losses& declared = totals[c].declared[track];
      const Losses& reference = totals[c].reference[track];
      const double ratio = reference.totalMilliseconds > 0 ? declared.totalMilliseconds / reference.totalMilliseconds
                                                           : (declared.totalMilliseconds > 0 ? 1e9 : 0);
      const bool met = declared.totalMilliseconds <= reference.totalMilliseconds + 1.0 &&
                       declared.largestMilliseconds <= reference.largestMilliseconds + totals[c].quantumMilliseconds + 1.0;
      std::printf("| %s | %s | %lld | %.0f | %.0f | %lld | %.0f | %.0f | %.2f | %s |\n", configurations[c].name.c_str(),
                  track == CaptureTrack::microphone ? "microphone" : "system",
                  static_cast<long long>(declared.count), declared.totalMilliseconds, declared.largestMilliseconds,
                  static_cast<long long>(reference.count), reference.totalMilliseconds, reference.largestMilliseconds,
                  ratio, met ? "met" : "MISSED");
    }
    if (totals[c].health > 0) {
      std::printf("  %s: %lld health events (a track degraded or failed)\n", configurations[c].name.c_str(),
                  static_cast<long long>(totals[c].health));
    }
  }
  return 0;
}

}  // namespace
}  // namespace lw

int main(int argc, char** argv) {
  try {
    return lw::runBench(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lw_capture_under_load: %s\n", error.what());
    return 1;
  }
}
