// Committing one 30-second part (240 KiB) on tmpfs: hashing, capacity check, transaction record,
// sealing, publishing and the manifest rewrite, without the disk's own latency. Capture commits
// one part per track every 30 seconds; a commit should stay within a few milliseconds of CPU.
// The argument is the number of parts the recording holds already: the manifest is read, checked
// and rewritten on every commit, and the spool's used bytes are measured.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"

namespace lw {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPartBytes = 240 * 1024;
constexpr std::string_view kRecordingID = "rec-bench-0001";
const SpoolCodec kCodec{"m4a", "aac-lc", 16'000, 1, 32'000};

// One fixed key: the keychain is not what is measured here.
class FixedKeyStore final : public RecordingKeyStore {
 public:
  crypto::SecureBytes createKey(std::string_view) override { return key_; }
  crypto::SecureBytes loadKey(std::string_view) override { return key_; }
  void deleteKey(std::string_view) override {}

 private:
  crypto::SecureBytes key_ = crypto::randomKey();
};

SpoolPartTiming timingOf(std::int64_t sequence) {
  const std::uint64_t start = static_cast<std::uint64_t>(sequence) * 30'000'000'000ULL;
  return SpoolPartTiming{SpoolPartTiming::Available{1, start, start + 30'000'000'000ULL, 480'000}};
}

SpoolManifest openManifest() {
  SpoolManifest manifest;
  manifest.clientRecordingID = std::string(kRecordingID);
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

void BM_CommitPart240KiB(benchmark::State& state) {
  const char* base = std::getenv("LW_BENCH_FOLDER");
  std::string pattern = std::string(base != nullptr ? base : "/dev/shm") + "/lw-spool-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path scratch = pattern;
  SpoolLockRegistry locks;
  EncryptedSpool spool(scratch / "Recordings", std::make_shared<FixedKeyStore>(),
                       std::make_shared<SystemRandomness>(), std::make_shared<FileSystemCapacity>(),
                       std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
  spool.createRecording(openManifest());
  std::vector<std::uint8_t> plaintext(kPartBytes);
  crypto::randomBytes(plaintext);

  const std::int64_t existing = state.range(0);
  const auto store = [&](std::int64_t sequence) {
    const auto handle = spool.reservePart(kRecordingID, SpoolTrack::microphone, sequence, kCodec);
    writeFile(handle.destination, plaintext);
    return handle;
  };
  for (std::int64_t sequence = 0; sequence < existing; ++sequence) {
    spool.commitPart(store(sequence), sequence * 30'000, 30'000, timingOf(sequence));
  }
  const fs::path folder = scratch / "Recordings" / kRecordingID;
  for (auto _ : state) {
    state.PauseTiming();
    const auto handle = store(existing);
    state.ResumeTiming();
    spool.commitPart(handle, existing * 30'000, 30'000, timingOf(existing));
    state.PauseTiming();
    // Back to the recording as it was, so every iteration commits the same part.
    SpoolManifest manifest = readManifest(folder);
    manifest.parts.pop_back();
    writeManifest(manifest, folder);
    fs::remove(folder / "microphone" / spool_layout::partFileName(existing));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPartBytes));
  fs::remove_all(scratch);
}
BENCHMARK(BM_CommitPart240KiB)->Arg(0)->Arg(240)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lw
