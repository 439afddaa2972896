// The spool seals and opens 8 MiB parts in 64 KiB chunks and hashes every part: the per-call
// cost of a chunk must stay small next to the cipher work itself.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/Crypto.h"

namespace lw::crypto {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

void BM_AesGcmSeal(benchmark::State& state) {
  SecureBytes key = randomKey();
  std::vector<std::uint8_t> nonce(kAesGcmNonceSize), aad(32), plain(state.range(0)),
      sealed(state.range(0));
  for (auto _ : state) {
    auto tag = aesGcmSeal(key, nonce, aad, plain, sealed);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmSeal)->Arg(16)->Arg(kChunk);

void BM_AesGcmOpen(benchmark::State& state) {
  SecureBytes key = randomKey();
  std::vector<std::uint8_t> nonce(kAesGcmNonceSize), aad(32), plain(state.range(0)),
      sealed(state.range(0));
  auto tag = aesGcmSeal(key, nonce, aad, plain, sealed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(aesGcmOpen(key, nonce, aad, sealed, tag, plain));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmOpen)->Arg(16)->Arg(kChunk);

void BM_Sha256Update(benchmark::State& state) {
  std::vector<std::uint8_t> data(kChunk);
  Sha256 hasher;
  for (auto _ : state) hasher.update(data);
  benchmark::DoNotOptimize(hasher.finish());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_Sha256Update);

void BM_HkdfPartKey(benchmark::State& state) {
  SecureBytes recordingKey = randomKey();
  std::vector<std::uint8_t> salt(32), info(48);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hkdfSha256(recordingKey.span(), salt, info, kAesGcmKeySize));
  }
}
BENCHMARK(BM_HkdfPartKey);

}  // namespace
}  // namespace lw::crypto
