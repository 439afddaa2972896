// The upload coordinator end to end: the recordings client over libcurl, the device-session
// broker with its real refresh through the pairing client, a fake deployment over real TLS on
// loopback, part bodies streamed out of a real spool, and the waits on virtual time.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TransportHarness.h"
#include "connection/CredentialStore.h"
#include "connection/DesktopCompanionHttpClient.h"
#include "connection/DeviceSessionBroker.h"
#include "connection/DeviceSessionRefreshCoordinator.h"
#include "core/Json.h"
#include "core/async/BlockingPool.h"
#include "core/async/Task.h"
#include "platform/curl/CurlHttpTransport.h"
#include "support/SeededRandomSource.h"
#include "support/SpoolStoreFixture.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"
#include "support/deployment/FakeDeployment.h"
#include "upload/RecordingUploadCoordinator.h"
#include "upload_api/RecordingUploadHttpClient.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// The id the server gave the recording, which appears in the request paths below. The spool and
// the operation identities use kRecordingID instead, so a test that mixes the two up addresses a
// path the fake deployment has no script for.
constexpr const char* kServerRecordingID = "recording_0001";
// Passed as the last field of each operation identity and expected back unchanged in the
// idempotency-key header. The operation string beside it in the identity is not what goes out.
constexpr const char* kKey = "operation-key-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Ends in the track and sequence of the part that the fixture builds last. Storing that part under
// another sequence means changing this path too, or the scripted answers will not be met.
constexpr const char* kPartPath = "/api/v1/desktop/recordings/recording_0001/parts/system/3";
constexpr const char* kReprocessPath = "/api/v1/desktop/recordings/recording_0001/reprocess";
constexpr const char* kAuthorizationPath = "/api/v1/desktop/recordings/recording_0001/reupload-authorizations";
constexpr const char* kRefreshPath = "/api/v1/desktop/token/refresh";
// The lowest jitter: waits of exactly 500 and 1000 ms.
constexpr std::uint64_t kLowestJitterWord = std::uint64_t{1} << 56;
// Sixty-four lower-case characters, the one form the reupload tests see accepted: 63, 65 or a
// capital among them is refused before anything is sent.
const std::string kFinalizeDigest(64, 'd');

std::string errorBody(const std::string& code, bool retryable) {
  return R"({"code":")" + code + R"(","retryable":)" + (retryable ? "true" : "false") +
         R"(,"request_id":"request_0001"})";
}

// "accepted", "retry(500,unknown)", "action_required(code)", "terminal(reason)".
template <class Variant>
std::string describe(const Variant& outcome) {
  // The branch order matters. The two named failure types are matched first, then whatever
  // alternative has an unknownServerOutcome member is a retry, and what is left counts as
  // accepted. The accepted type differs from one operation to the next, so it is recognised by
  // elimination. An alternative added to the variant without a branch here would read as
  // "accepted".
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, RecordingActionRequired>) {
          return "action_required(" + value.code + ")";
        } else if constexpr (std::is_same_v<T, RecordingTerminal>) {
          return "terminal(" + std::string(toString(value.reason)) + ")";
        } else if constexpr (requires { value.unknownServerOutcome; }) {
          return "retry(" + std::to_string(value.afterMilliseconds) + (value.unknownServerOutcome ? ",unknown)" : ")");
        } else {
          return "accepted";
        }
      },
      outcome);
}

ScriptedAnswer answer(int status, std::string body) {
  return ScriptedAnswer{status, std::move(body), {}, false, false};
}

// Lets drive() poll for completion: the optional is filled only once the operation has returned a
// value. If the operation throws, the assignment is not reached and the optional stays empty. The
// optional must outlive the coroutine's last step, since only a pointer to it is kept.
template <class T>
asio::awaitable<void> into(asio::awaitable<T> operation, std::optional<T>* result) {
  *result = co_await std::move(operation);
}

