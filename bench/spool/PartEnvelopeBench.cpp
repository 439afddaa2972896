// Sealing and opening an 8 MiB part, beside raw AES-256-GCM of the same bytes through the same
// OpenSSL in the same run. Sealing also hashes every byte, so it may cost up to twice the raw
// cipher; opening streams to the upload and should stay close to it. Files live on tmpfs, so the
// figures are the envelope's own work rather than the disk's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/Text.h"
#include "spool/PartEnvelope.h"
#include "spool/PartEnvelopeFile.h"
#include "SpoolBenchSupport.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using bench::ScratchFolder;
using bench::writeFile;

constexpr std::int64_t kPartBytes = 8 * 1024 * 1024;
using bench::kCodec;
const std::array<std::uint8_t, 12> kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::vector<std::uint8_t> partBytes() {
  std::vector<std::uint8_t> bytes(kPartBytes);
  crypto::randomBytes(bytes);
  return bytes;
}

void BM_RawAesGcmSeal8MiB(benchmark::State& state) {
  const crypto::SecureBytes key = crypto::randomKey();
  const auto plain = partBytes();
  std::vector<std::uint8_t> sealed(plain.size());
  for (auto _ : state) {
    auto tag = crypto::aesGcmSeal(key, kNonce, {}, plain, sealed);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * kPartBytes);
}
BENCHMARK(BM_RawAesGcmSeal8MiB)->Unit(benchmark::kMillisecond);

void BM_RawAesGcmOpen8MiB(benchmark::State& state) {
  const crypto::SecureBytes key = crypto::randomKey();
  auto plain = partBytes();
  std::vector<std::uint8_t> sealed(plain.size());
  const auto tag = crypto::aesGcmSeal(key, kNonce, {}, plain, sealed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::aesGcmOpen(key, kNonce, {}, sealed, tag, plain));
  }
  state.SetBytesProcessed(state.iterations() * kPartBytes);
}
BENCHMARK(BM_RawAesGcmOpen8MiB)->Unit(benchmark::kMillisecond);

// A plaintext part in a scratch folder on tmpfs, with what sealing it takes.
struct PlainPart {
  PlainPart() { writeFile(source, bytes); }
  ScratchFolder folder;
  const crypto::SecureBytes key = crypto::randomKey();
  const std::vector<std::uint8_t> bytes = partBytes();
  const std::string digest = text::hexString(crypto::sha256(bytes));
  const EnvelopeBytes metadata =
      makePartMetadata("rec-bench-0001", SpoolTrack::microphone, 0, kCodec, kPartBytes);
  const fs::path source = folder.path() / "plain.m4a";
  const fs::path sealed = folder.path() / "000000.part";

  void seal() const { sealPartFile(source, sealed, key, kNonce, metadata, kPartBytes, digest); }
};

void BM_SealPart8MiB(benchmark::State& state) {
  const PlainPart part;
  for (auto _ : state) {
    part.seal();
    state.PauseTiming();
    fs::remove(part.sealed);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kPartBytes);
}
BENCHMARK(BM_SealPart8MiB)->Unit(benchmark::kMillisecond);

void BM_StreamingOpenPart8MiB(benchmark::State& state) {
  const PlainPart part;
  part.seal();
  for (auto _ : state) {
    std::int64_t received = 0;
    openPartFile(part.sealed, part.key, part.metadata, kNonce, kPartBytes,
                 [&](std::span<const std::uint8_t> chunk) { received += static_cast<std::int64_t>(chunk.size()); });
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(state.iterations() * kPartBytes);
}
BENCHMARK(BM_StreamingOpenPart8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lw
