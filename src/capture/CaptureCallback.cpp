#include "capture/CaptureCallback.h"

#include <algorithm>

namespace lw {

void CaptureInput::deliver(const float* samples, std::uint32_t frameCount, CaptureCallbackTiming timing) noexcept {
  if (!gate_.isOpen() || frameCount == 0 || samples == nullptr) return;
  if (policy_ == HostTimePolicy::required && !timing.hostTime) timing.sampleTime.reset();

  const auto slotFrames = static_cast<std::uint32_t>(std::max<std::int64_t>(1, queue_->maximumPacketFrames()));
  const auto rate = static_cast<std::uint64_t>(queue_->format().sampleRate);
  std::uint32_t offset = 0;
  while (offset < frameCount) {
    const std::uint32_t frames = std::min(slotFrames, frameCount - offset);
    std::optional<double> sampleTime;
    if (timing.sampleTime) sampleTime = *timing.sampleTime + offset;
    std::optional<std::uint64_t> hostTime;
    if (timing.hostTime) {
      // offset < 2^32 and 10^9 < 2^30: the product fits 64 bits.
      hostTime = *timing.hostTime + (rate == 0 ? 0 : std::uint64_t{offset} * 1'000'000'000u / rate);
    }
    const CapturedAudioBuffer buffer{1, samples + offset, frames * static_cast<std::uint32_t>(sizeof(float))};
    queue_->enqueue({&buffer, 1}, frames, sampleTime, hostTime);
    offset += frames;
  }
}

}  // namespace lw
