/*
 * Checks a fixed-size ring of audio packets from both ends: what enqueue accepts, what it refuses
 * and counts, and what dequeue hands back. A refused packet leaves its frames in the snapshot's
 * totals and as a mark on the next accepted packet, so a reader learns both how much was lost and
 * where. Zero-frame packets are the exception and leave nothing. The sample rate can be set until
 * a packet has been accepted, while the slot shape is settled at construction.
 */
#include "capture/BoundedAudioPacketQueue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "capture/CaptureErrors.h"

namespace lw {
namespace {

// Mono samples whose values say which packet and frame they are.
std::vector<float> samples(std::uint32_t frames, float first) {
  // Frame i holds first + i, so samples(3, 1.0f) gives 1, 2, 3 and a shifted or swapped copy would
  // show.
  std::vector<float> values(frames);
  for (std::uint32_t i = 0; i < frames; ++i) values[i] = first + static_cast<float>(i);
  return values;
}

// Borrows the vector's memory, so `values` must outlive the buffer. `channels` is only a label:
// the byte size comes from the number of values, whatever the channel count.
CapturedAudioBuffer bufferOf(const std::vector<float>& values, std::uint32_t channels = 1) {
  return CapturedAudioBuffer{channels, values.data(), static_cast<std::uint32_t>(values.size() * sizeof(float))};
}

// Takes one value as one frame, which holds for mono only; other shapes call enqueue directly.
bool push(BoundedAudioPacketQueue& queue, const std::vector<float>& values, std::optional<double> sampleTime,
          std::optional<std::uint64_t> hostTime = std::nullopt) {
  CapturedAudioBuffer buffer = bufferOf(values);
  return queue.enqueue({&buffer, 1}, static_cast<std::uint32_t>(values.size()), sampleTime, hostTime);
}

BoundedAudioPacketQueue boundedProductionQueue() {
  return BoundedAudioPacketQueue(kDefaultCaptureFormat, BoundedAudioPacketQueue::kProductionSlotCount,
                                 BoundedAudioPacketQueue::kProductionSlotCapacity);
}

TEST(BoundedAudioPacketQueueTest, APacketComesOutAsItWentIn) {
  BoundedAudioPacketQueue queue = boundedProductionQueue();
  EXPECT_EQ(queue.maximumPacketFrames(), 16'384);
  EXPECT_EQ(queue.snapshot(), BoundedAudioPacketQueue::Snapshot{}) << "a fresh queue has seen nothing";

  std::vector<float> first = samples(480, 1.0f);
  ASSERT_TRUE(push(queue, first, 9'600.0, 5'000));
  // Starts where the first packet ends: 9,600 + 480 = 10,080.
  ASSERT_TRUE(push(queue, samples(16, 0.5f), 10'080.0));  // no host time: still accepted

  std::optional<CapturedAudioPacket> packet = queue.dequeue();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->frameCount, 480);
  EXPECT_EQ(packet->sampleTime, 9'600);
  EXPECT_EQ(packet->hostTime, 5'000u);
  EXPECT_EQ(packet->format, kDefaultCaptureFormat);
  EXPECT_EQ(packet->droppedFramesBefore, 0u);
  ASSERT_EQ(packet->bytes.size(), 480 * sizeof(float));
  EXPECT_EQ(std::memcmp(packet->bytes.data(), first.data(), packet->bytes.size()), 0);

  packet = queue.dequeue();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->hostTime, std::nullopt);
  // An empty queue answers at once with nothing instead of waiting.
  EXPECT_EQ(queue.dequeue(), std::nullopt);

  BoundedAudioPacketQueue::Snapshot snapshot = queue.snapshot();
  EXPECT_EQ(snapshot.depth, 0);
  // The high-water mark keeps the deepest level reached, so draining lowers `depth` to 0 but
  // leaves this at 2.
  EXPECT_EQ(snapshot.highWaterMark, 2);
  EXPECT_EQ(snapshot.acceptedPackets, 2);
  EXPECT_EQ(snapshot.acceptedFrames, 496);
  EXPECT_EQ(snapshot.firstHostTime, 5'000u);
  EXPECT_EQ(snapshot.lastHostTime, 5'000u) << "a packet without host time leaves both as they were";
  EXPECT_EQ(snapshot.firstSampleTime, 9'600);
  EXPECT_EQ(snapshot.lastSampleTime, 10'080);
  EXPECT_EQ(snapshot.lastAcceptedFrameCount, 16u);
}

TEST(BoundedAudioPacketQueueTest, UnusablePacketsAreDroppedAndCounted) {
  const std::vector<float> mono = samples(100, 0.0f);
  // 200 values over two channels are 100 frames with a matching byte size, so the channel count
  // alone gets that row refused.
  const std::vector<float> stereo = samples(200, 0.0f);
  const std::vector<float> oversize = samples(16'385, 0.0f);
  struct Case {
    const char* what;
    std::vector<CapturedAudioBuffer> buffers;
    std::uint32_t frames;
    std::optional<double> sampleTime;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Sample times must be whole, non-negative and fit a signed 64-bit integer. 2^63 is one past the
  // largest such integer, yet a double holds it exactly, so it tests the upper edge.
  const Case cases[] = {
      {"no sample time", {bufferOf(mono)}, 100, std::nullopt},
      {"fractional sample time", {bufferOf(mono)}, 100, 1.5},
      {"negative sample time", {bufferOf(mono)}, 100, -1.0},
      {"NaN sample time", {bufferOf(mono)}, 100, nan},
      {"infinite sample time", {bufferOf(mono)}, 100, inf},
      {"sample time 2^63", {bufferOf(mono)}, 100, 9223372036854775808.0},
      {"two channels", {bufferOf(stereo, 2)}, 100, 0.0},
      {"byte size not frames x 4", {bufferOf(mono)}, 99, 0.0},
      {"no buffer", {}, 100, 0.0},
      {"two buffers", {bufferOf(mono), bufferOf(mono)}, 100, 0.0},
      {"null data", {CapturedAudioBuffer{1, nullptr, 400}}, 100, 0.0},
      {"larger than a slot", {bufferOf(oversize)}, 16'385, 0.0},
  };
  for (const Case& c : cases) {
    // A fresh queue per row keeps each count at exactly one packet.
    BoundedAudioPacketQueue queue = boundedProductionQueue();
    EXPECT_FALSE(queue.enqueue(c.buffers, c.frames, c.sampleTime, 1)) << c.what;
    BoundedAudioPacketQueue::Snapshot snapshot = queue.snapshot();
    EXPECT_EQ(snapshot.droppedPackets, 1) << c.what;
    // The loss is counted from the caller's frame count, not from the bytes: the mismatched row
    // adds 99 although its buffer holds 100 values.
    EXPECT_EQ(snapshot.droppedFrames, c.frames) << c.what;
    EXPECT_EQ(snapshot.acceptedPackets, 0) << c.what;
    EXPECT_EQ(snapshot.firstSampleTime, std::nullopt) << c.what;
    EXPECT_EQ(queue.dequeue(), std::nullopt) << c.what;
  }

  // The largest packet a slot holds still fits.
  BoundedAudioPacketQueue queue = boundedProductionQueue();
  EXPECT_TRUE(push(queue, samples(16'384, 0.0f), 0.0));
}

TEST(BoundedAudioPacketQueueTest, AZeroFramePacketIsSkippedWithoutATrace) {
  BoundedAudioPacketQueue queue = boundedProductionQueue();
  CapturedAudioBuffer empty{1, nullptr, 0};
  EXPECT_FALSE(queue.enqueue({&empty, 1}, 0, 0.0, 1));
  // Without a buffer or sample time this would count as a drop if it had frames, so the zero-frame
  // check has to win over the others.
  EXPECT_FALSE(queue.enqueue({}, 0, std::nullopt, std::nullopt));
  EXPECT_EQ(queue.snapshot(), BoundedAudioPacketQueue::Snapshot{});
  EXPECT_EQ(queue.dequeue(), std::nullopt);
  // ... so it neither blocks a later rate change nor counts as a drop before the next packet.
  EXPECT_NO_THROW(queue.configureSampleRate(16'000));
  ASSERT_TRUE(push(queue, samples(10, 0.0f), 0.0));
  EXPECT_EQ(queue.dequeue()->droppedFramesBefore, 0u);
}

TEST(BoundedAudioPacketQueueTest, AFullRingDropsTheNewcomerAndRecordsWhereFramesWereLost) {
  BoundedAudioPacketQueue queue = boundedProductionQueue();
  // Packets start at 0, 10, and so on up to 1,260, so the first one refused belongs at 1,270. The
  // two refusals lose 7 + 5 frames, which puts the next accepted packet at 1,282.
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(push(queue, samples(10, float(i)), 10.0 * i)) << i;
  EXPECT_FALSE(push(queue, samples(7, 0.0f), 1'270.0));
  EXPECT_FALSE(push(queue, samples(5, 0.0f), 1'277.0));
  BoundedAudioPacketQueue::Snapshot full = queue.snapshot();
  EXPECT_EQ(full.depth, 127);
  EXPECT_EQ(full.highWaterMark, 127);
  EXPECT_EQ(full.droppedPackets, 2);
  EXPECT_EQ(full.droppedFrames, 12);

  // The queued packets survive the overflow, oldest first, none marked.
  std::optional<CapturedAudioPacket> oldest = queue.dequeue();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->sampleTime, 0);
  EXPECT_EQ(oldest->droppedFramesBefore, 0u);

  // One slot free again: the next packet is accepted and says 12 frames were lost before it.
  ASSERT_TRUE(push(queue, samples(10, 0.0f), 1'282.0));
  // The ring is full again, so these 3 frames are lost after packet 1,282. They raise the total to
  // 15 but must not show in that packet's mark, which stays at 12.
  EXPECT_FALSE(push(queue, samples(3, 0.0f), 1'292.0));
  // Starts at 1 because packet 0 was already taken out above.
  for (int i = 1; i < 127; ++i) {
    std::optional<CapturedAudioPacket> packet = queue.dequeue();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->sampleTime, 10 * i);
    EXPECT_EQ(packet->droppedFramesBefore, 0u);
  }
  std::optional<CapturedAudioPacket> afterDrop = queue.dequeue();
  ASSERT_TRUE(afterDrop);
  EXPECT_EQ(afterDrop->sampleTime, 1'282);
  EXPECT_EQ(afterDrop->droppedFramesBefore, 12u);
  EXPECT_EQ(queue.snapshot().droppedFrames, 15);
  EXPECT_EQ(queue.snapshot().depth, 0);
  EXPECT_EQ(queue.snapshot().highWaterMark, 127);
}

TEST(BoundedAudioPacketQueueTest, TheRateFollowsTheDeviceOnlyBeforeTheFirstPacket) {
  BoundedAudioPacketQueue queue = boundedProductionQueue();
  queue.configureSampleRate(16'000);
  EXPECT_EQ(queue.format(), (AudioSampleFormat{16'000, 1, PCMScalarType::float32, AudioPacketLayout::packedInterleaved}));
  EXPECT_EQ(queue.maximumPacketFrames(), 16'384) << "slot capacity in frames is fixed at construction";

  // Just outside either limit, fractional, zero, negative or not finite: each is refused, and the
  // rate stays at its default.
  for (double refused : {7'999.0, 384'001.0, 48'000.5, 0.0, -48'000.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
    BoundedAudioPacketQueue fresh = boundedProductionQueue();
    // Caught by hand because EXPECT_THROW checks only the type, and the error's case matters here
    // too.
    try {
      fresh.configureSampleRate(refused);
      ADD_FAILURE() << refused << " was accepted";
    } catch (const MicrophoneCaptureError& error) {
      EXPECT_EQ(error.errorCase(), MicrophoneCaptureError::Case::unsupportedFormat) << refused;
    }
    EXPECT_EQ(fresh.format().sampleRate, 48'000) << refused;
  }
  // Both limits are themselves allowed.
  for (double accepted : {8'000.0, 384'000.0, 44'100.0}) {
    BoundedAudioPacketQueue fresh = boundedProductionQueue();
    fresh.configureSampleRate(accepted);
    EXPECT_EQ(fresh.format().sampleRate, static_cast<std::int64_t>(accepted));
  }

  ASSERT_TRUE(push(queue, samples(16, 0.0f), 0.0));
  EXPECT_THROW(queue.configureSampleRate(48'000), MicrophoneCaptureError);
  // The packet carries the rate it was recorded at, and the refused change did not touch it.
  EXPECT_EQ(queue.dequeue()->format.sampleRate, 16'000);
}

TEST(BoundedAudioPacketQueueTest, ConstructionRefusesUnusableShapes) {
  AudioSampleFormat planar = kDefaultCaptureFormat;
  planar.layout = AudioPacketLayout::planarUnsupported;
  AudioSampleFormat noChannels = kDefaultCaptureFormat;
  noChannels.channels = 0;
  AudioSampleFormat hugeChannels = kDefaultCaptureFormat;
  // Half the 64-bit maximum is itself a valid number, but times four bytes per sample it
  // overflows, so the constructor must catch the size calculation and not just the count.
  hugeChannels.channels = std::numeric_limits<std::int64_t>::max() / 2;
  EXPECT_THROW(BoundedAudioPacketQueue(planar, 128, 65'536), std::invalid_argument);
  EXPECT_THROW(BoundedAudioPacketQueue(noChannels, 128, 65'536), std::invalid_argument);
  EXPECT_THROW(BoundedAudioPacketQueue(hugeChannels, 128, 65'536), std::invalid_argument);
  // A ring takes one packet fewer than it has slots, so a single slot could hold nothing.
  EXPECT_THROW(BoundedAudioPacketQueue(kDefaultCaptureFormat, 1, 65'536), std::invalid_argument);
  EXPECT_THROW(BoundedAudioPacketQueue(kDefaultCaptureFormat, 2, 0), std::invalid_argument);

  // The smallest ring holds one packet.
  BoundedAudioPacketQueue smallest(kDefaultCaptureFormat, 2, 64);
  // Slot capacity is given in bytes: 64 / 4 = 16 mono frames.
  EXPECT_EQ(smallest.maximumPacketFrames(), 16);
  EXPECT_TRUE(push(smallest, samples(16, 0.0f), 0.0));
  // One frame would easily fit a slot; it is refused because the only place is taken. Once that
  // packet is dequeued, the same push succeeds.
  EXPECT_FALSE(push(smallest, samples(1, 0.0f), 16.0));
  EXPECT_TRUE(smallest.dequeue());
  EXPECT_TRUE(push(smallest, samples(1, 0.0f), 16.0));
}

}  // namespace
}  // namespace lw
