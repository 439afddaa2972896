/*
 * Exercises the closing of a recording's manifest: a closer takes the facts that a capture run
 * left in a shared store and writes its start, end, gaps and partial tracks through the spool. The
 * tests put facts into the store, run a close to completion on the fixture's io_context, then read
 * the manifest back. What the store holds at the moment of the close decides between the outcomes
 * closed, unknown and failed. The wall clock is manual and stands still, so the end time written
 * is known beforehand.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/ProductionManifestCloser.h"
#include "core/async/ActorCall.h"
#include "spool/SpoolLayout.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// The run number doubles as the capture generation, since the store ignores facts in which the two
// differ. A test that wants such facts has to change one of them afterwards.
ProductionManifestCloseFacts factsOf(std::string_view recordingID, std::uint64_t run = 1) {
  ProductionManifestCloseFacts facts;
  facts.context = ProductionRecordingContext{std::string(recordingID)};
  facts.run = CaptureRunID{run};
  facts.captureGeneration = run;
  facts.startedAt = "2026-03-01T09:15:00Z";
  facts.startTimeZone = RecordingStartTimeZone{"Europe/Berlin", 60};
  return facts;
}

// The milliseconds come from the nanoseconds by whole division, so both units describe the same
// span: the defaults give 12,000 ms and 1,500 ms. A gap whose units disagree has to be made by
// altering a field of the result.
CaptureGap closerGapOf(CaptureTrack track, CaptureGapReason reason, std::uint64_t startNanoseconds = 12'000'000'000,
                 std::uint64_t durationNanoseconds = 1'500'000'000) {
  return CaptureGap{track,
                    static_cast<std::int64_t>(startNanoseconds / 1'000'000),
                    static_cast<std::int64_t>(durationNanoseconds / 1'000'000),
                    startNanoseconds,
                    durationNanoseconds,
                    reason};
}

// The store holds one set of facts for good. The order of the three records matters: a rejected
// one, the one that stays, and one that comes too late.
TEST(ProductionCaptureFinalFactsStoreTest, KeepsTheFirstConsistentFacts) {
  ProductionCaptureFinalFactsStore store;
  EXPECT_EQ(store.facts(), std::nullopt);

  // Run 2 with generation 1. Ignoring these facts must also leave the store free, or the next
  // record would be turned away as a second one.
  ProductionManifestCloseFacts stale = factsOf(kRecordingID, 2);
  stale.captureGeneration = 1;
  store.record(stale);
  EXPECT_EQ(store.facts(), std::nullopt) << "facts whose generation is not their run's are ignored";

  const ProductionManifestCloseFacts first = factsOf(kRecordingID, 2);
  store.record(first);
  // A higher run number with different content: neither replaces the facts already held, nor is
  // its partial track merged into them.
  ProductionManifestCloseFacts second = factsOf(kRecordingID, 3);
  second.partialTracks = {CaptureTrack::system};
  store.record(second);
  EXPECT_EQ(store.facts(), first);
}

// Gives each test one open manifest for kRecordingID, an empty store and a clock standing at kEnd.
// A closer takes the store pointer when it is made, so a test that replaces `store` has to do so
// before makeCloser().
class ProductionManifestCloserTest : public SpoolStoreTest {
 protected:
  ProductionManifestCloserTest() { spool->createRecording(openManifest()); }

  // The closer works through a spool from makeSpool(), while the tests look at the result through
  // the fixture's `spool`. Strand and bare executor belong to the same context, so running that
  // context drives the work on either.
  std::shared_ptr<ProductionManifestCloser> makeCloser(std::int64_t concurrency = 2) {
    return std::make_shared<ProductionManifestCloser>(makeStrand(context.get_executor()), context.get_executor(),
                                                      std::shared_ptr<EncryptedSpool>(makeSpool()), store, clock,
                                                      concurrency);
  }

  // The closer is an actor, so its close() is entered through callActor() on its strand.
  // complete() then runs the context until the outcome is there, which makes the call synchronous
  // for a test.
  DurableManifestCloseOutcome close(ProductionManifestCloser& closer, std::string id = std::string(kRecordingID)) {
    return complete(context, callActor(closer.strand(), closer.close(std::move(id))));
  }

  // The 700 ms are there to show the rounding: 09:16:05.7 is written as 09:16:05, where rounding
  // to the nearest second would give 09:16:06.
  static constexpr WallDate kEnd = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 16min + 5s + 700ms;

  asio::io_context context;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(ContinuousInstant{}, kEnd);
  std::shared_ptr<ProductionCaptureFinalFactsStore> store = std::make_shared<ProductionCaptureFinalFactsStore>();
};

// Follows one complete set of facts into the manifest, where capture tracks become spool tracks
// and gap reasons become text.
TEST_F(ProductionManifestCloserTest, WritesTheRunsFactsAndTheEndTime) {
  ProductionManifestCloseFacts facts = factsOf(kRecordingID);
  facts.gaps = {closerGapOf(CaptureTrack::system, CaptureGapReason::writerOverflow),
                closerGapOf(CaptureTrack::microphone, CaptureGapReason::routeChanged, 40'000'000'000, 250'000'000)};
  facts.partialTracks = {CaptureTrack::microphone};
  store->record(facts);
  auto closer = makeCloser();
  // The 2 in Closed is the concurrency passed by makeCloser(), not the number of gaps, which
  // happens to be the same here.
  EXPECT_EQ(close(*closer), DurableManifestCloseOutcome{manifest_close::Closed{2}});

  const SpoolManifest manifest = spool->loadManifest(kRecordingID);
  EXPECT_EQ(manifest.startedAt, "2026-03-01T09:15:00Z");
  EXPECT_EQ(manifest.startTimeZone, facts.startTimeZone);
  EXPECT_EQ(manifest.endedAt, "2026-03-01T09:16:05Z") << "whole seconds, toward the past";
  const std::vector<SpoolGap> gaps{
      SpoolGap{SpoolTrack::system, 12'000, 1'500, 12'000'000'000, 1'500'000'000, "writer_overflow"},
      SpoolGap{SpoolTrack::microphone, 40'000, 250, 40'000'000'000, 250'000'000, "route_changed"}};
  EXPECT_EQ(manifest.gaps, gaps);
  EXPECT_EQ(manifest.partialTracks, std::vector<SpoolTrack>{SpoolTrack::microphone});
  // The in-progress entry in the recording's folder has to go with the close, not stay behind
  // beside a finished manifest.
  EXPECT_FALSE(std::filesystem::exists(folder() / "in-progress"));
}

TEST_F(ProductionManifestCloserTest, AClosedRecordingStaysClosedWithoutAskingTheSpoolAgain) {
  store->record(factsOf(kRecordingID));
  auto closer = makeCloser();
  // An ASSERT, because the second answer proves nothing unless this close went through. Both calls
  // use the same closer, as the outcome is remembered there.
  ASSERT_EQ(close(*closer), DurableManifestCloseOutcome{manifest_close::Closed{2}});

  // With the folder gone the spool could no longer answer: the answer is the remembered one.
  std::filesystem::remove_all(folder());
  EXPECT_EQ(close(*closer), DurableManifestCloseOutcome{manifest_close::Closed{2}});
}

// The manifest is closed directly through the spool and the store stays empty. The closer
// therefore has to look at the manifest before it asks for facts, or it would answer Unknown. The
// end time stays 09:20:00 although the closer's clock says 09:16:05, so nothing is written a
// second time.
TEST_F(ProductionManifestCloserTest, AManifestClosedEarlierCountsAsClosedWithoutFacts) {
  spool->closeManifest(kRecordingID, "2026-03-01T09:15:00Z", RecordingStartTimeZone{"UTC", 0}, "2026-03-01T09:20:00Z",
                       {}, {});
  auto closer = makeCloser();
  EXPECT_EQ(close(*closer), DurableManifestCloseOutcome{manifest_close::Closed{2}});
  EXPECT_EQ(spool->loadManifest(kRecordingID).endedAt, "2026-03-01T09:20:00Z");
}

// Facts of another recording count as no facts at all. In both cases the closer writes nothing, so
// a later attempt still finds an open manifest.
TEST_F(ProductionManifestCloserTest, WithoutTheRunsFactsTheAnswerIsUnknownAndTheManifestStaysOpen) {
  struct Case {
    const char* name;
    std::optional<ProductionManifestCloseFacts> facts;
  };
  const std::vector<Case> cases{
      {"no facts", std::nullopt},
      {"another recording's facts", factsOf("rec-0002-abcdef")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store keeps the first facts it accepts, so a case cannot reuse the one before it. The
    // closer is made last because it takes the store as it is then.
    store = std::make_shared<ProductionCaptureFinalFactsStore>();
    if (c.facts) store->record(*c.facts);
    auto closer = makeCloser();
    EXPECT_EQ(close(*closer), DurableManifestCloseOutcome{manifest_close::Unknown{}});
    EXPECT_FALSE(spool->isManifestClosed(kRecordingID));
  }

  // Unknown is not remembered: once the facts arrive, the same closer closes.
  store = std::make_shared<ProductionCaptureFinalFactsStore>();
  auto closer = makeCloser();
  ASSERT_EQ(close(*closer), DurableManifestCloseOutcome{manifest_close::Unknown{}});
  store->record(factsOf(kRecordingID));
  EXPECT_EQ(close(*closer), DurableManifestCloseOutcome{manifest_close::Closed{2}});
}

// The worker pool runs an actor's strand on whichever of its threads is free: a retried close
// may ask the spool from another thread than the first attempt did.
TEST_F(ProductionManifestCloserTest, ARetryRunsOnWhicheverThreadNowRunsTheStrand) {
  auto closer = makeCloser();
  ASSERT_EQ(close(*closer), DurableManifestCloseOutcome{manifest_close::Unknown{}});
  store->record(factsOf(kRecordingID));
  std::optional<DurableManifestCloseOutcome> retried;
  // The lambda runs the same context from a second thread. join() comes before `retried` is read
  // and before the spool is asked again, so the two threads do not overlap.
  std::thread([&] { retried = close(*closer); }).join();
  EXPECT_EQ(retried, DurableManifestCloseOutcome{manifest_close::Closed{2}});
  EXPECT_TRUE(spool->isManifestClosed(kRecordingID));
}

// Three stages can fail: looking up the recording, converting its gaps and writing the manifest.
// They give the same outcome, Failed, and leave the fixture's manifest open.
TEST_F(ProductionManifestCloserTest, FailuresLeaveTheManifestOpenForARetry) {
  struct Case {
    const char* name;
    std::string recordingID;
    std::vector<CaptureGap> gaps;
  };
  // Only the nanosecond duration is taken away and the start stays: half a host time is not enough
  // for a gap to be written.
  CaptureGap withoutHostTime = closerGapOf(CaptureTrack::microphone, CaptureGapReason::recovery);
  withoutHostTime.durationNanoseconds.reset();
  // Gives 1,501 ms beside 1,500,000,000 ns. The gap has both units, so it gets as far as the
  // spool, which refuses it because they disagree.
  CaptureGap inconsistent = closerGapOf(CaptureTrack::system, CaptureGapReason::sourceUnavailable);
  inconsistent.durationMilliseconds += 1;
  const std::vector<Case> cases{
      {"the spool cannot tell whether it is closed", "../escape", {}},
      {"a gap without host time", std::string(kRecordingID), {withoutHostTime}},
      {"the spool refuses to write the manifest", std::string(kRecordingID), {inconsistent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<ProductionCaptureFinalFactsStore>();
    ProductionManifestCloseFacts facts = factsOf(c.recordingID);
    facts.gaps = c.gaps;
    store->record(facts);
    auto closer = makeCloser();
    EXPECT_EQ(close(*closer, c.recordingID), DurableManifestCloseOutcome{manifest_close::Failed{}});
    EXPECT_FALSE(spool->isManifestClosed(kRecordingID));
  }
}

// Values below 1 become 1 and values above 3 become 3, so -4 and 0 give 1 and 8 gives 3. The first
// row closes the manifest; the later closers find it closed and still report their own clamped
// number, so that number does not come from the manifest.
TEST_F(ProductionManifestCloserTest, TheServersConcurrencyIsClampedToOneToThree) {
  const std::vector<std::pair<std::int64_t, int>> cases{{-4, 1}, {0, 1}, {1, 1}, {3, 3}, {8, 3}};
  store->record(factsOf(kRecordingID));
  for (const auto& [server, expected] : cases) {
    SCOPED_TRACE(server);
    auto closer = makeCloser(server);
    EXPECT_EQ(close(*closer), DurableManifestCloseOutcome{manifest_close::Closed{expected}});
  }
}

// A track that failed with a part reserved but never committed: the run still closes, the
// track is partial, the open part is not listed and its reservation is left to the spool's
// recovery at the next launch.
TEST_F(ProductionManifestCloserTest, ARunWhoseTrackFailedWithAPartOpenStillCloses) {
  storePart(SpoolTrack::microphone, 0, std::vector<std::uint8_t>(64, 1));
  storePart(SpoolTrack::system, 0, std::vector<std::uint8_t>(64, 2));
  // Sequence 0 is stored for both tracks, but sequence 1 of the system track is only reserved.
  // That leaves a reservation file under "transactions" with no part in the manifest to match.
  spool->reservePart(kRecordingID, SpoolTrack::system, 1, kPartCodec);

  ProductionManifestCloseFacts facts = factsOf(kRecordingID);
  facts.partialTracks = {CaptureTrack::system};
  store->record(facts);
  auto closer = makeCloser();
  EXPECT_EQ(close(*closer), DurableManifestCloseOutcome{manifest_close::Closed{2}});

  const SpoolManifest manifest = spool->loadManifest(kRecordingID);
  EXPECT_TRUE(manifest.endedAt);
  EXPECT_EQ(manifest.partialTracks, std::vector<SpoolTrack>{SpoolTrack::system});
  ASSERT_EQ(manifest.parts.size(), 2u);
  for (const SpoolPart& part : manifest.parts) EXPECT_EQ(part.sequence, 0);
  EXPECT_TRUE(std::filesystem::exists(folder() / "transactions" / spool_layout::reservationFileName(SpoolTrack::system, 1)));
}

}  // namespace
}  // namespace lw::test