class RecordingUploadCoordinatorOverTLSTest : public SpoolStoreTest {
 protected:
  // The body runs after the member initialisers, so the credential reaches store_ when the refresh
  // coordinator and broker already exist. It has to be there before the first refresh. Its
  // deployment, device and protocol version are the same as those in initialSession(), so the
  // stored credential and the live session describe one pairing.
  RecordingUploadCoordinatorOverTLSTest() {
    StoredCredential stored;
    stored.protocolVersion = 2;
    stored.deploymentURL = deployment_.baseURL();
    stored.refreshToken = "refresh-token-0000";
    stored.deviceID = "device_0001";
    stored.deploymentID = DeploymentID{"deployment_0001"};
    runToEnd(context_, store_->save(stored));
    spool->createRecording(openManifest());
    // Three short parts take sequences 0 to 2, and the part under test follows as number 3.
    for (std::int64_t sequence = 0; sequence < 3; ++sequence) storePart(SpoolTrack::system, sequence, {1, 2, 3});
    // A TLS record carries at most 16,384 bytes, so these 150,000 bytes need at least ten records,
    // and a body cut short or resumed midway would show in the comparison with plaintext_. The
    // copy is a string because recorded request bodies are compared as strings.
    const std::vector<std::uint8_t> bytes = patternBytes(150'000, 7);
    plaintext_.assign(bytes.begin(), bytes.end());
    const SpoolPart stored3 = storePart(SpoolTrack::system, 3, bytes);
    // Metadata and body come from the same SpoolPart, so the hash and sizes announced describe the
    // bytes that are streamed. The one body object serves each attempt of a test.
    metadata_ = RecordingPartMetadata::fromSpoolPart(stored3, kPartCodec);
    body_ = makeReplayablePartBody(context_.get_executor(), shared_, std::string(kRecordingID), stored3);
  }

  DeploymentURL url() const { return DeploymentURL::validate(deployment_.baseURL()); }

  // Called from the initialisers of broker_ and coordinator_, so it may only use members declared
  // before them: clock_ and, through url(), deployment_. The token runs out an hour ahead on the
  // virtual clock, far beyond the 1.5 seconds of waiting in the busy test, so a refresh there
  // would not be due to age.
  ActiveDeviceSession initialSession() const {
    return ActiveDeviceSession{"access.token-0000", clock_->wallNow() + 1h,          url(),
                               "device_0001",       DeploymentID{"deployment_0001"}, 2};
  }

  // The operation string is derived from the track, sequence and plaintext hash of the same
  // metadata that is sent, so the identity belongs to this very part.
  ScheduledRecordingPart part() const {
    return {kServerRecordingID,
            metadata_,
            body_,
            {std::string(kRecordingID),
             partIdempotencyKey(metadata_.track, metadata_.sequence, metadata_.plaintextSHA256), kKey}};
  }

  // Runs the operation to its end over the network; each wait on virtual time is let pass a
  // millisecond at a time, and its length noted.
  template <class T>
  T drive(asio::awaitable<T> operation) {
    // Network work needs real time while the waits between attempts are virtual, so the loop
    // alternates: a short real run of the context, then, if something sleeps on the clock, virtual
    // steps until nothing does. A wait of 500 ms takes 500 steps and adds one entry of 500 to
    // waits_.
    std::optional<T> result;
    spawnTask(context_.get_executor(), into(std::move(operation), &result));
    // Measured on the real clock, because the virtual one stands still while the network is busy.
    // An operation that never finishes thus becomes an exception in the test.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!result && std::chrono::steady_clock::now() < giveUp) {
      // An io_context that ran out of work stays stopped, and run_for would then return at once
      // without doing anything.
      context_.restart();
      context_.run_for(2ms);
      if (clock_->pendingSleepCount() == 0) continue;
      std::int64_t waited = 0;
      while (clock_->pendingSleepCount() > 0) {
        clock_->advance(1ms);
        ++waited;
        // Lets whatever the step woke run before the sleepers are counted again. A second sleep
        // begun at that moment would be added to the same entry, not noted as a new one.
        runReady(context_);
      }
      waits_.push_back(waited);
    }
    if (!result) throw std::runtime_error("the operation did not end");
    return std::move(*result);
  }

