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

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "support/pipewire/ReferenceCaptureStream.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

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

Losses referenceLosses(const test::ReferenceCaptureStream::Counted& counted) {
  Losses losses;
  for (const test::ReferenceCaptureStream::Loss& loss : counted.losses) {
    losses.add(static_cast<double>(loss.length.count()) / 1e6);
  }
  return losses;
}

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
    test::ReferenceCaptureStream microphone(test::PrivatePipeWire::kSource, false, options.seconds + 30);
    test::ReferenceCaptureStream system(test::PrivatePipeWire::kSinkA, true, options.seconds + 30);
    std::optional<PreparedCaptureRun> run = test::awaitOn(session->strand(), test::prepareCaptureRun(session));
    if (!run) throw std::runtime_error("the run was not prepared");
    asio::co_spawn(threads.workers.executor(), readEvents(std::move(run->events), seen), asio::detached);
    test::awaitOn(session->strand(), session->start("system-mix", run->id));
    microphone.startCounting();
    system.startCounting();
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const test::ReferenceCaptureStream::Counted heard = microphone.stopCounting();
    const test::ReferenceCaptureStream::Counted monitored = system.stopCounting();
    result.reference[CaptureTrack::microphone] = referenceLosses(heard);
    result.reference[CaptureTrack::system] = referenceLosses(monitored);
    result.quantumMilliseconds =
        static_cast<double>(std::max(heard.largestCycle, monitored.largestCycle).count()) / 1e6;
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
