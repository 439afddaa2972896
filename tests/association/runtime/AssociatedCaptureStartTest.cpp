// The claimed create, a late create's reconciliation, the capture start and the claim heartbeat,
// with the real claim client over TLS, the real broker, the real recording owner and a spool in a
// temporary folder; time is the manual clock's.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "RuntimeFixture.h"

namespace lw::test {
namespace {

constexpr const char* kCreatePath = "/api/v1/desktop/recordings";

std::string heartbeatPath(const std::string& recordingID) {
  return "/api/v1/desktop/recordings/" + recordingID + "/capture-claim/heartbeat";
}

class AssociatedCaptureStartTest : public ProductionAssociatedCaptureRuntimeTest {
 protected:
  AssociatedCaptureStartTest() {
    api_->beforeCreate = [this](const RecordingCreateRequest& request) {
      createRecordsAtRequest.push_back(createRecordText(request.clientRecordingID));
    };
  }

  // The runtime goes first, and the cancellation of its heartbeat runs, as at shutdown.
  ~AssociatedCaptureStartTest() override {
    runtime_.reset();
    runReady(context_);
  }

  // The create record of a client recording id as it is on disk, or "" when there is none.
  std::string createRecordText(const std::string& clientRecordingID) const {
    std::ifstream file(root() / (".p04-create-" + clientRecordingID + ".json"));
    if (!file) return "";
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::vector<std::string> createRecordNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".p04-create-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  std::string sentClientRecordingID() const {
    const std::vector<RecordedRequest> creates = requestsTo(kCreatePath);
    if (creates.empty()) return "";
    return json::parseStrict(creates.back().body).at("client_recording_id").get<std::string>();
  }

  // Begins an attempt and runs until the capture reports its start.
  void beginAndStart(Uuid attempt) {
    runtime_->beginAssociatedRecording(planFor(kToken), attempt, send_);
    ASSERT_TRUE(runUntil([&] { return !events_.empty(); }));
  }

  static constexpr const char* kToken = "assoc.token-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  std::vector<std::string> createRecordsAtRequest;
};

TEST_F(AssociatedCaptureStartTest, ACreateRecordedBeforeItsRequestBecomesAClaimedCaptureOfTheSystemMix) {
  const Uuid attempt = uuid(1);
  beginAndStart(attempt);
  EXPECT_EQ(events(), std::vector<std::string>{"started"});

  const std::string id = sentClientRecordingID();
  ASSERT_EQ(id.size(), 36U);
  EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }))
      << "the client recording id is lower case";
  ASSERT_EQ(createRecordsAtRequest.size(), 1U);
  EXPECT_NE(createRecordsAtRequest.front().find("\"requested\""), std::string::npos)
      << "the create record is on disk before the request";
  const RecordedRequest create = requestsTo(kCreatePath).front();
  EXPECT_NE(createRecordsAtRequest.front().find(create.headers.at("idempotency-key")), std::string::npos)
      << "the record holds the key the request carries";
  const json::Value body = json::parseStrict(create.body);
  EXPECT_EQ(body.at("association").at("reference").get<std::string>(), kToken);
  EXPECT_EQ(body.at("started_at").get<std::string>(), text::formatRfc3339Seconds(clock_->wallNow()));
  EXPECT_EQ(body.at("start_time_zone").at("utc_offset_minutes").get<std::int64_t>(), 60);

  // The record gave way to the recording, which names the server's claim; then the heartbeat.
  EXPECT_TRUE(createRecordNames().empty());
  const SpoolManifest manifest = spool->loadManifest(id);
  EXPECT_EQ(manifest.serverRecordingID, kServerRecordingID);
  EXPECT_EQ(manifest.association, (SpoolAssociation{"claim_0001", "meeting_0001"}));
  EXPECT_EQ(manifest.createdAt, body.at("started_at").get<std::string>());
  EXPECT_EQ(manifest.startedAt, manifest.createdAt);
  EXPECT_EQ(manifest.observedTarget.observedAt, manifest.createdAt);
  EXPECT_TRUE(manifest.parts.empty());
  EXPECT_EQ(requestsTo(heartbeatPath(kServerRecordingID)).size(), 1U);

  const Runtime::Fields& fields = runtime_->fields();
  EXPECT_EQ(fields.active, AssociatedCaptureActive{kServerRecordingID});
  EXPECT_EQ(fields.activeClientRecordingID, id);
  EXPECT_TRUE(fields.startWasConfirmed);
  EXPECT_TRUE(fields.ownsAssociatedCapture);
  EXPECT_EQ(fields.preparation, std::nullopt);
  EXPECT_FALSE(fields.pendingCreate.has_value());
  EXPECT_EQ(captureSession_->candidates, std::vector<std::string>{"system-mix"});
  ASSERT_TRUE(recording_->active().has_value());
  EXPECT_EQ(recording_->active()->context.clientRecordingID, id);
  EXPECT_EQ(transferBuilder_->sessions.size(), 1U);
  EXPECT_EQ(assembler_->closerUploads, std::vector<std::int64_t>{1});
}

