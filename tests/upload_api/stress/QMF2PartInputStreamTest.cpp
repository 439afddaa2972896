// The one-frame hand-off between the spool's streaming read and the transfer. The producer runs
// on the stream's own thread, so these tests wait on the pipe's observable state, never on time.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "upload_api/QMF2PartInputStream.h"

namespace lw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Consumer = QMF2PartInputStream::Consumer;
using Status = PartStreamStatus;

constexpr std::int64_t kCapacity = QMF2PartInputStream::kCapacity;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

void waitUntil(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

// Reads until the end or a failure; the bytes read, and the last result (0 or −1).
std::pair<Bytes, std::ptrdiff_t> drain(QMF2PartInputStream& stream, std::size_t step = 4096) {
  Bytes all;
  Bytes buffer(step);
  for (;;) {
    const std::ptrdiff_t count = stream.read(buffer);
    if (count <= 0) return {all, count};
    all.insert(all.end(), buffer.begin(), buffer.begin() + count);
  }
}

std::ptrdiff_t readSome(QMF2PartInputStream& stream) {
  Bytes buffer(10);
  return stream.read(buffer);
}

QMF2PartStreamError::Case streamErrorCase(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const QMF2PartStreamError& e) {
    return e.errorCase();
  }
}

TEST(QMF2PartInputStream, DeliversEveryChunkInOrderAndThenTheEnd) {
  const std::vector<Bytes> chunks = {pattern(kCapacity, 1), pattern(1, 2), pattern(30'000, 3)};
  QMF2PartInputStream stream(kCapacity, [&](const Consumer& consume) {
    for (const Bytes& chunk : chunks) consume(chunk);
  });
  EXPECT_EQ(stream.streamStatus(), Status::notOpen);
  Bytes empty;
  EXPECT_EQ(stream.read(empty), 0);  // an empty buffer touches nothing, not even an unopened pipe
  stream.open();
  stream.open();  // a second open starts no second producer: the bytes would come twice

  const auto [bytes, last] = drain(stream, 10'000);
  Bytes expected;
  for (const Bytes& chunk : chunks) expected.insert(expected.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(stream.read(empty), 0);
  EXPECT_EQ(stream.streamStatus(), Status::atEnd);
  EXPECT_FALSE(stream.hasBytesAvailable());
  EXPECT_EQ(stream.streamError(), nullptr);
  stream.close();
  EXPECT_EQ(stream.streamStatus(), Status::closed);
  EXPECT_EQ(stream.streamError(), nullptr);  // closing after a whole part is no failure
}

TEST(QMF2PartInputStream, HoldsTheNextChunkBackUntilTheFrameIsReadToItsLastByte) {
  const Bytes first = pattern(kCapacity, 5);
  const Bytes second = pattern(100, 6);
  std::atomic<bool> secondStored = false;
  QMF2PartInputStream stream(kCapacity, [&](const Consumer& consume) {
    consume(first);
    consume(second);
    secondStored = true;
  });
  stream.open();
  waitUntil([&] { return stream.pipe().producerWaitingForConsumer(); });

  Bytes buffer(16'384);
  Bytes read;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(stream.read(buffer), 16'384);
    read.insert(read.end(), buffer.begin(), buffer.end());
    // Only the read that empties the frame wakes the producer.
    EXPECT_TRUE(stream.pipe().producerWaitingForConsumer());
    EXPECT_FALSE(secondStored);
  }
  ASSERT_EQ(stream.read(buffer), 16'384);
  read.insert(read.end(), buffer.begin(), buffer.end());
  EXPECT_EQ(read, first);
  const auto [rest, last] = drain(stream);
  EXPECT_EQ(rest, second);
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(secondStored);
}

TEST(QMF2PartInputStream, ReportsAProducerFailureAfterTheFramesItHandedOver) {
  struct Row {
    const char* what;
    std::function<void(const Consumer&)> producer;
    std::size_t bytesBeforeFailure;
    std::function<void(const std::exception_ptr&)> check;
  };
  const Bytes chunk = pattern(40'000, 7);
  const std::vector<Row> rows = {
      {"the spool fails after two chunks",
       [&](const Consumer& consume) {
         consume(chunk);
         consume(chunk);
         throw std::runtime_error("authentication failed");
       },
       80'000,
       [](const std::exception_ptr& error) {
         try {
           std::rethrow_exception(error);
         } catch (const std::runtime_error& e) {
           EXPECT_STREQ(e.what(), "authentication failed");
         }
       }},
      {"a chunk one byte over the capacity",
       [&](const Consumer& consume) {
         consume(chunk);
         consume(pattern(kCapacity + 1, 8));
       },
       40'000,
       [](const std::exception_ptr& error) {
         EXPECT_EQ(streamErrorCase(error), QMF2PartStreamError::Case::closed);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QMF2PartInputStream stream(kCapacity, row.producer);
    stream.open();
    const auto [bytes, last] = drain(stream);
    EXPECT_EQ(bytes.size(), row.bytesBeforeFailure);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(stream.streamStatus(), Status::error);
    EXPECT_FALSE(stream.hasBytesAvailable());
    ASSERT_NE(stream.streamError(), nullptr);
    row.check(stream.streamError());
    EXPECT_EQ(readSome(stream), -1);
  }
}

TEST(QMF2PartInputStream, ClosingWakesABlockedReaderAndABlockedProducer) {
  // The reader waits for a producer that is slow to start.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<QMF2PartStreamError::Case> producerOutcome;
  std::atomic<bool> producing = false;
  {
    QMF2PartInputStream stream(kCapacity, [&](const Consumer& consume) {
      producing = true;
      released.wait();
      try {
        consume(pattern(10, 9));
      } catch (const QMF2PartStreamError& e) {
        producerOutcome.set_value(e.errorCase());
        throw;
      }
    });
    stream.open();
    std::future<std::ptrdiff_t> blockedRead = std::async(std::launch::async, [&] {
      Bytes buffer(100);
      return stream.read(buffer);
    });
    // A producer stopped before it begins never runs at all: this one has begun.
    waitUntil([&] { return producing && stream.pipe().consumerWaitingForProducer(); });
    stream.close();
    EXPECT_EQ(blockedRead.get(), -1);
    EXPECT_EQ(streamErrorCase(stream.streamError()), QMF2PartStreamError::Case::cancelled);
    EXPECT_EQ(stream.streamStatus(), Status::closed);
    // A write into the closed pipe stops the spool's read with `cancelled`.
    release.set_value();
  }
  EXPECT_EQ(producerOutcome.get_future().get(), QMF2PartStreamError::Case::cancelled);

  // The producer waits for a reader that never empties its frame.
  std::promise<QMF2PartStreamError::Case> blockedWrite;
  QMF2PartInputStream stream(kCapacity, [&](const Consumer& consume) {
    consume(pattern(10, 10));
    try {
      consume(pattern(10, 11));
    } catch (const QMF2PartStreamError& e) {
      blockedWrite.set_value(e.errorCase());
      throw;
    }
  });
  stream.open();
  waitUntil([&] { return stream.pipe().producerWaitingForConsumer(); });
  stream.close();
  EXPECT_EQ(blockedWrite.get_future().get(), QMF2PartStreamError::Case::cancelled);
  EXPECT_EQ(readSome(stream), -1);
}

TEST(QMF2PartInputStream, AStreamClosedBeforeItOpensNeverStartsItsProducer) {
  std::atomic<int> runs = 0;
  QMF2PartInputStream stream(kCapacity, [&](const Consumer&) { ++runs; });
  stream.close();
  EXPECT_EQ(stream.streamStatus(), Status::notOpen);
  stream.open();
  EXPECT_EQ(stream.streamStatus(), Status::closed);
  EXPECT_EQ(readSome(stream), -1);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace lw
