// The upload coordinator's frame on virtual time, over a scripted recordings API and session
// provider: the session check before every attempt, the in-place retries and their waits, the
// one refresh after a 401, and how every failure becomes an outcome.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UploadFakes.h"
#include "core/async/Task.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "upload/RecordingUploadCoordinator.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::APICall;
using test::failure;
using test::SessionAsk;
using Error = RecordingUploadError;
using PartOutcome = RecordingOperationOutcome<RecordingPartAcknowledgement>;

constexpr std::uint64_t kLowestJitterWord = std::uint64_t{1} << 56;
constexpr std::uint64_t kHighestJitterWord = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kClientRecordingID = "client_recording_0001";
constexpr const char* kCoordinatorRecordingID = "recording_0001";
constexpr const char* kPartKey = "part-key-ffffffffffffffffffffffffffffffffffffffff";
// Forty-three characters, one more than the 42 that the reupload test expects to be refused.
const std::string kSecret(43, 's');

// The same word on each draw gives the same jitter each time, so the waits in these tests can be
// stated exactly.
RandomWordSource always(std::uint64_t word) {
  return [word] { return word; };
}

RecordingPartMetadata partMetadata(std::int64_t sequence) {
  RecordingPartMetadata metadata;
  metadata.track = SpoolTrack::microphone;
  metadata.sequence = sequence;
  metadata.plaintextSHA256 = std::string(64, 'a');
  return metadata;
}

// Names the same track and sequence as partMetadata, so sequence 1 runs as part_microphone_1.
// Outcomes that schedule a retry carry this identity back, and the tests compare it in full.
RecordingOperationIdentity partIdentity(std::int64_t sequence) {
  return {kClientRecordingID, "part_microphone_" + std::to_string(sequence), kPartKey};
}

ScheduledRecordingPart scheduledPart(std::int64_t sequence) {
  return {kCoordinatorRecordingID, partMetadata(sequence), ReplayablePartBody{}, partIdentity(sequence)};
}

// Awaits the operation and stores its outcome. An Asio awaitable does not begin until it is
// awaited, so nothing of the operation runs before the task does. The result stays empty until the
// end, and must outlive the task.
template <class T>
asio::awaitable<void> into(asio::awaitable<T> operation, std::optional<T>* result) {
  *result = co_await std::move(operation);
}

// Lets the task's cancellation stand without making its own awaits throw, then calls.
template <class T>
asio::awaitable<void> afterCancellation(test::ManualClock* clock, std::function<asio::awaitable<T>()> call,
                                        std::optional<T>* result) {
  // By default Asio throws from the next co_await of a cancelled coroutine. With that switched
  // off, the coroutine can go on to await the call, and the callee sees the cancellation itself.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    // No test advances the clock during this hour, so the sleep can end by cancellation alone. Its
    // error is swallowed so that the call below is still made.
    co_await clock->sleep(1h);
  } catch (const asio::system_error&) {
  }
  *result = co_await call();
}

// Joins a real coordinator to a scripted API and session provider. Tests queue failures or
// replacement sessions, start an operation, move the clock by hand, and then read the outcome and
// the logs of the two fakes.
class RecordingUploadCoordinatorTest : public ::testing::Test {
 protected:
  // Passes on the random words as they are now. A test that changes them must call this again,
  // because the coordinator in the fixture was made with the earlier source.
  std::shared_ptr<RecordingUploadCoordinator> make(ActiveDeviceSession session = test::testSession()) {
    return RecordingUploadCoordinator::make(makeStrand(context.get_executor()), api, std::move(session), sessions,
                                            clock, words);
  }

  // Runs the operation until it ends or waits on the clock. A call that needs no wait therefore
  // has its result when this returns.
  template <class T>
  TaskHandle start(asio::awaitable<T> operation, std::optional<T>* result) {
    TaskHandle task = spawnTask(context.get_executor(), into(std::move(operation), result));
    test::runReady(context);
    return task;
  }

  // Moves the time and then runs the handlers of the sleeps that ended, including any request they
  // lead to.
  void advance(Duration by) {
    clock.advance(by);
    test::runReady(context);
  }

  std::vector<std::string> requestKinds() const {
    std::vector<std::string> kinds;
    for (const APICall& call : api->calls) kinds.push_back(call.kind);
    return kinds;
  }

