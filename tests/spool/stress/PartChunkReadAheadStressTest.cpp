// Several reading threads share one read-ahead, whose helper opens some of each long part's
// chunks; the consumers vary their pace so that the helper is ahead, behind, or loses chunks it
// held too long. Under ThreadSanitizer (LW_TSAN) this checks the hand-over of chunks between the
// threads.

#include "spool/PartChunkReadAhead.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Crypto.h"
#include "spool/PartEnvelopeFile.h"
#include "spool/SpoolError.h"
#include "support/SeededRandomSource.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kChunk = 65'536;
constexpr std::int64_t kSize = 40 * kChunk + 1'000;  // 41 chunks, the last one short
const std::array<std::uint8_t, 12> kNonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
const Bytes kMetadata{'s', 't', 'r', 'e', 's', 's'};

Bytes plaintextBytes() {
  Bytes bytes(static_cast<std::size_t>(kSize));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 65'536);
  return bytes;
}

struct Outcome {
  std::size_t chunks = 0;
  bool matches = true;
  std::optional<SpoolError::Case> error;
  bool consumerThrew = false;
};

// Reads `file` through `readAhead`; the consumer spends `pace` rounds over each chunk and throws
// at chunk `throwAt` (if any).
Outcome readPart(const fs::path& file, const crypto::SecureBytes& key, PartReadAhead& readAhead,
                 const Bytes& plaintext, int pace, std::optional<std::size_t> throwAt) {
  Outcome outcome;
  try {
    openPartFile(
        file, key, kMetadata, kNonce, kSize,
        [&](std::span<const std::uint8_t> chunk) {
          if (throwAt && outcome.chunks == *throwAt) throw std::runtime_error("consumer stops");
          std::uint64_t sum = 0;
          for (int round = 0; round < pace; ++round) {
            for (std::size_t i = 0; i < chunk.size(); i += 64) sum += chunk[i];
          }
          if (pace > 0 && sum == 1) std::this_thread::yield();  // keeps the work from being dropped
          const auto offset = outcome.chunks * static_cast<std::size_t>(kChunk);
          outcome.matches = outcome.matches && chunk.size() <= plaintext.size() - offset &&
                            std::equal(chunk.begin(), chunk.end(), plaintext.begin() + offset);
          ++outcome.chunks;
        },
        &readAhead);
  } catch (const SpoolError& error) {
    outcome.error = error.errorCase();
  } catch (const std::runtime_error&) {
    outcome.consumerThrew = true;
  }
  return outcome;
}

// One long part sealed in a scratch folder.
class PartChunkReadAheadStress : public ::testing::Test {
 protected:
  PartChunkReadAheadStress() { sealPartBytes(plaintext, intact, key, kNonce, kMetadata); }

  test::TempDirectory temp;
  const crypto::SecureBytes key = crypto::randomKey();
  const Bytes plaintext = plaintextBytes();
  const fs::path intact = temp.path() / "intact.part";
};

TEST_F(PartChunkReadAheadStress, EveryThreadGetsItsChunksInOrderOrItsOwnError) {
  // Chunk 21 (one the helper takes) and chunk 30 (one the reading thread takes) corrupted.
  const fs::path tampered21 = temp.path() / "tampered-21.part";
  const fs::path tampered30 = temp.path() / "tampered-30.part";
  {
    std::ifstream in(intact, std::ios::binary);
    Bytes sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t header = 29 + kMetadata.size(), record = 4 + 65'536 + 16;
    for (const auto& [path, chunk] : {std::pair{tampered21, std::size_t{21}}, std::pair{tampered30, std::size_t{30}}}) {
      Bytes copy = sealed;
      copy[header + chunk * record + 4 + 1'000] ^= 0x20;
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(copy.data()),
                                                  static_cast<std::streamsize>(copy.size()));
    }
  }

  PartReadAhead readAhead;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      test::SeededRandomSource random(static_cast<std::uint64_t>(100 + t));
      for (int round = 0; round < 12; ++round) {
        const std::uint64_t word = random.nextWord();
        const int pace = static_cast<int>(word % 4) * 3;  // 0: as fast as it can; up to 9 rounds
        const std::string where = "thread " + std::to_string(t) + " round " + std::to_string(round);
        switch ((word >> 8) % 4) {
          case 0: {
            const Outcome o = readPart(intact, key, readAhead, plaintext, pace, std::nullopt);
            if (o.error || o.consumerThrew || o.chunks != 41 || !o.matches) failures[t] += where + ": intact\n";
            break;
          }
          case 1: {
            const Outcome o = readPart(tampered21, key, readAhead, plaintext, pace, std::nullopt);
            if (o.error != SpoolError::Case::authenticationFailed || o.chunks != 21 || !o.matches) {
              failures[t] += where + ": tampered at 21\n";
            }
            break;
          }
          case 2: {
            const Outcome o = readPart(tampered30, key, readAhead, plaintext, pace, std::nullopt);
            if (o.error != SpoolError::Case::authenticationFailed || o.chunks != 30 || !o.matches) {
              failures[t] += where + ": tampered at 30\n";
            }
            break;
          }
          default: {
            const std::size_t stopAt = (word >> 16) % 41;
            const Outcome o = readPart(intact, key, readAhead, plaintext, pace, stopAt);
            if (!o.consumerThrew || o.error || o.chunks != stopAt || !o.matches) {
              failures[t] += where + ": consumer stopped at " + std::to_string(stopAt) + "\n";
            }
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

// A read-ahead that goes right after a read ends, also one its consumer stopped, while the helper
// may still hold that part: nothing is left running and nothing is read after it went.
TEST_F(PartChunkReadAheadStress, AReadAheadGoesRightAfterItsLastRead) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    PartReadAhead readAhead;
    const std::optional<std::size_t> stopAt =
        round % 2 == 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(round % 7));
    const Outcome o = readPart(intact, key, readAhead, plaintext, 0, stopAt);
    EXPECT_TRUE(o.matches);
    EXPECT_EQ(o.chunks, stopAt.value_or(41));
    EXPECT_EQ(o.consumerThrew, stopAt.has_value());
  }
}

}  // namespace
}  // namespace lw
