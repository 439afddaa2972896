// The associated runtime with its real neighbours: the claim client and the token refresh over
// libcurl against a fake deployment over real TLS on loopback, the device-session broker, the
// production recording owner, and a spool in a temporary folder. Everything runs on the test's
// io_context; the blocking pool carries only the HTTP exchanges.

#include "RuntimeFixture.h"

namespace lw::test {
namespace {

// Drives the runtime through its entry points and checks the events it sends, the fields it keeps
// and the requests that reached the fake deployment. Preconditions are often written straight into
// fieldsForTesting(). Answers arrive only once the io_context is driven; events() then hands over
// what was collected and empties the list. Scripted answers are used up one per request, and the
// meeting, refresh and cancellation paths succeed when none is left. An answer whose last field is
// true is held until releaseStalled(), so a test can change state while the request is in flight.
TEST_F(ProductionAssociatedCaptureRuntimeTest, EveryEntryPointRefusesWhatNoLongerFitsItsState) {
  const Uuid attempt = uuid(1);
  const Uuid earlier = uuid(2);
  const AssociatedRecordingPlan plan = planFor("assoc.token-A");
  const auto pendingCreate = [&] { return pendingCreateOf(plan); };
  // The preparing states hold `earlier`, while the effects pass `attempt`. The two ids must
  // differ: otherwise an accepted attempt would look like the preparation already there, and
  // "cancel another start" would name the running one.
  const std::map<std::string, std::function<void(Runtime&)>> states = {
      {"idle", [](Runtime&) {}},
      {"preparing", [&](Runtime& r) { r.fieldsForTesting().preparation = earlier; }},
      {"preparing after an unknown create",
       [&](Runtime& r) {
         r.fieldsForTesting().preparation = earlier;
         r.fieldsForTesting().pendingCreate = pendingCreate();
       }},
      {"active", [&](Runtime& r) { makeActive(r); }},
      {"active, capture not owned",
       [&](Runtime& r) {
         makeActive(r);
         r.fieldsForTesting().ownsAssociatedCapture = false;
       }},
      {"create outcome unknown", [&](Runtime& r) { r.fieldsForTesting().pendingCreate = pendingCreate(); }},
      {"late create",
       [&](Runtime& r) {
         r.fieldsForTesting().lateCreated = Runtime::LateAssociatedCreate{pendingCreate(), {}};
       }},
      {"unknown and late create",
       [&](Runtime& r) {
         r.fieldsForTesting().pendingCreate = pendingCreate();
         r.fieldsForTesting().lateCreated = Runtime::LateAssociatedCreate{pendingCreate(), {}};
       }},
      {"cancelling",
       [&](Runtime& r) {
         r.fieldsForTesting().pendingCancel = Runtime::PendingLifecycleOperation{
             kServerRecordingID, {CaptureClaimOperationIdentity::Purpose::cancel, "cancel-key-0000000000000000"}, {}};
       }},
  };
  // These are paired by name with the states above. The effects on "another" plan, recording or
  // start differ from the state in that one value, so a refusal comes from the mismatch: "create
  // outcome unknown" takes "retry" with token-A and refuses the same call with token-B.
  const std::map<std::string, std::function<void(Runtime&)>> effects = {
      {"begin", [&](Runtime& r) { r.beginAssociatedRecording(plan, attempt, send_); }},
      {"retry", [&](Runtime& r) { r.retryAssociatedRecording(plan, attempt, send_); }},
      {"retry another plan",
       [&](Runtime& r) { r.retryAssociatedRecording(planFor("assoc.token-B"), attempt, send_); }},
      {"cancel another recording", [&](Runtime& r) { r.cancelAssociatedRecording("recording_0002", attempt, send_); }},
      {"stop another recording", [&](Runtime& r) { r.stopAssociatedRecordingLocally("recording_0002", send_); }},
      {"stop", [&](Runtime& r) { r.stopAssociatedRecordingLocally(kServerRecordingID, send_); }},
      {"stop heartbeat of another recording", [&](Runtime& r) { r.stopHeartbeat("recording_0002"); }},
      {"cancel another start", [&](Runtime& r) { r.cancelAssociatedRecordingStart(attempt); }},
  };
  // Only chosen pairs are listed. "unknown and late create" fixes the precedence: with both fields
  // set, begin answers create_recovery_blocked, not the late-create refusal. "cancelling" shows
  // that an outstanding cancel does not hold back a new begin. A refused begin reports definite
  // when a preparation or run is in the way, while a refused retry reports unknown, since its
  // earlier create may still have succeeded.
  const struct {
    const char* state;
    const char* effect;
    // "accepted": the attempt is taken at once; "" answers nothing and changes nothing.
    std::string answer;
  } rows[] = {
      {"idle", "begin", "accepted"},
      {"cancelling", "begin", "accepted"},
      {"preparing", "begin", "preparation_failed(definite)"},
      {"active", "begin", "preparation_failed(definite)"},
      {"create outcome unknown", "begin", "create_recovery_blocked"},
      {"unknown and late create", "begin", "create_recovery_blocked"},
      {"late create", "begin", "late_create_recovery_blocked"},
      {"create outcome unknown", "retry", "accepted"},
      {"idle", "retry", "preparation_failed(unknown)"},
      {"preparing after an unknown create", "retry", "preparation_failed(unknown)"},
      {"active", "retry", "preparation_failed(unknown)"},
      {"create outcome unknown", "retry another plan", "preparation_failed(unknown)"},
      {"idle", "cancel another recording", "cancel_failed(recording_0002)(unknown)"},
      {"active", "cancel another recording", "cancel_failed(recording_0002)(unknown)"},
      {"idle", "stop another recording", "stop_unknown"},
      {"active", "stop another recording", "stop_unknown"},
      {"active, capture not owned", "stop", "stop_unknown"},
      {"active", "stop heartbeat of another recording", ""},
      {"preparing", "cancel another start", ""},
      {"active", "cancel another start", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.state) + " / " + row.effect);
    // A fresh runtime for each row keeps one row's fields out of the next. The snapshots are taken
    // after the state is applied and before the effect, so they are the baseline a refusal must
    // leave untouched.
    const std::shared_ptr<Runtime> runtime = makeRuntime(productionCodec());
    states.at(row.state)(*runtime);
    const std::optional<Uuid> preparation = runtime->fields().preparation;
    const std::optional<AssociatedCaptureActive> active = runtime->fields().active;
    effects.at(row.effect)(*runtime);
    EXPECT_TRUE(events_.empty()) << "an entry point never answers from inside itself";
    if (row.answer == "accepted") {
      // Read before run(): the attempt must be recorded inside the call itself, so that a second
      // begin made right afterwards already finds it. How the attempt ends is not this table's
      // concern, so its events are only drained to keep them out of the next row.
      EXPECT_EQ(runtime->fields().preparation, attempt);
      run();
      events();
      continue;
    }
    // Checked on both sides of run(), because a refusal could disturb the preparation either in
    // the call or later in the queued work.
    EXPECT_EQ(runtime->fields().preparation, preparation);
    run();
    EXPECT_EQ(events(), row.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.answer});
    EXPECT_EQ(runtime->fields().active, active);
    EXPECT_EQ(runtime->fields().preparation, preparation);
  }
  // Covers the accepted rows too: their attempts were run, and none of them got as far as a
  // request here.
  EXPECT_TRUE(deployment_.requests().empty());

