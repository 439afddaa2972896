// The part stream as the transfer reads it: chunks pulled one at a time, in order, on the reading
// thread; a source's failure ends the stream after the bytes it already handed over.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "upload_api/QMF2PartInputStream.h"

namespace lw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = PartStreamStatus;

constexpr std::int64_t kCapacity = QMF2PartInputStream::kCapacity;

// Byte i is (seed + 7i) mod 256: seed 1 gives 1, 8, 15, and i = 37 gives 260, stored as 4. As 7 is
// odd, 256 neighbouring bytes all differ, and chunks with different seeds differ at every index,
// so lost, repeated or swapped bytes show up.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Hands out the chunks in turn, then the end or `failure`; counts its pulls.
struct ScriptedSource {
  // The source hands out spans into these vectors, so they must stay unchanged while a stream
  // reads from them.
  std::vector<Bytes> chunks;
  std::exception_ptr failure;
  // Both the index of the next chunk and the count since the last restart. The pull that gives the
  // end or the failure counts too: two chunks read to the end leave 3.
  std::size_t pulls = 0;

  std::function<void()> restart() {
    return [this] { pulls = 0; };
  }

  QMF2PartInputStream::ChunkSource source() {
    // Captures the script's address, so the script must neither move nor die before the stream is
    // done with it.
    return [this]() -> std::optional<std::span<const std::uint8_t>> {
      const std::size_t index = pulls++;
      if (index < chunks.size()) return std::span<const std::uint8_t>(chunks[index]);
      if (failure) std::rethrow_exception(failure);
      return std::nullopt;
    };
  }
};

// Reads until the end or a failure; the bytes read, and the last result (0 or −1).
std::pair<Bytes, std::ptrdiff_t> drain(QMF2PartInputStream& stream, std::size_t step) {
  // `step` is the largest read asked for. A read may return less, so only the first `count` bytes
  // of the buffer are kept.
  Bytes all;
  Bytes buffer(step);
  for (;;) {
    const std::ptrdiff_t count = stream.read(buffer);
    if (count <= 0) return {all, count};
    all.insert(all.end(), buffer.begin(), buffer.begin() + count);
  }
}

// Needs a non-null error. An exception of another type passes through the catch and fails the
// calling test.
QMF2PartStreamError::Case streamErrorCase(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const QMF2PartStreamError& e) {
    return e.errorCase();
  }
}

