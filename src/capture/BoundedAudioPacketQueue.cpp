#include "capture/BoundedAudioPacketQueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "capture/CaptureErrors.h"

namespace lw {
namespace {

static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::int32_t>::is_always_lock_free,
              "the real-time side needs lock-free atomics");

constexpr std::int64_t kSaturated = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kBytesPerSample = static_cast<std::int64_t>(PCMScalarType::float32);

// Only the producer writes the counters, so load-and-store cannot lose an update.
void addSaturating(std::atomic<std::int64_t>& counter, std::int64_t amount) noexcept {
  std::int64_t current = counter.load();
  std::int64_t next = 0;
  if (__builtin_add_overflow(current, amount, &next)) next = kSaturated;
  counter.store(next);
}

std::int64_t frameWidth(const AudioSampleFormat& format) {
  std::int64_t width = 0;
  if (format.channels <= 0 || __builtin_mul_overflow(format.channels, kBytesPerSample, &width)) {
    throw std::invalid_argument("packet queue: frame width not representable");
  }
  return width;
}

bool usableSampleTime(double sampleTime) {
  // 2^63 itself does not fit a signed 64-bit sample time.
  constexpr double kLimit = 9223372036854775808.0;
  return std::isfinite(sampleTime) && sampleTime >= 0 && sampleTime < kLimit && std::trunc(sampleTime) == sampleTime;
}

}  // namespace

BoundedAudioPacketQueue::BoundedAudioPacketQueue(AudioSampleFormat format, std::int32_t slotCount,
                                                 std::size_t slotCapacity)
    : slotCount_(slotCount), capacity_(slotCapacity), channels_(format.channels), sampleRate_(format.sampleRate) {
  if (format.layout != AudioPacketLayout::packedInterleaved) {
    throw std::invalid_argument("packet queue: only packed interleaved audio");
  }
  if (slotCount < 2) throw std::invalid_argument("packet queue: fewer than two slots");
  if (slotCapacity < 1) throw std::invalid_argument("packet queue: empty slots");
  std::size_t total = 0;
  if (__builtin_mul_overflow(std::size_t(slotCount), slotCapacity, &total)) {
    throw std::invalid_argument("packet queue: slots too large");
  }
  maximumPacketFrames_ = static_cast<std::int64_t>(slotCapacity / static_cast<std::size_t>(frameWidth(format)));
  // Default-initialised: the pages stay unmapped until written.
  storage_.reset(new std::byte[total]);
  metadata_.resize(static_cast<std::size_t>(slotCount));
}

void BoundedAudioPacketQueue::configureSampleRate(double rate) {
  bool usable = std::isfinite(rate) && std::round(rate) == rate && rate >= 8'000 && rate <= 384'000;
  if (!usable || acceptedPackets_.load() != 0) {
    throw MicrophoneCaptureError(MicrophoneCaptureError::Case::unsupportedFormat);
  }
  sampleRate_.store(static_cast<std::int64_t>(rate));
}

AudioSampleFormat BoundedAudioPacketQueue::format() const {
  AudioSampleFormat format;
  format.sampleRate = sampleRate_.load();
  format.channels = channels_;
  return format;
}

void BoundedAudioPacketQueue::drop(std::uint32_t frameCount) noexcept {
  addSaturating(droppedPackets_, 1);
  addSaturating(droppedFrames_, frameCount);
}

