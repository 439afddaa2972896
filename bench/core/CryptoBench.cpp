// The spool seals and opens parts of up to 8 MiB in 64 KiB chunks through one cipher context per
// part, and hashes every plaintext byte once, the whole part in one span before it is sealed
// (BM_Part_SealAndHash/OneContext/128); the envelope files themselves are measured, beside the
// same anchors, in bench/spool/PartEnvelopeBench.cpp. The anchors run in the same process as the figures they judge: raw
// AES-256-GCM and raw SHA-256 over the whole part, and the one-thread ceiling of doing both,
// measured as one after the other over the same bytes (1 / (1/aes + 1/sha)). Sealing a part
// should reach 85 % of that ceiling, opening one 70 % of raw AES-256-GCM.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/Crypto.h"

namespace lw::crypto {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kPart = 8 * 1024 * 1024;
constexpr std::size_t kChunks = kPart / kChunk;

using Bytes = std::vector<std::uint8_t>;

void setBytes(benchmark::State& state, std::size_t perIteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * perIteration));
}

// The chunk's nonce carries its index; its authenticated data the header with its metadata and the
// index, as a part file's chunks do.
Bytes chunkNonce(std::size_t index) {
  Bytes nonce(kAesGcmNonceSize);
  for (int i = 0; i < 4; ++i) nonce[11 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return nonce;
}
Bytes chunkAad(std::size_t index) {
  Bytes aad(256, 0x51);
  for (int i = 0; i < 4; ++i) aad[255 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return aad;
}

// Medians of several runs: the machine is shared, and the ratios are what count.
#define LW_PART_BENCHMARK(name) BENCHMARK(name)->Repetitions(5)->ReportAggregatesOnly(true)
#define LW_PART_BENCHMARK_CAPTURE(name, label, ...) \
  BENCHMARK_CAPTURE(name, label, __VA_ARGS__)->Repetitions(5)->ReportAggregatesOnly(true)

struct Part {
  SecureBytes key = randomKey();
  Bytes plain = Bytes(kPart, 0x5a);
  Bytes sealed = Bytes(kPart);
  std::vector<Bytes> nonces, aads;
  std::vector<std::array<std::uint8_t, kAesGcmTagSize>> tags;

  Part() {
    AesGcmContext context(key);
    for (std::size_t i = 0; i < kChunks; ++i) {
      nonces.push_back(chunkNonce(i));
      aads.push_back(chunkAad(i));
      tags.push_back(context.seal(nonces[i], aads[i], chunk(plain, i), chunk(sealed, i)));
    }
  }
  static std::span<std::uint8_t> chunk(Bytes& bytes, std::size_t i) {
    return std::span(bytes).subspan(i * kChunk, kChunk);
  }
};

// Anchors -----------------------------------------------------------------------------------------

void BM_Part_RawAesGcm(benchmark::State& state) {
  Part part;
  AesGcmContext context(part.key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.seal(part.nonces[0], {}, part.plain, part.sealed));
  }
  setBytes(state, kPart);
}
LW_PART_BENCHMARK(BM_Part_RawAesGcm);

void BM_Part_RawSha256(benchmark::State& state) {
  Part part;
  for (auto _ : state) benchmark::DoNotOptimize(sha256(part.plain));
  setBytes(state, kPart);
}
LW_PART_BENCHMARK(BM_Part_RawSha256);

void BM_Part_OneThreadCeiling(benchmark::State& state) {
  Part part;
  AesGcmContext context(part.key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(context.seal(part.nonces[0], {}, part.plain, part.sealed));
    benchmark::DoNotOptimize(sha256(part.plain));
  }
  setBytes(state, kPart);
}
LW_PART_BENCHMARK(BM_Part_OneThreadCeiling);

// A part in chunks --------------------------------------------------------------------------------

// The part hashed in spans of range(0) chunks, each span's chunks sealed after it, through one
// context for the part or, the former way, through a cipher set up for every chunk. Switching
// between hashing and sealing every 64 KiB costs a quarter of the ceiling on this machine's
// Xeon (the cipher's wide vector code slows the core for what follows); spans of a few MiB or
// the whole part stay close to it.
void BM_Part_SealAndHash(benchmark::State& state, bool oneContext) {
  Part part;
  const auto span = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    AesGcmContext context(part.key);
    Sha256 hash;
    for (std::size_t first = 0; first < kChunks; first += span) {
      hash.update(std::span(part.plain).subspan(first * kChunk, span * kChunk));
      for (std::size_t i = first; i < first + span; ++i) {
        const auto plain = Part::chunk(part.plain, i);
        const auto sealed = Part::chunk(part.sealed, i);
        part.tags[i] = oneContext
                           ? context.seal(part.nonces[i], part.aads[i], plain, sealed)
                           : aesGcmSeal(part.key, part.nonces[i], part.aads[i], plain, sealed);
      }
    }
    benchmark::DoNotOptimize(hash.finish());
  }
  setBytes(state, kPart);
}
LW_PART_BENCHMARK_CAPTURE(BM_Part_SealAndHash, OneContext, true)->Arg(1)->Arg(32)->Arg(kChunks);
LW_PART_BENCHMARK_CAPTURE(BM_Part_SealAndHash, OneShotPerChunk, false)->Arg(1)->Arg(kChunks);

