#include "spool/PlaintextPartBuffer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/Crypto.h"
#include "core/Text.h"

namespace lw {

namespace {

// Small enough that the helper starts soon after the first read, large enough that handing a
// slice over (a copy of the hasher) costs nothing against hashing it.
constexpr std::size_t kSliceBytes = 256 * 1024;
// Hashing a slice takes about 170 µs: a helper that has not finished one after this is not
// running, and the caller hashes the slice itself rather than wait for it.
constexpr auto kPatience = std::chrono::milliseconds(1);
// Below this a part is hashed on the caller's thread: starting a thread costs about what the
// overlap would save.
constexpr std::size_t kHelperFromBytes = 1024 * 1024;

// The helpers still running. The process does not end under one: its hashing uses OpenSSL, which
// is torn down at exit after this (made after OpenSSL was first used) is destroyed.
class LiveHelpers {
 public:
  ~LiveHelpers() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return count_ == 0; });
  }
  void started() {
    const std::lock_guard lock(mutex_);
    ++count_;
  }
  // The helper's last touch of anything shared.
  void ended() {
    const std::lock_guard lock(mutex_);
    --count_;
    ended_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int count_ = 0;
};

LiveHelpers& liveHelpers() {
  static LiveHelpers helpers;
  return helpers;
}

}  // namespace

struct PlaintextPartBuffer::State {
  explicit State(std::size_t capacity) : buffer(capacity) {}

  std::mutex mutex;
  std::condition_variable changed;
  crypto::WipedBuffer buffer;
  std::size_t available = 0;
  std::size_t hashed = 0;
  bool complete = false;
  int slicesInProgress = 0;
  bool stopping = false;
  std::exception_ptr failure;
  crypto::Sha256 hasher;  // over the first `hashed` bytes
  std::optional<std::string> hex;

  bool finished() const { return complete && hashed == available; }

  // Hashes the next slice on a copy of the hasher, which replaces it unless someone else finished
  // that slice first. The caller may `race` a slice another has begun. False when there is nothing
  // to do now. The lock is released while the slice is hashed.
  bool hashNextSlice(std::unique_lock<std::mutex>& lock, bool race) {
    if (failure || hashed >= available || (slicesInProgress > 0 && !race)) return false;
    const std::size_t start = hashed;
    const std::span<const std::uint8_t> slice(buffer.data() + start,
                                              std::min(kSliceBytes, available - start));
    ++slicesInProgress;
    std::optional<crypto::Sha256> mine;
    std::exception_ptr error;
    try {
      mine.emplace(hasher.copy());
      lock.unlock();
      mine->update(slice);
    } catch (...) {
      error = std::current_exception();
    }
    if (!lock.owns_lock()) lock.lock();
    --slicesInProgress;
    if (error) {
      failure = error;
    } else if (hashed == start) {
      hasher = std::move(*mine);
      hashed += slice.size();
    }
    changed.notify_all();
    return true;
  }

  void runHelper() {
    std::unique_lock lock(mutex);
    while (!stopping && !failure && !finished()) {
      if (!hashNextSlice(lock, false)) changed.wait(lock);
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
  }
};

PlaintextPartBuffer::PlaintextPartBuffer(std::size_t capacity)
    : state_(std::make_shared<State>(capacity)) {
  if (capacity < kHelperFromBytes) return;
  LiveHelpers& helpers = liveHelpers();
  helpers.started();
  try {
    // The helper holds the state, bytes included, for as long as it runs: no one waits for it.
    std::thread([state = state_, &helpers]() mutable {
      state->runHelper();
      state.reset();
      helpers.ended();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the caller hashes it all when it asks for the digest.
    helpers.ended();
  }
}

PlaintextPartBuffer::~PlaintextPartBuffer() {
  if (state_) state_->stop();
}

PlaintextPartBuffer::PlaintextPartBuffer(PlaintextPartBuffer&&) noexcept = default;

PlaintextPartBuffer& PlaintextPartBuffer::operator=(PlaintextPartBuffer&& other) noexcept {
  if (this != &other) {
    if (state_) state_->stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::uint8_t* PlaintextPartBuffer::data() { return state_->buffer.data(); }

std::size_t PlaintextPartBuffer::capacity() const { return state_->buffer.size(); }

void PlaintextPartBuffer::arrived(std::size_t total) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->available = std::max(state_->available, std::min(total, state_->buffer.size()));
  }
  state_->changed.notify_all();
}

void PlaintextPartBuffer::grow(std::size_t capacity) {
  State& state = *state_;
  crypto::WipedBuffer larger(capacity);
  std::unique_lock lock(state.mutex);
  // A slice reads the old bytes until it ends.
  state.changed.wait(lock, [&] { return state.slicesInProgress == 0; });
  std::copy_n(state.buffer.data(), std::min(state.available, capacity), larger.data());
  state.buffer = std::move(larger);
}

void PlaintextPartBuffer::complete(std::size_t total) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->available = std::min(total, state_->buffer.size());
    state_->complete = true;
  }
  state_->changed.notify_all();
}

std::span<const std::uint8_t> PlaintextPartBuffer::bytes() const {
  const std::lock_guard lock(state_->mutex);
  if (!state_->complete) throw std::logic_error("plaintext read before it was complete");
  return {state_->buffer.data(), state_->available};
}

const std::string& PlaintextPartBuffer::sha256() const {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  if (state.hex) return *state.hex;
  if (!state.complete) throw std::logic_error("digest taken before the plaintext was complete");
  while (!state.failure && !state.finished()) {
    if (state.hashNextSlice(lock, false)) continue;
    // The helper is on a slice, which takes it well under this; if it has not come back by then
    // it is not running, and the slice is done here too.
    const std::size_t before = state.hashed;
    if (!state.changed.wait_for(lock, kPatience,
                                [&] { return state.hashed != before || state.failure; })) {
      state.hashNextSlice(lock, true);
    }
  }
  if (state.failure) std::rethrow_exception(state.failure);
  state.hex = text::hexString(state.hasher.finish());
  return *state.hex;
}

}  // namespace lw