  asio::io_context context;
  test::ManualClock clock;
  std::shared_ptr<test::FakeRecordingUploadAPI> api = std::make_shared<test::FakeRecordingUploadAPI>();
  std::shared_ptr<test::FakeDeviceSessions> sessions = std::make_shared<test::FakeDeviceSessions>(test::testSession());
  RandomWordSource words = always(kLowestJitterWord);
  // Must stay last: making it uses the context, API, sessions, clock and words above, and members
  // are initialised in the order of their declaration.
  std::shared_ptr<RecordingUploadCoordinator> coordinator = make();
};

TEST_F(RecordingUploadCoordinatorTest, IsMadeOnlyForASessionWithAnAcceptableAccessToken) {
  // An empty token, one character too many, and two characters that are not allowed: a space and a
  // plus sign.
  for (const std::string& token :
       {std::string(), std::string(513, 'a'), std::string("access token"), std::string("access+token")}) {
    // An unusable token gives a null pointer, not an exception, so callers must test the pointer
    // before use.
    EXPECT_EQ(make(test::testSession(token)), nullptr) << '"' << token << '"';
  }
  // 512 characters is the longest accepted length; 513 was refused above.
  EXPECT_NE(make(test::testSession(std::string(512, 'a'))), nullptr);
  // Covers the kinds of characters that pass: letters of both cases, digits, dot, underscore and
  // hyphen.
  EXPECT_NE(make(test::testSession("a.b_c-D9")), nullptr);
}

TEST_F(RecordingUploadCoordinatorTest, AReadWithAMalformedIdSendsNothing) {
  // One bad ID per pair, so each is refused on its own account: a malformed client ID, a recording
  // ID of 129 characters, and one with a dot.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"client7", kCoordinatorRecordingID}, {kClientRecordingID, std::string(129, 'r')}, {kClientRecordingID, "recording.0001"}};
  for (const auto& [clientID, recordingID] : ids) {
    std::optional<RecordingReadOutcome> result;
    start(coordinator->read(clientID, recordingID, true), &result);
    ASSERT_TRUE(result) << clientID << " " << recordingID;
    EXPECT_EQ(*result, RecordingReadOutcome{RecordingTerminal{RecordingTerminalReason::invalidRequest}});
  }
  EXPECT_TRUE(api->calls.empty());
  // The IDs are checked before anything else, so not even a session was asked for.
  EXPECT_TRUE(sessions->asks.empty());
}

TEST_F(RecordingUploadCoordinatorTest, ASessionOfAnotherDeviceOrWithAnUnusableTokenStopsBeforeAnyRequest) {
  // Starts from the session the coordinator was made with and alters one field, so each refusal
  // can be traced to that field.
  auto changed = [](auto change) {
    ActiveDeviceSession session = test::testSession();
    change(session);
    return session;
  };
  // The first four sessions belong to another device, deployment, protocol version or address. The
  // last four match in all of these but carry a token of the kind refused when a coordinator is
  // made. Both groups end the same way.
  const std::vector<ActiveDeviceSession> replacements = {
      changed([](ActiveDeviceSession& s) { s.deviceID = "device_0002"; }),
      changed([](ActiveDeviceSession& s) { s.deploymentID = DeploymentID{"deployment_0002"}; }),
      changed([](ActiveDeviceSession& s) { s.protocolVersion = 3; }),
      changed([](ActiveDeviceSession& s) { s.deployment = DeploymentURL::validate("https://other.example/"); }),
      changed([](ActiveDeviceSession& s) { s.accessToken = ""; }),
      changed([](ActiveDeviceSession& s) { s.accessToken = std::string(513, 'a'); }),
      changed([](ActiveDeviceSession& s) { s.accessToken = "access token"; }),
      changed([](ActiveDeviceSession& s) { s.accessToken = "access+token"; }),
  };
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    // Queued for the next session request. The upload asks for its session before sending, so it
    // meets this one.
    sessions->replacements.push_back(replacements[i]);
    std::optional<PartOutcome> result;
    start(coordinator->uploadPart(scheduledPart(1)), &result);
    ASSERT_TRUE(result) << i;
    EXPECT_EQ(*result, PartOutcome{RecordingTerminal{RecordingTerminalReason::authorizationUnavailable}}) << i;
  }
  // Checked after all eight rows: the session is judged before the request, and no token of a
  // wrong session reached the API.
  EXPECT_TRUE(api->calls.empty());

  // A refreshed token of the same device passes: only the token changed.
  sessions->replacements.push_back(test::testSession("access.token-renewed"));
  // The counterpart to the refusals: sessions are compared by device and deployment, not by token.
  // The request must carry the new token, not the one the coordinator was made with.
  std::optional<PartOutcome> result;
  start(coordinator->uploadPart(scheduledPart(1)), &result);
  ASSERT_TRUE(result && std::holds_alternative<RecordingAccepted<RecordingPartAcknowledgement>>(*result));
  EXPECT_EQ(api->calls.at(0).accessToken, "access.token-renewed");
}

