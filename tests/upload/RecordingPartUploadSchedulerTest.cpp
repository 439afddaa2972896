// The part scheduler over a real coordinator and a recordings API whose part uploads stay in
// flight until the test lets each go: how many run at once, in which order they start, and
// that every part gets exactly one result.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "UploadFakes.h"
#include "core/async/Task.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "upload/RecordingPartUploadScheduler.h"

namespace lw {
namespace {

using Outcomes = std::vector<ScheduledRecordingPartOutcome>;
using Error = RecordingUploadError;

constexpr const char* kSchedulerClientRecordingID = "client_recording_0001";

// The operation name repeats the track and sequence of the metadata, so sequence 3 runs as
// part_system_3. The key is the same for all parts, which does no harm here because these tests
// tell the calls apart by sequence.
ScheduledRecordingPart schedulerScheduledPart(std::int64_t sequence) {
  RecordingPartMetadata metadata;
  metadata.track = SpoolTrack::system;
  metadata.sequence = sequence;
  metadata.plaintextSHA256 = std::string(64, 'c');
  return {"recording_0001",
          metadata,
          ReplayablePartBody{},
          {kSchedulerClientRecordingID, "part_system_" + std::to_string(sequence),
           "part-key-" + std::string(40, 'k')}};
}

// The sequence equals the position in the list, so the order in which parts start can be read
// directly from their numbers.
std::vector<ScheduledRecordingPart> scheduledParts(std::int64_t count) {
  std::vector<ScheduledRecordingPart> parts;
  for (std::int64_t sequence = 0; sequence < count; ++sequence) parts.push_back(schedulerScheduledPart(sequence));
  return parts;
}

// Keeps the order of the outcomes, which the tests compare with the order in which the uploads
// ended.
std::vector<std::int64_t> sequencesOf(const Outcomes& outcomes) {
  std::vector<std::int64_t> sequences;
  for (const ScheduledRecordingPartOutcome& outcome : outcomes) sequences.push_back(outcome.metadata.sequence);
  return sequences;
}

bool accepted(const ScheduledRecordingPartOutcome& outcome) {
  return std::holds_alternative<RecordingAccepted<RecordingPartAcknowledgement>>(outcome.outcome);
}

// The result is written when the whole batch has ended, so an empty optional means that it is
// still running. The scheduler and parts are taken by value to live in the coroutine's frame; the
// result is a bare pointer and must outlive the task.
asio::awaitable<void> uploadInto(std::shared_ptr<RecordingPartUploadScheduler> scheduler,
                                 std::vector<ScheduledRecordingPart> parts, std::int64_t limit,
                                 std::optional<Outcomes>* result) {
  *result = co_await scheduler->upload(std::move(parts), limit);
}

// Drives the scheduler by hand on one io_context. Nothing runs between calls to runReady, so after
// each step the test sees a settled state: the parts in flight are held by the API and the others
// wait.
class RecordingPartUploadSchedulerTest : public ::testing::Test {
 protected:
  // Returns once every upload that may start has reached the API and is held there. If nothing can
  // be uploaded, the result is already set on return.
  TaskHandle start(std::vector<ScheduledRecordingPart> parts, std::int64_t limit) {
    TaskHandle task = spawnTask(context.get_executor(), uploadInto(scheduler, std::move(parts), limit, &result));
    test::runReady(context);
    return task;
  }
  // The API logs calls as they arrive, so this is the order in which the uploads started,
  // including those that have ended since.
  std::vector<std::int64_t> startedSequences() const {
    std::vector<std::int64_t> sequences;
    for (const test::APICall& call : api->calls) sequences.push_back(call.sequence);
    return sequences;
  }
  // Ends one held upload, with success when no error is given, then runs the handlers so that a
  // freed place is filled before the test looks again.
  void release(std::int64_t sequence, std::exception_ptr error = nullptr) {
    api->release(sequence, error);
    test::runReady(context);
  }