void BM_Part_Open(benchmark::State& state, bool oneContext) {
  Part part;
  Bytes opened(kPart);
  for (auto _ : state) {
    AesGcmContext context(part.key);
    for (std::size_t i = 0; i < kChunks; ++i) {
      const auto sealed = Part::chunk(part.sealed, i);
      const auto plain = Part::chunk(opened, i);
      benchmark::DoNotOptimize(
          oneContext ? context.open(part.nonces[i], part.aads[i], sealed, part.tags[i], plain)
                     : aesGcmOpen(part.key, part.nonces[i], part.aads[i], sealed, part.tags[i],
                                  plain));
    }
  }
  setBytes(state, kPart);
}
LW_PART_BENCHMARK_CAPTURE(BM_Part_Open, OneContext, true);
LW_PART_BENCHMARK_CAPTURE(BM_Part_Open, OneShotPerChunk, false);

// Per call ----------------------------------------------------------------------------------------

void BM_AesGcmSeal(benchmark::State& state) {
  SecureBytes key = randomKey();
  Bytes nonce(kAesGcmNonceSize), aad(32), plain(state.range(0)), sealed(state.range(0));
  for (auto _ : state) {
    auto tag = aesGcmSeal(key, nonce, aad, plain, sealed);
    benchmark::DoNotOptimize(tag);
  }
  setBytes(state, state.range(0));
}
BENCHMARK(BM_AesGcmSeal)->Arg(16)->Arg(kChunk);

void BM_AesGcmOpen(benchmark::State& state) {
  SecureBytes key = randomKey();
  Bytes nonce(kAesGcmNonceSize), aad(32), plain(state.range(0)), sealed(state.range(0));
  auto tag = aesGcmSeal(key, nonce, aad, plain, sealed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(aesGcmOpen(key, nonce, aad, sealed, tag, plain));
  }
  setBytes(state, state.range(0));
}
BENCHMARK(BM_AesGcmOpen)->Arg(16)->Arg(kChunk);

void BM_AesGcmContextSeal(benchmark::State& state) {
  SecureBytes key = randomKey();
  AesGcmContext context(key);
  Bytes nonce(kAesGcmNonceSize), aad(32), plain(state.range(0)), sealed(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(context.seal(nonce, aad, plain, sealed));
  setBytes(state, state.range(0));
}
BENCHMARK(BM_AesGcmContextSeal)->Arg(16)->Arg(kChunk);

void BM_Sha256Update(benchmark::State& state) {
  Bytes data(kChunk);
  Sha256 hasher;
  for (auto _ : state) hasher.update(data);
  benchmark::DoNotOptimize(hasher.finish());
  setBytes(state, kChunk);
}
BENCHMARK(BM_Sha256Update);

void BM_HkdfPartKey(benchmark::State& state) {
  SecureBytes recordingKey = randomKey();
  Bytes salt(32), info(48);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hkdfSha256(recordingKey.span(), salt, info, kAesGcmKeySize));
  }
}
BENCHMARK(BM_HkdfPartKey);

}  // namespace
}  // namespace lw::crypto
