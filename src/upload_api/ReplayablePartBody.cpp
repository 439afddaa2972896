/*
 * Makes a part's upload body reproducible, so that each attempt can have a stream of its own.
 * makeReplayablePartBody packs what is needed to open the part into makeStream; each call opens it
 * through the spool on the blocking executor and wraps the reader in a PartPull, which hashes the
 * plaintext as it hands it out. Two flags, shared by all attempts and the body's two queries,
 * record why a part failed; once set they stay set.
 */
#include "upload_api/ReplayablePartBody.h"

#include <atomic>
#include <optional>
#include <span>
#include <utility>

#include "core/Crypto.h"
#include "core/Text.h"
#include "core/async/BlockingService.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolError.h"

namespace lw {
namespace {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// One attempt's pull over its opened part. Starting over reads the same open file from its first
// chunk, so a resend never opens the part again.
class PartPull {
 public:
  PartPull(std::unique_ptr<PartEnvelopeReader> reader, const SpoolPart& part, SharedFlag unreadable)
      : state_(std::make_shared<State>(std::move(reader), part.byteSize, part.plaintextSHA256, std::move(unreadable))) {}

  std::optional<std::span<const std::uint8_t>> operator()() const {
    try {
      return pull();
    } catch (const SpoolError& error) {
      // Covers failures that show only while reading, after a successful open. The flag is set
      // before the rethrow, so whoever sees the exception can already query it.
      if (isUnreadablePartError(error.errorCase())) state_->unreadable->store(true, std::memory_order_release);
      throw;
    }
  }

  // The four go back together: a kept digest or count would fail the second pass, and a kept
  // `ended` would make it look empty.
  void restart() const {
    State& state = *state_;
    state.reader->rewind();
    state.digest = crypto::Sha256();
    state.seen = 0;
    state.ended = false;
  }

 private:
  struct State {
    State(std::unique_ptr<PartEnvelopeReader> opened, std::int64_t byteSize, std::string sha256, SharedFlag flag)
        : reader(std::move(opened)), length(byteSize), plaintextSHA256(std::move(sha256)), unreadable(std::move(flag)) {}
    std::unique_ptr<PartEnvelopeReader> reader;
    std::int64_t length;
    std::string plaintextSHA256;
    SharedFlag unreadable;
    crypto::Sha256 digest;
    std::int64_t seen = 0;
    bool ended = false;
  };

  std::optional<std::span<const std::uint8_t>> pull() const {
    State& state = *state_;
    if (state.ended) return std::nullopt;
    const std::optional<std::span<const std::uint8_t>> chunk = state.reader->nextChunk();
    if (chunk) {
      state.digest.update(*chunk);
      state.seen += static_cast<std::int64_t>(chunk->size());
      // Thrown before the chunk is handed on. With a length of 100 and two chunks of 64, the
      // second brings the count to 128 and is never delivered.
      if (state.seen > state.length) throw SpoolError(SpoolError::Case::authenticationFailed);
      return chunk;
    }
    // The end is reported only once the bytes proved to be the recorded plaintext.
    if (state.seen != state.length || text::hexString(state.digest.finish()) != state.plaintextSHA256) {
      throw SpoolError(SpoolError::Case::authenticationFailed);
    }
    // Later calls now return at the top, so the digest is not finished twice.
    state.ended = true;
    return std::nullopt;
  }

  // Shared because openPartStream copies the PartPull into both the pull and the restart callback,
  // which must act on one reader, digest and count.
  std::shared_ptr<State> state_;
};

asio::awaitable<std::unique_ptr<QMF2PartInputStream>> openPartStream(asio::any_io_executor blocking,
                                                                     std::shared_ptr<EncryptedSpool> spool,
                                                                     std::string recordingID, SpoolPart part,
                                                                     SharedFlag unreadable, SharedFlag keyUnavailable) {
  // Captures copies, as it runs on the blocking executor.
  auto open = [spool, recordingID, part, unreadable, keyUnavailable]() -> std::unique_ptr<QMF2PartInputStream> {
    std::unique_ptr<PartEnvelopeReader> reader;
    try {
      reader = spool->openDecryptedPart(recordingID, part.track, part.sequence);
    } catch (const SpoolError& error) {
      if (isUnreadablePartError(error.errorCase())) unreadable->store(true, std::memory_order_release);
      if (error.errorCase() == SpoolError::Case::keyUnavailable) {
        keyUnavailable->store(true, std::memory_order_release);
      }
      throw;
    }
    const PartPull pull(std::move(reader), part, unreadable);
    return std::make_unique<QMF2PartInputStream>(pull, [pull] { pull.restart(); });
  };
  co_return co_await runBlocking(std::move(blocking), std::move(open));
}

}  // namespace

ReplayablePartBody makeReplayablePartBody(asio::any_io_executor blocking, std::shared_ptr<EncryptedSpool> spool,
                                          std::string recordingID, SpoolPart part) {
  // Read before `part` is moved into makeStream below.
  const std::int64_t length = part.byteSize;
  auto unreadable = std::make_shared<std::atomic<bool>>(false);
  auto keyUnavailable = std::make_shared<std::atomic<bool>>(false);
  // Copies the flags, leaving the originals to be moved into the queries afterwards.
  auto makeStream = [blocking = std::move(blocking), spool = std::move(spool), recordingID = std::move(recordingID),
                     part = std::move(part), unreadable, keyUnavailable] {
    // Passes copies, so makeStream can be called again and the coroutine does not depend on this
    // closure.
    return openPartStream(blocking, spool, recordingID, part, unreadable, keyUnavailable);
  };
  auto isUnreadable = [unreadable = std::move(unreadable)] { return unreadable->load(std::memory_order_acquire); };
  auto isKeyUnavailable = [keyUnavailable = std::move(keyUnavailable)] {
    return keyUnavailable->load(std::memory_order_acquire);
  };
  return ReplayablePartBody{length, std::move(makeStream), std::move(isUnreadable), std::move(isKeyUnavailable)};
}

}  // namespace lw
