// A production recording from beginRecording to closedRecordingReadyForUpload: the recording
// owner, the capture handler, the capture session with two synthetic tones on virtual time,
// FFmpeg's AAC encoder, the encrypted spool and the manifest closer, all on one io_context.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/CaptureClocks.h"
#include "capture/SyntheticAudioCapturer.h"
#include "core/Crypto.h"
#include "core/Text.h"
#include "platform/ffmpeg/FfmpegDecoding.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "recording/ProductionRecordingEffectHandler.h"
#include "recording/RecordingFakes.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

inline const CaptureCodecConfiguration kProductionCodec{"m4a", "aac-lc", 48'000, 1, 64'000,
                                                        CaptureCodecConfiguration::Decision::acceptedForProduction};

// The spool, except that the commit of one part is refused as a full spool refuses it.
class RefusingOneCommit final : public ProductionSpoolSegmentSink {
 public:
  RefusingOneCommit(std::shared_ptr<EncryptedSpool> spool, std::optional<std::pair<SpoolTrack, std::int64_t>> refused)
      : spool_(std::move(spool)), refused_(refused) {}
  SpoolPrivatePartFile reservePart(std::string_view recordingID, SpoolTrack track, std::int64_t sequence,
                                   const std::optional<SpoolCodec>& codec) override {
    return spool_->reservePart(recordingID, track, sequence, codec);
  }
  SpoolPart commitPart(const SpoolPrivatePartFile& handle, std::int64_t offsetMilliseconds,
                       std::int64_t durationMilliseconds, const SpoolPartTiming& timing) override {
    if (refused_ == std::pair{handle.track, handle.sequence}) throw SpoolError(SpoolError::Case::quotaExceeded);
    return spool_->commitPart(handle, offsetMilliseconds, durationMilliseconds, timing);
  }
  void abandonPart(const SpoolPrivatePartFile& handle) override { spool_->abandonPart(handle); }
  void storeGaps(std::string_view recordingID, const std::vector<SpoolGap>& gaps) override {
    spool_->storeGaps(recordingID, gaps);
  }

 private:
  std::shared_ptr<EncryptedSpool> spool_;
  std::optional<std::pair<SpoolTrack, std::int64_t>> refused_;
};

class ProductionRecordingEndToEndTest : public SpoolStoreTest {
 protected:
  // Prepares the recording in the spool and the owner, begins it, captures `seconds` of both
  // tones, stops it and runs until the owner has closed it.
  void record(const std::string& id, int seconds, std::optional<std::pair<SpoolTrack, std::int64_t>> refused = {}) {
    spool->createRecording(openManifest(id));
    auto facts = std::make_shared<ProductionCaptureFinalFactsStore>();
    SystemProductionCaptureSessionBuilder::Dependencies deps;
    deps.composition.sourceFactory = sources;
    deps.composition.routeMonitorFactory = std::make_shared<SystemAudioRouteMonitorFactory>(
        std::make_shared<SyntheticAudioRouteSnapshotProvider>(), *clock,
        SystemAudioRouteMonitorFactory::kProductionInterval, context.get_executor());
    deps.composition.encoderFactory = ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), coder);
    deps.spool = std::make_shared<RefusingOneCommit>(
        std::shared_ptr<EncryptedSpool>(makeSpool(std::make_shared<NoSpoolFault>(), coder)), refused);
    deps.codec = kProductionCodec;
    deps.finalFactsSink = facts;
    deps.recordingClock = std::make_shared<SyntheticCaptureRecordingClock>(*clock);
    deps.timingTimebase = CaptureTiming::Timebase{1, 1};
    deps.startClock = std::make_shared<UtcCaptureStartClock>(*clock);
    deps.makeStrand = [executor = context.get_executor()] { return makeStrand(executor); };
    deps.workers = context.get_executor();
    deps.blocking = context.get_executor();
    deps.sleeper = clock.get();
    auto builder = std::make_shared<SystemProductionCaptureSessionBuilder>(std::move(deps));
    auto closer = std::make_shared<ProductionManifestCloser>(makeStrand(context.get_executor()), context.get_executor(),
                                                             makeSpool(std::make_shared<NoSpoolFault>(), coder), facts,
                                                             clock, 2);

    ASSERT_TRUE(complete(context, owner->prepareRecording(ProductionRecordingContext{id}, builder, closer, nullptr)));
    owner->handle(effect::BeginRecording{RecordingCandidate{"system-mix"}}, send());
    runReady(context);
    for (int step = 0; step < seconds * 100; ++step) {
      clock->advance(10ms);
      runReady(context);
    }
    owner->handle(effect::StopRecording{}, send());
    for (int turn = 0; turn < 1'000 && owner->active(); ++turn) runReady(context);
    ASSERT_FALSE(owner->active()) << "the recording was not released";
  }

  ServiceEventSender send() {
    return [this](ServiceEvent e) { events.push_back(std::move(e)); };
  }

  std::vector<SpoolPart> partsOf(const std::string& id, SpoolTrack track) {
    std::vector<SpoolPart> parts;
    for (const SpoolPart& part : spool->loadManifest(id).parts) {
      if (part.track == track) parts.push_back(part);
    }
    return parts;
  }

  // Each part decrypts to the plaintext the manifest names by digest and size, and that
  // plaintext is an ordinary M4A that FFmpeg's own demuxer and decoder read as the AAC audio of
  // the length the manifest gives.
  void expectSealedParts(const std::string& id, SpoolTrack track, std::size_t count) {
    const std::vector<SpoolPart> parts = partsOf(id, track);
    ASSERT_EQ(parts.size(), count);
    for (const SpoolPart& part : parts) {
      SCOPED_TRACE(std::string(toString(track)) + " part " + std::to_string(part.sequence));
      const std::vector<std::uint8_t> plaintext = streamed(track, part.sequence, id);
      EXPECT_EQ(text::hexString(crypto::sha256(plaintext)), part.plaintextSHA256);
      EXPECT_EQ(static_cast<std::int64_t>(plaintext.size()), part.byteSize);

      const std::filesystem::path file = temp.path() / ("part-" + std::to_string(++opened) + ".m4a");
      writeFileBytes(file, plaintext);
      const DecodedFile decoded = decode(file);
      EXPECT_EQ(decoded.demuxer, "mov,mp4,m4a,3gp,3g2,mj2");
      EXPECT_EQ(decoded.majorBrand, "M4A ");
      EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC);
      // The container says the length; the decoder's last frame is whole.
      const std::int64_t frames = part.timing.pcmFrameCount();
      EXPECT_EQ(decoded.containerFrames, frames);
      EXPECT_GE(static_cast<std::int64_t>(decoded.samples.size()), frames);
      EXPECT_LT(static_cast<std::int64_t>(decoded.samples.size()), frames + 1'024);
    }
  }

  asio::io_context context;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SyntheticCaptureSourceFactory> sources = std::make_shared<SyntheticCaptureSourceFactory>(
      SyntheticAudioSignal::tone(440, 0.5F), SyntheticAudioSignal::tone(1'000, 0.5F), context.get_executor(), *clock,
      *clock);
  std::shared_ptr<FfmpegM4AAudioFileCoder> coder = std::make_shared<FfmpegM4AAudioFileCoder>();
  std::shared_ptr<FakeTransfer> transfer = std::make_shared<FakeTransfer>();
  std::shared_ptr<ProductionRecordingEffectHandler> owner = ProductionRecordingEffectHandler::make(
      context.get_executor(), transfer, makeShell(), std::make_shared<NoLifecycle>());
  std::vector<ServiceEvent> events;
  int opened = 0;
};

