// A real producer thread against a consumer that stalls at random. Built and run in the
// sanitizer build and, on its own, under ThreadSanitizer (LW_TSAN), which checks the ring's
// hand-over of slots between the threads.

#include "capture/BoundedAudioPacketQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "support/SeededRandomSource.h"

namespace lw {
namespace {

struct PlannedPacket {
  std::uint32_t frames = 0;
  bool withSampleTime = true;  // without one the queue must drop it
  // Yields before the next packet. A callback's bursts let the consumer catch up and read
  // slots the moment they are published, where a hand-over fault would show.
  std::uint32_t pauseAfter = 0;
};

// Each frame's four bytes hold its index among all frames produced, so any reordering, tearing or
// mislabelled drop shows in the bytes and sample times the consumer reads.
void fillFrames(std::vector<std::uint32_t>& frames, std::uint64_t firstIndex, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) frames[i] = static_cast<std::uint32_t>(firstIndex + i);
}

TEST(BoundedAudioPacketQueueStress, EveryFrameIsDeliveredInOrderOrCountedWhereItWasDropped) {
  test::SeededRandomSource random(19);
  std::vector<PlannedPacket> plan(20'000);
  for (PlannedPacket& packet : plan) {
    std::uint64_t word = random.nextWord();
    // Mostly small packets, some up to a full slot, a few one frame too large for it.
    switch (word % 64) {
      case 0:
        packet.frames = 16'385;
        break;
      case 1:
      case 2:
        packet.frames = 16'384;
        break;
      default:
        packet.frames = 1 + static_cast<std::uint32_t>((word >> 8) % 2'048);
    }
    packet.withSampleTime = (word >> 32) % 50 != 0;
    packet.pauseAfter = (word >> 40) % 8 == 0 ? static_cast<std::uint32_t>((word >> 44) % 200) : 0;
  }
  std::vector<std::uint32_t> stalls(4'096);
  for (std::uint32_t& stall : stalls) {
    std::uint64_t word = random.nextWord();
    stall = word % 16 == 0 ? static_cast<std::uint32_t>((word >> 8) % 20'000) : 0;
  }

  BoundedAudioPacketQueue queue(kDefaultCaptureFormat, BoundedAudioPacketQueue::kProductionSlotCount,
                                BoundedAudioPacketQueue::kProductionSlotCapacity);
  std::atomic<bool> produced{false};
  std::atomic<std::int64_t> producerAccepted{0};

  std::thread producer([&] {
    std::vector<std::uint32_t> frames(16'385);
    std::uint64_t nextFrame = 0;
    std::int64_t accepted = 0;
    for (const PlannedPacket& packet : plan) {
      fillFrames(frames, nextFrame, packet.frames);
      CapturedAudioBuffer buffer{1, frames.data(), packet.frames * 4};
      std::optional<double> sampleTime;
      if (packet.withSampleTime) sampleTime = static_cast<double>(nextFrame);
      if (queue.enqueue({&buffer, 1}, packet.frames, sampleTime, nextFrame + 1)) ++accepted;
      nextFrame += packet.frames;
      for (std::uint32_t spin = packet.pauseAfter; spin > 0; --spin) std::this_thread::yield();
    }
    producerAccepted = accepted;
    produced = true;
  });

  // Snapshots may be read from anywhere while both ends run; counters only grow.
  std::atomic<bool> consumed{false};
  std::thread observer([&] {
    BoundedAudioPacketQueue::Snapshot previous;
    while (!consumed) {
      BoundedAudioPacketQueue::Snapshot now = queue.snapshot();
      EXPECT_GE(now.acceptedFrames, previous.acceptedFrames);
      EXPECT_GE(now.droppedFrames, previous.droppedFrames);
      EXPECT_LE(now.depth, 127);
      previous = now;
      std::this_thread::yield();
    }
  });

  std::uint64_t expectedFrame = 0;  // the frame index after the last accepted packet
  std::uint64_t droppedSoFar = 0;
  std::int64_t acceptedPackets = 0;
  std::int64_t acceptedFrames = 0;
  std::size_t stallIndex = 0;
  bool mismatch = false;
  std::vector<std::uint32_t> received;
  // A failed assertion leaves this loop only; the threads are still joined below.
  auto consume = [&] {
  for (;;) {
    bool finished = produced.load();
    std::optional<CapturedAudioPacket> packet = queue.dequeue();
    if (!packet) {
      if (finished) break;
      std::this_thread::yield();
      continue;
    }
    // Frames between the previous accepted packet and this one are exactly those counted as
    // dropped in between.
    std::uint64_t start = static_cast<std::uint64_t>(packet->sampleTime);
    ASSERT_GE(packet->droppedFramesBefore, droppedSoFar);
    ASSERT_EQ(start - expectedFrame, packet->droppedFramesBefore - droppedSoFar) << "at frame " << start;
    ASSERT_EQ(packet->hostTime, start + 1);
    ASSERT_EQ(packet->bytes.size(), static_cast<std::size_t>(packet->frameCount) * 4);
    received.resize(static_cast<std::size_t>(packet->frameCount));
    std::memcpy(received.data(), packet->bytes.data(), packet->bytes.size());
    for (std::int64_t i = 0; i < packet->frameCount; ++i) {
      mismatch = mismatch || received[static_cast<std::size_t>(i)] != static_cast<std::uint32_t>(start + i);
    }
    ASSERT_FALSE(mismatch) << "bytes of the packet at frame " << start << " differ from what was produced";
    expectedFrame = start + static_cast<std::uint64_t>(packet->frameCount);
    droppedSoFar = packet->droppedFramesBefore;
    ++acceptedPackets;
    acceptedFrames += packet->frameCount;

    // Now and then the consumer falls behind, as a drain worker whose pipeline is busy does.
    for (std::uint32_t spin = stalls[stallIndex++ % stalls.size()]; spin > 0; --spin) std::this_thread::yield();
  }
  };
  consume();
  producer.join();
  consumed = true;
  observer.join();

  std::int64_t producedPackets = static_cast<std::int64_t>(plan.size());
  std::int64_t producedFrames = 0;
  for (const PlannedPacket& packet : plan) producedFrames += packet.frames;

  BoundedAudioPacketQueue::Snapshot snapshot = queue.snapshot();
  EXPECT_EQ(snapshot.acceptedPackets + snapshot.droppedPackets, producedPackets);
  EXPECT_EQ(snapshot.acceptedFrames + snapshot.droppedFrames, producedFrames);
  EXPECT_EQ(snapshot.acceptedPackets, acceptedPackets);
  EXPECT_EQ(snapshot.acceptedPackets, producerAccepted.load());
  EXPECT_EQ(snapshot.acceptedFrames, acceptedFrames);
  EXPECT_EQ(snapshot.depth, 0);
  // Drops after the last accepted packet are in the total but before no packet.
  EXPECT_EQ(static_cast<std::uint64_t>(producedFrames) - expectedFrame,
            static_cast<std::uint64_t>(snapshot.droppedFrames) - droppedSoFar);
  // The run must have exercised both outcomes to mean anything.
  EXPECT_GT(snapshot.droppedPackets, 0);
  EXPECT_GT(snapshot.acceptedPackets, 0);
}

}  // namespace
}  // namespace lw
