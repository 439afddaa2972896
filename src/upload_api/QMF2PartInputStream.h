#pragma once

// The body of a part upload: the spool decrypts the stored part chunk by chunk into a pipe that
// holds one chunk at a time, and the HTTP transfer pulls the bytes out as it sends them. However
// long the part, at most one decrypted chunk waits in memory, and no plaintext touches the disk.
//
// Three parties meet here: the transfer's thread reads, the producer thread writes (inside the
// spool's streaming read), and whoever closes the stream or drops it. Every wait has a wake-up:
// a read is woken by a write, the end, a failure or a close; a write by the read that empties
// the frame, or by a close.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lw {

class QMF2PartStreamError : public std::runtime_error {
 public:
  enum class Case {
    closed,     // a chunk longer than the pipe's capacity was offered
    cancelled,  // the stream was closed, or its producer stopped, before the part was complete
  };

  explicit QMF2PartStreamError(Case errorCase);
  Case errorCase() const { return case_; }

 private:
  Case case_;
};

enum class PartStreamStatus { notOpen, open, atEnd, closed, error };

// The hand-off between one producer and one reader: at most one frame, at most `capacity` bytes.
class QMF2PartPipe {
 public:
  // A capacity of 0 or less is a fault of the caller.
  explicit QMF2PartPipe(std::int64_t capacity);

  // Stores the chunk as the next frame; waits while the previous frame is unread. Throws
  // `closed` for a chunk over the capacity, `cancelled` once the reader side closed.
  void write(std::span<const std::uint8_t> chunk);
  // Copies up to buffer.size() bytes of the pending frame, waiting for one when none is there;
  // 0 at the end of the part. A pending frame is delivered before an end or a failure is
  // reported; after that the failure is thrown.
  std::size_t read(std::span<std::uint8_t> buffer);

  // The producer is done; the reader sees the end once the last frame is read.
  void finish();
  // The producer failed: the first outcome stays.
  void fail(std::exception_ptr error);
  // The reader side is gone: drops the frame and wakes both sides.
  void closeForCancellation();

  PartStreamStatus status() const;
  bool hasBytesAvailable() const;
  std::exception_ptr terminalError() const;
  // Whether the producer waits for the reader to empty the frame, and the reader for a frame.
  bool producerWaitingForConsumer() const;
  bool consumerWaitingForProducer() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable writerWake_;
  std::condition_variable readerWake_;
  std::vector<std::uint8_t> frame_;
  bool framePending_ = false;
  std::size_t offset_ = 0;
  bool finished_ = false;
  bool closed_ = false;
  std::exception_ptr terminalError_;
  bool producerWaitingForConsumer_ = false;
  bool consumerWaitingForProducer_ = false;
};

// One attempt's body stream. The producer runs on a thread of its own from the first open, so
// that a transfer blocked in a read can never hold the very thread its bytes would come from.
class QMF2PartInputStream {
 public:
  using Consumer = std::function<void(std::span<const std::uint8_t>)>;
  // Writes the part's plaintext into the consumer; its errors fail the stream.
  using Producer = std::function<void(const Consumer&)>;

  static constexpr std::int64_t kCapacity = 65'536;

  QMF2PartInputStream(std::int64_t capacity, Producer producer);
  // Closes the stream and waits for the producer, which a closed pipe stops at its next write.
  ~QMF2PartInputStream();

  QMF2PartInputStream(const QMF2PartInputStream&) = delete;
  QMF2PartInputStream& operator=(const QMF2PartInputStream&) = delete;

  // Starts the producer once; after a close it starts nothing.
  void open();
  void close();

  // The count of bytes copied; 0 at the end of the part or for an empty buffer; −1 when the
  // stream failed (streamError tells why).
  std::ptrdiff_t read(std::span<std::uint8_t> buffer);
  bool hasBytesAvailable() const;
  PartStreamStatus streamStatus() const;
  std::exception_ptr streamError() const;

  // For tests of the hand-off.
  const QMF2PartPipe& pipe() const { return pipe_; }

 private:
  void produce(std::stop_token stop);

  QMF2PartPipe pipe_;
  Producer producer_;
  mutable std::mutex lifecycle_;
  bool opened_ = false;
  std::jthread producerThread_;
};

}  // namespace lw
