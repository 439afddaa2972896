/*
 * Moves a file to or from memory in slots through a ring, with a helper thread working ahead of or
 * behind the caller. When reading, slots are claimed in file order, the caller takes each with
 * `acquire`, and `release` lets the ring be reused. When writing, the caller fills `room`, hands
 * it over with `submit`, and calls `finish` at the end. Both threads claim slots under one mutex
 * but do the file work outside it, and the first error stops further claims.
 */
#include "spool/SpoolFileStreams.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/Check.h"

namespace lw {

namespace {

// Reads until `buffer` is full or the file ends; returns the bytes read.
std::size_t preadFully(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + done));
    // A signal before any byte moved is no failure; the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void pwriteFully(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no `errno`, so it is reported as EIO instead of looping forever.
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "write");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Slot counts round up: 10 bytes in slots of 4 make 3 slots, the last of 2 bytes. A 10-byte ring
// for a 20-byte file gets 2 slots and leaves 2 bytes unused.
SlottedFileTransfer::SlottedFileTransfer(int fd, Direction direction, std::span<std::uint8_t> ring,
                                         std::size_t slotBytes, std::uint64_t origin,
                                         std::uint64_t total)
    : fd_(fd),
      direction_(direction),
      ring_(ring),
      slotBytes_(slotBytes),
      origin_(origin),
      total_(total),
      slotCount_(slotBytes == 0 ? 0 : (total + slotBytes - 1) / slotBytes),
      // A ring that holds the whole file may end in a short slot, the file's last; one that
      // wraps uses only whole slots.
      ringSlots_(slotBytes == 0                ? 0
                 : ring.size() >= total ? (ring.size() + slotBytes - 1) / slotBytes
                                        : ring.size() / slotBytes) {
  if (slotBytes_ == 0 || ringSlots_ == 0) LW_UNREACHABLE("a slotted transfer needs room");
  slots_.resize(ringSlots_);
  // Started last, because `run` uses `slots_` at once.
  helper_ = std::thread([this] { run(); });
}

SlottedFileTransfer::~SlottedFileTransfer() {
  {
    const std::lock_guard guard(mutex_);
    // Set under the mutex, so the helper cannot miss it between testing its condition and going to
    // sleep. It then quits even with submitted slots unwritten, so a writer calls `finish` first.
    stopping_ = true;
  }
  work_.notify_all();
  helper_.join();
}

std::span<std::uint8_t> SlottedFileTransfer::memoryOf(std::uint64_t k) const {
  const auto start = static_cast<std::size_t>((k % ringSlots_) * slotBytes_);
  return ring_.subspan(start, std::min(slotBytes_, ring_.size() - start));
}

std::size_t SlottedFileTransfer::lengthOf(std::uint64_t k) const {
  // Needs `k < slotCount_`; past that the unsigned subtraction would wrap.
  return static_cast<std::size_t>(std::min<std::uint64_t>(slotBytes_, total_ - k * slotBytes_));
}

bool SlottedFileTransfer::claimableLocked() const {
  if (error_ || nextToMove_ >= slotCount_) return false;
  // A read may run ahead only until it would overwrite an unreleased slot: with 3 ring slots and
  // `released_` at 2, slot 4 may be read but slot 5 must wait.
  return direction_ == Direction::read ? nextToMove_ < released_ + ringSlots_
                                       : nextToMove_ < submitted_;
}

bool SlottedFileTransfer::callerMayMoveLocked() const {
  // While a write is under way the caller waits instead of starting a second one; reads may
  // overlap.
  return claimableLocked() && (direction_ == Direction::read || movesInProgress_ == 0);
}

