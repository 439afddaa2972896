// Both tracks recorded through the production capture session against a private PipeWire server,
// with a busy loop per core beside, each source playing a tone locked to the graph's position, so
// that the recording is judged by its audio alone: every part decoded by FFmpeg and the tone read
// back against the timeline its parts and gaps make. A plain PipeWire client of this program's own
// captures each source beside it, to tell the graph's own silences (a player that missed its
// cycle) from silence the recording made. Each round records with one capture configuration (how
// the streams share connections, how many capture threads); rounds alternate between
// configurations, so that they share the machine's load; each graph rate gets a server of its own.
// Per rate, configuration and track it prints the gaps the recording declared, those across which
// the tone kept its phase (audio that never came, as long as it was), the places where the tone
// jumped against the timeline (a gap of the wrong length, or audio lost without one), silence the
// plain client did not hear, and gaps the other track does not share.
// Goal: no jump and no such silence for the production configuration (streams sharing a
// connection, one capture thread) at every rate.
//
//   lw_capture_under_load [--seconds 60] [--rounds 1] [--busy <nproc>] [--rates 44100,48000,96000]
//                         [--quantum 1024]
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
#include <numbers>
#include <optional>
#include <sstream>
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
#include "support/pipewire/GraphLockedTone.h"
#include "support/pipewire/PrivatePipeWire.h"
#include "support/pipewire/RecordedTone.h"
#include "support/pipewire/ReferenceCaptureStream.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

struct Options {
  int seconds = 60;
  int rounds = 1;
  int busy = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<std::int64_t> rates{44'100, 48'000, 96'000};
  std::int64_t quantum = 1'024;
};

struct Configuration {
  std::string name;
  PipeWireCaptureConnections::Sharing sharing;
  std::size_t captureThreads;
};

constexpr int kMicrophoneHertz = 641;
constexpr int kSystemHertz = 443;

// What the tone says of one track, over the rounds of one configuration.
struct Judged {
  std::int64_t gaps = 0;
  double gapMilliseconds = 0;
  double largestGapMilliseconds = 0;
  std::int64_t gapsKept = 0;
  std::int64_t jumpsAtGaps = 0;
  std::int64_t jumpsElsewhere = 0;
  std::int64_t strangeSilences = 0;
  double strangeSilenceMilliseconds = 0;
  std::int64_t heardSilences = 0;
  std::int64_t unmatchedGaps = 0;
  std::int64_t parts = 0;
  std::int64_t health = 0;

