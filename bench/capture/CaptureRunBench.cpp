// A two-track capture run as production makes it, without an audio server: two synthetic 48 kHz
// sources feed the session's queues, drain workers, pipelines, the FFmpeg encoder and a spool on
// tmpfs; the run is stopped and its manifest closed. Time is virtual, so one iteration records
// one minute as fast as the machine can. Everything runs on this one thread, so the CPU time
// per iteration is the CPU cost of one recorded minute.
// Goals: at most 1.2 CPU seconds per recorded minute (2 % of a core) and 64 MiB peak RSS.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "capture/ProductionCaptureSession.h"
#include "capture/ProductionManifestCloser.h"
#include "capture/SyntheticAudioCapturer.h"
#include "core/async/ActorCall.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "spool/SpoolBenchSupport.h"
#include "support/async/ManualClock.h"

namespace lw {
namespace {

// A run's stream cannot be default-made, as Asio's completion wants: carried in an optional.
template <class T>
asio::awaitable<std::optional<T>> optionally(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

template <class T>
T run(asio::io_context& context, asio::awaitable<T> operation) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(context, optionally(std::move(operation)), [&](std::exception_ptr e, std::optional<T> value) {
    error = e;
    result = std::move(value);
  });
  while (!result && !error) {
    context.restart();
    context.run_one();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

void run(asio::io_context& context, asio::awaitable<void> operation) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  while (!done) {
    context.restart();
    context.run_one();
  }
  if (error) std::rethrow_exception(error);
}

void BM_TwoTrackSyntheticMinute(benchmark::State& state) {
  const bench::ScratchFolder folderOnTmpfs;
  SpoolLockRegistry locks;
  auto coder = std::make_shared<FfmpegM4AAudioFileCoder>();
  auto spool = bench::captureSpool(folderOnTmpfs.path(), locks, coder);
  std::int64_t recording = 0;
  for (auto _ : state) {
    asio::io_context context;
    auto clock = std::make_shared<test::ManualClock>();
    const std::string id = "rec-bench-" + std::to_string(recording++);
    spool->createRecording(bench::openManifest(id));
    auto facts = std::make_shared<ProductionCaptureFinalFactsStore>();
    ProductionCaptureSession::Dependencies deps;
    deps.workers = context.get_executor();
    deps.blocking = context.get_executor();
    deps.sourceFactory = std::make_shared<SyntheticCaptureSourceFactory>(
        SyntheticAudioSignal::tone(440, 0.4F), SyntheticAudioSignal::tone(1'000, 0.4F), context.get_executor(), *clock,
        *clock);
    deps.routeMonitorFactory = std::make_shared<SystemAudioRouteMonitorFactory>(
        std::make_shared<SyntheticAudioRouteSnapshotProvider>(), *clock,
        SystemAudioRouteMonitorFactory::kProductionInterval, context.get_executor());
    deps.context = ProductionRecordingContext{id};
    deps.sink = spool;
    deps.privateEncoderFactory = ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), coder);
    deps.codec = CaptureCodecConfiguration{"m4a", "aac-lc", 48'000, 1, 64'000,
                                           CaptureCodecConfiguration::Decision::acceptedForProduction};
    deps.finalFactsSink = facts;
    deps.recordingClock = std::make_shared<SyntheticCaptureRecordingClock>(*clock);
    deps.startClock = std::make_shared<UtcCaptureStartClock>(*clock);
    deps.sleeper = clock.get();
    auto session = ProductionCaptureSession::make(makeStrand(context.get_executor()), std::move(deps));

    const PreparedCaptureRun prepared = run(context, callActor(session->strand(), session->prepare()));
    run(context, callActor(session->strand(), session->start("system-mix", prepared.id)));
    for (int step = 0; step < 6'000; ++step) {
      clock->advance(std::chrono::milliseconds{10});
      context.restart();
      context.poll();
    }
    run(context, callActor(session->strand(), session->stop(prepared.id)));
    auto closer = std::make_shared<ProductionManifestCloser>(makeStrand(context.get_executor()), context.get_executor(),
                                                             spool, facts, clock, 2);
    const DurableManifestCloseOutcome outcome = run(context, callActor(closer->strand(), closer->close(id)));
    if (!std::holds_alternative<manifest_close::Closed>(outcome)) state.SkipWithError("the run did not close");
    if (spool->loadManifest(id).parts.size() != 4) state.SkipWithError("a part is missing");
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["recorded_min"] = benchmark::Counter(static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TwoTrackSyntheticMinute)->Unit(benchmark::kSecond)->Iterations(3)->MeasureProcessCPUTime();

}  // namespace
}  // namespace lw