  // A codec not accepted for production storage never starts anything.
  const std::shared_ptr<Runtime> diagnostic =
      makeRuntime(CaptureCodecConfiguration{"m4a", "aac-lc", 48'000, 1, 64'000,
                                            CaptureCodecConfiguration::Decision::validationRequired});
  // The pending create is set only after begin, because an unknown create has a refusal of its own
  // that could hide the codec's. The retry then finds a matching create and no preparation, the
  // combination the table above accepts, so the codec is the only thing left to refuse it.
  diagnostic->beginAssociatedRecording(plan, attempt, send_);
  diagnostic->fieldsForTesting().pendingCreate = pendingCreate();
  diagnostic->retryAssociatedRecording(plan, attempt, send_);
  run();
  EXPECT_EQ(events(), (std::vector<std::string>{"preparation_failed(definite)", "preparation_failed(unknown)"}));
  EXPECT_EQ(diagnostic->fields().preparation, std::nullopt);
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, InvalidationEndsTheRunConfirmedOrNotAndForgetsPendingOperations) {
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
    const std::shared_ptr<Runtime> runtime = makeRuntime(productionCodec());
    makeActive(*runtime);
    // A reference, not a copy: the expectations below read the runtime's fields as they stand
    // after invalidate() and again after the new begin.
    Runtime::Fields& fields = runtime->fieldsForTesting();
    fields.startWasConfirmed = confirmed;
    fields.preparation = uuid(3);
    const Runtime::PendingLifecycleOperation pending{
        kServerRecordingID, {CaptureClaimOperationIdentity::Purpose::heartbeat, "heartbeat-key-00000000000000"}, {}};
    // One operation fills both slots, heartbeat purpose included, since the test asks only whether
    // the slots are emptied.
    fields.pendingHeartbeat = pending;
    fields.pendingCancel = pending;
    fields.heartbeatTask = spawnTask(context_.get_executor(), clock_->sleep(std::chrono::hours(1)));

    runtime->invalidate();
    run();
    EXPECT_EQ(fields.preparation, std::nullopt);
    EXPECT_FALSE(fields.ownsAssociatedCapture);
    // An empty handle alone would not prove the task ended. The sleep count on the next line shows
    // that no coroutine is still waiting on the clock for its hour.
    EXPECT_FALSE(fields.heartbeatTask.has_value());
    EXPECT_EQ(clock_->pendingSleepCount(), 0U) << "the heartbeat stopped";
    EXPECT_EQ(fields.pendingHeartbeat, std::nullopt);
    EXPECT_EQ(fields.pendingCancel, std::nullopt);
    // A run kept after its capture was cancelled would refuse every later begin.
    EXPECT_EQ(fields.active, std::nullopt);
    EXPECT_EQ(fields.activeSession, std::nullopt);
    EXPECT_EQ(fields.activeRunGeneration, std::nullopt);
    EXPECT_TRUE(events().empty());
    runtime->beginAssociatedRecording(planFor("assoc.token-A"), uuid(4), send_);
    EXPECT_EQ(fields.preparation, uuid(4)) << "a new begin is taken";
  }
}

