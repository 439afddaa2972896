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
      return "part stream: chunk larger than the pipe";
    case QMF2PartStreamError::Case::cancelled:
      return "part stream: cancelled";
  }
  LW_UNREACHABLE("every case is listed above");
}

std::exception_ptr cancelledError() {
  return std::make_exception_ptr(QMF2PartStreamError(QMF2PartStreamError::Case::cancelled));
}

}  // namespace

QMF2PartStreamError::QMF2PartStreamError(Case errorCase) : std::runtime_error(describe(errorCase)), case_(errorCase) {}

QMF2PartPipe::QMF2PartPipe(std::int64_t capacity) : capacity_(static_cast<std::size_t>(capacity)) {
  if (capacity <= 0) LW_UNREACHABLE("a pipe holds at least one byte");
}

void QMF2PartPipe::write(std::span<const std::uint8_t> chunk) {
  if (chunk.size() > capacity_) throw QMF2PartStreamError(QMF2PartStreamError::Case::closed);
  std::unique_lock lock(mutex_);
  while (!closed_ && framePending_) {
    producerWaitingForConsumer_ = true;
    writerWake_.wait(lock);
  }
  if (closed_) throw QMF2PartStreamError(QMF2PartStreamError::Case::cancelled);
  // The frame's storage changes only here, while no frame is pending: a reader copies from it
  // outside the lock.
  frame_.assign(chunk.begin(), chunk.end());
  framePending_ = true;
  offset_ = 0;
  const bool wake = std::exchange(consumerWaitingForProducer_, false);
  lock.unlock();
  if (wake) readerWake_.notify_one();
}

std::size_t QMF2PartPipe::read(std::span<std::uint8_t> buffer) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) {
      if (terminalError_) std::rethrow_exception(terminalError_);
      return 0;
    }
    if (framePending_) break;
    if (terminalError_) std::rethrow_exception(terminalError_);
    if (finished_) return 0;
    consumerWaitingForProducer_ = true;
    readerWake_.wait(lock);
  }
  const std::size_t start = offset_;
  const std::size_t count = std::min(buffer.size(), frame_.size() - start);
  offset_ = start + count;
  const bool emptied = offset_ == frame_.size();
  lock.unlock();
  std::memcpy(buffer.data(), frame_.data() + start, count);
  if (emptied) {
    lock.lock();
    // A close meanwhile already dropped the frame.
    if (!closed_) {
      framePending_ = false;
      offset_ = 0;
    }
    const bool wake = std::exchange(producerWaitingForConsumer_, false);
    lock.unlock();
    if (wake) writerWake_.notify_one();
  }
  return count;
}

void QMF2PartPipe::finish() {
  std::unique_lock lock(mutex_);
  if (closed_ || finished_ || terminalError_) return;
  finished_ = true;
  const bool wake = std::exchange(consumerWaitingForProducer_, false);
  lock.unlock();
  if (wake) readerWake_.notify_one();
}

void QMF2PartPipe::fail(std::exception_ptr error) {
  std::unique_lock lock(mutex_);
  if (closed_ || finished_ || terminalError_) return;
  terminalError_ = std::move(error);
  finished_ = true;
  const bool wake = std::exchange(consumerWaitingForProducer_, false);
  lock.unlock();
  if (wake) readerWake_.notify_one();
}

void QMF2PartPipe::closeForCancellation() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  framePending_ = false;
  offset_ = 0;
  if (!terminalError_ && !finished_) terminalError_ = cancelledError();
  const bool wakeWriter = std::exchange(producerWaitingForConsumer_, false);
  const bool wakeReader = std::exchange(consumerWaitingForProducer_, false);
  lock.unlock();
  if (wakeWriter) writerWake_.notify_one();
  if (wakeReader) readerWake_.notify_one();
}

PartStreamStatus QMF2PartPipe::status() const {
  std::lock_guard lock(mutex_);
  if (closed_) return PartStreamStatus::closed;
  if (framePending_) return PartStreamStatus::open;
  if (terminalError_) return PartStreamStatus::error;
  if (finished_) return PartStreamStatus::atEnd;
  return PartStreamStatus::open;
}

bool QMF2PartPipe::hasBytesAvailable() const {
  std::lock_guard lock(mutex_);
  if (framePending_) return true;
  if (closed_ || terminalError_) return false;
  return !finished_;
}

std::exception_ptr QMF2PartPipe::terminalError() const {
  std::lock_guard lock(mutex_);
  return terminalError_;
}

bool QMF2PartPipe::producerWaitingForConsumer() const {
  std::lock_guard lock(mutex_);
  return producerWaitingForConsumer_;
}

bool QMF2PartPipe::consumerWaitingForProducer() const {
  std::lock_guard lock(mutex_);
  return consumerWaitingForProducer_;
}

QMF2PartInputStream::QMF2PartInputStream(std::int64_t capacity, Producer producer)
    : pipe_(capacity), producer_(std::move(producer)) {}

QMF2PartInputStream::~QMF2PartInputStream() {
  close();
  // The jthread joins: the producer leaves at its next write into the closed pipe.
}

void QMF2PartInputStream::open() {
  std::lock_guard lock(lifecycle_);
  if (opened_) return;
  opened_ = true;
  if (pipe_.status() == PartStreamStatus::closed) return;
  producerThread_ = std::jthread([this](std::stop_token stop) { produce(std::move(stop)); });
}

void QMF2PartInputStream::close() {
  pipe_.closeForCancellation();
  std::lock_guard lock(lifecycle_);
  producerThread_.request_stop();
}

void QMF2PartInputStream::produce(std::stop_token stop) {
  if (stop.stop_requested()) {
    pipe_.closeForCancellation();
    return;
  }
  try {
    producer_([this](std::span<const std::uint8_t> chunk) { pipe_.write(chunk); });
  } catch (...) {
    pipe_.fail(std::current_exception());
    return;
  }
  if (stop.stop_requested()) {
    pipe_.closeForCancellation();
  } else {
    pipe_.finish();
  }
}

std::ptrdiff_t QMF2PartInputStream::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  try {
    return static_cast<std::ptrdiff_t>(pipe_.read(buffer));
  } catch (...) {
    return -1;
  }
}

bool QMF2PartInputStream::hasBytesAvailable() const { return pipe_.hasBytesAvailable(); }

PartStreamStatus QMF2PartInputStream::streamStatus() const {
  {
    std::lock_guard lock(lifecycle_);
    if (!opened_) return PartStreamStatus::notOpen;
  }
  return pipe_.status();
}

std::exception_ptr QMF2PartInputStream::streamError() const { return pipe_.terminalError(); }

}  // namespace lw
