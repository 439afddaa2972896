#pragma once

// A file read or written in slots on a second thread while the caller hashes, seals or opens the
// slots before or after: the copy to and from the kernel overlaps the cipher's work instead of
// adding to it. Whenever the caller needs a slot the helper has not begun, it moves that slot
// itself rather than wait for the helper to be scheduled, so a busy machine costs the overlap,
// never more. Plain pread and pwrite calls on the caller's descriptor, no mapping: a file that
// another process shortens meanwhile reads short, which the caller sees. One caller thread; the
// descriptor must stay open while the object lives.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace lw {

class SlottedFileTransfer {
 public:
  enum class Direction { read, write };
  // Slot k is the file's bytes from `origin + k * slotBytes`, `slotBytes` long (the last one
  // shorter), `total` bytes in all; in memory it lies at ring[(k % ring slots) * slotBytes], the
  // ring holding as many whole slots as fit (or the whole file, its last slot short). Reading, the helper reads the slots in order as far as the caller has released
  // them; writing, it writes the slots the caller has submitted.
  SlottedFileTransfer(int fd, Direction direction, std::span<std::uint8_t> ring,
                      std::size_t slotBytes, std::uint64_t origin, std::uint64_t total);
  // Stops the helper (slots not moved yet stay so) and waits for it.
  ~SlottedFileTransfer();
  SlottedFileTransfer(const SlottedFileTransfer&) = delete;
  SlottedFileTransfer& operator=(const SlottedFileTransfer&) = delete;

  std::uint64_t slotCount() const { return slotCount_; }
  // Reading: slot k, once read (fewer bytes than asked where the file ended). A read error is
  // rethrown.
  std::span<const std::uint8_t> acquire(std::uint64_t k);
  // Reading: the memory of the slots before k may take later ones.
  void release(std::uint64_t k);
  // Writing: the memory of slot k, once the slot before it in the ring is written.
  std::span<std::uint8_t> room(std::uint64_t k);
  // Writing: slot k is filled with `count` bytes; slots are submitted in order.
  void submit(std::uint64_t k, std::size_t count);
  // Writing: waits until every submitted slot is written. A write error is rethrown.
  void finish();

 private:
  struct Slot {
    std::uint64_t index = 0;
    bool done = false;
    bool failed = false;
    std::size_t bytes = 0;
  };

  void run();
  bool claimableLocked() const;
  // Whether the caller may move the next slot itself: reads run side by side, but writes to one
  // file only wait on each other, so the caller writes only while the helper does not.
  bool callerMayMoveLocked() const;
  // Waits, the lock released, until some move finishes: spinning at first, since a slot takes
  // well under a millisecond, then yielding, should the helper have lost its processor.
  void waitForProgress(std::unique_lock<std::mutex>& guard);
  // Moves the next slot in order with the lock released meanwhile; the lock is held again after.
  void moveNextLocked(std::unique_lock<std::mutex>& guard);
  std::span<std::uint8_t> memoryOf(std::uint64_t k) const;
  std::size_t lengthOf(std::uint64_t k) const;

  int fd_;
  Direction direction_;
  std::span<std::uint8_t> ring_;
  std::size_t slotBytes_;
  std::uint64_t origin_;
  std::uint64_t total_;
  std::uint64_t slotCount_;
  std::uint64_t ringSlots_;

  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<Slot> slots_;
  // Reading: the slots before `released_` may be overwritten. Writing: those before `submitted_`
  // hold their bytes.
  std::uint64_t released_ = 0;
  std::uint64_t submitted_ = 0;
  std::uint64_t nextToMove_ = 0;
  std::uint64_t movesDone_ = 0;
  std::uint64_t movesInProgress_ = 0;
  std::atomic<std::uint64_t> progress_{0};
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread helper_;
};

}  // namespace lw
