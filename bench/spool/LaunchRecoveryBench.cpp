// The spool's side of the launch recovery over a spool of closed recordings of ten 30-second parts
// (120,000 bytes each, what the 32 kbit/s codec writes) on tmpfs: the recovery pass — interrupted
// parts, due cleanups, the short-recording rule and the scan, which verifies every part — and the
// background rows. The argument is the number of recordings: the cost should grow linearly and
// stay within a few milliseconds per recording. The keychain reads per recording are counted.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolProtectedWork.h"
#include "SpoolBenchSupport.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr std::size_t kPartBytes = 120'000;
constexpr int kPartsPerRecording = 10;
const WallDate kNow = std::chrono::sys_days{std::chrono::March / 2 / 2026};

// Room enough: the capacity walk is the commit's cost, not the recovery's.
class AmpleCapacity final : public SpoolCapacityProviding {
 public:
  std::int64_t availableCapacity(const fs::path&) const override { return std::int64_t{1} << 40; }
  std::int64_t allocatedSize(const fs::path&) const override { return 0; }
};

void recordClosed(EncryptedSpool& spool, const std::string& id,
                  const std::vector<std::uint8_t>& plaintext) {
  spool.createAdHocRecording(openManifest(id), false);
  for (std::int64_t sequence = 0; sequence < kPartsPerRecording; ++sequence) {
    const auto handle = spool.reservePart(id, SpoolTrack::microphone, sequence, kCodec);
    writeFile(handle.destination, plaintext);
    spool.commitPart(handle, sequence * 30'000, 30'000, timingOf(sequence));
  }
  spool.closeManifest(id, "2026-03-01T09:15:01Z", {"UTC", 0}, "2026-03-01T10:00:00Z", {}, {});
}

void BM_LaunchRecovery(benchmark::State& state) {
  const ScratchFolder scratch;
  SpoolLockRegistry locks;
  const auto keys = std::make_shared<FixedKeyStore>();
  EncryptedSpool spool(scratch.path() / "Recordings", keys, std::make_shared<SystemRandomness>(),
                       std::make_shared<AmpleCapacity>(), std::make_shared<NoSpoolFault>(),
                       SpoolPolicy{}, locks);
  std::vector<std::uint8_t> plaintext(kPartBytes);
  crypto::randomBytes(plaintext);
  const std::int64_t recordings = state.range(0);
  for (std::int64_t i = 0; i < recordings; ++i) {
    recordClosed(spool, "rec-bench-" + std::to_string(10'000 + i), plaintext);
  }

  keys->loads = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const std::vector<RecoveryItem> items = runSpoolRecoveryPass(spool, kNow);
    const BackgroundUploadRows work = protectedWorkRows(spool, items);
    rows = work.size();
    benchmark::DoNotOptimize(protectedWorkState(items, work));
  }
  if (rows != static_cast<std::size_t>(recordings)) state.SkipWithError("a recording gave no row");
  const double passes = static_cast<double>(state.iterations());
  state.counters["time_per_recording"] = benchmark::Counter(
      static_cast<double>(recordings) * passes,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["key_reads_per_recording"] =
      static_cast<double>(keys->loads) / (passes * static_cast<double>(recordings));
}
BENCHMARK(BM_LaunchRecovery)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lw