void SlottedFileTransfer::waitForProgress(std::unique_lock<std::mutex>& guard) {
  constexpr int kSpins = 20'000;
  // Taken while the mutex is still held, so a move that ends right after the unlock changes the
  // count and is not missed.
  const std::uint64_t seen = progress_.load(std::memory_order_acquire);
  guard.unlock();
  for (int spin = 0; progress_.load(std::memory_order_acquire) == seen; ++spin) {
    if (spin < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
  guard.lock();
}

void SlottedFileTransfer::moveNextLocked(std::unique_lock<std::mutex>& guard) {
  const std::uint64_t k = nextToMove_++;
  ++movesInProgress_;
  Slot& slot = slots_[k % ringSlots_];
  // Clears the previous lap's `done`, so `acquire` cannot take the old contents for slot `k`. For
  // a write, `submit` has already filled the entry.
  if (direction_ == Direction::read) slot = Slot{k, false, false, 0};
  const std::size_t count = direction_ == Direction::read ? lengthOf(k) : slot.bytes;
  const std::span<std::uint8_t> memory = memoryOf(k).first(std::min(count, memoryOf(k).size()));
  guard.unlock();
  std::exception_ptr error;
  std::size_t moved = 0;
  try {
    if (direction_ == Direction::read) {
      moved = preadFully(fd_, memory, origin_ + k * slotBytes_);
    } else {
      pwriteFully(fd_, memory, origin_ + k * slotBytes_);
      moved = memory.size();
    }
  } catch (...) {
    error = std::current_exception();
  }
  guard.lock();
  if (error && !error_) error_ = error;
  // Marks this slot alone, so slots read well before the failure can still be handed out.
  slot.failed = error != nullptr;
  slot.bytes = moved;
  slot.done = true;
  ++movesDone_;
  --movesInProgress_;
  progress_.fetch_add(1, std::memory_order_release);
}

void SlottedFileTransfer::run() {
  std::unique_lock guard(mutex_);
  for (;;) {
    work_.wait(guard, [&] { return stopping_ || claimableLocked(); });
    if (stopping_) return;
    moveNextLocked(guard);
  }
}

// The caller never sleeps on the helper: it takes over a slot not begun, and only waits while
// the helper finishes the one it holds.
std::span<const std::uint8_t> SlottedFileTransfer::acquire(std::uint64_t k) {
  if (k >= slotCount_) return {};
  std::unique_lock guard(mutex_);
  for (;;) {
    const Slot& slot = slots_[k % ringSlots_];
    // Tested before `error_`, so good data ahead of a failed slot still reaches the caller. A file
    // shorter than expected shows up as a shorter span.
    if (nextToMove_ > k && slot.index == k && slot.done) {
      if (slot.failed) std::rethrow_exception(error_);
      return memoryOf(k).first(slot.bytes);
    }
    if (error_) std::rethrow_exception(error_);
    // The slot moved may be an earlier one than `k`; the loop goes on until `k` itself is done.
    if (nextToMove_ <= k && callerMayMoveLocked()) {
      moveNextLocked(guard);
      continue;
    }
    waitForProgress(guard);
  }
}

void SlottedFileTransfer::release(std::uint64_t k) {
  {
    const std::lock_guard guard(mutex_);
    // Frees the slots before `k`, not `k` itself; `max` keeps a late, smaller value from taking
    // room back.
    released_ = std::max(released_, k);
  }
  work_.notify_one();
}

std::span<std::uint8_t> SlottedFileTransfer::room(std::uint64_t k) {
  std::unique_lock guard(mutex_);
  for (;;) {
    if (error_) std::rethrow_exception(error_);
    // The first lap finds the ring empty. After that the slot's last user must be written out:
    // with 2 ring slots, `room(2)` waits for slot 0.
    if (k < ringSlots_ || slots_[k % ringSlots_].done) return memoryOf(k);
    if (callerMayMoveLocked()) {
      moveNextLocked(guard);
      continue;
    }
    waitForProgress(guard);
  }
}

void SlottedFileTransfer::submit(std::uint64_t k, std::size_t count) {
  {
    const std::lock_guard guard(mutex_);
    slots_[k % ringSlots_] = Slot{k, false, false, count};
    // Slots must be submitted in order without gaps, since every index below `submitted_` counts
    // as ready to write.
    submitted_ = k + 1;
  }
  work_.notify_one();
}

void SlottedFileTransfer::finish() {
  std::unique_lock guard(mutex_);
  for (;;) {
    if (error_) std::rethrow_exception(error_);
    // Counts completed moves, not claimed ones, so a write still in the helper's hands holds this
    // back.
    if (movesDone_ == submitted_) return;
    if (callerMayMoveLocked()) {
      moveNextLocked(guard);
      continue;
    }
    waitForProgress(guard);
  }
}

}  // namespace lw