TEST_F(AssociatedCaptureStartTest, AnUnknownCreateIsResentAsTheSameRequestUnderTheSameKey) {
  // Unknown: the answer is lost in two ways; the resend is the same request under the same key.
  deployment_.script("POST", kCreatePath, {503, errorBody("temporary_unavailable", true), {}, false});
  runtime_->beginAssociatedRecording(planFor(kToken), uuid(1), send_);
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"create_unknown"});
  ASSERT_TRUE(runtime_->fields().pendingCreate.has_value());
  const std::string id = sentClientRecordingID();
  EXPECT_NE(createRecordText(id).find("\"requested\""), std::string::npos);

  runtime_->beginAssociatedRecording(planFor(kToken), uuid(2), send_);
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"create_recovery_blocked"}) << "only its resend may go on";

  deployment_.script("POST", kCreatePath, {200, "{}", {}, false, true});
  runtime_->retryAssociatedRecording(planFor(kToken), uuid(3), send_);
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"create_unknown"});

  runtime_->retryAssociatedRecording(planFor(kToken), uuid(4), send_);
  ASSERT_TRUE(runUntil([&] { return !events_.empty(); }));
  EXPECT_EQ(events(), std::vector<std::string>{"started"});
  const std::vector<RecordedRequest> creates = requestsTo(kCreatePath);
  ASSERT_EQ(creates.size(), 3U);
  for (const RecordedRequest& resend : creates) {
    EXPECT_EQ(resend.headers.at("idempotency-key"), creates.front().headers.at("idempotency-key"));
    EXPECT_EQ(resend.body, creates.front().body);
  }
  EXPECT_FALSE(runtime_->fields().pendingCreate.has_value());
  EXPECT_TRUE(createRecordNames().empty());

}

TEST_F(AssociatedCaptureStartTest, ADefiniteCreateFailureIsReportedAndItsRecordBlocksTheNextBegin) {
  deployment_.script("POST", kCreatePath, {400, errorBody("invalid_request"), {}, false});
  runtime_->beginAssociatedRecording(planFor(kToken), uuid(1), send_);
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"preparation_failed(definite)"});
  EXPECT_FALSE(runtime_->fields().pendingCreate.has_value());
  EXPECT_EQ(runtime_->fields().preparation, std::nullopt);
  const std::string id = sentClientRecordingID();
  EXPECT_NE(createRecordText(id).find("\"requested\""), std::string::npos);

  runtime_->beginAssociatedRecording(planFor(kToken), uuid(2), send_);
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"create_recovery_blocked"});
  EXPECT_EQ(requestsTo(kCreatePath).size(), 1U);
}

TEST_F(AssociatedCaptureStartTest, ACreateThatAnswersAfterItsAttemptWasCancelledIsRecordedAndItsClaimCancelled) {
  const Uuid attempt = uuid(1);
  // The user gives the start up while the create is on its way.
  api_->beforeCreate = [&](const RecordingCreateRequest&) { runtime_->cancelAssociatedRecordingStart(attempt); };
  runtime_->beginAssociatedRecording(planFor(kToken), attempt, send_);
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"late_create_started", "late_create_reconciled",
                                                "protected_work(none)"}));
  const std::vector<RecordedRequest> requests = deployment_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].path, kCreatePath);
  EXPECT_EQ(requests[1].path, cancelPath(kServerRecordingID)) << "the claim is cancelled, nothing is captured";
  EXPECT_TRUE(createRecordNames().empty());
  const Runtime::Fields& fields = runtime_->fields();
  EXPECT_FALSE(fields.lateCreated.has_value());
  EXPECT_FALSE(fields.pendingCreate.has_value());
  EXPECT_EQ(fields.pendingCancel, std::nullopt);
  EXPECT_EQ(fields.preparation, std::nullopt);
  EXPECT_FALSE(recording_->active().has_value());
}

