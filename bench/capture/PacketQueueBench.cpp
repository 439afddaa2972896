// What the real-time callback pays per packet (enqueue) against what the drain pass pays
// (dequeue, which copies into a fresh buffer), at the sizes a 48 kHz callback delivers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/BoundedAudioPacketQueue.h"

namespace lw {
namespace {

BoundedAudioPacketQueue productionQueue() {
  return BoundedAudioPacketQueue(kDefaultCaptureFormat, BoundedAudioPacketQueue::kProductionSlotCount,
                                 BoundedAudioPacketQueue::kProductionSlotCapacity);
}

void BM_EnqueueThenDequeue(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  std::vector<float> samples(frames, 0.5f);
  CapturedAudioBuffer buffer{1, samples.data(), frames * 4};
  BoundedAudioPacketQueue queue = productionQueue();
  double sampleTime = 0;
  for (auto _ : state) {
    bool accepted = queue.enqueue({&buffer, 1}, frames, sampleTime, 1);
    std::optional<CapturedAudioPacket> packet = queue.dequeue();
    benchmark::DoNotOptimize(accepted);
    benchmark::DoNotOptimize(packet);
    sampleTime += frames;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * frames * 4);
}
BENCHMARK(BM_EnqueueThenDequeue)->Arg(128)->Arg(480)->Arg(1'024)->Arg(16'384);

// The producer alone: a full ring costs the callback only a counted drop.
void BM_EnqueueIntoAFullRing(benchmark::State& state) {
  std::vector<float> samples(480, 0.5f);
  CapturedAudioBuffer buffer{1, samples.data(), 480 * 4};
  BoundedAudioPacketQueue queue = productionQueue();
  for (int i = 0; i < BoundedAudioPacketQueue::kProductionSlotCount - 1; ++i) queue.enqueue({&buffer, 1}, 480, 0.0, 1);
  for (auto _ : state) benchmark::DoNotOptimize(queue.enqueue({&buffer, 1}, 480, 0.0, 1));
}
BENCHMARK(BM_EnqueueIntoAFullRing);

}  // namespace
}  // namespace lw
