// Sealing and opening a part of ordinary length (240 KiB, 30 s of audio) and of the longest kind
// (8 MiB), beside their anchors in the same run: raw AES-256-GCM and raw SHA-256 of the same bytes
// through the same OpenSSL, and the one-thread ceiling of doing both one after the other
// (1 / (1/aes + 1/sha)). A commit reads, hashes and seals every byte once on the calling thread,
// so its time should come close to the ceiling (85 %); opening streams to the upload, one chunk at
// a time, and should stay close to raw AES-256-GCM (70 %). Files live on tmpfs, so the figures are
// the envelope's own work rather than the disk's.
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

using bench::kCodec;
const std::array<std::uint8_t, 12> kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::vector<std::uint8_t> partBytes(std::int64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  crypto::randomBytes(bytes);
  return bytes;
}

// Medians of several runs: the machine is shared, and the ratios are what count. Wall-clock time,
// so that work moved to another thread would count too. Each runs at both part sizes.
#define LW_ENVELOPE_BENCHMARK(name)                                                                  \
  BENCHMARK(name)                                                                                    \
      ->Arg(240 * 1024)                                                                              \
      ->Arg(8 * 1024 * 1024)                                                                         \
      ->Unit(benchmark::kMicrosecond)                                                                \
      ->UseRealTime()                                                                                \
      ->Repetitions(5)                                                                               \
      ->ReportAggregatesOnly(true)

// The part sealed in one piece, and hashed too when `alsoHash`: the raw cipher, or the ceiling.
void sealRaw(benchmark::State& state, bool alsoHash) {
  const crypto::SecureBytes key = crypto::randomKey();
  const auto plain = partBytes(state.range(0));
  std::vector<std::uint8_t> sealed(plain.size());
  for (auto _ : state) {
    auto tag = crypto::aesGcmSeal(key, kNonce, {}, plain, sealed);
    benchmark::DoNotOptimize(tag);
    if (alsoHash) benchmark::DoNotOptimize(crypto::sha256(plain));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawAesGcmSeal(benchmark::State& state) { sealRaw(state, false); }
LW_ENVELOPE_BENCHMARK(BM_RawAesGcmSeal);

void BM_RawSha256(benchmark::State& state) {
  const auto plain = partBytes(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(plain));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
LW_ENVELOPE_BENCHMARK(BM_RawSha256);

void BM_OneThreadCeiling(benchmark::State& state) { sealRaw(state, true); }
LW_ENVELOPE_BENCHMARK(BM_OneThreadCeiling);

void BM_RawAesGcmOpen(benchmark::State& state) {
  const crypto::SecureBytes key = crypto::randomKey();
  auto plain = partBytes(state.range(0));
  std::vector<std::uint8_t> sealed(plain.size());
  const auto tag = crypto::aesGcmSeal(key, kNonce, {}, plain, sealed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::aesGcmOpen(key, kNonce, {}, sealed, tag, plain));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
LW_ENVELOPE_BENCHMARK(BM_RawAesGcmOpen);

// A plaintext part of `size` bytes in a scratch folder on tmpfs, with what sealing it takes.
struct PlainPart {
  explicit PlainPart(std::int64_t partSize)
      : size(partSize),
        bytes(partBytes(size)),
        digest(text::hexString(crypto::sha256(bytes))),
        metadata(makePartMetadata("rec-bench-0001", SpoolTrack::microphone, 0, kCodec, size)) {
    writeFile(source, bytes);
  }
  ScratchFolder folder;
  const std::int64_t size;
  const crypto::SecureBytes key = crypto::randomKey();
  const std::vector<std::uint8_t> bytes;
  const std::string digest;
  const EnvelopeBytes metadata;
  const fs::path source = folder.path() / "plain.m4a";
  const fs::path sealed = folder.path() / "000000.part";

  void seal() const { sealPartFile(source, sealed, key, kNonce, metadata, size, digest); }
};

void BM_SealPart(benchmark::State& state) {
  const PlainPart part(state.range(0));
  for (auto _ : state) {
    part.seal();
    state.PauseTiming();
    fs::remove(part.sealed);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * part.size);
}
LW_ENVELOPE_BENCHMARK(BM_SealPart);

// What a commit runs: the plaintext file read and hashed as it is read; sealed, unnamed; the
// digest taken (the commit puts it on record here); the sealed file named.
void BM_CommitSealPart(benchmark::State& state) {
  const PlainPart part(state.range(0));
  for (auto _ : state) {
    const SpoolPlaintextContents plaintext = readBoundedPlaintextFile(part.source, part.size);
    UnpublishedSealedPart sealed(plaintext.bytes(), part.folder.path(), part.key, kNonce, part.metadata);
    benchmark::DoNotOptimize(plaintext.sha256());
    sealed.publish(part.sealed);
    state.PauseTiming();
    fs::remove(part.sealed);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * part.size);
}
LW_ENVELOPE_BENCHMARK(BM_CommitSealPart);

// As the spool streams a part to an upload: chunk by chunk on the calling thread.
void BM_StreamingOpenPart(benchmark::State& state) {
  const PlainPart part(state.range(0));
  part.seal();
  for (auto _ : state) {
    std::int64_t received = 0;
    openPartFile(part.sealed, part.key, part.metadata, kNonce, part.size,
                 [&](std::span<const std::uint8_t> chunk) { received += static_cast<std::int64_t>(chunk.size()); });
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(state.iterations() * part.size);
}
LW_ENVELOPE_BENCHMARK(BM_StreamingOpenPart);

}  // namespace
}  // namespace lw