  // Gaps one track has and the other not are no fault: each stream loses cycles of its own.
  bool met() const { return jumpsAtGaps == 0 && jumpsElsewhere == 0 && strangeSilences == 0; }
};

using TrackJudgement = std::map<CaptureTrack, Judged>;

void judge(Judged& judged, const test::RecordedTone& track, const test::ToneReading& reading, std::size_t heard,
           std::size_t unmatched) {
  for (const test::RecordedTone::Gap& gap : track.gaps) {
    const double milliseconds = static_cast<double>(gap.durationNanoseconds) / 1e6;
    ++judged.gaps;
    judged.gapMilliseconds += milliseconds;
    judged.largestGapMilliseconds = std::max(judged.largestGapMilliseconds, milliseconds);
  }
  judged.gapsKept += reading.gapsConfirmed;
  for (const test::ToneReading::Jump& jump : reading.jumps) {
    ++(jump.across == test::ToneReading::Jump::Across::gap ? judged.jumpsAtGaps : judged.jumpsElsewhere);
  }
  for (const std::int64_t silence : reading.unexplainedSilences) {
    ++judged.strangeSilences;
    judged.strangeSilenceMilliseconds += static_cast<double>(silence) / 48.0;
  }
  judged.heardSilences += static_cast<std::int64_t>(heard);
  judged.unmatchedGaps += static_cast<std::int64_t>(unmatched);
  judged.parts += static_cast<std::int64_t>(track.parts.size());
}

TrackJudgement recordRound(const Configuration& configuration, const Options& options, std::int64_t rate,
                           const std::string& recordingID, EncryptedSpool& spool, std::shared_ptr<EncryptedSpool> shared,
                           std::shared_ptr<FfmpegM4AAudioFileCoder> coder, const std::filesystem::path& scratch) {
  spool.createRecording(bench::openManifest(recordingID));
  test::CaptureSessionThreads threads(configuration.captureThreads);
  test::SeededRandomSource random(5);
  const std::shared_ptr<ProductionCaptureSession> session = test::makeCaptureSessionOnPipeWire(
      threads,
      std::make_shared<SystemCaptureSourceFactory>(threads.blocking.executor(), random,
                                                   std::make_shared<PipeWireCaptureConnections>(configuration.sharing)),
      std::move(shared), std::move(coder), recordingID, std::make_shared<ProductionCaptureFinalFactsStore>());

  auto seen = std::make_shared<test::CaptureRunEvents>();
  const double toneLevel = test::GraphLockedTone::kAmplitude / std::numbers::sqrt2;
  test::ReferenceCaptureStream::Counted heard;
  test::ReferenceCaptureStream::Counted monitored;
  {
    test::ReferenceCaptureStream microphone(test::PrivatePipeWire::kSource, false, options.seconds + 30, toneLevel);
    test::ReferenceCaptureStream system(test::PrivatePipeWire::kSinkA, true, options.seconds + 30, toneLevel);
    std::optional<PreparedCaptureRun> run = test::awaitOn(session->strand(), test::prepareCaptureRun(session));
    if (!run) throw std::runtime_error("the run was not prepared");
    asio::co_spawn(threads.workers.executor(), test::collectRunEvents(std::move(run->events), seen), asio::detached);
    microphone.startCounting();
    system.startCounting();
    test::awaitOn(session->strand(), session->start("system-mix", run->id));
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    if (test::awaitOn(session->strand(), session->stop(run->id)) != CaptureStopOutcome::stopped) {
      throw std::runtime_error("the run did not stop");
    }
    heard = microphone.stopCounting();
    monitored = system.stopCounting();
  }
  if (!seen->waitUntilFinished(10s)) throw std::runtime_error("the run's events did not end");
  const std::lock_guard lock(seen->mutex);
  const auto cycle = static_cast<std::uint64_t>(options.quantum * 1'000'000'000 / rate);
  const test::RecordedTone microphoneTrack =
      test::recordedTrack(spool, recordingID, CaptureTrack::microphone, seen->segments, seen->gaps, scratch);
  const test::RecordedTone systemTrack =
      test::recordedTrack(spool, recordingID, CaptureTrack::system, seen->segments, seen->gaps, scratch);
  TrackJudgement judged;
  judge(judged[CaptureTrack::microphone], microphoneTrack,
        test::readTone(microphoneTrack, kMicrophoneHertz, heard.silences, cycle), heard.silences.size(),
        test::gapsWithoutTheirLike(microphoneTrack.gaps, systemTrack.gaps, cycle + 1'000'000).size());
  judge(judged[CaptureTrack::system], systemTrack, test::readTone(systemTrack, kSystemHertz, monitored.silences, cycle),
        monitored.silences.size(),
        test::gapsWithoutTheirLike(systemTrack.gaps, microphoneTrack.gaps, cycle + 1'000'000).size());
  judged[CaptureTrack::microphone].health = static_cast<std::int64_t>(seen->health.size());
  return judged;
}

void add(Judged& total, const Judged& round) {
  total.gaps += round.gaps;
  total.gapMilliseconds += round.gapMilliseconds;
  total.largestGapMilliseconds = std::max(total.largestGapMilliseconds, round.largestGapMilliseconds);
  total.gapsKept += round.gapsKept;
  total.jumpsAtGaps += round.jumpsAtGaps;
  total.jumpsElsewhere += round.jumpsElsewhere;
  total.strangeSilences += round.strangeSilences;
  total.strangeSilenceMilliseconds += round.strangeSilenceMilliseconds;
  total.heardSilences += round.heardSilences;
  total.unmatchedGaps += round.unmatchedGaps;
  total.parts += round.parts;
  total.health += round.health;
}

std::string row(std::int64_t rate, const std::string& configuration, CaptureTrack track, const Judged& j) {
  char line[512];
  std::snprintf(line, sizeof line,
                "| %lld | %s | %s | %lld | %lld | %.0f | %.0f | %lld | %lld | %lld | %lld / %.0f | %lld | %lld | %s |\n",
                static_cast<long long>(rate), configuration.c_str(),
                track == CaptureTrack::microphone ? "microphone" : "system", static_cast<long long>(j.parts),
                static_cast<long long>(j.gaps), j.gapMilliseconds, j.largestGapMilliseconds,
                static_cast<long long>(j.gapsKept), static_cast<long long>(j.jumpsAtGaps),
                static_cast<long long>(j.jumpsElsewhere), static_cast<long long>(j.strangeSilences),
                j.strangeSilenceMilliseconds, static_cast<long long>(j.heardSilences),
                static_cast<long long>(j.unmatchedGaps), j.met() ? "met" : "MISSED");
  return line;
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
    } else if (name == "--rates") {
      options.rates.clear();
      std::istringstream list(argv[i + 1]);
      for (std::string rate; std::getline(list, rate, ',');) options.rates.push_back(std::stoll(rate));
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
  std::printf("%d rounds of %d s per configuration and rate, %d busy loops, quantum %lld\n", options.rounds,
              options.seconds, options.busy, static_cast<long long>(options.quantum));
  const std::string header =
      "| graph Hz | configuration | track | parts | gaps | gap ms | largest ms | gaps the tone kept | tone jumps at "
      "gaps | tone jumps elsewhere | silences the plain client did not hear (n / ms) | silences it heard | gaps the "
      "other track lacks | goal |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  std::string all;
  std::string production;
  for (const std::int64_t rate : options.rates) {
    test::PrivatePipeWire server;
    server.setClockSetting("clock.force-rate", rate);
    server.setClockSetting("clock.force-quantum", options.quantum);
    test::GraphLockedTone heard("lw-bench-tone-heard", "", kMicrophoneHertz);
    server.linkIntoSource("lw-bench-tone-heard");
    test::GraphLockedTone played("lw-bench-tone-played", test::PrivatePipeWire::kSinkA, kSystemHertz);

    const bench::ScratchFolder folder;
    SpoolLockRegistry locks;
    auto coder = std::make_shared<FfmpegM4AAudioFileCoder>();
    std::shared_ptr<EncryptedSpool> spool = bench::captureSpool(folder.path(), locks, coder);
    std::vector<TrackJudgement> totals(configurations.size());
    {
      test::BusyThreads busy(options.busy);
      int recording = 0;
      for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t c = 0; c < configurations.size(); ++c) {
          const TrackJudgement result =
              recordRound(configurations[c], options, rate, "rec-load-" + std::to_string(recording++), *spool, spool,
                          coder, folder.path());
          for (const auto& [track, judged] : result) add(totals[c][track], judged);
          std::printf("%lld Hz, round %d: %s done\n", static_cast<long long>(rate), round + 1,
                      configurations[c].name.c_str());
          std::fflush(stdout);
        }
      }
    }
    for (std::size_t c = 0; c < configurations.size(); ++c) {
      for (const CaptureTrack track : {CaptureTrack::microphone, CaptureTrack::system}) {
        const std::string line = row(rate, configurations[c].name, track, totals[c][track]);
        all += line;
        if (c == 0) production += line;
      }
      if (totals[c][CaptureTrack::microphone].health > 0) {
        all += "  (" + std::to_string(totals[c][CaptureTrack::microphone].health) +
               " health events: a track degraded or failed)\n";
      }
    }
  }
  std::printf("\n%s%s\nThe production configuration:\n\n%s%s", header.c_str(), all.c_str(), header.c_str(),
              production.c_str());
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