TEST_F(RecordingUploadCoordinatorTest, AFailureToObtainASessionBecomesItsOutcome) {
  using Code = DesktopCompanionClientError::Code;
  // The delay is that of attempt 1 with the lowest jitter, 500 + 0 ms. The last field is true here
  // and in the case of an unknown outcome, but false when the server itself answered that the
  // request may be repeated.
  const RecordingRetryScheduled<RecordingOperationIdentity> transient{partIdentity(1), 500, true};
  // Failures that waiting cannot cure end the operation. Those that may pass by themselves become
  // a scheduled retry, and a failed read of the keychain counts among them.
  const std::vector<std::pair<Code, PartOutcome>> table = {
      {Code::revoked, RecordingTerminal{RecordingTerminalReason::revoked}},
      {Code::recoveryExpired, RecordingTerminal{RecordingTerminalReason::recoveryExpired}},
      {Code::credentialUpgradeRequired, RecordingTerminal{RecordingTerminalReason::authorizationUnavailable}},
      {Code::deploymentIdentityMismatch, RecordingTerminal{RecordingTerminalReason::authorizationUnavailable}},
      {Code::deploymentIdentityMismatchCleanupFailed,
       RecordingTerminal{RecordingTerminalReason::authorizationUnavailable}},
      {Code::temporaryUnavailable, transient},
      {Code::unavailable, transient},
      {Code::keychainReadFailed, transient},
  };
  for (const auto& [code, expected] : table) {
    // The failure is thrown while the session is being fetched. That happens before the request,
    // so the log of calls must still be empty after the loop.
    sessions->failures.push_back(std::make_exception_ptr(DesktopCompanionClientError(code)));
    std::optional<PartOutcome> result;
    start(coordinator->uploadPart(scheduledPart(1)), &result);
    ASSERT_TRUE(result) << toString(code);
    EXPECT_EQ(*result, expected) << toString(code);
  }
  EXPECT_TRUE(api->calls.empty());
}

TEST_F(RecordingUploadCoordinatorTest, EachFailureOfTheRequestEndsAsItsOutcomeWithoutARepeat) {
  // Shared by the last two rows. An exception of a type the coordinator does not know is treated
  // like an unknown outcome: the request may have arrived, so it is neither dropped nor declared
  // failed.
  const RecordingRetryScheduled<RecordingOperationIdentity> unknown{partIdentity(1), 500, true};
  // None of these is repeated in place. Even the two that lead to a scheduled retry only hand the
  // delay to the caller.
  const std::vector<std::pair<std::exception_ptr, PartOutcome>> table = {
      {failure(Error::ActionRequired{"digest_conflict"}), RecordingActionRequired{"digest_conflict"}},
      {failure(Error::InvalidRequest{}), RecordingTerminal{RecordingTerminalReason::invalidRequest}},
      {failure(Error::MalformedResponse{}), RecordingTerminal{RecordingTerminalReason::malformedServerResponse}},
      {failure(Error::Revoked{}), RecordingTerminal{RecordingTerminalReason::revoked}},
      {failure(Error::RecoveryExpired{}), RecordingTerminal{RecordingTerminalReason::recoveryExpired}},
      {failure(Error::Cancelled{}), RecordingTerminal{RecordingTerminalReason::cancelled}},
      {failure(Error::Rejected{}), RecordingTerminal{RecordingTerminalReason::rejected}},
      {failure(Error::UnknownOutcome{}), unknown},
      {std::make_exception_ptr(std::runtime_error("body failed")), unknown},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Cleared for each row, so that the count of one below refers to this row's request alone.
    api->calls.clear();
    api->failures.push_back(table[i].first);
    std::optional<PartOutcome> result;
    start(coordinator->uploadPart(scheduledPart(1)), &result);
    ASSERT_TRUE(result) << i;
    EXPECT_EQ(*result, table[i].second) << i;
    EXPECT_EQ(api->calls.size(), 1u) << i;
  }
  // The scheduled delays were returned and not slept through, so nothing is left waiting on the
  // clock.
  EXPECT_EQ(clock.pendingSleepCount(), 0u);
}