// Two conditions must hold together before a closed recording ends the run: the id is the run's
// own client recording, and the start was confirmed. observe() acts at once, so the fields are
// read without driving the io_context.
TEST_F(ProductionAssociatedCaptureRuntimeTest, ARunEndsWhenItsOwnConfirmedRecordingIsClosed) {
  makeActive(*runtime_);
  Runtime::Fields& fields = runtime_->fieldsForTesting();
  const ServiceEvent own = event::ClosedRecordingReadyForUpload{"client_recording_0001"};
  runtime_->observe(event::ClosedRecordingReadyForUpload{"client_recording_0002"});
  runtime_->observe(own);
  EXPECT_TRUE(fields.active.has_value()) << "another recording, or a start not yet confirmed, changes nothing";

  fields.startWasConfirmed = true;
  // The same event that was ignored above now ends the run; only startWasConfirmed has changed in
  // between.
  runtime_->observe(own);
  EXPECT_EQ(fields.active, std::nullopt);
  EXPECT_EQ(fields.activeClientRecordingID, std::nullopt);
  EXPECT_EQ(fields.activeRunGeneration, std::nullopt);
  EXPECT_FALSE(fields.ownsAssociatedCapture);
  EXPECT_FALSE(fields.startWasConfirmed);
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, TheMeetingContextIsAskedOnceAndOnceMoreWithANewTokenAfterA401) {
  // `requests` counts the posts to the meeting path. A 401 buys one resend with a replaced token,
  // and a second 401 is a definite failure. A 503 is not resent and stays unknown. It must be at
  // least 1, because the refresh count is checked as requests - 1 on an unsigned type.
  const struct {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    std::string event;
    std::size_t requests;
  } rows[] = {
      {"answered", {}, "context_resolved", 1},
      {"401 twice",
       {{401, errorBody("unauthorized"), {}, false}, {401, errorBody("unauthorized"), {}, false}},
       "context_failed(definite)",
       2},
      {"401 once", {{401, errorBody("unauthorized"), {}, false}}, "context_resolved", 2},
      {"busy", {{503, errorBody("temporary_unavailable", true), {}, false}}, "context_failed(unknown)", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The deployment, the broker and runtime_ are shared by the rows. The recorded requests are
    // dropped so that the counts belong to this row, and the token is read anew because an earlier
    // row may have replaced it.
    deployment_.forgetRequests();
    for (const ScriptedAnswer& answer : row.answers) deployment_.script("POST", kMeetingPath, answer);
    const std::string tokenBefore = runToEnd(broker_->currentSession())->accessToken;

    runtime_->resolveMeetingContext(uuid(4), send_);
    run();
    EXPECT_EQ(events(), std::vector<std::string>{row.event});
    const std::vector<RecordedRequest> sent = requestsTo(kMeetingPath);
    // Asserted rather than expected, since front() and back() below are undefined on an empty
    // vector.
    ASSERT_EQ(sent.size(), row.requests);
    EXPECT_EQ(requestsTo(kRefreshPath).size(), row.requests - 1) << "exactly one token replacement";
    const std::string key = sent.front().headers.at("idempotency-key");
    EXPECT_EQ(key.size(), 43U);
    EXPECT_EQ(sent.front().headers.at("authorization"), "Bearer " + tokenBefore);
    const json::Value body = json::parseStrict(sent.front().body);
    // Exact equality works because the time comes from the test's clock, which nothing advances
    // between the request and this check.
    EXPECT_EQ(body.at("observed_at"), text::formatRfc3339Seconds(clock_->wallNow()));
    EXPECT_EQ(body.at("target").at("classification"), "unknown");
    if (row.requests == 2) {
      EXPECT_EQ(sent.back().headers.at("idempotency-key"), key) << "the resend is the same request";
      EXPECT_EQ(sent.back().headers.at("authorization"), std::string("Bearer ") + kRefreshedToken);
    }
  }
  // Two lookups: two keys.
  deployment_.forgetRequests();
  // Both lookups are started before the io_context runs, so they are outstanding together and
  // neither may borrow the other's key.
  runtime_->resolveMeetingContext(uuid(5), send_);
  runtime_->resolveMeetingContext(uuid(6), send_);
  run();
  ASSERT_EQ(events_.size(), 2U);
  const std::vector<RecordedRequest> sent = requestsTo(kMeetingPath);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_NE(sent[0].headers.at("idempotency-key"), sent[1].headers.at("idempotency-key"));
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, NothingIsSentWithoutTheDeviceSessionTheFlowHolds) {
  // The device was paired anew under the same identity: the run's session is not the current one.
  makeActive(*runtime_);
  // The republished session has the same content, so comparing identities would not notice the
  // change; the generation is what tells the two pairings apart.
  runToEnd(broker_->advanceGeneration(1));
  runToEnd(broker_->publish(session(), 1));
  runtime_->cancelAssociatedRecording(kServerRecordingID, uuid(7), send_);
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"cancel_failed(recording_0001)(unknown)"});
  // Nothing was sent, so there is no outcome to wait for and no key to keep. Compare the 503 in
  // the cancel test below, where the request did go out and the operation stays pending.
  EXPECT_EQ(runtime_->fields().pendingCancel, std::nullopt);

  // No session at all.
  runToEnd(broker_->clearIfCurrent(1));
  runtime_->resolveMeetingContext(uuid(8), send_);
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"context_failed(unknown)"});
  EXPECT_TRUE(deployment_.requests().empty());
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, AnAnswerThatArrivesAfterTheDeviceWasPairedAnewIsDropped) {
  deployment_.script("POST", kMeetingPath, ScriptedAnswer{200, FakeDeployment::meetingContextBody(), {}, true});
  runtime_->resolveMeetingContext(uuid(9), send_);
  // An io_context that ran out of work stays stopped until restart(), and poll() would then do
  // nothing. poll() runs what is ready without waiting, which gets the request under way while its
  // answer is still held back.
  context_.restart();
  context_.poll();
  ASSERT_TRUE(deployment_.waitForRequests(1));
  asio::co_spawn(context_, broker_->advanceGeneration(1), asio::detached);
  asio::co_spawn(context_, broker_->publish(session(), 1), asio::detached);
  // The new pairing must be in place before the answer is released. The other way round, the
  // answer could be taken under the old generation and the lookup would resolve.
  context_.poll();
  deployment_.releaseStalled();
  run();
  EXPECT_EQ(events(), std::vector<std::string>{"context_failed(unknown)"});
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, ACancelKeepsItsKeyUntilItsOutcomeIsDefinite) {
  makeActive(*runtime_);
  const std::string path = cancelPath(kServerRecordingID);
  // Every call passes the same attempt id, so a change of key between calls comes from the outcome
  // of the previous one, not from the attempt.
  const auto cancel = [&] {
    runtime_->cancelAssociatedRecording(kServerRecordingID, uuid(10), send_);
    run();
    return events();
  };
  deployment_.script("POST", path, ScriptedAnswer{503, errorBody("temporary_unavailable", true), {}, false});
  EXPECT_EQ(cancel(), std::vector<std::string>{"cancel_failed(recording_0001)(unknown)"});
  // A 503 leaves open whether the server cancelled, so the operation is kept together with the
  // time its attempt began, and the next call resends it.
  ASSERT_TRUE(runtime_->fields().pendingCancel.has_value());
  EXPECT_EQ(runtime_->fields().pendingCancel->attemptStartedAt, clock_->wallNow());
  EXPECT_EQ(cancel(), std::vector<std::string>{"cancelled(recording_0001)"});
  EXPECT_EQ(runtime_->fields().pendingCancel, std::nullopt);

  deployment_.script("POST", path, ScriptedAnswer{409, errorBody("recording_not_cancellable"), {}, false});
  EXPECT_EQ(cancel(), std::vector<std::string>{"cancel_failed(recording_0001)(definite)"});
  EXPECT_EQ(runtime_->fields().pendingCancel, std::nullopt) << "a definite refusal forgets the key";
  // An answer for another recording settles nothing.
  deployment_.script("POST", path, ScriptedAnswer{200, FakeDeployment::cancellationBody("recording_0002"), {}, false});
  EXPECT_EQ(cancel(), std::vector<std::string>{"cancel_failed(recording_0001)(unknown)"});
  EXPECT_EQ(cancel(), std::vector<std::string>{"cancelled(recording_0001)"});

  std::vector<std::string> keys;
  for (const RecordedRequest& request : requestsTo(path)) keys.push_back(request.headers.at("idempotency-key"));
  ASSERT_EQ(keys.size(), 5U);
  // The five requests in order: 503 keeps the key, so 0 and 1 match; that success forgets it, so 2
  // is new; the 409 forgets it again, so 3 is new; the answer naming recording_0002 keeps it, so 4
  // repeats 3.
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[2], keys[1]);
  EXPECT_NE(keys[3], keys[2]);
  EXPECT_EQ(keys[4], keys[3]);
  EXPECT_TRUE(runtime_->fields().active.has_value()) << "cancelling the claim leaves the local run alone";
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, TheSweepCancelsEachShortRecordingsClaimBeforeTheSpoolDeletesIt) {
  for (const char* id : {"rec-short-a", "rec-short-b", "rec-short-c"}) recordShortAssociated(id);
  recordShortAssociated("rec-short-other-device", "device_0002");
  deployment_.script("POST", cancelPath("server-rec-short-b"),
                     ScriptedAnswer{503, errorBody("temporary_unavailable", true), {}, false});
  // The key was stored with the recording's policy before any sweep ran. Reading it here, while
  // the folder still exists, lets the test show that both passes send this stored key rather than
  // make one up.
  const std::string keyOfB = *spool->loadLocalRecordingPolicy("rec-short-b")->associatedCancellationKey;

  runToEnd(runtime_->processPendingWork(send_));
  // The failed cancel of b holds back only b: the pass goes on to c, and b's folder stays so that
  // its claim can still be cancelled with the stored key.
  EXPECT_EQ(events(), (std::vector<std::string>{"discarded(rec-short-a)", "discarded(rec-short-c)"}));
  EXPECT_TRUE(std::filesystem::exists(folder("rec-short-b")));
  const std::optional<FailedDeletionMarker> markerOfA = marker("rec-short-a");
  ASSERT_TRUE(markerOfA.has_value());
  EXPECT_EQ(markerOfA->confirmedAt, text::formatRfc3339Seconds(clock_->wallNow()));
  EXPECT_TRUE(markerOfA->complete);

  clock_->advance(std::chrono::minutes(1));
  runToEnd(runtime_->processPendingWork(send_));
  EXPECT_EQ(events(), std::vector<std::string>{"discarded(rec-short-b)"});
  EXPECT_FALSE(std::filesystem::exists(folder("rec-short-b")));
  const std::vector<RecordedRequest> cancelsOfB = requestsTo(cancelPath("server-rec-short-b"));
  ASSERT_EQ(cancelsOfB.size(), 2U);
  for (const RecordedRequest& request : cancelsOfB) EXPECT_EQ(request.headers.at("idempotency-key"), keyOfB);

  // Made under another pairing: never cancelled, never deleted.
  EXPECT_TRUE(std::filesystem::exists(folder("rec-short-other-device")));
  EXPECT_TRUE(requestsTo(cancelPath("server-rec-short-other-device")).empty());
  // A further pass stays silent: the recording of the other device is still on disk but is neither
  // acted on nor reported again.
  runToEnd(runtime_->processPendingWork(send_));
  EXPECT_TRUE(events().empty());
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, AnInterruptedDeletionIsFinishedWithoutAskingTheServer) {
  recordShortAssociated("rec-short-a");
  // The marker stands for a deletion that an earlier pass had already begun. The pass finishes it
  // from the spool alone and still reports the discard; without the marker, this recording would
  // first need its claim cancelled, as in the sweep above.
  spool->saveFailedDeletionMarker(FailedDeletionMarker{"rec-short-a", "2026-03-02T00:00:00Z",
                                                       std::string(kShortRecordingEvidenceID), false, true, false});
  runToEnd(runtime_->processPendingWork(send_));
  EXPECT_EQ(events(), std::vector<std::string>{"discarded(rec-short-a)"});
  EXPECT_FALSE(std::filesystem::exists(folder("rec-short-a")));
  EXPECT_TRUE(deployment_.requests().empty());
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, ALocalStopEndsTheRunOnlyOnceTheRecordingIsClosed) {
  // Only a recording that is really capturing can be closed by the stop. In the other two rows the
  // run and its ownership stay, because nothing was closed that could end them.
  const struct {
    const char* name;
    std::optional<LifecyclePhase> phase;
    std::string answer;
    bool runEnds;
  } rows[] = {
      {"no recording", std::nullopt, "stop_unknown", false},
      {"prepared, not started", LifecyclePhase::ready, "stop_unknown", false},
      {"capturing", LifecyclePhase::capturing, "recording_stopped", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<Runtime> runtime = makeRuntime(productionCodec());
    // The recording owner is shared by the rows, unlike the runtime, which is why a recording put
    // into a phase here is given up again at the end of the row.
    if (row.phase) recordIn(*row.phase);
    makeActive(*runtime);
    runtime->fieldsForTesting().heartbeatTask =
        spawnTask(context_.get_executor(), clock_->sleep(std::chrono::hours(1)));

    runtime->stopAssociatedRecordingLocally(kServerRecordingID, send_);
    EXPECT_TRUE(events_.empty());
    runReady(context_);
    EXPECT_EQ(events(), std::vector<std::string>{row.answer});
    EXPECT_EQ(clock_->pendingSleepCount(), 0U) << "the heartbeat stops in every case";
    EXPECT_EQ(runtime->fields().active.has_value(), !row.runEnds);
    EXPECT_EQ(runtime->fields().ownsAssociatedCapture, !row.runEnds);
    if (row.phase) {
      // The owner gives the recording up quietly: nothing reaches the upload side.
      recording_->cancelRecording();
      runReady(context_);
      events_.clear();
    }
  }
  // One entry over all three rows: neither the refused stop of a prepared recording nor the
  // cancelRecording() calls closed anything.
  EXPECT_EQ(closer_->closed, std::vector<std::string>{"client_recording_0001"});
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, ACancelWhoseRunEndedMeanwhileStillSucceedsForItsOwnKey) {
  makeActive(*runtime_);
  // Without the confirmation, the closed-recording event below would be ignored and the run would
  // not end while the cancel is in flight.
  runtime_->fieldsForTesting().startWasConfirmed = true;
  const std::string path = cancelPath(kServerRecordingID);
  deployment_.script("POST", path, ScriptedAnswer{200, FakeDeployment::cancellationBody(kServerRecordingID), {}, true});
  runtime_->cancelAssociatedRecording(kServerRecordingID, uuid(11), send_);
  context_.restart();
  context_.poll();
  ASSERT_TRUE(deployment_.waitForRequests(1));
  runtime_->observe(event::ClosedRecordingReadyForUpload{"client_recording_0001"});
  ASSERT_EQ(runtime_->fields().active, std::nullopt);
  deployment_.releaseStalled();
  run();
  // The answer is settled against the pending cancel, not against the active run, which is already
  // gone. Tying it to the run would report a failure for a claim the server did cancel.
  EXPECT_EQ(events(), std::vector<std::string>{"cancelled(recording_0001)"});
  EXPECT_EQ(runtime_->fields().pendingCancel, std::nullopt);
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, CancellingThePassStopsItBeforeTheNextRecording) {
  recordShortAssociated("rec-short-a");
  recordShortAssociated("rec-short-b");
  deployment_.script("POST", cancelPath("server-rec-short-a"),
                     ScriptedAnswer{200, FakeDeployment::cancellationBody("server-rec-short-a"), {}, true});
  const TaskHandle pass = spawnTask(context_.get_executor(), runtime_->processPendingWork(send_));
  context_.restart();
  context_.poll();
  ASSERT_TRUE(deployment_.waitForRequests(1));
  // Cancelled while the answer for a is still held, so the pass sees the cancellation before it
  // can go on. Even the successful answer then produces no discard event, and b is never asked
  // about.
  pass.cancel();
  deployment_.releaseStalled();
  run();
  EXPECT_TRUE(pass.isFinished());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(requestsTo(cancelPath("server-rec-short-b")).empty());
  EXPECT_TRUE(std::filesystem::exists(folder("rec-short-b")));

  // The next pass sends the same key again and finishes both.
  runToEnd(runtime_->processPendingWork(send_));
  EXPECT_EQ(events(), (std::vector<std::string>{"discarded(rec-short-a)", "discarded(rec-short-b)"}));
  const std::vector<RecordedRequest> cancelsOfA = requestsTo(cancelPath("server-rec-short-a"));
  ASSERT_EQ(cancelsOfA.size(), 2U);
  // The first answer was lost to the cancelled pass, so the server sees a's cancel twice; the
  // equal key marks the second as a repeat of the same operation.
  EXPECT_EQ(cancelsOfA[0].headers.at("idempotency-key"), cancelsOfA[1].headers.at("idempotency-key"));
}

TEST_F(ProductionAssociatedCaptureRuntimeTest, ALateCreateIsReconciledOnlyWhenNothingElseRuns) {
  const auto retry = [&](Runtime& runtime) {
    runtime.reconcileLateCreate(send_);
    run();
    return events();
  };
  // Nothing to reconcile, in memory or on disk.
  EXPECT_EQ(retry(*runtime_), std::vector<std::string>{"late_create_failed(unknown)"});

  runtime_->fieldsForTesting().lateCreated =
      Runtime::LateAssociatedCreate{pendingCreateOf(planFor("assoc.token-A")), {}};
  // The preparation alone blocks the reconcile. The refusal must leave lateCreated in place: the
  // next retry starts without setting it again.
  runtime_->fieldsForTesting().preparation = uuid(12);
  EXPECT_EQ(retry(*runtime_), std::vector<std::string>{"late_create_failed(unknown)"}) << "a preparation runs";
  runtime_->fieldsForTesting().preparation.reset();
  const std::vector<std::string> answered = retry(*runtime_);
  // Only the first event is fixed. The assertion guards front(), which is undefined on an empty
  // vector, and what follows the start is left open.
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.front(), "late_create_started");
}

}  // namespace
}  // namespace lw::test
