#pragma once

// The body of a part upload: the HTTP transfer pulls the part's plaintext out as it sends it, one
// decrypted chunk at a time, on its own thread. However long the part, at most one decrypted
// chunk waits in memory, no plaintext touches the disk, and no thread waits on another.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>

namespace lw {

class QMF2PartStreamError : public std::runtime_error {
 public:
  enum class Case {
    closed,     // a chunk longer than the stream's capacity was handed over
    cancelled,  // the stream was closed before the part was complete
  };

  explicit QMF2PartStreamError(Case errorCase);
  Case errorCase() const { return case_; }

 private:
  Case case_;
};

enum class PartStreamStatus { notOpen, open, atEnd, closed, error };

// One attempt's body stream, read by one thread at a time.
class QMF2PartInputStream {
 public:
  // The part's next chunk of plaintext, valid until the next call; none at the end of the part.
  // Its errors fail the stream.
  using ChunkSource = std::function<std::optional<std::span<const std::uint8_t>>()>;

  static constexpr std::int64_t kCapacity = 65'536;

  // `restart` makes the source start over at the part's first chunk.
  QMF2PartInputStream(ChunkSource next, std::function<void()> restart);

  void open();
  // Nothing is pulled after a close.
  void close();
  // Reads the part again from its first byte, for a resend; a failure or a close stays.
  void rewind();

  // The count of bytes copied; 0 at the end of the part or for an empty buffer; −1 when the
  // stream failed (streamError tells why).
  std::ptrdiff_t read(std::span<std::uint8_t> buffer);
  bool hasBytesAvailable() const;
  PartStreamStatus streamStatus() const;
  std::exception_ptr streamError() const;

 private:
  ChunkSource next_;
  std::function<void()> restart_;
  std::span<const std::uint8_t> chunk_;
  bool opened_ = false;
  bool finished_ = false;
  bool closed_ = false;
  std::exception_ptr terminalError_;
};

}  // namespace lw