TEST_F(RecordingUploadCoordinatorTest, RetryableAnswersAreRetriedInPlaceUnderOneKeyThenHandedBack) {
  words = always(kHighestJitterWord);
  // Needed for the new words to take effect.
  coordinator = make();
  // As many failures as the policy has attempts. With one fewer, the third request would succeed
  // and nothing would be handed back.
  for (int i = 0; i < 3; ++i) api->failures.push_back(failure(Error::Retryable{std::nullopt}));
  std::optional<RecordingOperationOutcome<RecordingReprocessResponse>> result;
  const RecordingOperationIdentity identity{kClientRecordingID, "reprocess", kPartKey};
  start(coordinator->reprocess(identity, kCoordinatorRecordingID), &result);

  // 500 ms plus the highest jitter of 250 after the first answer, 1000 + 250 after the second.
  advance(749ms);
  EXPECT_EQ(api->calls.size(), 1u);
  advance(1ms);
  EXPECT_EQ(api->calls.size(), 2u);
  advance(1249ms);
  EXPECT_EQ(api->calls.size(), 2u);
  advance(1ms);
  ASSERT_EQ(api->calls.size(), 3u);
  // The key must not change between attempts: it is what lets the server recognise a repeat as the
  // same operation.
  for (const APICall& call : api->calls) EXPECT_EQ(call.idempotencyKey, kPartKey);
  ASSERT_TRUE(result);
  // 2250 is the wait that would follow the third attempt, 2000 + 250 ms. It is left to the caller,
  // together with the identity to repeat under.
  EXPECT_EQ(*result, (RecordingOperationOutcome<RecordingReprocessResponse>{
                         RecordingRetryScheduled<RecordingOperationIdentity>{identity, 2250, false}}));
  // Every session was asked for with 30 s of validity and no refused token.
  EXPECT_EQ(sessions->asks, std::vector<SessionAsk>(3, SessionAsk{30.0, std::nullopt}));
}

TEST_F(RecordingUploadCoordinatorTest, TheServerHintIsTheFloorOfTheWait) {
  // One failure with a hint of 10000 ms. The policy's own wait would be 500 ms, so the request at
  // 9999 ms shows that the hint replaced it.
  api->failures.push_back(failure(Error::Retryable{10000}));
  std::optional<PartOutcome> result;
  start(coordinator->uploadPart(scheduledPart(1)), &result);
  advance(9999ms);
  EXPECT_EQ(api->calls.size(), 1u);
  advance(1ms);
  EXPECT_EQ(api->calls.size(), 2u);
  // No second failure is queued, so the repeat is accepted and the caller sees no trace of the
  // first answer.
  ASSERT_TRUE(result && std::holds_alternative<RecordingAccepted<RecordingPartAcknowledgement>>(*result));
}

TEST_F(RecordingUploadCoordinatorTest, A401RefreshesOnceWithTheRefusedTokenAndASecondEndsTheCall) {
  // One 401 for the first request and one for the resend. The second must end the call, since
  // refreshing again could go on without end.
  api->failures = {failure(Error::Unauthorized{}), failure(Error::Unauthorized{})};
  std::optional<PartOutcome> result;
  start(coordinator->uploadPart(scheduledPart(1)), &result);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PartOutcome{RecordingTerminal{RecordingTerminalReason::authorizationUnavailable}});
  // The second request for a session names the token that was refused, so the provider can tell
  // that this token is of no use and must not be handed out again.
  EXPECT_EQ(sessions->asks, (std::vector<SessionAsk>{{30.0, std::nullopt}, {30.0, std::string("access.token-0000")}}));
  ASSERT_EQ(api->calls.size(), 2u);
  EXPECT_EQ(api->calls[0].accessToken, "access.token-0000");
  // The resend carries the token from the refresh. The clock has not moved, so it followed the
  // refused request at once.
  EXPECT_EQ(api->calls[1].accessToken, "access.token-1001");
  EXPECT_EQ(clock.pendingSleepCount(), 0u) << "the repeat after a refresh does not wait";

  // One 401 and then an answer: the resend carries the new token and the same key.
  api->calls.clear();
  api->failures = {failure(Error::Unauthorized{})};
  // Clears the outcome of the first upload, so the check below cannot pass on an old value.
  result.reset();
  start(coordinator->uploadPart(scheduledPart(2)), &result);
  ASSERT_TRUE(result && std::holds_alternative<RecordingAccepted<RecordingPartAcknowledgement>>(*result));
  ASSERT_EQ(api->calls.size(), 2u);
  // Another token than 1001: this operation was allowed a refresh of its own. The limit of one
  // holds for a call, not for the life of the coordinator.
  EXPECT_EQ(api->calls[1].accessToken, "access.token-1002");
  EXPECT_EQ(api->calls[0].idempotencyKey, api->calls[1].idempotencyKey);
}