TEST_F(ProductionRecordingEndToEndTest, ASixtyFiveSecondRecordingBecomesSixSealedPartsReadyForUpload) {
  record("rec-0065-abcdef", 65);
  EXPECT_EQ(events, (std::vector<ServiceEvent>{event::SystemAudioCaptureStarted{}, event::RecordingStarted{},
                                               event::ClosedRecordingReadyForUpload{"rec-0065-abcdef"}}));
  EXPECT_EQ(transfer->configured, (std::vector<std::pair<std::string, std::int64_t>>{{"rec-0065-abcdef", 2}}));

  const SpoolManifest manifest = spool->loadManifest("rec-0065-abcdef");
  EXPECT_EQ(manifest.endedAt, "2024-01-01T00:01:05Z");
  EXPECT_TRUE(manifest.gaps.empty());
  EXPECT_TRUE(manifest.partialTracks.value_or(std::vector<SpoolTrack>{}).empty());
  expectSealedParts("rec-0065-abcdef", SpoolTrack::microphone, 3);
  expectSealedParts("rec-0065-abcdef", SpoolTrack::system, 3);
}

// The spool refuses the system track's second part: that track fails and is reported with the
// writer's reason, the recording still closes with the track partial, and the owner is free for
// the next recording.
TEST_F(ProductionRecordingEndToEndTest, ATrackThatFailsMidPartStillClosesAndANewRecordingStartsRightAfter) {
  record("rec-0002-failing", 65, std::pair{SpoolTrack::system, std::int64_t{1}});
  EXPECT_EQ(events, (std::vector<ServiceEvent>{event::SystemAudioCaptureStarted{}, event::RecordingStarted{},
                                               event::TrackFailed{AudioTrack::system,
                                                                  CaptureGapReason::writerOverflow},
                                               event::ClosedRecordingReadyForUpload{"rec-0002-failing"}}));
  EXPECT_EQ(spool->loadManifest("rec-0002-failing").partialTracks, std::vector<SpoolTrack>{SpoolTrack::system});
  expectSealedParts("rec-0002-failing", SpoolTrack::microphone, 3);
  expectSealedParts("rec-0002-failing", SpoolTrack::system, 1);

  events.clear();
  record("rec-0003-nextone", 35);
  EXPECT_EQ(events, (std::vector<ServiceEvent>{event::SystemAudioCaptureStarted{}, event::RecordingStarted{},
                                               event::ClosedRecordingReadyForUpload{"rec-0003-nextone"}}));
  expectSealedParts("rec-0003-nextone", SpoolTrack::microphone, 2);
  expectSealedParts("rec-0003-nextone", SpoolTrack::system, 2);
}

}  // namespace
}  // namespace lw::test