  // Keeps the order of arrival, so the copies can be read as first attempt, second attempt and so
  // on.
  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& request : deployment_.requests()) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }

  // Generous: a loaded machine running the sanitizer build can take seconds over a handshake.
  static constexpr HttpTimeouts kTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)};

  // Declaration order is construction order, and the later initialisers use the earlier members:
  // executors come from context_, the deployment's certificate and the transport's trusted root
  // both come from authority_, and the session needs clock_ and deployment_. Moving a member up
  // past one it uses would read an object that is not built yet.
  asio::io_context context_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  BlockingPool pool_{2};
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  FakeDeployment deployment_{authority_};
  CurlHttpTransport transport_{authority_.certificatePEM()};
  std::shared_ptr<SecretServiceCredentialStore> store_ =
      std::make_shared<SecretServiceCredentialStore>(pool_.executor(), std::make_shared<InMemoryKeychain>());
  // Refresh goes over the same transport as the uploads, so its request is recorded by the same
  // deployment and its place among them can be checked. Refresh coordinator, broker and upload
  // coordinator each get a strand over context_, so the one thread in drive() runs them.
  std::shared_ptr<DeviceSessionRefreshCoordinator> refresh_ = std::make_shared<DeviceSessionRefreshCoordinator>(
      makeStrand(context_.get_executor()), std::make_shared<DesktopCompanionHttpClient>(transport_, kTimeouts), store_,
      std::make_shared<SeededRandomSource>(9));
  std::shared_ptr<DeviceSessionBroker> broker_ =
      std::make_shared<DeviceSessionBroker>(makeStrand(context_.get_executor()), refresh_, clock_, initialSession());
  // The clock is the manual one, which is how the waits between attempts become visible to
  // drive(), and the jitter function gives the same word at each call, which makes their lengths
  // exact.
  std::shared_ptr<RecordingUploadCoordinator> coordinator_ = RecordingUploadCoordinator::make(
      makeStrand(context_.get_executor()), std::make_shared<RecordingUploadHttpClient>(transport_, kTimeouts),
      initialSession(), broker_, *clock_, [] { return kLowestJitterWord; });
  // The instance the bodies stream through, over the same root and lock as the one that wrote.
  std::shared_ptr<EncryptedSpool> shared_ = makeSpool();
  std::string plaintext_;
  RecordingPartMetadata metadata_;
  ReplayablePartBody body_;
  // Virtual milliseconds of the waits seen by drive(), oldest first. Nothing clears it, so a test
  // that calls drive() repeatedly finds the waits of all its calls here.
  std::vector<std::int64_t> waits_;
};

// The two scripted answers are used up in order and the third PUT gets the deployment's ordinary
// receipt: 503, wait 500, 503, wait 1000, accepted. The second 503 has an empty body, which shows
// that the status alone is enough for a retry.
TEST_F(RecordingUploadCoordinatorOverTLSTest, TwoBusyAnswersThenTheReceiptMeanThreeIdenticalPutsUnderOneKey) {
  deployment_.script("PUT", kPartPath, answer(503, errorBody("temporary_unavailable", true)));
  deployment_.script("PUT", kPartPath, answer(503, ""));

  const RecordingOperationOutcome<RecordingPartAcknowledgement> outcome = drive(coordinator_->uploadPart(part()));

  EXPECT_EQ(describe(outcome), "accepted");
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{500, 1000}));
  const std::vector<RecordedRequest> puts = requestsTo(kPartPath);
  ASSERT_EQ(puts.size(), 3u);
  for (const RecordedRequest& put : puts) {
    EXPECT_EQ(put.headers.at("idempotency-key"), kKey);
    EXPECT_EQ(put.body, plaintext_) << "every attempt streams the whole part anew";
  }
  // Counts requests to other paths as well, so it equals the number of PUTs only if nothing else
  // was sent.
  EXPECT_EQ(deployment_.requests().size(), 3u) << "no refresh";
}

// The error body says the answer is not retryable, yet the part is sent again, because a refused
// token is settled by a refresh and not by waiting. Expected is PUT with the old token, refresh,
// PUT with the new one, and no virtual wait between them.
TEST_F(RecordingUploadCoordinatorOverTLSTest, ARefusedTokenIsRefreshedOnceAndThePartResentAtOnce) {
  deployment_.script("PUT", kPartPath, answer(401, errorBody("token_expired", false)));

  const RecordingOperationOutcome<RecordingPartAcknowledgement> outcome = drive(coordinator_->uploadPart(part()));

  EXPECT_EQ(describe(outcome), "accepted");
  EXPECT_TRUE(waits_.empty());
  const std::vector<RecordedRequest> requests = deployment_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, kPartPath);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer access.token-0000");
  EXPECT_EQ(requests[1].path, kRefreshPath);
  EXPECT_EQ(requests[2].path, kPartPath);
  EXPECT_EQ(requests[2].headers.at("authorization"), "Bearer access.token-0001");
  // The resend must look like the same operation to the server, so only the bearer token may
  // change and the key may not.
  EXPECT_EQ(requests[0].headers.at("idempotency-key"), requests[2].headers.at("idempotency-key"));
  EXPECT_EQ(requests[2].body, plaintext_);
}