TEST_F(RecordingUploadCoordinatorTest, ARefreshThatHandsOutAnotherDeviceEndsTheCall) {
  api->failures = {failure(Error::Unauthorized{})};
  ActiveDeviceSession other = test::testSession("access.token-0002");
  other.deviceID = "device_0002";
  // Handed out in turn: the first answers the normal request for a session, the second answers the
  // refresh after the 401.
  sessions->replacements = {test::testSession(), other};
  std::optional<PartOutcome> result;
  start(coordinator->uploadPart(scheduledPart(1)), &result);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PartOutcome{RecordingTerminal{RecordingTerminalReason::authorizationUnavailable}});
  // Just the first request was sent. The refreshed session goes through the same check as any
  // other, so its token is not sent for another device.
  EXPECT_EQ(api->calls.size(), 1u);
}

TEST_F(RecordingUploadCoordinatorTest, CancellingDuringTheWaitEndsTheCallWithoutAnotherRequest) {
  api->failures.push_back(failure(Error::Retryable{std::nullopt}));
  std::optional<PartOutcome> result;
  TaskHandle task = start(coordinator->uploadPart(scheduledPart(1)), &result);
  // Inside the 500 ms wait after the first answer, so the cancellation meets a sleeping operation
  // and not a request.
  advance(100ms);
  task.cancel();
  test::runReady(context);
  ASSERT_TRUE(result);
  // The cancellation is reported as such, not as the retry that was due next.
  EXPECT_EQ(*result, PartOutcome{RecordingTerminal{RecordingTerminalReason::cancelled}});
  // Long past the end of the wait: a repeat that had survived the cancellation would show up in
  // the log now.
  advance(1h);
  EXPECT_EQ(api->calls.size(), 1u);
}

TEST_F(RecordingUploadCoordinatorTest, AnOperationOfACancelledTaskAsksForNothing) {
  std::optional<RecordingOperationOutcome<RecordingReprocessResponse>> reprocessed;
  // Wrapped in a function so that the operation is created after the cancellation and not at this
  // line.
  std::function<asio::awaitable<RecordingOperationOutcome<RecordingReprocessResponse>>()> reprocess = [this] {
    // A malformed operation name: the cancellation is reported first.
    return coordinator->reprocess(RecordingOperationIdentity{kClientRecordingID, "create", kPartKey}, kCoordinatorRecordingID);
  };
  TaskHandle first = spawnTask(context.get_executor(), afterCancellation(&clock, reprocess, &reprocessed));
  test::runReady(context);
  // Ends the sleep in afterCancellation, which then makes the call from a task that is already
  // cancelled.
  first.cancel();
  test::runReady(context);
  ASSERT_TRUE(reprocessed);
  EXPECT_EQ(
      *reprocessed,
      (RecordingOperationOutcome<RecordingReprocessResponse>{RecordingTerminal{RecordingTerminalReason::cancelled}}));

  // A read with malformed ids is refused for them even so.
  std::optional<RecordingReadOutcome> read;
  // The opposite order to the operation above: a read checks its IDs first and looks at the
  // cancellation afterwards, so the malformed client ID decides the outcome.
  std::function<asio::awaitable<RecordingReadOutcome>()> readCall = [this] {
    return coordinator->read("client7", kCoordinatorRecordingID, true);
  };
  TaskHandle second = spawnTask(context.get_executor(), afterCancellation(&clock, readCall, &read));
  test::runReady(context);
  second.cancel();
  test::runReady(context);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, RecordingReadOutcome{RecordingTerminal{RecordingTerminalReason::invalidRequest}});
  // Covers both calls: neither the cancelled operation nor the refused read got as far as a
  // session.
  EXPECT_TRUE(sessions->asks.empty());
  EXPECT_TRUE(api->calls.empty());
}

