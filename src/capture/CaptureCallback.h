#pragma once

// What a capturer hands to the audio server's real-time callback: the gate that says whether
// audio is wanted, and the track's packet queue. The callback runs on the server's real-time
// thread: it takes no lock, allocates nothing and never waits.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/BoundedAudioPacketQueue.h"

namespace lw {

// Open only while the capturer is fully set up: it opens after the stream started and closes
// first in tear-down, so nothing is queued from a half-built or half-dismantled stream.
class CaptureCallbackGate {
 public:
  bool open() noexcept {
    std::int32_t expected = 0;
    return active_.compare_exchange_strong(expected, 1);
  }
  bool close() noexcept {
    std::int32_t expected = 1;
    return active_.compare_exchange_strong(expected, 0);
  }
  bool isOpen() const noexcept { return active_.load() == 1; }

 private:
  std::atomic<std::int32_t> active_{0};
};

// Where one buffer was captured: the position of its first frame on the stream's clock, in frames
// at the queue's rate, and its host time (CLOCK_MONOTONIC nanoseconds). Either may be unknown.
struct CaptureCallbackTiming {
  std::optional<double> sampleTime;
  std::optional<std::uint64_t> hostTime;
};

// The capturer's side of the real-time callback for one mono track. Shared between the capturer
// and the stream that calls it, so that it outlives every callback.
class CaptureInput {
 public:
  // The microphone track counts a buffer without host time as dropped; the system track takes it.
  enum class HostTimePolicy { required, optional };
  // An audio server hands over buffers of a few milliseconds each where its graph runs short
  // quanta; a queue slot each, the ring would hold well under a second of audio. Gathered, each
  // packet carries about a tenth of a second, whatever the server's quantum.
  enum class Packing { asDelivered, gathered };

  CaptureInput(std::shared_ptr<BoundedAudioPacketQueue> queue, HostTimePolicy policy,
               Packing packing = Packing::asDelivered);

  CaptureCallbackGate& gate() noexcept { return gate_; }
  BoundedAudioPacketQueue& queue() noexcept { return *queue_; }

  // Before the gate opens, once the queue has its rate: makes resident the part of every queue
  // slot that a packet fills when the server hands over at most `bufferFrames` at once.
  void prepareSlots(std::uint32_t bufferFrames) noexcept;

  // Real-time thread. Nothing happens while the gate is closed or for an empty buffer. A buffer
  // longer than a queue slot is queued as consecutive packets, each timed where it starts, so
  // that no audio is lost to the slot size. Gathered buffers wait until a packet is full or the
  // next buffer does not follow on.
  void deliver(const float* samples, std::uint32_t frameCount, CaptureCallbackTiming timing) noexcept;
  // Queues what was gathered. Only once the stream no longer calls deliver (its close returned):
  // the caller is then the queue's one producer.
  void flush() noexcept;

 private:
  void enqueue(const float* samples, std::uint32_t frameCount, CaptureCallbackTiming timing) noexcept;
  std::uint32_t gatheredPacketFrames() const noexcept;
  void gather(const float* samples, std::uint32_t frameCount, std::int64_t sampleTime,
              std::optional<std::uint64_t> hostTime) noexcept;

  CaptureCallbackGate gate_;
  std::shared_ptr<BoundedAudioPacketQueue> queue_;
  HostTimePolicy policy_;
  Packing packing_;
  // Allocated once here, at a slot's size, so that the real-time thread only copies.
  std::vector<float> gathered_;
  std::uint32_t gatheredFrames_ = 0;
  std::int64_t gatheredSampleTime_ = 0;
  std::optional<std::uint64_t> gatheredHostTime_;
};

}  // namespace lw
