#include "spool/PartChunkReadAhead.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "spool/SpoolError.h"
#include "spool/SpoolFiles.h"

namespace lw {

namespace {

constexpr std::size_t kLengthFieldBytes = 4;
constexpr auto kTagBytes = static_cast<std::size_t>(kEnvelopeTagBytes);
constexpr std::size_t kRecordBytes = kLengthFieldBytes + kEnvelopeChunkBytes + kTagBytes;
constexpr std::size_t kPageBytes = 4096;

// Below this many chunks (1 MiB) setting up the helper's share of a part (its slots, descriptor
// and cipher) and waking it costs about what it saves; parts of ordinary length (a few chunks) are
// read by the calling thread alone.
constexpr std::int64_t kHelpedMinimumChunks = 16;
// The helper opens chunks 1, 3, 5, … within this many chunks past the one being handed on, so the
// two threads rarely want the same chunk; its slots hold those and the one being handed on.
constexpr std::int64_t kHelperReach = 4;
constexpr std::size_t kHelperSlots = 3;
// About three chunks' work at full speed: a helper that holds a chunk longer is not running, and
// the reading thread opens that chunk itself rather than wait a scheduler's slice for it. The same
// bound lets the helper give up on a reading thread that stopped moving (a slow consumer).
constexpr auto kLongestWait = std::chrono::microseconds(50);

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

std::int64_t recordOffset(const PartChunkRecords& records, std::int64_t index) {
  return static_cast<std::int64_t>(records.header.size()) +
         index * static_cast<std::int64_t>(kRecordBytes);
}

// pread until the span is full or the file ends: the count read.
std::size_t readAt(int file, std::span<std::uint8_t> buffer, std::int64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t count = ::pread(file, buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  return done;
}

void readAlone(const PartChunkRecords& records, crypto::AesGcmContext& cipher,
               const PartChunkConsumer& consumer) {
  PartChunkBuffer buffer;
  for (std::int64_t index = 0; index < records.chunkCount; ++index) {
    consumer(buffer.open(records, cipher, index));
  }
}

bool isHelperChunk(std::int64_t index) { return index % 2 == 1; }

}  // namespace

PartChunkBuffer::PartChunkBuffer() : bytes_(kRecordBytes + kPageBytes - 1) {}

std::span<const std::uint8_t> PartChunkBuffer::open(const PartChunkRecords& records,
                                                    crypto::AesGcmContext& cipher,
                                                    std::int64_t index) {
  const std::int64_t length = expectedChunkLength(index, records.chunkCount, records.plaintextLength);
  const auto size = static_cast<std::size_t>(length);
  const std::int64_t offset = recordOffset(records, index);
  const auto start = reinterpret_cast<std::uintptr_t>(bytes_.data());
  const std::size_t lead =
      (kPageBytes - start % kPageBytes + static_cast<std::size_t>(offset) % kPageBytes) % kPageBytes;
  const std::span<std::uint8_t> record(bytes_.data() + lead, kLengthFieldBytes + size + kTagBytes);
  if (readAt(records.file, record, offset) != record.size() ||
      *readUInt32BigEndian(record, 0) != static_cast<std::uint64_t>(length)) {
    fail(SpoolError::Case::envelopeMalformed);
  }
  // Opened in place: the chunk stays in one buffer while it is read, opened and handed on.
  const std::span<std::uint8_t> plain = record.subspan(kLengthFieldBytes, size);
  bool opened = false;
  try {
    const auto aad = makeChunkAAD(records.header, index, length);
    opened = cipher.open(makeChunkNonce(index), aad, plain, record.subspan(kLengthFieldBytes + size),
                         plain);
  } catch (const std::exception&) {
    opened = false;
  }
  if (!opened) fail(SpoolError::Case::authenticationFailed);
  return plain;
}

// What the reading thread and the helper share for one part. The helper keeps it alive while it
// works, so it owns copies of all it reads: its own descriptor, the header and a cipher context.
struct PartReadAhead::Job {
  enum State : std::uint8_t { unclaimed, helperOpening, helperOpened, helperFailed, reader };

  Job(const PartChunkRecords& source, const crypto::SecureBytes& partKey)
      : file(::fcntl(source.file, F_DUPFD_CLOEXEC, 0)),
        header(source.header.begin(), source.header.end()),
        records{file.get(), header, source.chunkCount, source.plaintextLength},
        cipher(partKey),
        states(std::make_unique<std::atomic<std::uint8_t>[]>(
            static_cast<std::size_t>(source.chunkCount))),
        slotOf(static_cast<std::size_t>(source.chunkCount), 0) {
    for (auto& free : slotFree) free = true;
  }

  // Whether the helper opened chunk `index`: then `slot` holds it. Otherwise the reading thread
  // opens it itself: it was never claimed, the helper failed on it (reading it again gives the
  // error), or the helper held it for too long and lost it.
  bool takeFromHelper(std::int64_t index, std::size_t& slot) {
    std::atomic<std::uint8_t>& state = states[index];
    std::uint8_t seen = unclaimed;
    if (state.compare_exchange_strong(seen, reader, std::memory_order_acq_rel)) return false;
    const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    for (;;) {
      if (seen == helperOpened) {
        slot = slotOf[index];
        return true;
      }
      if (seen == helperFailed) return false;
      if (std::chrono::steady_clock::now() >= deadline &&
          state.compare_exchange_strong(seen, reader, std::memory_order_acq_rel)) {
        return false;
      }
      seen = state.load(std::memory_order_acquire);
    }
  }