TEST_F(RecordingUploadCoordinatorOverTLSTest, ReprocessIsSentOnceOrRefusedByItsRules) {
  std::string otherRecording = FakeDeployment::reprocessBody("recording_0002");
  std::string badAttempt = FakeDeployment::reprocessBody(kServerRecordingID);
  // The searched text is 11 characters long, as is its replacement. Its opening quote keeps it
  // from matching inside "protocol_version". Should the fake body no longer hold it, replace()
  // throws on the failed search, so the row cannot quietly run with an unchanged body.
  badAttempt.replace(badAttempt.find(R"("version":2)"), 11, R"("version":0)");
  struct Row {
    std::string operation;
    std::string recordingID;
    std::optional<ScriptedAnswer> answer;
    std::string outcome;
    // Kept apart from `answer`, since a row without a script may still send: the first one is
    // answered by the deployment itself.
    bool sent;
  };
  // The operation has to be exactly "reprocess", so a capital or a trailing space is refused
  // locally, as are the two odd recording ids. Of the answers, 200 is taken only with a body for
  // the recording asked about and a version other than 0, while 202 is rejected although its body
  // is the good one.
  const std::vector<Row> rows = {
      {"reprocess", kServerRecordingID, std::nullopt, "accepted", true},
      {"reprocess", kServerRecordingID, answer(200, FakeDeployment::reprocessBody(kServerRecordingID)), "accepted",
       true},
      {"Reprocess", kServerRecordingID, std::nullopt, "terminal(invalid_request)", false},
      {"reprocess ", kServerRecordingID, std::nullopt, "terminal(invalid_request)", false},
      {"create", kServerRecordingID, std::nullopt, "terminal(invalid_request)", false},
      {"reprocess", "rec_123", std::nullopt, "terminal(invalid_request)", false},
      {"reprocess", "recording.0001", std::nullopt, "terminal(invalid_request)", false},
      {"reprocess", kServerRecordingID, answer(409, errorBody("recording_not_reprocessable", false)),
       "action_required(recording_not_reprocessable)", true},
      {"reprocess", kServerRecordingID, answer(200, otherRecording), "terminal(malformed_server_response)", true},
      {"reprocess", kServerRecordingID, answer(200, badAttempt), "terminal(malformed_server_response)", true},
      {"reprocess", kServerRecordingID, answer(202, FakeDeployment::reprocessBody(kServerRecordingID)),
       "terminal(rejected)", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation + " " + row.recordingID + " " + row.outcome);
    // Makes the count below that of this row alone. Rows refused locally script no answer, as no
    // request would come to use it up.
    deployment_.forgetRequests();
    if (row.answer) deployment_.script("POST", kReprocessPath, *row.answer);
    const RecordingOperationIdentity identity{std::string(kRecordingID), row.operation, kKey};
    EXPECT_EQ(describe(drive(coordinator_->reprocess(identity, row.recordingID))), row.outcome);
    const std::vector<RecordedRequest> sent = deployment_.requests();
    ASSERT_EQ(sent.size(), row.sent ? 1u : 0u);
    if (!row.sent) continue;
    EXPECT_EQ(sent[0].body, R"({"protocol_version":2})");
    EXPECT_EQ(sent[0].headers.at("idempotency-key"), kKey);
    // The recorded names are in lower case and in the order sent. The key has to follow directly
    // after the content type, so a header put between them fails the row.
    const std::vector<std::string>& order = sent[0].headerOrder;
    const auto contentType = std::find(order.begin(), order.end(), "content-type");
    EXPECT_EQ(std::find(order.begin(), order.end(), "idempotency-key"), contentType + 1);
  }
}

