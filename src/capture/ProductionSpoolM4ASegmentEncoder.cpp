/*
 * Carries one track's parts through reserve, encode and commit, one part at a time. open reserves
 * a file and starts a private encoder on it, append forwards packets, and closeWithTiming finishes
 * the file before the spool commits it. open_ links these steps: it is filled only when both the
 * reservation and the private encoder succeeded, and emptied by a completed close, a given-up
 * commit or an abort. Spool calls run through sink_, encoder calls on the private encoder's own
 * strand.
 */
#include "capture/ProductionSpoolM4ASegmentEncoder.h"

#include <exception>
#include <string>
#include <utility>

#include "capture/CaptureGapMapping.h"
#include "capture/CaptureTrackMapping.h"
#include "capture/NativeM4ASegmentEncoder.h"
#include "capture/ProductionM4AEncoding.h"
#include "core/async/ActorCall.h"
#include "core/async/BlockingService.h"

namespace lw {
namespace {

using Error = NativeM4ASegmentEncoderError;

constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;
// A refusal that may pass (a keyring that did not answer, a failed look at the free space, a
// disk error) usually passes on the next attempt; one that is still there after these is not
// waited out while capture goes on.
constexpr int kCommitAttempts = 3;

// Refusals no retry can pass: the manifest has no room, the recording is closed, or the spool is
// past its quota or the disk's free-space floor.
bool endsTrack(const SpoolError& error) {
  // Other spool errors, and standard exceptions of other types, go through the retries in
  // commitOpenPart.
  const SpoolError::Case refused = error.errorCase();
  return refused == SpoolError::Case::manifestFull || refused == SpoolError::Case::recordingClosed ||
         refused == SpoolError::Case::quotaExceeded;
}

SpoolPartTiming toSpoolTiming(const CapturePartTiming& timing) {
  if (const auto* available = std::get_if<part_timing::Available>(&timing)) {
    return SpoolPartTiming{SpoolPartTiming::Available{available->clockEpoch, available->startOffsetNanoseconds,
                                                      available->endOffsetNanoseconds, available->pcmFrameCount}};
  }
  return SpoolPartTiming{SpoolPartTiming::Unavailable{std::get<part_timing::Unavailable>(timing).pcmFrameCount}};
}

}  // namespace

ProductionSpoolM4ASegmentEncoder::ProductionSpoolM4ASegmentEncoder(CaptureTrack track, ProductionRecordingContext context,
                                                                   std::shared_ptr<ProductionSpoolSegmentSink> sink,
                                                                   AudioSampleFormat format, ActorStrand strand,
                                                                   asio::any_io_executor blocking,
                                                                   PrivateEncoderFactory makePrivateEncoder)
    : track_(track),
      context_(std::move(context)),
      format_(format),
      strand_(std::move(strand)),
      sink_(strand_, std::move(blocking), std::move(sink)),
      makePrivateEncoder_(std::move(makePrivateEncoder)) {}

ProductionSpoolM4ASegmentEncoder::PrivateEncoderFactory ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(
    asio::any_io_executor workers, std::shared_ptr<M4AAudioFileCoding> coding) {
  return [workers = std::move(workers), coding = std::move(coding)](const SpoolPrivatePartFile& file,
                                                                     const AudioSampleFormat& format) {
    // Each part's encoder gets a strand of its own, while the coding object is shared by all
    // encoders this factory makes.
    return std::make_shared<NativeM4ASegmentEncoder>(file.destinationFile, format, makeStrand(workers), coding);
  };
}

asio::awaitable<void> ProductionSpoolM4ASegmentEncoder::storeGaps(std::vector<CaptureGap> gaps) {
  std::vector<SpoolGap> stored;
  stored.reserve(gaps.size());
  for (const CaptureGap& gap : gaps) stored.push_back(toSpoolGap(gap));
  auto store = [id = context_.clientRecordingID, stored = std::move(stored)](ProductionSpoolSegmentSink& sink) {
    sink.storeGaps(id, stored);
  };
  co_await sink_.call(std::move(store));
}

asio::awaitable<void> ProductionSpoolM4ASegmentEncoder::open(CaptureSegment segment, CaptureCodecConfiguration codec) {
  const std::optional<ProductionM4AEncoding> encoding = ProductionM4AEncoding::make(codec, format_);
  if (open_ || segment.track != track_ || !encoding) throw Error(Error::Case::codecNotAccepted);

  // Built apart from the co_await: see ActorCall.h on g++ 12 and temporaries.
  auto reserve = [id = context_.clientRecordingID, track = toSpoolTrack(track_), sequence = segment.sequence,
                  spoolCodec = encoding->manifestCodec](ProductionSpoolSegmentSink& sink) {
    return sink.reservePart(id, track, sequence, spoolCodec);
  };
  // The reservation comes first because the private encoder writes to the file it names. If it
  // throws, no part is open and no flag is set.
  SpoolPrivatePartFile file = co_await sink_.call(std::move(reserve));

  std::shared_ptr<AudioSegmentEncoder> encoder = makePrivateEncoder_(file, format_);
  std::exception_ptr failure;
  try {
    co_await callActor(encoder->strand(), encoder->open(segment, std::move(codec)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // open_ is still empty here, so abort would return at once and this flag is the only trace of
    // the reservation. Nothing clears it afterwards.
    hasUnconfirmedReservation_ = true;
    std::rethrow_exception(failure);
  }
  open_ = OpenSegment{segment, std::move(file), std::move(encoder)};
}

asio::awaitable<void> ProductionSpoolM4ASegmentEncoder::append(CapturedAudioPacket packet) {
  if (!open_) throw Error(Error::Case::noOpenSegment);
  // A copy of the pointer keeps the encoder alive while this coroutine is suspended, even if open_
  // is reset in the meantime.
  std::shared_ptr<AudioSegmentEncoder> encoder = open_->encoder;
  co_await callActor(encoder->strand(), encoder->append(std::move(packet)));
}

asio::awaitable<ClosedAudioSegment> ProductionSpoolM4ASegmentEncoder::close(CaptureSegment descriptor) {
  // The frame count given here is not the one stored: closeWithTiming replaces it with the encoded
  // file's count.
  part_timing::Unavailable timing{descriptor.frameCount};
  co_return co_await closeWithTiming(descriptor, timing);
}

asio::awaitable<ClosedAudioSegment> ProductionSpoolM4ASegmentEncoder::closeWithTiming(CaptureSegment descriptor,
                                                                                     CapturePartTiming timing) {
  if (!open_ || descriptor.track != open_->descriptor.track || descriptor.sequence != open_->descriptor.sequence) {
    throw Error(Error::Case::noOpenSegment);
  }
  std::shared_ptr<AudioSegmentEncoder> encoder = open_->encoder;
  // The private encoder has to finish the file before the spool commits it, and its result
  // supplies the frame count and byte size used below. If it throws, nothing has been committed
  // and open_ is kept.
  const ClosedAudioSegment inner = co_await callActor(encoder->strand(), encoder->close(descriptor));

  // The manifest's offsets come from the part's timing when it has any, else from the timeline.
  std::int64_t offsetMilliseconds = descriptor.offsetMilliseconds;
  std::int64_t durationMilliseconds = descriptor.durationMilliseconds;
  // Stands unless the timing has a start before its end. An empty or reversed span is therefore
  // stored as unavailable, with the timeline's offset and duration.
  CapturePartTiming stored = part_timing::Unavailable{inner.descriptor.frameCount};
  if (const auto* available = std::get_if<part_timing::Available>(&timing);
      available != nullptr && available->startOffsetNanoseconds < available->endOffsetNanoseconds) {
    offsetMilliseconds = static_cast<std::int64_t>(available->startOffsetNanoseconds / kNanosecondsPerMillisecond);
    // The duration is cut from the nanosecond difference, not from two rounded offsets. A start of
    // 1,500,900,000 and an end of 3,000,100,000 give offset 1500 and duration 1499, where
    // subtracting whole milliseconds would give 1500.
    durationMilliseconds = static_cast<std::int64_t>(
        (available->endOffsetNanoseconds - available->startOffsetNanoseconds) / kNanosecondsPerMillisecond);
    // The frame count is the encoded file's, at the output rate.
    stored = part_timing::Available{available->clockEpoch, available->startOffsetNanoseconds,
                                    available->endOffsetNanoseconds, inner.descriptor.frameCount};
  }

  const SpoolPart part = co_await commitOpenPart(offsetMilliseconds, durationMilliseconds, toSpoolTiming(stored));
  // open_ may be read here because commitOpenPart resets it only on a path that throws. The byte
  // size is compared with the private encoder's count, so a stored part of another length is
  // refused.
  if (part.track != toSpoolTrack(track_) || part.sequence != open_->descriptor.sequence ||
      part.offsetMilliseconds != offsetMilliseconds || part.durationMilliseconds != durationMilliseconds ||
      part.byteSize != inner.byteCount) {
    throw SpoolError(SpoolError::Case::invalidManifest);
  }
  open_.reset();
  co_return ClosedAudioSegment{inner.descriptor, inner.codec, part.byteSize, stored};
}

asio::awaitable<SpoolPart> ProductionSpoolM4ASegmentEncoder::commitOpenPart(std::int64_t offsetMilliseconds,
                                                                            std::int64_t durationMilliseconds,
                                                                            SpoolPartTiming timing) {
  // No return is needed after the loop, since each pass returns, throws or continues. The call is
  // built anew in each pass because the previous one was moved away.
  for (int attempt = 1;; ++attempt) {
    auto commit = [file = open_->privateFile, offsetMilliseconds, durationMilliseconds,
                   timing](ProductionSpoolSegmentSink& sink) {
      return sink.commitPart(file, offsetMilliseconds, durationMilliseconds, timing);
    };
    // Kept outside the handlers because a handler may not contain co_await, which giving the part
    // up needs. It stays empty for an error that is not the spool's, and that error is retried
    // too.
    std::optional<SpoolError> refusal;
    try {
      co_return co_await sink_.call(std::move(commit));
    } catch (const SpoolError& error) {
      refusal = error;
    } catch (const std::exception&) {
      // The platform's error from the disk: as passing as a refusal can be.
    }
    // The part stays open: the pipeline aborts it as it ends the track.
    if (refusal && endsTrack(*refusal)) throw SegmentStoreRefusal(CaptureGapReason::writerOverflow, false);
    // Attempts 1 and 2 go round again without a pause; the third falls through to giving up.
    if (attempt < kCommitAttempts) continue;
    // Given up, so that the next part can be listed after the ones before it.
    auto abandon = [file = open_->privateFile](ProductionSpoolSegmentSink& sink) { sink.abandonPart(file); };
    // Comes before the reset: if abandoning throws, that error leaves instead of the refusal and
    // the part is still open for abort.
    co_await sink_.call(std::move(abandon));
    open_.reset();
    throw SegmentStoreRefusal(CaptureGapReason::writerOverflow, true);
  }
}

asio::awaitable<void> ProductionSpoolM4ASegmentEncoder::abort() {
  // A completed close and a given-up commit both empty open_, so an abort after either does
  // nothing.
  if (!open_) co_return;
  std::shared_ptr<AudioSegmentEncoder> encoder = open_->encoder;
  co_await callActor(encoder->strand(), encoder->abort());
  // Reached only when the private encoder's abort succeeded; otherwise the segment still counts as
  // open and a new open is refused.
  open_.reset();
}

asio::awaitable<bool> ProductionSpoolM4ASegmentEncoder::hasUnconfirmedSegment() { co_return hasUnconfirmedReservation_; }

}  // namespace lw
