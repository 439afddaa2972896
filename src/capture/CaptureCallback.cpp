/*
 * Turns the buffers of a real-time audio callback into timed packets on a bounded queue. A buffer
 * either goes straight to enqueue or is copied by gather into one preallocated array, which flush
 * later queues as a single packet. Both routes end in enqueue, which cuts to slot size and times
 * each piece. The gathered frame count and start times describe that array and are shared by
 * gather and flush without a lock, so the two must not run at the same time.
 */
#include "capture/CaptureCallback.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lw {
namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// offset < 2^32 and 10^9 < 2^30: the product fits 64 bits.
std::uint64_t offsetNanoseconds(std::uint32_t offset, std::uint64_t rate) noexcept {
  // Multiplying before dividing keeps the fraction: 480 frames at 48000 Hz give 10,000,000 ns, and
  // one frame gives 20,833.
  return rate == 0 ? 0 : std::uint64_t{offset} * kNanosecondsPerSecond / rate;
}

}  // namespace

CaptureInput::CaptureInput(std::shared_ptr<BoundedAudioPacketQueue> queue, HostTimePolicy policy, Packing packing)
    : queue_(std::move(queue)), policy_(policy), packing_(packing) {
  if (packing_ == Packing::gathered) {
    // At least one frame, so that gather's loop can advance and the clamp in gatheredPacketFrames
    // has a valid upper bound.
    gathered_.assign(static_cast<std::size_t>(std::max<std::int64_t>(1, queue_->maximumPacketFrames())), 0.0f);
  }
}

void CaptureInput::deliver(const float* samples, std::uint32_t frameCount, CaptureCallbackTiming timing) noexcept {
  if (!gate_.isOpen() || frameCount == 0 || samples == nullptr) return;
  // With the sample time gone too, the buffer fails the test below and is queued by itself, with
  // neither time.
  if (policy_ == HostTimePolicy::required && !timing.hostTime) timing.sampleTime.reset();
  // gather casts this value to a 64-bit integer. The bound of 9.0e18 lies below 2^63, and NaN or
  // infinity fails the first test.
  const bool wholeSampleTime = timing.sampleTime && std::isfinite(*timing.sampleTime) && *timing.sampleTime >= 0 &&
                               *timing.sampleTime < 9.0e18 && std::trunc(*timing.sampleTime) == *timing.sampleTime;
  if (packing_ == Packing::asDelivered || !wholeSampleTime) {
    // What cannot be gathered goes as it came, after what was gathered before it.
    flush();
    enqueue(samples, frameCount, timing);
    return;
  }
  gather(samples, frameCount, static_cast<std::int64_t>(*timing.sampleTime), timing.hostTime);
}

std::uint32_t CaptureInput::gatheredPacketFrames() const noexcept {
  const auto rate = static_cast<std::uint64_t>(std::max<std::int64_t>(0, queue_->format().sampleRate));
  // At 48000 Hz the target is 4800 frames; with a slot of 4096 it is 4096.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rate / 10, 1, gathered_.size()));
}

void CaptureInput::prepareSlots(std::uint32_t bufferFrames) noexcept {
  // With a 4800-frame target and 256-frame buffers, the fullest packet holds 4799 + 256 = 5055
  // frames, before the cap at one slot.
  std::uint64_t frames = bufferFrames;
  // A gathered packet closes at the first buffer that takes it to its target size.
  if (packing_ == Packing::gathered) frames += gatheredPacketFrames() - 1;
  const auto slotFrames = static_cast<std::uint64_t>(std::max<std::int64_t>(1, queue_->maximumPacketFrames()));
  queue_->touchSlots(static_cast<std::size_t>(std::min(frames, slotFrames)) * sizeof(float));
}

void CaptureInput::gather(const float* samples, std::uint32_t frameCount, std::int64_t sampleTime,
                          std::optional<std::uint64_t> hostTime) noexcept {
  const auto rate = static_cast<std::uint64_t>(std::max<std::int64_t>(0, queue_->format().sampleRate));
  const auto capacity = static_cast<std::uint32_t>(gathered_.size());
  const std::uint32_t packetFrames = gatheredPacketFrames();
  // A buffer that does not follow on starts a packet of its own.
  if (gatheredFrames_ > 0 &&
      (sampleTime != gatheredSampleTime_ + gatheredFrames_ || hostTime.has_value() != gatheredHostTime_.has_value())) {
    flush();
  }
  std::uint32_t offset = 0;
  while (offset < frameCount) {
    if (gatheredFrames_ == 0) {
      gatheredSampleTime_ = sampleTime + offset;
      gatheredHostTime_.reset();
      if (hostTime) gatheredHostTime_ = *hostTime + offsetNanoseconds(offset, rate);
    }
    // With capacity 4800 and 4700 frames gathered, a 256-frame buffer gives 100 frames here; the
    // other 156 start the next packet, timed at sampleTime + 100.
    const std::uint32_t frames = std::min(frameCount - offset, capacity - gatheredFrames_);
    std::memcpy(gathered_.data() + gatheredFrames_, samples + offset, std::size_t{frames} * sizeof(float));
    gatheredFrames_ += frames;
    offset += frames;
    if (gatheredFrames_ >= packetFrames) flush();
  }
}

void CaptureInput::flush() noexcept {
  if (gatheredFrames_ == 0) return;
  const std::uint32_t frames = gatheredFrames_;
  gatheredFrames_ = 0;
  enqueue(gathered_.data(), frames, CaptureCallbackTiming{static_cast<double>(gatheredSampleTime_), gatheredHostTime_});
}

void CaptureInput::enqueue(const float* samples, std::uint32_t frameCount, CaptureCallbackTiming timing) noexcept {
  const auto slotFrames = static_cast<std::uint32_t>(std::max<std::int64_t>(1, queue_->maximumPacketFrames()));
  const auto rate = static_cast<std::uint64_t>(std::max<std::int64_t>(0, queue_->format().sampleRate));
  std::uint32_t offset = 0;
  while (offset < frameCount) {
    // A 10000-frame buffer with 4096-frame slots becomes packets of 4096, 4096 and 1808 frames, at
    // offsets 0, 4096 and 8192.
    const std::uint32_t frames = std::min(slotFrames, frameCount - offset);
    std::optional<double> sampleTime;
    if (timing.sampleTime) sampleTime = *timing.sampleTime + offset;
    std::optional<std::uint64_t> hostTime;
    if (timing.hostTime) hostTime = *timing.hostTime + offsetNanoseconds(offset, rate);
    const CapturedAudioBuffer buffer{1, samples + offset, frames * static_cast<std::uint32_t>(sizeof(float))};
    queue_->enqueue({&buffer, 1}, frames, sampleTime, hostTime);
    offset += frames;
  }
}

}  // namespace lw
