// Sealing and opening an 8 MiB part, beside its anchors in the same run: raw AES-256-GCM and raw
// SHA-256 of the same bytes through the same OpenSSL, and the one-thread ceiling of doing both one
// after the other (1 / (1/aes + 1/sha)). A commit reads, hashes and seals every byte once, and
// hashes on a helper thread while it reads, seals and writes, so its wall-clock time should come
// close to the ceiling (85 %) or beat it; opening streams to the upload and should stay close to
// raw AES-256-GCM (70 %), which a long part beats by opening every other chunk on a helper thread.
// Files live on tmpfs, so the figures are the envelope's own work rather than the disk's.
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
#include "spool/PartChunkReadAhead.h"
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

// Medians of several runs: the machine is shared, and the ratios are what count. Wall-clock time,
// so that work moved to another thread would count too.
#define LW_ENVELOPE_BENCHMARK(name)                                                           \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)

// The part sealed in one piece, and hashed too when `alsoHash`: the raw cipher, or the ceiling.
void sealRaw(benchmark::State& state, bool alsoHash) {
  const crypto::SecureBytes key = crypto::randomKey();
  const auto plain = partBytes();
  std::vector<std::uint8_t> sealed(plain.size());
  for (auto _ : state) {
    auto tag = crypto::aesGcmSeal(key, kNonce, {}, plain, sealed);
    benchmark::DoNotOptimize(tag);
    if (alsoHash) benchmark::DoNotOptimize(crypto::sha256(plain));
  }
  state.SetBytesProcessed(state.iterations() * kPartBytes);
}

void BM_RawAesGcmSeal8MiB(benchmark::State& state) { sealRaw(state, false); }
LW_ENVELOPE_BENCHMARK(BM_RawAesGcmSeal8MiB);

void BM_RawSha256_8MiB(benchmark::State& state) {
  const auto plain = partBytes();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(plain));
  state.SetBytesProcessed(state.iterations() * kPartBytes);
}
LW_ENVELOPE_BENCHMARK(BM_RawSha256_8MiB);

void BM_OneThreadCeiling8MiB(benchmark::State& state) { sealRaw(state, true); }
LW_ENVELOPE_BENCHMARK(BM_OneThreadCeiling8MiB);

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
LW_ENVELOPE_BENCHMARK(BM_RawAesGcmOpen8MiB);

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
LW_ENVELOPE_BENCHMARK(BM_SealPart8MiB);

// What a commit runs: the plaintext file read and hashed; sealed, unnamed, while the hash is in
// the making; the digest taken (the commit puts it on record here); the sealed file named.
void BM_CommitSealPart8MiB(benchmark::State& state) {
  const PlainPart part;
  for (auto _ : state) {
    const SpoolPlaintextContents plaintext = readBoundedPlaintextFile(part.source, kPartBytes);
    UnpublishedSealedPart sealed(plaintext.bytes(), part.folder.path(), part.key, kNonce, part.metadata);
    benchmark::DoNotOptimize(plaintext.sha256());
    sealed.publish(part.sealed);
    state.PauseTiming();
    fs::remove(part.sealed);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kPartBytes);
}
LW_ENVELOPE_BENCHMARK(BM_CommitSealPart8MiB);

// As the spool streams a part: with its read-ahead, which opens some chunks on a helper thread;
// and by the calling thread alone, as a part of ordinary length is read.
void streamingOpen(benchmark::State& state, PartReadAhead* readAhead) {
  const PlainPart part;
  part.seal();
  for (auto _ : state) {
    std::int64_t received = 0;
    openPartFile(
        part.sealed, part.key, part.metadata, kNonce, kPartBytes,
        [&](std::span<const std::uint8_t> chunk) { received += static_cast<std::int64_t>(chunk.size()); },
        readAhead);
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(state.iterations() * kPartBytes);
}

void BM_StreamingOpenPart8MiB(benchmark::State& state) {
  PartReadAhead readAhead;
  streamingOpen(state, &readAhead);
}
LW_ENVELOPE_BENCHMARK(BM_StreamingOpenPart8MiB);

void BM_StreamingOpenPart8MiBOneThread(benchmark::State& state) { streamingOpen(state, nullptr); }
LW_ENVELOPE_BENCHMARK(BM_StreamingOpenPart8MiBOneThread);

}  // namespace
}  // namespace lw
