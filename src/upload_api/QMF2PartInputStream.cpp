/*
 * Serves a part's bytes from chunks that a callback supplies on demand. read copies out of the
 * current chunk and pulls another only when that one is used up; rewind starts the source over,
 * and close ends the stream for good. The first failure is kept and blocks later reads.
 */
#include "upload_api/QMF2PartInputStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/Check.h"

namespace lw {
namespace {

const char* describe(QMF2PartStreamError::Case errorCase) {
  switch (errorCase) {
    case QMF2PartStreamError::Case::closed:
      return "part stream: chunk larger than the stream's capacity";
    case QMF2PartStreamError::Case::cancelled:
      return "part stream: cancelled";
  }
  LW_UNREACHABLE("every case is listed above");
}

}  // namespace

QMF2PartStreamError::QMF2PartStreamError(Case errorCase) : std::runtime_error(describe(errorCase)), case_(errorCase) {}

QMF2PartInputStream::QMF2PartInputStream(ChunkSource next, std::function<void()> restart)
    : next_(std::move(next)), restart_(std::move(restart)) {}

void QMF2PartInputStream::open() { opened_ = true; }

void QMF2PartInputStream::close() {
  if (closed_) return;
  closed_ = true;
  chunk_ = {};
  // The end counts only once the source has reported it: closing right after the last byte, before
  // a read returned 0, still records cancelled.
  if (!terminalError_ && !finished_) {
    terminalError_ = std::make_exception_ptr(QMF2PartStreamError(QMF2PartStreamError::Case::cancelled));
  }
}

void QMF2PartInputStream::rewind() {
  if (closed_ || terminalError_) return;
  restart_();
  // The old view is dropped because the restarted source may reuse the memory behind it.
  chunk_ = {};
  finished_ = false;
}

std::ptrdiff_t QMF2PartInputStream::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  // A close after the end left no error, so it reads as 0; an early close gives -1.
  if (closed_ || terminalError_) return terminalError_ ? -1 : 0;
  // An empty chunk carries nothing: the next one is pulled.
  while (chunk_.empty() && !finished_) {
    try {
      const std::optional<std::span<const std::uint8_t>> chunk = next_();
      if (!chunk) {
        finished_ = true;
      } else if (chunk->size() > static_cast<std::size_t>(kCapacity)) {
        throw QMF2PartStreamError(QMF2PartStreamError::Case::closed);
      } else {
        chunk_ = *chunk;
      }
    } catch (...) {
      terminalError_ = std::current_exception();
      return -1;
    }
  }
  if (finished_) return 0;
  const std::size_t count = std::min(buffer.size(), chunk_.size());
  std::memcpy(buffer.data(), chunk_.data(), count);
  // A full 65,536-byte chunk read through a 16,384-byte buffer lasts four reads; the fifth calls
  // the source again.
  chunk_ = chunk_.subspan(count);
  return static_cast<std::ptrdiff_t>(count);
}

bool QMF2PartInputStream::hasBytesAvailable() const { return !closed_ && !terminalError_ && !finished_; }

PartStreamStatus QMF2PartInputStream::streamStatus() const {
  if (!opened_) return PartStreamStatus::notOpen;
  // Closed outranks error: after an early close the status is closed while streamError holds the
  // cancellation.
  if (closed_) return PartStreamStatus::closed;
  if (terminalError_) return PartStreamStatus::error;
  if (finished_) return PartStreamStatus::atEnd;
  return PartStreamStatus::open;
}

std::exception_ptr QMF2PartInputStream::streamError() const { return terminalError_; }

}  // namespace lw