  // The members below take executors from the context or refer to the clock, so these two must be
  // declared first and are destroyed last.
  asio::io_context context;
  test::ManualClock clock;
  // Holding is switched on before any upload can start. Otherwise parts would end at once and the
  // number in flight could not be observed.
  std::shared_ptr<test::FakeRecordingUploadAPI> api = [] {
    auto fake = std::make_shared<test::FakeRecordingUploadAPI>();
    fake->holdParts = true;
    return fake;
  }();
  std::shared_ptr<test::FakeDeviceSessions> sessions = std::make_shared<test::FakeDeviceSessions>(test::testSession());
  // The random word matters only for the waits between retries. The tests here end parts with
  // success, with Revoked or by cancellation, and none of these is retried.
  std::shared_ptr<RecordingUploadCoordinator> coordinator = RecordingUploadCoordinator::make(
      makeStrand(context.get_executor()), api, test::testSession(), sessions, clock, [] { return std::uint64_t{1}; });
  // The scheduler gets a strand of its own, separate from the coordinator's.
  std::shared_ptr<RecordingPartUploadScheduler> scheduler =
      std::make_shared<RecordingPartUploadScheduler>(makeStrand(context.get_executor()), coordinator);
  std::optional<Outcomes> result;
};

TEST_F(RecordingPartUploadSchedulerTest, KeepsAtMostThreePartsInFlightWithTenWaiting) {
  // The caller asks for ten at once but three start: the scheduler's own ceiling wins over a
  // higher limit.
  start(scheduledParts(13), 10);
  EXPECT_EQ(startedSequences(), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(api->heldCount(), 3u);

  // The fourth starts as soon as one of the three ends, whichever it is; then each in turn.
  release(1);
  EXPECT_EQ(startedSequences(), (std::vector<std::int64_t>{0, 1, 2, 3}));
  // Each release up to that of part 9 lets one more part start: 0 lets 4 in, 2 lets 5 in, and 9
  // lets 12 in. The last three releases only drain what is in flight.
  for (std::int64_t sequence : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}) {
    EXPECT_LE(api->heldCount(), 3u);
    release(sequence);
  }
  // The peak recorded by the API also covers moments between the checks above, such as a new part
  // starting before the old one has left.
  EXPECT_EQ(api->mostInFlight, 3u);
  EXPECT_EQ(startedSequences(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  ASSERT_TRUE(result);
  EXPECT_EQ(sequencesOf(*result), (std::vector<std::int64_t>{1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  for (const ScheduledRecordingPartOutcome& outcome : *result) EXPECT_TRUE(accepted(outcome));
}

TEST_F(RecordingPartUploadSchedulerTest, ALimitOfOneUploadsStrictlyInTurn) {
  start(scheduledParts(3), 1);
  for (std::int64_t sequence : {0, 1, 2}) {
    // Checked before each release: the next part must have started by itself, and no second one
    // beside it.
    EXPECT_EQ(api->heldCount(), 1u);
    EXPECT_EQ(startedSequences().back(), sequence);
    release(sequence);
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(sequencesOf(*result), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(api->mostInFlight, 1u);
}

TEST_F(RecordingPartUploadSchedulerTest, ResultsComeInTheOrderTheUploadsFinished) {
  start(scheduledParts(2), 2);
  release(1);
  // Part 1 has ended, but the batch gives its results together, so nothing is returned while part
  // 0 is in flight.
  EXPECT_FALSE(result);
  release(0);
  ASSERT_TRUE(result);
  EXPECT_EQ(sequencesOf(*result), (std::vector<std::int64_t>{1, 0}));
}

TEST_F(RecordingPartUploadSchedulerTest, ALimitBelowOneOrNoPartsUploadsNothing) {
  // A limit of zero is refused for each part separately. The caller still gets three results, in
  // the order given, and can account for all its parts.
  start(scheduledParts(3), 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(sequencesOf(*result), (std::vector<std::int64_t>{0, 1, 2}));
  for (const ScheduledRecordingPartOutcome& outcome : *result) {
    EXPECT_EQ(outcome.outcome, RecordingOperationOutcome<RecordingPartAcknowledgement>{
                                   RecordingTerminal{RecordingTerminalReason::invalidRequest}});
  }
  for (std::int64_t limit : {0, 3}) {
    // Clears the result of the run before, which would otherwise satisfy the check even if this
    // run never returned.
    result.reset();
    start({}, limit);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
  }
  EXPECT_TRUE(api->calls.empty());
}

TEST_F(RecordingPartUploadSchedulerTest, OnePartsFailureNeitherStopsNorHoldsBackTheOthers) {
  start(scheduledParts(4), 3);
  // The failed part gives up its place like a successful one, so part 3 starts now. Without that,
  // the release of part 3 further down would find nothing to release.
  release(1, std::make_exception_ptr(Error(Error::Revoked{})));
  release(0);
  release(2);
  release(3);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 4u);
  EXPECT_EQ(result->at(0).outcome, RecordingOperationOutcome<RecordingPartAcknowledgement>{
                                       RecordingTerminal{RecordingTerminalReason::revoked}});
  EXPECT_EQ(sequencesOf(*result), (std::vector<std::int64_t>{1, 0, 2, 3}));
}

TEST_F(RecordingPartUploadSchedulerTest, CancellingTheCallerCancelsEveryUploadAndEachPartStillGetsAResult) {
  TaskHandle task = start(scheduledParts(5), 3);
  // Part 0 ends and part 3 takes its place. At the cancellation one part is done, 1 to 3 are in
  // flight and 4 has not started, so all three situations are covered.
  release(0);
  EXPECT_EQ(api->heldCount(), 3u);
  task.cancel();
  test::runReady(context);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 5u);
  // The part that ended before the cancellation keeps its real result. The other four, started or
  // not, are reported as cancelled.
  EXPECT_TRUE(accepted(result->at(0)));
  for (std::size_t i = 1; i < result->size(); ++i) {
    EXPECT_EQ(
        result->at(i).outcome,
        RecordingOperationOutcome<RecordingPartAcknowledgement>{RecordingTerminal{RecordingTerminalReason::cancelled}})
        << i;
  }
  // Four calls for five parts: the places freed by the cancelled uploads must not be given to part
  // 4.
  EXPECT_EQ(api->calls.size(), 4u) << "no upload starts after the cancellation";
  EXPECT_EQ(api->heldCount(), 0u);
}

}  // namespace
}  // namespace lw
