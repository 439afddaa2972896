#include "spool/PlaintextPartBuffer.h"

#include <algorithm>
#include <stdexcept>

#include "core/Text.h"

namespace lw {

PlaintextPartBuffer::PlaintextPartBuffer(std::size_t capacity) : buffer_(capacity) {}

void PlaintextPartBuffer::arrived(std::size_t total) {
  total = std::min(total, buffer_.size());
  if (complete_ || total <= hashed_) return;
  hasher_.update(std::span<const std::uint8_t>(buffer_.data() + hashed_, total - hashed_));
  hashed_ = total;
}

void PlaintextPartBuffer::grow(std::size_t capacity) {
  crypto::WipedBuffer larger(capacity);
  std::copy_n(buffer_.data(), std::min(hashed_, capacity), larger.data());
  buffer_ = std::move(larger);
  hashed_ = std::min(hashed_, capacity);
}

void PlaintextPartBuffer::complete(std::size_t total) {
  if (complete_) return;
  total = std::min(total, buffer_.size());
  if (total < hashed_) {
    // Fewer bytes than arrived: the digest starts again over exactly those.
    hasher_ = crypto::Sha256();
    hashed_ = 0;
  }
  arrived(total);
  complete_ = true;
  hex_ = text::hexString(hasher_.finish());
}

std::span<const std::uint8_t> PlaintextPartBuffer::bytes() const {
  if (!complete_) throw std::logic_error("plaintext read before it was complete");
  return {buffer_.data(), hashed_};
}

const std::string& PlaintextPartBuffer::sha256() const {
  if (!complete_) throw std::logic_error("digest taken before the plaintext was complete");
  return *hex_;
}

}  // namespace lw