TEST(QMF2PartInputStream, DeliversEveryChunkInOrderWhateverTheReadSizeAndThenTheEnd) {
  // An empty chunk in between carries nothing and does not end the part.
  ScriptedSource script{{pattern(kCapacity, 1), {}, pattern(10, 2), pattern(40'000, 3)}, nullptr};
  Bytes expected;
  for (const Bytes& chunk : script.chunks) expected.insert(expected.end(), chunk.begin(), chunk.end());
  for (const std::size_t step : {std::size_t{1}, std::size_t{4096}, std::size_t{100'000}}) {
    SCOPED_TRACE(step);
    // The three rounds share one script, and the round before left its index past the last chunk.
    script.pulls = 0;
    QMF2PartInputStream stream(script.source(), script.restart());
    EXPECT_EQ(stream.streamStatus(), Status::notOpen);
    stream.open();
    EXPECT_EQ(stream.streamStatus(), Status::open);
    EXPECT_TRUE(stream.hasBytesAvailable());
    const auto [bytes, last] = drain(stream, step);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(stream.streamStatus(), Status::atEnd);
    EXPECT_FALSE(stream.hasBytesAvailable());
    EXPECT_EQ(stream.streamError(), nullptr);
    // The end is final: nothing more is asked of the source.
    const std::size_t pulls = script.pulls;
    Bytes probe(1);
    EXPECT_EQ(stream.read(probe), 0);
    EXPECT_EQ(script.pulls, pulls);
  }
}

TEST(QMF2PartInputStream, ReportsASourceFailureAfterTheBytesItHandedOver) {
  struct Row {
    const char* what;
    ScriptedSource script;
    // Bytes that must still arrive before the read that returns -1.
    std::size_t bytesBeforeFailure;
    std::function<void(const std::exception_ptr&)> check;
  };
  const Bytes chunk = pattern(40'000, 7);
  std::vector<Row> rows;
  rows.push_back({"the spool fails after two chunks",
                  {{chunk, chunk}, std::make_exception_ptr(std::runtime_error("authentication failed"))},
                  80'000,
                  [](const std::exception_ptr& error) {
                    try {
                      // The source's own exception must come through the stream; one of another
                      // type would escape this check and fail the test.
                      std::rethrow_exception(error);
                    } catch (const std::runtime_error& e) {
                      EXPECT_STREQ(e.what(), "authentication failed");
                    }
                  }});
  // The first test delivers a chunk of exactly kCapacity, so together they fix the limit as
  // inclusive. None of the oversized chunk's bytes may arrive, which leaves the 40,000 of the
  // chunk before it.
  rows.push_back({"a chunk one byte over the capacity",
                  {{chunk, pattern(kCapacity + 1, 8)}, nullptr},
                  40'000,
                  [](const std::exception_ptr& error) {
                    EXPECT_EQ(streamErrorCase(error), QMF2PartStreamError::Case::closed);
                  }});
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Taken from the row in its final place in the vector, because both callbacks keep the address
    // of the script.
    QMF2PartInputStream stream(row.script.source(), row.script.restart());
    stream.open();
    const auto [bytes, last] = drain(stream, 4096);
    EXPECT_EQ(bytes.size(), row.bytesBeforeFailure);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(stream.streamStatus(), Status::error);
    EXPECT_FALSE(stream.hasBytesAvailable());
    // Fatal, because the checks rethrow the error and rethrowing a null exception_ptr is
    // undefined.
    ASSERT_NE(stream.streamError(), nullptr);
    row.check(stream.streamError());
    // The failure stays, and the source is not asked again.
    const std::size_t pulls = row.script.pulls;
    Bytes probe(10);
    EXPECT_EQ(stream.read(probe), -1);
    EXPECT_EQ(row.script.pulls, pulls);
  }
}

TEST(QMF2PartInputStream, ARewindSendsThePartAgainFromItsFirstByteUnlessTheStreamFailed) {
  ScriptedSource script{{pattern(60'000, 1), pattern(500, 2)}, nullptr};
  Bytes expected = script.chunks[0];
  expected.insert(expected.end(), script.chunks[1].begin(), script.chunks[1].end());
  QMF2PartInputStream stream(script.source(), script.restart());
  stream.open();
  // Mid-way, and after the end.
  Bytes buffer(1'000);
  // Leaves 59,000 bytes of the first chunk unread, so the rewind has to drop them as well as
  // restart the source; the full 60,500 bytes must follow.
  ASSERT_EQ(stream.read(buffer), 1'000);
  stream.rewind();
  EXPECT_EQ(drain(stream, 4096).first, expected);
  stream.rewind();
  EXPECT_EQ(stream.streamStatus(), Status::open);
  EXPECT_EQ(drain(stream, 4096).first, expected);

  ScriptedSource failing{{pattern(100, 3)}, std::make_exception_ptr(std::runtime_error("authentication failed"))};
  QMF2PartInputStream failed(failing.source(), failing.restart());
  failed.open();
  EXPECT_EQ(drain(failed, 4096).second, -1);
  // A restarted script would have its 100 bytes to give again, so the -1 below shows that a rewind
  // does not revive a failed stream.
  failed.rewind();
  EXPECT_EQ(failed.read(buffer), -1);
  EXPECT_EQ(failed.streamStatus(), Status::error);
}

TEST(QMF2PartInputStream, AClosedStreamPullsNothingMoreAndSaysItWasCancelled) {
  ScriptedSource script{{pattern(100, 1), pattern(100, 2)}, nullptr};
  QMF2PartInputStream stream(script.source(), script.restart());
  stream.open();
  Bytes buffer(10);
  // Uses 10 of the first chunk's 100 bytes. After close() the other 90 are not delivered either,
  // and the pull count stays at 1.
  ASSERT_EQ(stream.read(buffer), 10);
  stream.close();
  EXPECT_EQ(stream.streamStatus(), Status::closed);
  EXPECT_FALSE(stream.hasBytesAvailable());
  EXPECT_EQ(stream.read(buffer), -1);
  EXPECT_EQ(script.pulls, 1u);
  EXPECT_EQ(streamErrorCase(stream.streamError()), QMF2PartStreamError::Case::cancelled);

  // Closed before its first read: the source is never asked.
  ScriptedSource untouched{{pattern(100, 3)}, nullptr};
  QMF2PartInputStream never(untouched.source(), untouched.restart());
  never.close();
  // Opening after close() must not bring the stream back to life.
  never.open();
  EXPECT_EQ(never.read(buffer), -1);
  EXPECT_EQ(untouched.pulls, 0u);
}

}  // namespace
}  // namespace lw
