#include "spool/InterruptedRecordingLaunchClose.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "spool/SpoolError.h"

namespace lw {

namespace {

std::string describeSealed(const std::vector<InterruptedRecordingClose::SealedPart>& sealed) {
  if (sealed.empty()) return "none";
  std::string text;
  for (const auto& part : sealed) {
    if (!text.empty()) text += ", ";
    text += std::string(toString(part.track)) + " part " + std::to_string(part.sequence) + " (" +
            std::to_string(part.durationMilliseconds) + " ms)";
  }
  return text;
}

std::string describeGaps(const std::vector<SpoolGap>& gaps) {
  if (gaps.empty()) return "none";
  std::string text;
  for (const SpoolGap& gap : gaps) {
    if (!text.empty()) text += ", ";
    text += std::string(toString(gap.track)) + " from " + std::to_string(gap.startOffsetMilliseconds) +
            " ms for " + std::to_string(gap.durationMilliseconds) + " ms (" + gap.reason + ")";
  }
  return text;
}

}  // namespace

InterruptedRecordingLaunchClose::InterruptedRecordingLaunchClose(
    BlockingService<EncryptedSpool> spool, std::shared_ptr<SpoolLeftoverAudioReading> reader,
    WallDate launchedAt, std::shared_ptr<LogSink> log, std::shared_ptr<KeychainAvailability> availability)
    : spool_(std::move(spool)),
      reader_(std::move(reader)),
      launchedAt_(launchedAt),
      log_(std::move(log), "spool-recovery"),
      availability_(std::move(availability)) {}

asio::awaitable<bool> InterruptedRecordingLaunchClose::run() {
  const Pass done = co_await pass();
  co_return done.keyringUnanswered;
}

asio::awaitable<void> InterruptedRecordingLaunchClose::retryWhileKeyringUnanswered(std::function<void()> closedMore) {
  if (!availability_) co_return;
  for (;;) {
    co_await availability_->after(seenBeforePass_);
    const Pass done = co_await pass();
    if (done.closedAny && closedMore) closedMore();
    if (!done.keyringUnanswered) co_return;
  }
}

asio::awaitable<InterruptedRecordingLaunchClose::Pass> InterruptedRecordingLaunchClose::pass() {
  Pass done;
  if (availability_) seenBeforePass_ = availability_->generation();
  std::vector<InterruptedRecordingClose> closed;
  try {
    // g++ 12 destroys a capturing temporary in a co_await expression twice: the call is built
    // in a statement of its own.
    auto close = [reader = reader_, launchedAt = launchedAt_](EncryptedSpool& spool) {
      return spool.closeInterruptedRecordings(*reader, launchedAt);
    };
    closed = co_await spool_.call(std::move(close));
  } catch (const std::exception&) {
    log_.error("Interrupted recordings could not be looked for; they stay open until the next launch");
    co_return done;
  }
  for (const InterruptedRecordingClose& recording : closed) {
    if (recording.failure) {
      log_.error("Interrupted recording %{public}s stays open: %{public}s", PublicString(recording.recordingID),
                 PublicString(*recording.failure));
      done.keyringUnanswered =
          done.keyringUnanswered || *recording.failure == toString(SpoolError::Case::keyUnavailable);
      continue;
    }
    done.closedAny = true;
    const std::string sealed = describeSealed(recording.sealed);
    const std::string gaps = describeGaps(recording.gaps);
    log_.notice("Interrupted recording %{public}s closed; sealed: %{public}s; gaps: %{public}s",
                PublicString(recording.recordingID), PublicString(sealed), PublicString(gaps));
  }
  co_return done;
}

}  // namespace lw