TEST_F(AssociatedCaptureStartTest, ALateCreateWhoseCancelFailsStaysRecordedAndIsRetriedWithTheSameKey) {
  const Uuid attempt = uuid(1);
  api_->beforeCreate = [&](const RecordingCreateRequest&) { runtime_->cancelAssociatedRecordingStart(attempt); };
  deployment_.script("POST", cancelPath(kServerRecordingID), {503, errorBody("temporary_unavailable", true), {}, false});
  runtime_->beginAssociatedRecording(planFor(kToken), attempt, send_);
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"late_create_started", "late_create_failed(unknown)"}));
  const std::string id = sentClientRecordingID();
  EXPECT_NE(createRecordText(id).find("\"late_created\""), std::string::npos);
  ASSERT_TRUE(runtime_->fields().lateCreated.has_value());

  runtime_->beginAssociatedRecording(planFor(kToken), uuid(2), send_);
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"late_create_recovery_blocked"});

  runtime_->reconcileLateCreate(send_);
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"late_create_started", "late_create_reconciled",
                                                "protected_work(none)"}));
  const std::vector<RecordedRequest> cancels = requestsTo(cancelPath(kServerRecordingID));
  ASSERT_EQ(cancels.size(), 2U);
  EXPECT_EQ(cancels[1].headers.at("idempotency-key"), cancels[0].headers.at("idempotency-key"));
  EXPECT_TRUE(createRecordNames().empty());
  EXPECT_FALSE(runtime_->fields().lateCreated.has_value());
}

TEST_F(AssociatedCaptureStartTest, ARefusedPreparationLeavesTheRecordingTheOwnerHoldsAlone) {
  // Another recording is prepared in the owner already.
  recordIn(LifecyclePhase::ready);
  runtime_->beginAssociatedRecording(planFor(kToken), uuid(1), send_);
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"preparation_failed(unknown)"});
  ASSERT_TRUE(recording_->active().has_value()) << "the other recording was not cancelled";
  EXPECT_EQ(recording_->active()->context.clientRecordingID, "client_recording_0001");
  EXPECT_FALSE(recording_->active()->cancellationRequested);
  EXPECT_EQ(runtime_->fields().active, std::nullopt);
  EXPECT_FALSE(runtime_->fields().ownsAssociatedCapture);
  // The local recording was made before the preparation; it stays, without parts.
  EXPECT_TRUE(spool->loadManifest(sentClientRecordingID()).parts.empty());
}

