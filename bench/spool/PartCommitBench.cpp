// Committing one 30-second part (240 KiB) on tmpfs: hashing, capacity check, transaction record,
// sealing, publishing and the manifest rewrite, without the disk's own latency. Capture commits
// one part per track every 30 seconds; a commit should stay within a few milliseconds of CPU.
// The argument is the number of parts the recording holds already (a four-hour meeting holds
// about 480 per track): a commit's cost should not grow with it. Putting the recording back
// between iterations changes its manifest behind the spool's back, so the untimed reservation
// reads it again, as a spool must.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "spool/EncryptedSpool.h"
#include "SpoolBenchSupport.h"
#include "spool/SpoolLayout.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using namespace bench;

constexpr std::size_t kPartBytes = 240 * 1024;
constexpr std::string_view kRecordingID = "rec-bench-0001";

void BM_CommitPart240KiB(benchmark::State& state) {
  const ScratchFolder folderOnTmpfs;
  const fs::path& scratch = folderOnTmpfs.path();
  SpoolLockRegistry locks;
  EncryptedSpool spool(scratch / "Recordings", std::make_shared<FixedKeyStore>(),
                       std::make_shared<SystemRandomness>(), std::make_shared<FileSystemCapacity>(),
                       std::make_shared<NoSpoolFault>(), SpoolPolicy{}, locks);
  spool.createRecording(openManifest(kRecordingID));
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
}
BENCHMARK(BM_CommitPart240KiB)->Arg(0)->Arg(240)->Arg(480)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lw