TEST_F(RecordingUploadCoordinatorOverTLSTest, ReuploadAuthorizationIsAskedForOnceOrRefusedByItsRules) {
  // A JSON array with the fixture's one part, written in canonical form, so that an accepted
  // authorization can be compared with metadata_ after parsing.
  const std::string parts = "[" + json::canonical(records::toValue(metadata_.toJson())) + "]";
  auto authorization = [&](const std::string& digest, const std::string& required) {
    return answer(201, FakeDeployment::reuploadAuthorizationBody(kServerRecordingID, digest, required));
  };
  std::string sameInstant = FakeDeployment::reuploadAuthorizationBody(kServerRecordingID, kFinalizeDigest, parts);
  // Moves one timestamp ten minutes back, over text of the same 20 characters. The last row
  // expects the answer to be refused for this change alone, as digest and parts are still right.
  sameInstant.replace(sameInstant.find("2026-12-16T12:20:00Z"), 20, "2026-12-16T12:10:00Z");
  struct Row {
    std::string digest;
    // Also tells whether a request is expected: in this table the rows without an answer are those
    // refused before sending.
    std::optional<ScriptedAnswer> answer;
    std::string outcome;
  };
  // An authorization is accepted only if it repeats the digest that was asked for and names at
  // least one required part. A wrong digest of valid form, or an empty list, makes the answer
  // malformed even with status 201.
  const std::vector<Row> rows = {
      {kFinalizeDigest, authorization(kFinalizeDigest, parts), "accepted"},
      {std::string(63, 'd'), std::nullopt, "terminal(invalid_request)"},
      {std::string(65, 'd'), std::nullopt, "terminal(invalid_request)"},
      {std::string(63, 'd') + "D", std::nullopt, "terminal(invalid_request)"},
      {kFinalizeDigest, authorization(std::string(64, 'e'), parts), "terminal(malformed_server_response)"},
      {kFinalizeDigest, authorization(kFinalizeDigest, "[]"), "terminal(malformed_server_response)"},
      {kFinalizeDigest, answer(201, sameInstant), "terminal(malformed_server_response)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.digest + " " + row.outcome);
    deployment_.forgetRequests();
    if (row.answer) deployment_.script("POST", kAuthorizationPath, *row.answer);
    const RecordingOperationIdentity identity{std::string(kRecordingID), "reupload_authorization", kKey};
    const auto outcome = drive(coordinator_->requestReuploadAuthorization(identity, kServerRecordingID, row.digest));
    EXPECT_EQ(describe(outcome), row.outcome);
    const std::vector<RecordedRequest> sent = deployment_.requests();
    ASSERT_EQ(sent.size(), row.answer ? 1u : 0u);
    if (!row.answer) continue;
    EXPECT_EQ(sent[0].body, R"({"canonical_finalize_sha256":")" + row.digest + R"(","protocol_version":2})");
    // Null for the refused rows, whose outcome holds no authorization to compare.
    if (const auto* accepted = std::get_if<RecordingAccepted<RecordingReuploadAuthorization>>(&outcome)) {
      EXPECT_EQ(accepted->value.requiredParts, std::vector<RecordingPartMetadata>{metadata_});
    }
  }
}

TEST_F(RecordingUploadCoordinatorOverTLSTest, AReuploadedPartCarriesItsAuthorizationOnEveryAttempt) {
  const std::string secret = "reupload.secret-" + std::string(32, 's');
  // Derived from the authorization's id together with the part, so it differs from the operation
  // of a plain upload of the same part. The table below relies on that difference.
  const std::string operation = reuploadPartIdempotencyKey("reupload_0001", metadata_);
  const RecordingOperationIdentity identity{std::string(kRecordingID), operation, kKey};

  // Retried in place: the same key and authorization each time, and the whole part anew.
  deployment_.script("PUT", kPartPath, answer(503, ""));
  EXPECT_EQ(describe(drive(coordinator_->reuploadPart(identity, kServerRecordingID, metadata_, body_, secret))),
            "accepted");
  const std::vector<RecordedRequest> puts = requestsTo(kPartPath);
  ASSERT_EQ(puts.size(), 2u);
  for (const RecordedRequest& put : puts) {
    EXPECT_EQ(put.headers.at("idempotency-key"), kKey);
    EXPECT_EQ(put.headers.at("x-reupload-authorization"), secret);
    EXPECT_EQ(put.body, plaintext_);
  }

  struct Row {
    RecordingOperationIdentity identity;
    std::string secret;
    std::optional<ScriptedAnswer> answer;
    std::string outcome;
  };
  // The right recording, part and key, but with the operation string of an ordinary upload. It
  // must not be accepted for a reupload even when the secret is good.
  const RecordingOperationIdentity plainPart{
      std::string(kRecordingID), partIdempotencyKey(metadata_.track, metadata_.sequence, metadata_.plaintextSHA256),
      kKey};
  // The first three rows fail before sending: wrong operation, a secret of 42 characters, and the
  // good 48-character one with "=" added. The two 409 answers name a problem with the
  // authorization itself, so they end after one request instead of being retried like the 503
  // above.
  const std::vector<Row> rows = {
      {plainPart, secret, std::nullopt, "terminal(invalid_request)"},
      {identity, std::string(42, 's'), std::nullopt, "terminal(invalid_request)"},
      {identity, secret + "=", std::nullopt, "terminal(invalid_request)"},
      {identity, secret, answer(409, errorBody("reupload_authorization_expired", false)),
       "action_required(reupload_authorization_expired)"},
      {identity, secret, answer(409, errorBody("reupload_not_authorized", false)),
       "action_required(reupload_not_authorized)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identity.operation + " " + row.outcome);
    // Also drops the two PUTs of the retried upload above, which would otherwise be counted in the
    // first row.
    deployment_.forgetRequests();
    if (row.answer) deployment_.script("PUT", kPartPath, *row.answer);
    EXPECT_EQ(
        describe(drive(coordinator_->reuploadPart(row.identity, kServerRecordingID, metadata_, body_, row.secret))),
        row.outcome);
    EXPECT_EQ(deployment_.requests().size(), row.answer ? 1u : 0u);
  }
}

}  // namespace
}  // namespace lw::test
