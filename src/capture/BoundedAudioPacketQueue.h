#pragma once

// The hand-over from a real-time capture callback (one producer thread) to the track's drain
// worker (one consumer): a ring of slots allocated once at construction. The producer side
// takes no lock, allocates nothing, logs nothing and never waits; when the ring is full or a
// packet cannot be stored, the incoming packet is dropped and counted, and the consumer later
// learns how many frames were lost before each packet it reads.
//
// At most slotCount − 1 packets are held at once. snapshot() may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/CaptureModel.h"

namespace lw {

// One buffer of the buffer list a capture callback filled.
struct CapturedAudioBuffer {
  std::uint32_t channelCount = 0;
  const void* data = nullptr;
  std::uint32_t byteSize = 0;
};

class BoundedAudioPacketQueue {
 public:
  using Snapshot = BoundedAudioPacketQueueSnapshot;

  static constexpr std::int32_t kProductionSlotCount = 128;
  static constexpr std::size_t kProductionSlotCapacity = 65'536;

  // Throws std::invalid_argument unless the layout is packed interleaved, there are at least two
  // slots, the capacity is at least one byte and the frame width is representable and not zero.
  BoundedAudioPacketQueue(AudioSampleFormat format, std::int32_t slotCount, std::size_t slotCapacity);
  BoundedAudioPacketQueue(const BoundedAudioPacketQueue&) = delete;
  BoundedAudioPacketQueue& operator=(const BoundedAudioPacketQueue&) = delete;

  // Matches the queue to the rate the device delivers; only before the first accepted packet
  // and only for whole rates from 8,000 to 384,000 Hz. Otherwise throws
  // MicrophoneCaptureError(unsupportedFormat). The format becomes mono.
  void configureSampleRate(double rate);

  // Producer only (the real-time thread). True when the packet was queued. A packet of zero
  // frames carries nothing: it is skipped without being queued or counted.
  bool enqueue(std::span<const CapturedAudioBuffer> buffers, std::uint32_t frameCount,
               std::optional<double> sampleTime, std::optional<std::uint64_t> hostTime) noexcept;

  // Writes the first `bytes` of every slot (at most all of it) so that their pages are resident
  // before the producer starts: a packet that fits there never makes the real-time thread fault.
  // Only before the producer runs; the rest of a slot is faulted in when a larger packet first
  // needs it.
  void touchSlots(std::size_t bytes) noexcept;

  // Consumer only.
  std::optional<CapturedAudioPacket> dequeue();

  Snapshot snapshot() const;
  AudioSampleFormat format() const;
  std::int64_t maximumPacketFrames() const { return maximumPacketFrames_; }

 private:
  struct Metadata {
    std::size_t byteCount = 0;
    std::int64_t frameCount = 0;
    std::int64_t sampleTime = 0;
    std::uint64_t hostTime = 0;  // 0: absent
    std::uint64_t droppedFramesBefore = 0;
  };

  void drop(std::uint32_t frameCount) noexcept;
  std::byte* slotBytes(std::int32_t index) noexcept { return storage_.get() + std::size_t(index) * capacity_; }

  const std::int32_t slotCount_;
  const std::size_t capacity_;
  // Every slot's bytes, allocated once here. Left untouched: a slot is far larger than the
  // packets a stream hands over, and touchSlots makes resident only the part they fill.
  std::unique_ptr<std::byte[]> storage_;
  std::vector<Metadata> metadata_;
  const std::int64_t channels_;
  std::atomic<std::int64_t> sampleRate_;
  std::int64_t maximumPacketFrames_;

  std::atomic<std::int32_t> readIndex_{0};
  std::atomic<std::int32_t> writeIndex_{0};
  std::atomic<std::int32_t> highWaterMark_{0};
  // Written by the producer only; saturate at the largest signed 64-bit value.
  std::atomic<std::int64_t> acceptedPackets_{0};
  std::atomic<std::int64_t> acceptedFrames_{0};
  std::atomic<std::int64_t> droppedPackets_{0};
  std::atomic<std::int64_t> droppedFrames_{0};
  std::atomic<std::uint64_t> firstHostTime_{0};
  std::atomic<std::uint64_t> lastHostTime_{0};
  std::atomic<std::int32_t> hasFirstHostTime_{0};
  std::atomic<std::int32_t> hasLastHostTime_{0};
  std::atomic<std::int64_t> firstSampleTime_{0};
  std::atomic<std::int64_t> lastSampleTime_{0};
  std::atomic<std::int32_t> hasFirstSampleTime_{0};
  std::atomic<std::int32_t> hasLastSampleTime_{0};
  std::atomic<std::int64_t> lastAcceptedFrameCount_{0};
  std::atomic<std::int32_t> hasLastAcceptedFrameCount_{0};
};

}  // namespace lw
