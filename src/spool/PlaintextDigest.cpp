#include "spool/PlaintextDigest.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/Crypto.h"
#include "core/Text.h"

namespace lw {

namespace {

// Small enough that the helper starts soon after the first read, large enough that handing a
// slice over costs nothing against hashing it (about 160 µs).
constexpr std::size_t kSliceBytes = 256 * 1024;
// Below this a part is hashed on the caller's thread: starting a thread costs about what the
// overlap would save.
constexpr std::size_t kHelperFromBytes = 1024 * 1024;

}  // namespace

struct PlaintextDigest::State {
  std::mutex mutex;
  std::condition_variable changed;
  const std::uint8_t* data = nullptr;
  std::size_t available = 0;
  std::size_t hashed = 0;
  bool complete = false;
  bool sliceInProgress = false;  // the hasher belongs to whoever set this
  bool stopping = false;
  std::exception_ptr failure;
  crypto::Sha256 hasher;
  std::optional<std::string> hex;
  std::thread helper;

  bool finished() const { return complete && hashed == available; }

  // Hashes the next slice when there is one and no one else is hashing; false when there is
  // nothing to do now. The lock is released while the slice is hashed.
  bool hashNextSlice(std::unique_lock<std::mutex>& lock) {
    if (sliceInProgress || failure || hashed >= available) return false;
    const std::span<const std::uint8_t> slice(data + hashed, std::min(kSliceBytes, available - hashed));
    sliceInProgress = true;
    lock.unlock();
    std::exception_ptr error;
    try {
      hasher.update(slice);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    sliceInProgress = false;
    if (error) {
      failure = error;
    } else {
      hashed += slice.size();
    }
    changed.notify_all();
    return true;
  }

  void runHelper() {
    std::unique_lock lock(mutex);
    while (!stopping && !failure && !finished()) {
      if (!hashNextSlice(lock)) changed.wait(lock);
    }
  }

  void stopHelper() {
    if (!helper.joinable()) return;
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    helper.join();
  }
};

PlaintextDigest::PlaintextDigest(const std::uint8_t* data, std::size_t expectedSize)
    : state_(std::make_unique<State>()) {
  state_->data = data;
  if (expectedSize >= kHelperFromBytes) {
    State* state = state_.get();
    try {
      state_->helper = std::thread([state] { state->runHelper(); });
    } catch (const std::system_error&) {
      // No thread to be had: the caller hashes it all when it asks for the digest.
    }
  }
}

PlaintextDigest::~PlaintextDigest() {
  if (state_) state_->stopHelper();
}

PlaintextDigest::PlaintextDigest(PlaintextDigest&&) noexcept = default;

PlaintextDigest& PlaintextDigest::operator=(PlaintextDigest&& other) noexcept {
  if (this != &other) {
    if (state_) state_->stopHelper();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PlaintextDigest::arrived(std::size_t total) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->available = std::max(state_->available, total);
  }
  state_->changed.notify_all();
}

void PlaintextDigest::moved(const std::uint8_t* data) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->sliceInProgress; });
  state_->data = data;
}

void PlaintextDigest::complete(std::size_t total) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->available = total;
    state_->complete = true;
  }
  state_->changed.notify_all();
}

const std::string& PlaintextDigest::hex() {
  State& state = *state_;
  {
    std::unique_lock lock(state.mutex);
    if (state.hex) return *state.hex;
    if (!state.complete) throw std::logic_error("digest taken before the plaintext was complete");
    while (!state.failure && !state.finished()) {
      if (!state.hashNextSlice(lock)) state.changed.wait(lock);
    }
  }
  state.stopHelper();
  if (state.failure) std::rethrow_exception(state.failure);
  state.hex = text::hexString(state.hasher.finish());
  return *state.hex;
}

}  // namespace lw