  FileDescriptor file;
  EnvelopeBytes header;
  PartChunkRecords records;
  crypto::AesGcmContext cipher;
  std::unique_ptr<std::atomic<std::uint8_t>[]> states;
  std::vector<std::size_t> slotOf;  // written before a chunk's state turns helperOpened
  std::array<PartChunkBuffer, kHelperSlots> slots;
  std::array<std::span<const std::uint8_t>, kHelperSlots> opened;
  std::array<std::atomic<bool>, kHelperSlots> slotFree;
  std::atomic<std::int64_t> next{0};  // the chunk the reading thread hands on next
  std::atomic<bool> closed{false};
};

PartReadAhead::PartReadAhead() = default;

PartReadAhead::~PartReadAhead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_.reset();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void PartReadAhead::readChunks(const PartChunkRecords& records, const crypto::SecureBytes& partKey,
                               crypto::AesGcmContext& cipher, const PartChunkConsumer& consumer) {
  std::shared_ptr<Job> job;
  try {
    job = std::make_shared<Job>(records, partKey);
  } catch (const std::exception&) {
    job.reset();  // no memory or cipher for a helper: the caller reads alone
  }
  if (job == nullptr || !job->file.valid() || !offer(job)) {
    readAlone(records, cipher, consumer);
    return;
  }
  // However the read ends, the helper lets go of the part at its next look.
  struct Withdrawal {
    PartReadAhead& owner;
    const std::shared_ptr<Job>& job;
    ~Withdrawal() { owner.withdraw(job); }
  } withdrawal{*this, job};

  PartChunkBuffer own;
  for (std::int64_t index = 0; index < records.chunkCount; ++index) {
    std::size_t slot = 0;
    const bool helped = job->takeFromHelper(index, slot);
    const std::span<const std::uint8_t> plain =
        helped ? job->opened[slot] : own.open(records, cipher, index);
    job->next.store(index + 1, std::memory_order_release);
    consumer(plain);
    if (helped) job->slotFree[slot].store(true, std::memory_order_release);
  }
}

bool PartReadAhead::offer(const std::shared_ptr<Job>& job) {
  {
    const std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return false;  // no thread to be had: the caller reads alone
      }
    }
    pending_ = job;
  }
  wake_.notify_one();
  return true;
}

void PartReadAhead::withdraw(const std::shared_ptr<Job>& job) {
  job->closed.store(true, std::memory_order_release);
  const std::lock_guard lock(mutex_);
  if (pending_ == job) pending_.reset();
}

void PartReadAhead::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pending_ != nullptr; });
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(pending_);
    lock.unlock();
    help(*job);
    job.reset();  // a part the reading thread is done with is wiped here, outside the lock
    lock.lock();
  }
}

void PartReadAhead::help(Job& job) {
  for (;;) {
    const std::int64_t next = job.next.load(std::memory_order_acquire);
    std::int64_t first = next + 1;
    if (!isHelperChunk(first)) ++first;
    if (first >= job.records.chunkCount) return;  // nothing left that it would take

    std::optional<std::size_t> slot;
    for (std::size_t candidate = 0; candidate < kHelperSlots && !slot; ++candidate) {
      if (job.slotFree[candidate].load(std::memory_order_acquire)) slot = candidate;
    }
    std::optional<std::int64_t> claimed;
    for (std::int64_t index = first; slot && !claimed && index < job.records.chunkCount &&
                                     index <= next + kHelperReach;
         index += 2) {
      std::uint8_t seen = Job::unclaimed;
      if (job.states[index].compare_exchange_strong(seen, Job::helperOpening,
                                                    std::memory_order_acq_rel)) {
        claimed = index;
      }
    }
    if (!claimed) {
      // Waits a little for the reading thread to move on or free a slot; a reading thread that
      // stays put (a slow consumer, or not scheduled) does without the helper.
      const bool hadSlot = slot.has_value();
      const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
      bool moved = false;
      while (!moved && std::chrono::steady_clock::now() < deadline) {
        if (job.closed.load(std::memory_order_acquire) || job.next.load(std::memory_order_acquire) != next) {
          moved = true;
        }
        for (std::size_t candidate = 0; !hadSlot && candidate < kHelperSlots; ++candidate) {
          if (job.slotFree[candidate].load(std::memory_order_acquire)) moved = true;
        }
      }
      if (!moved || job.closed.load(std::memory_order_acquire)) return;
      continue;
    }

    const std::size_t index = static_cast<std::size_t>(*claimed);
    job.slotFree[*slot].store(false, std::memory_order_relaxed);
    bool opened = false;
    try {
      job.opened[*slot] = job.slots[*slot].open(job.records, job.cipher, *claimed);
      opened = true;
    } catch (...) {
      // The reading thread opens this chunk again itself, for the error that gives.
    }
    job.slotOf[index] = *slot;
    std::uint8_t seen = Job::helperOpening;
    const bool handedOver = job.states[index].compare_exchange_strong(
        seen, opened ? Job::helperOpened : Job::helperFailed, std::memory_order_acq_rel);
    if (!handedOver || !opened) job.slotFree[*slot].store(true, std::memory_order_release);
    if (!opened || job.closed.load(std::memory_order_acquire)) return;
  }
}

void readPartChunks(const PartChunkRecords& records, const crypto::SecureBytes& partKey,
                    crypto::AesGcmContext& cipher, PartReadAhead* readAhead,
                    const PartChunkConsumer& consumer) {
  if (readAhead != nullptr && records.chunkCount >= kHelpedMinimumChunks) {
    readAhead->readChunks(records, partKey, cipher, consumer);
  } else {
    readAlone(records, cipher, consumer);
  }
}

}  // namespace lw
