// A two-hour meeting recorded while the keyring was locked: 240 parts of 240 KiB per track wait as
// plaintext until the key is stored. When it is, they are sealed while capture goes on: another
// recording commits a part every 20 ms meanwhile, as capture's commits do (every 30 s per track,
// here far more often, to meet the seal at every point). Reports the longest time one of capture's
// commits took while the backlog was sealed, against the time the whole backlog's seal took (what
// capture would wait behind a seal in one lock hold) and against a commit's time with nothing else
// under way. On tmpfs: the disk's own latency is not measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Crypto.h"
#include "spool/EncryptedSpool.h"
#include "SpoolBenchSupport.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using namespace bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPartBytes = 240 * 1024;
constexpr std::int64_t kWaitingPartsPerTrack = 240;
constexpr std::string_view kWaitingID = "rec-bench-waiting";
constexpr std::string_view kCapturedID = "rec-bench-capture";

// The fixed key, refused until the keyring "answers".
class LockedUntilToldKeys final : public RecordingKeyStore {
 public:
  crypto::SecureBytes createKey(std::string_view) override { return answer(); }
  crypto::SecureBytes loadKey(std::string_view) override { return answer(); }
  void deleteKey(std::string_view) override {}
  std::atomic<bool> answering{false};

 private:
  crypto::SecureBytes answer() {
    if (!answering) throw SpoolError(SpoolError::Case::keyUnavailable);
    return key_;
  }
  crypto::SecureBytes key_ = crypto::randomKey();
};

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

void BM_CaptureCommitWhileTwoHoursOfWaitingPartsAreSealed(benchmark::State& state) {
  std::vector<std::uint8_t> plaintext(kPartBytes);
  crypto::randomBytes(plaintext);
  for (auto _ : state) {
    state.PauseTiming();
    const ScratchFolder folderOnTmpfs;
    SpoolLockRegistry locks;
    auto keys = std::make_shared<LockedUntilToldKeys>();
    EncryptedSpool spool(folderOnTmpfs.path() / "Recordings", keys, std::make_shared<SystemRandomness>(),
                         std::make_shared<FileSystemCapacity>(), std::make_shared<NoSpoolFault>(), SpoolPolicy{},
                         locks);
    const auto commit = [&](std::string_view id, SpoolTrack track, std::int64_t sequence) {
      const auto handle = spool.reservePart(id, track, sequence, kCodec);
      writeFile(handle.destination, plaintext);
      spool.commitPart(handle, sequence * 30'000, 30'000, timingOf(sequence));
    };
    spool.createRecording(openManifest(kWaitingID));
    for (std::int64_t sequence = 0; sequence < kWaitingPartsPerTrack; ++sequence) {
      for (const SpoolTrack track : {SpoolTrack::microphone, SpoolTrack::system}) commit(kWaitingID, track, sequence);
    }
    keys->answering = true;
    spool.createRecording(openManifest(kCapturedID));
    // A commit with nothing else under way.
    std::vector<double> quiet;
    for (std::int64_t sequence = 0; sequence < 10; ++sequence) {
      const Clock::time_point start = Clock::now();
      commit(kCapturedID, SpoolTrack::microphone, sequence);
      quiet.push_back(milliseconds(Clock::now() - start));
    }
    state.ResumeTiming();

    std::atomic<bool> sealed{false};
    Clock::time_point sealStart = Clock::now();
    Clock::duration sealTook{};
    std::thread sealing([&] {
      spool.storePendingRecordingKey(kWaitingID);
      sealTook = Clock::now() - sealStart;
      sealed = true;
    });
    double longest = 0;
    std::int64_t commits = 0;
    for (std::int64_t sequence = 10; !sealed; ++sequence, ++commits) {
      const Clock::time_point start = Clock::now();
      commit(kCapturedID, SpoolTrack::microphone, sequence);
      longest = std::max(longest, milliseconds(Clock::now() - start));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sealing.join();

    state.PauseTiming();
    std::sort(quiet.begin(), quiet.end());
    state.counters["backlog_seal_ms"] = milliseconds(sealTook);
    state.counters["commit_alone_ms"] = quiet[quiet.size() / 2];
    state.counters["longest_commit_during_seal_ms"] = longest;
    state.counters["commits_during_seal"] = static_cast<double>(commits);
    state.counters["longest_to_backlog"] = longest / milliseconds(sealTook);
    state.counters["longest_to_alone"] = longest / quiet[quiet.size() / 2];
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CaptureCommitWhileTwoHoursOfWaitingPartsAreSealed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lw