TEST_F(RecordingUploadCoordinatorTest, AReuploadSecretOutsideItsRuleIsNeverSent) {
  // The first two break the length rule at either end. The other three have a good length of 43
  // but end in a plus sign, a slash or an equals sign, which standard Base64 uses and its URL form
  // without padding does not.
  for (const std::string& secret : {std::string(42, 's'), std::string(513, 's'), std::string(42, 's') + "+",
                                    std::string(42, 's') + "/", std::string(42, 's') + "="}) {
    std::optional<PartOutcome> result;
    const RecordingOperationIdentity identity{kClientRecordingID, "reupload_abc", kPartKey};
    start(coordinator->reuploadPart(identity, kCoordinatorRecordingID, partMetadata(1), ReplayablePartBody{}, secret), &result);
    ASSERT_TRUE(result) << secret;
    EXPECT_EQ(*result, PartOutcome{RecordingTerminal{RecordingTerminalReason::invalidRequest}}) << secret;
  }
  EXPECT_TRUE(api->calls.empty());
  // One session for each of the five secrets. The secret is examined after the session, so a bad
  // session would be reported ahead of a bad secret.
  EXPECT_EQ(sessions->asks.size(), 5u) << "the session is fetched and checked first";

  std::optional<PartOutcome> result;
  const RecordingOperationIdentity identity{kClientRecordingID, "reupload_abc", kPartKey};
  // The same call with a valid secret, to show that the refusals above came from the secret and
  // not from the operation name or the key.
  start(coordinator->reuploadPart(identity, kCoordinatorRecordingID, partMetadata(1), ReplayablePartBody{}, kSecret), &result);
  ASSERT_TRUE(result && std::holds_alternative<RecordingAccepted<RecordingPartAcknowledgement>>(*result));
  ASSERT_EQ(api->calls.size(), 1u);
  // The secret travels in a field of its own beside the access token and arrives unchanged.
  EXPECT_EQ(api->calls[0].reuploadAuthorization, kSecret);
  EXPECT_EQ(api->calls[0].operation, "reupload_abc");
}

TEST_F(RecordingUploadCoordinatorTest, EveryOperationSendsItsOwnRequestAndPassesTheAnswerOn) {
  std::optional<RecordingReadOutcome> read;
  start(coordinator->read(kClientRecordingID, kCoordinatorRecordingID, true), &read);
  ASSERT_TRUE(read);
  // Gives null when the outcome is of another kind, so the assertion below must come before the
  // value is read.
  const auto* status = std::get_if<RecordingAccepted<RecordingStatusRead>>(&*read);
  ASSERT_NE(status, nullptr);
  // The answer of the API reaches the caller inside the accepted outcome, with its flag intact.
  EXPECT_TRUE(status->value.cleanupProofAvailable);

  RecordingCreateRequest create;
  // The client ID stands both in the request and in the identity below, and the two are given the
  // same value.
  create.clientRecordingID = kClientRecordingID;
  std::optional<RecordingOperationOutcome<RecordingStatus>> created;
  start(coordinator->createRecording(create, RecordingOperationIdentity{kClientRecordingID, "create", kPartKey}),
        &created);
  std::optional<RecordingOperationOutcome<RecordingReuploadAuthorization>> authorized;
  // Takes a digest besides the recording ID; 64 characters is the length of a SHA-256 in hex.
  start(coordinator->requestReuploadAuthorization(
            RecordingOperationIdentity{kClientRecordingID, "reupload_authorization", kPartKey}, kCoordinatorRecordingID,
            std::string(64, 'b')),
        &authorized);
  ASSERT_TRUE(created && authorized);
  EXPECT_TRUE(std::holds_alternative<RecordingAccepted<RecordingStatus>>(*created));
  EXPECT_TRUE(std::holds_alternative<RecordingAccepted<RecordingReuploadAuthorization>>(*authorized));
  // One entry per operation, in the order they were called. It shows that each reached its own
  // endpoint once and that none sent anything extra.
  EXPECT_EQ(requestKinds(), (std::vector<std::string>{"read", "create", "reupload_authorization"}));
}

}  // namespace
}  // namespace lw