bool BoundedAudioPacketQueue::enqueue(std::span<const CapturedAudioBuffer> buffers, std::uint32_t frameCount,
                                      std::optional<double> sampleTime,
                                      std::optional<std::uint64_t> hostTime) noexcept {
  // An empty callback would reach the pipeline as an invalid packet and fail the whole track.
  if (frameCount == 0) return false;
  if (!sampleTime || !usableSampleTime(*sampleTime)) {
    drop(frameCount);
    return false;
  }
  const std::int32_t write = writeIndex_.load();
  const std::int32_t next = (write + 1) % slotCount_;
  if (readIndex_.load() == next) {
    // Full: what is queued stays queued, the newcomer is lost.
    drop(frameCount);
    return false;
  }
  std::uint64_t expectedBytes = 0;
  bool fits = buffers.size() == 1 && static_cast<std::int64_t>(buffers[0].channelCount) == channels_ &&
              buffers[0].data != nullptr &&
              !__builtin_mul_overflow(static_cast<std::uint64_t>(channels_) * kBytesPerSample,
                                      std::uint64_t{frameCount}, &expectedBytes) &&
              buffers[0].byteSize == expectedBytes && expectedBytes <= capacity_;
  if (!fits) {
    drop(frameCount);
    return false;
  }

  std::memcpy(slotBytes(write), buffers[0].data, expectedBytes);
  Metadata& slot = metadata_[static_cast<std::size_t>(write)];
  slot.byteCount = expectedBytes;
  slot.frameCount = frameCount;
  slot.sampleTime = static_cast<std::int64_t>(*sampleTime);
  slot.hostTime = hostTime.value_or(0);
  slot.droppedFramesBefore = static_cast<std::uint64_t>(droppedFrames_.load());
  // The slot is complete before the consumer can see it.
  writeIndex_.store(next);

  addSaturating(acceptedPackets_, 1);
  addSaturating(acceptedFrames_, frameCount);
  lastAcceptedFrameCount_.store(frameCount);
  hasLastAcceptedFrameCount_.store(1);

  if (hasFirstSampleTime_.load() == 0) {
    firstSampleTime_.store(slot.sampleTime);
    hasFirstSampleTime_.store(1);
  }
  lastSampleTime_.store(slot.sampleTime);
  hasLastSampleTime_.store(1);
  if (slot.hostTime != 0) {
    if (hasFirstHostTime_.load() == 0) {
      firstHostTime_.store(slot.hostTime);
      hasFirstHostTime_.store(1);
    }
    lastHostTime_.store(slot.hostTime);
    hasLastHostTime_.store(1);
  }

  std::int32_t depth = next - readIndex_.load();
  if (depth < 0) depth += slotCount_;
  std::int32_t mark = highWaterMark_.load();
  while (mark < depth && !highWaterMark_.compare_exchange_weak(mark, depth)) {
  }
  return true;
}

void BoundedAudioPacketQueue::touchSlots(std::size_t bytes) noexcept {
  const std::size_t count = std::min(bytes, capacity_);
  for (std::int32_t index = 0; index < slotCount_; ++index) std::memset(slotBytes(index), 0, count);
}

std::optional<CapturedAudioPacket> BoundedAudioPacketQueue::dequeue() {
  const std::int32_t read = readIndex_.load();
  if (read == writeIndex_.load()) return std::nullopt;
  const Metadata& slot = metadata_[static_cast<std::size_t>(read)];
  const std::byte* bytes = slotBytes(read);
  CapturedAudioPacket packet;
  packet.bytes.assign(bytes, bytes + slot.byteCount);
  packet.frameCount = slot.frameCount;
  packet.sampleTime = slot.sampleTime;
  packet.format = format();
  if (slot.hostTime != 0) packet.hostTime = slot.hostTime;
  packet.droppedFramesBefore = slot.droppedFramesBefore;
  // Only now may the producer reuse the slot.
  readIndex_.store((read + 1) % slotCount_);
  return packet;
}

BoundedAudioPacketQueue::Snapshot BoundedAudioPacketQueue::snapshot() const {
  Snapshot snapshot;
  std::int32_t write = writeIndex_.load();
  std::int32_t read = readIndex_.load();
  snapshot.depth = write >= read ? write - read : write + slotCount_ - read;
  snapshot.highWaterMark = highWaterMark_.load();
  snapshot.acceptedPackets = acceptedPackets_.load();
  snapshot.acceptedFrames = acceptedFrames_.load();
  snapshot.droppedPackets = droppedPackets_.load();
  snapshot.droppedFrames = droppedFrames_.load();
  // Flag first: a set flag guarantees its value was stored before it.
  if (hasFirstHostTime_.load() == 1) snapshot.firstHostTime = firstHostTime_.load();
  if (hasLastHostTime_.load() == 1) snapshot.lastHostTime = lastHostTime_.load();
  if (hasFirstSampleTime_.load() == 1) snapshot.firstSampleTime = firstSampleTime_.load();
  if (hasLastSampleTime_.load() == 1) snapshot.lastSampleTime = lastSampleTime_.load();
  if (hasLastAcceptedFrameCount_.load() == 1) {
    snapshot.lastAcceptedFrameCount = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(lastAcceptedFrameCount_.load(), 0, std::numeric_limits<std::uint32_t>::max()));
  }
  return snapshot;
}

}  // namespace lw