TEST_F(AssociatedCaptureStartTest, HeartbeatsFollowTheLeaseAndAFailureIsRepeatedOnceAfterASecond) {
  beginAndStart(uuid(1));
  ASSERT_EQ(events(), std::vector<std::string>{"started"});
  const std::string path = heartbeatPath(kServerRecordingID);
  const auto heartbeats = [&] { return requestsTo(path).size(); };
  ASSERT_EQ(heartbeats(), 1U);

  // The fake's lease is 60 s: the next heartbeat is due 60 - 12 = 48 s after the first began.
  clock_->advance(std::chrono::seconds(47));
  runReady(context_);
  EXPECT_EQ(heartbeats(), 1U);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(runUntil([&] { return heartbeats() == 2U && clock_->pendingSleepCount() == 1U; }));

  // A lease of 10 s brings the next one 8 s after this one.
  deployment_.script("POST", path,
                     {200,
                      R"({"recording_id":"recording_0001","state":"active","lease_expires_at":"2026-12-16T12:02:10Z",)"
                      R"("server_observed_at":"2026-12-16T12:02:00Z"})",
                      {}, false});
  clock_->advance(std::chrono::seconds(48));
  ASSERT_TRUE(runUntil([&] { return heartbeats() == 3U && clock_->pendingSleepCount() == 1U; }));
  // Two answers that leave the outcome open: one repeat after 1 s, even though the deployment
  // asks for a minute, then the failure.
  for (int i = 0; i < 2; ++i) {
    deployment_.script("POST", path, {503, errorBody("temporary_unavailable", true), {{"Retry-After", "60"}}, false});
  }
  clock_->advance(std::chrono::seconds(7));
  runReady(context_);
  EXPECT_EQ(heartbeats(), 3U);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(runUntil([&] { return heartbeats() == 4U && clock_->pendingSleepCount() == 1U; }));
  EXPECT_TRUE(events().empty());
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(runUntil([&] { return !events_.empty(); }));
  EXPECT_EQ(events(), std::vector<std::string>{"heartbeat_failed(recording_0001)(unknown)"});
  const std::vector<RecordedRequest> sent = requestsTo(path);
  ASSERT_EQ(sent.size(), 5U);
  EXPECT_EQ(sent[4].headers.at("idempotency-key"), sent[3].headers.at("idempotency-key")) << "the repeat is the same";
  EXPECT_NE(sent[3].headers.at("idempotency-key"), sent[2].headers.at("idempotency-key"));
  EXPECT_FALSE(runtime_->fields().heartbeatTask.has_value());
  ASSERT_TRUE(runtime_->fields().pendingHeartbeat.has_value()) << "its outcome is open: the key is kept";
  EXPECT_EQ(runtime_->fields().pendingHeartbeat->identity.idempotencyKey, sent[4].headers.at("idempotency-key"));
  EXPECT_EQ(runtime_->fields().active, AssociatedCaptureActive{kServerRecordingID}) << "only the loop ends";
}

TEST_F(AssociatedCaptureStartTest, ACaptureThatCannotStartFailsTheAttemptAndEndsTheRun) {
  captureSession_->failStart = true;
  runtime_->beginAssociatedRecording(planFor(kToken), uuid(1), send_);
  ASSERT_TRUE(runUntil([&] { return !events_.empty(); }));
  EXPECT_EQ(events(), std::vector<std::string>{"preparation_failed(definite)"});
  const Runtime::Fields& fields = runtime_->fields();
  EXPECT_EQ(fields.preparation, std::nullopt);
  EXPECT_EQ(fields.active, std::nullopt);
  EXPECT_EQ(fields.activeRunGeneration, std::nullopt);
  EXPECT_FALSE(fields.ownsAssociatedCapture);
  EXPECT_FALSE(fields.startWasConfirmed);
  EXPECT_EQ(fields.pendingHeartbeat, std::nullopt);
  EXPECT_FALSE(fields.heartbeatTask.has_value());
  EXPECT_EQ(clock_->pendingSleepCount(), 0U) << "no heartbeat is scheduled";
  EXPECT_EQ(requestsTo(heartbeatPath(kServerRecordingID)).size(), 1U) << "only the first, before the start";
}

TEST_F(AssociatedCaptureStartTest, AfterTheConfirmationTheCapturesEventsTravelOnAndALocalStopEndsTheRunAndItsHeartbeat) {
  beginAndStart(uuid(1));
  ASSERT_EQ(events(), std::vector<std::string>{"started"});
  ASSERT_EQ(captureSession_->runs.size(), 1U);
  const CaptureRunID run = captureSession_->runs.begin()->first;
  captureSession_->yield(run, session_event::Health{health_event::TrackFailed{CaptureTrack::system}});
  runReady(context_);
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_TRUE(events_.front().is<event::TrackFailed>()) << "forwarded once the start is confirmed";
  events_.clear();

  runtime_->stopAssociatedRecordingLocally(kServerRecordingID, send_);
  ASSERT_TRUE(runUntil([&] { return !events_.empty(); }));
  EXPECT_EQ(events(), std::vector<std::string>{"recording_stopped"});
  EXPECT_EQ(runtime_->fields().active, std::nullopt);
  EXPECT_EQ(clock_->pendingSleepCount(), 0U) << "the heartbeat stopped with the run";
}

}  // namespace
}  // namespace lw::test
