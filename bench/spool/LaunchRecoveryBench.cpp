// The spool's side of the launch recovery over a spool of closed recordings of ten 30-second parts
// (120,000 bytes each, what the 32 kbit/s codec writes) on tmpfs: the recovery pass — interrupted
// parts, due cleanups, the short-recording rule and the scan, which verifies every part — and the
// background rows. The argument is the number of recordings: the cost should grow linearly and
// stay within a few milliseconds per recording. The keychain reads per recording are counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolProtectedWork.h"

namespace lw {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPartBytes = 120'000;
constexpr int kPartsPerRecording = 10;
const SpoolCodec kCodec{"m4a", "aac-lc", 16'000, 1, 32'000};
const WallDate kNow = std::chrono::sys_days{std::chrono::March / 2 / 2026};

// One key per recording, kept in memory, with its reads counted.
class CountingKeyStore final : public RecordingKeyStore {
 public:
  crypto::SecureBytes createKey(std::string_view) override { return key_; }
  crypto::SecureBytes loadKey(std::string_view) override {
    ++loads;
    return key_;
  }
  void deleteKey(std::string_view) override {}

  std::atomic<std::int64_t> loads{0};

 private:
  crypto::SecureBytes key_ = crypto::randomKey();
};

// Room enough: the capacity walk is the commit's cost, not the recovery's.
class AmpleCapacity final : public SpoolCapacityProviding {
 public:
  std::int64_t availableCapacity(const fs::path&) const override { return std::int64_t{1} << 40; }
  std::int64_t allocatedSize(const fs::path&) const override { return 0; }
};

SpoolManifest openManifest(const std::string& id) {
  SpoolManifest manifest;
  manifest.clientRecordingID = id;
  manifest.deviceID = "device-0001";
  manifest.deploymentID = "deployment-01";
  manifest.createdAt = "2026-03-01T09:15:00Z";
  manifest.observedTarget = {"macos", "native_app", "us.zoom.xos", "2026-03-01T09:14:59Z"};
  manifest.codec = kCodec;
  return manifest;
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void recordClosed(EncryptedSpool& spool, const std::string& id,
                  const std::vector<std::uint8_t>& plaintext) {
  spool.createAdHocRecording(openManifest(id), false);
  for (std::int64_t sequence = 0; sequence < kPartsPerRecording; ++sequence) {
    const auto handle = spool.reservePart(id, SpoolTrack::microphone, sequence, kCodec);
    writeFile(handle.destination, plaintext);
    const std::uint64_t start = static_cast<std::uint64_t>(sequence) * 30'000'000'000ULL;
    spool.commitPart(handle, sequence * 30'000, 30'000,
                     SpoolPartTiming{SpoolPartTiming::Available{1, start, start + 30'000'000'000ULL,
                                                                480'000}});
  }
  spool.closeManifest(id, "2026-03-01T09:15:01Z", {"UTC", 0}, "2026-03-01T10:00:00Z", {}, {});
}

void BM_LaunchRecovery(benchmark::State& state) {
  const char* base = std::getenv("LW_BENCH_FOLDER");
  std::string pattern = std::string(base != nullptr ? base : "/dev/shm") + "/lw-recovery-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path scratch = pattern;
  SpoolLockRegistry locks;
  const auto keys = std::make_shared<CountingKeyStore>();
  EncryptedSpool spool(scratch / "Recordings", keys, std::make_shared<SystemRandomness>(),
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
  fs::remove_all(scratch);
}
BENCHMARK(BM_LaunchRecovery)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lw
