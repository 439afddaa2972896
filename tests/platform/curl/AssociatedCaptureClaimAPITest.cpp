// The claim client over the libcurl transport, against a fake deployment over real TLS.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TransportHarness.h"
#include "association/AssociatedCaptureClaimHttpClient.h"
#include "core/Json.h"
#include "core/async/Task.h"
#include "platform/curl/CurlHttpTransport.h"
#include "records/WireJson.h"
#include "support/deployment/FakeDeployment.h"

namespace lw::test {
namespace {

using Headers = std::map<std::string, std::string>;
using Purpose = CaptureClaimOperationIdentity::Purpose;

constexpr const char* kClaimAccessToken = "access.token-0001";
constexpr const char* kClaimClientRecordingID = "client_recording_0001";
// Also written out in the heartbeat and cancel paths below, so these constants have to change
// together.
constexpr const char* kClaimRecordingID = "recording_0001";
// Each request kind has a key of its own, so a key sent with the wrong request shows up when the
// headers are compared.
constexpr const char* kMeetingKey = "meeting-key-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kClaimCreateKey = "create-key-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kHeartbeatKey = "heartbeat-key-cccccccccccccccccccccccccccccccccc";
constexpr const char* kCancelKey = "cancel-key-dddddddddddddddddddddddddddddddddddddd";
constexpr const char* kMeetingPath = "/api/v1/desktop/meeting-context";
constexpr const char* kClaimCreatePath = "/api/v1/desktop/recordings";
constexpr const char* kHeartbeatPath = "/api/v1/desktop/recordings/recording_0001/capture-claim/heartbeat";
constexpr const char* kCancelPath = "/api/v1/desktop/recordings/recording_0001/capture-claim/cancel";

// Leaves the target's last field empty. The expected body in the first test is this request
// written out by hand, without that field.
MeetingContextRequest meetingRequest() {
  return MeetingContextRequest{2, "2026-12-16T12:00:00Z", MeetingContextTarget{"macos", "unknown", std::nullopt}};
}

// Carries a meeting-context association. The same request with an ad-hoc association is refused
// before sending, as a later test shows.
RecordingCreateRequest claimCreateRequest() {
  RecordingCreateRequest request;
  request.clientRecordingID = kClaimClientRecordingID;
  request.startedAt = "2026-12-16T12:00:00Z";
  // The offset is in minutes: Zurich is one hour ahead of UTC in December, hence 60.
  request.startTimeZone = RecordingStartTimeZone{"Europe/Zurich", 60};
  request.observedTarget = RecordingObservedTarget::validated("unknown", std::nullopt);
  request.association =
      RecordingAssociation{RecordingAssociation::MeetingContext{"assoc.token-0001-abcdefghijklmnopqrstuvwxyz012345"}};
  return request;
}

// Names the same client recording as claimCreateRequest and the operation "create". The client
// refuses a create when either differs.
RecordingOperationIdentity claimCreateIdentity() { return RecordingOperationIdentity{kClaimClientRecordingID, "create", kClaimCreateKey}; }

// "ok", or the claim error as "retryable(5000)", "lifecycle(not_found)", "unknownOutcome", ….
std::string claimOutcome(const std::exception_ptr& error) {
  // A null pointer stands for a call that ended without an exception.
  if (!error) return "ok";
  try {
    // Rethrowing is how the type of a stored exception can be found again.
    std::rethrow_exception(error);
  } catch (const AssociatedCaptureClaimError& e) {
    const std::string name = toString(e.errorCase());
    // The delay is added only when the error has one, so "retryable" and "retryable(0)" would stay
    // different results.
    if (const auto* retryable = std::get_if<AssociatedCaptureClaimError::Retryable>(&e.errorCase())) {
      return retryable->retryAfterMilliseconds ? name + "(" + std::to_string(*retryable->retryAfterMilliseconds) + ")"
                                               : name;
    }
    if (const auto* lifecycle = std::get_if<AssociatedCaptureClaimError::Lifecycle>(&e.errorCase())) {
      return name + "(" + std::string(toString(lifecycle->failure)) + ")";
    }
    return name;
  } catch (...) {
    // No test expects this text, so a foreign exception fails the comparison instead of ending the
    // test early.
    return "not a claim error";
  }
}

class AssociatedCaptureClaimAPITest : public ::testing::Test {
 protected:
  enum class Call { meetingContext, create, heartbeat, cancel };

  // The members are set up in the order they are declared, not in the order of this list: the
  // authority before the deployment and the transport, and the transport before the client.
  AssociatedCaptureClaimAPITest()
      : deployment_(authority_), transport_(authority_.certificatePEM()), api_(transport_, kTimeouts) {}

  DeploymentURL url() const { return DeploymentURL::validate(deployment_.baseURL()); }

  // Runs the call to its end on context_ and reduces it to a string, dropping the value. Tests
  // that check the value itself use runToEnd directly.
  template <class T>
  std::string outcome(asio::awaitable<T> call) {
    try {
      runToEnd(context_, std::move(call));
      return "ok";
    } catch (...) {
      return claimOutcome(std::current_exception());
    }
  }

  // The call with arguments that pass every check.
  std::string run(Call call, AssociatedCaptureClaimHttpClient& api) {
    // Pairs each call with the purpose and key that belong to it, so that in the table the
    // deployment's answer alone decides the outcome.
    switch (call) {
      case Call::meetingContext:
        return outcome(api.meetingContext(url(), kClaimAccessToken, meetingRequest(),
                                          CaptureClaimOperationIdentity{Purpose::meetingContext, kMeetingKey}));
      case Call::create: return outcome(api.createAssociatedRecording(url(), kClaimAccessToken, claimCreateRequest(), claimCreateIdentity()));
      case Call::heartbeat:
        return outcome(
            api.heartbeat(url(), kClaimAccessToken, kClaimRecordingID, CaptureClaimOperationIdentity{Purpose::heartbeat, kHeartbeatKey}));
      case Call::cancel:
        return outcome(
            api.cancel(url(), kClaimAccessToken, kClaimRecordingID, CaptureClaimOperationIdentity{Purpose::cancel, kCancelKey}));
    }
    // Reached only with a value outside the enum, but the function needs a return on this path.
    return "?";
  }
  std::string run(Call call) { return run(call, api_); }

  // Gives the path that run() makes the client request for the same call. A script set for another
  // path would not answer that request.
  static const char* pathOf(Call call) {
    switch (call) {
      case Call::meetingContext: return kMeetingPath;
      case Call::create: return kClaimCreatePath;
      case Call::heartbeat: return kHeartbeatPath;
      case Call::cancel: return kCancelPath;
    }
    return "";
  }

  // Generous: a loaded machine running the sanitizer build can take seconds over a handshake.
  static constexpr HttpTimeouts kTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)};
  // Only for answers the deployment holds back on purpose.
  static constexpr HttpTimeouts kShortTimeouts{std::chrono::seconds(5), std::chrono::milliseconds(1000)};

  asio::io_context context_;
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  FakeDeployment deployment_;
  CurlHttpTransport transport_;
  AssociatedCaptureClaimHttpClient api_;
};

// Makes the four calls one after the other, checks each result, then compares what the deployment
// recorded, byte for byte and header by header.
TEST_F(AssociatedCaptureClaimAPITest, SendsEveryClaimRequestWithItsHeadersInOrder) {
  const DeploymentURL deployment = url();

  // Each runToEnd finishes before the next call starts, so the recorded requests have the order of
  // these calls.
  const MeetingContextResponse context = runToEnd(
      context_, api_.meetingContext(deployment, kClaimAccessToken, meetingRequest(),
                                   CaptureClaimOperationIdentity{Purpose::meetingContext, kMeetingKey}));
  // Expects what the parser makes of the body the fake deployment uses, so this checks the
  // transfer rather than each field.
  EXPECT_EQ(context, MeetingContextResponse::fromJson(json::parseStrict(FakeDeployment::meetingContextBody())));
  const AssociatedCaptureRecording created =
      runToEnd(context_, api_.createAssociatedRecording(deployment, kClaimAccessToken, claimCreateRequest(), claimCreateIdentity()));
  EXPECT_EQ(created, (AssociatedCaptureRecording{kClaimRecordingID, AssociatedCaptureBinding{"claim_0001", "meeting_0001"},
                                                 "2026-12-16T12:00:01Z"}));
  // Uses the id from the create's answer, as a caller would, not the constant.
  const CaptureClaimHeartbeat heartbeat = runToEnd(
      context_, api_.heartbeat(deployment, kClaimAccessToken, created.recordingID,
                              CaptureClaimOperationIdentity{Purpose::heartbeat, kHeartbeatKey}));
  EXPECT_EQ(heartbeat, (CaptureClaimHeartbeat{kClaimRecordingID, "2026-12-16T12:02:00Z", "2026-12-16T12:01:00Z"}));
  const CaptureClaimCancellation cancellation = runToEnd(
      context_, api_.cancel(deployment, kClaimAccessToken, created.recordingID,
                           CaptureClaimOperationIdentity{Purpose::cancel, kCancelKey}));
  EXPECT_EQ(cancellation, (CaptureClaimCancellation{kClaimRecordingID, "2026-12-16T12:01:00Z", "2026-12-16T12:01:00Z"}));

  // What differs between the four requests. The lifecycle flag tells whether the claim lifecycle
  // header is expected, which is so for all but the meeting context.
  struct Expected {
    std::string path;
    std::string key;
    std::string body;
    bool lifecycle;
  };
  // Canonical JSON: no spaces, and the keys in alphabetical order. The order matters because the
  // bodies are compared as text.
  const std::string meetingBody =
      R"({"observed_at":"2026-12-16T12:00:00Z","protocol_version":2,"target":{"classification":"unknown","platform":"macos"}})";
  // Made from the request with the canonical writer, so it fixes the bytes that are sent but would
  // not notice a wrong field name in toJson.
  const std::string createBody = json::canonical(records::toValue(claimCreateRequest().toJson()));
  const std::string protocolBody = R"({"protocol_version":2})";
  const std::vector<Expected> expected = {
      {kMeetingPath, kMeetingKey, meetingBody, false},
      {kClaimCreatePath, kClaimCreateKey, createBody, true},
      {kHeartbeatPath, kHeartbeatKey, protocolBody, true},
      {kCancelPath, kCancelKey, protocolBody, true},
  };
  const std::string host = deployment.value().substr(std::string("https://").size(),
                                                     deployment.value().size() - std::string("https://").size() - 1);
  const std::vector<RecordedRequest> received = deployment_.requests();
  // Stops the test on a different count, since the loop below reads received at each index of
  // expected.
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    std::vector<std::pair<std::string, std::string>> ordered = {
        {"Authorization", std::string("Bearer ") + kClaimAccessToken},
        {"X-Lumenwarden-Companion-Protocol", "2"},
        {"X-Lumenwarden-Companion-Features", "p06-retention-v1"},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Idempotency-Key", expected[i].key},
    };
    if (expected[i].lifecycle) {
      ordered.push_back({"X-Lumenwarden-Capture-Claim-Lifecycle", "p04-capture-claim-lifecycle-v1"});
    }
    // Exactly those, in that order, and only what HTTP itself adds around them.
    Headers arrived = {{"host", host}, {"content-length", std::to_string(expected[i].body.size())}};
    // The host comes first and the content length last, with the client's headers between them.
    // That makes 8 names for the meeting context and 9 for the other three.
    std::vector<std::string> order = {"host"};
    // Takes each pair by value, so that lowering the name leaves ordered as it was. The recorded
    // names are compared in lower case.
    for (auto [name, value] : ordered) {
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      arrived.emplace(name, value);
      order.push_back(name);
    }
    order.push_back("content-length");
    EXPECT_EQ(received[i].headerOrder, order);
    EXPECT_EQ(received[i].method, "POST");
    EXPECT_EQ(received[i].path, expected[i].path);
    // Compares the whole map, so an extra header, such as a user agent added by the transport,
    // fails the test too.
    EXPECT_EQ(received[i].headers, arrived);
    EXPECT_EQ(received[i].body, expected[i].body);
  }
}

// One row per answer: which request, what the deployment answers, what the caller gets.
TEST_F(AssociatedCaptureClaimAPITest, MapsEveryAnswerToItsResultOrError) {
  // The outcome is written in the form claimOutcome returns, so a row can be read without knowing
  // the error types.
  struct Row {
    Call call;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string outcome;
  };
  // Builds an error body. The extra text goes in just before the closing brace, so it has to start
  // with a comma: error("not_found") gives code, retryable false and request_id, and an extra
  // field follows those.
  auto error = [](const std::string& code, bool retryable = false, const std::string& extra = "") {
    return R"({"code":")" + code + R"(","retryable":)" + (retryable ? "true" : "false") +
           R"(,"request_id":"request_0001")" + extra + "}";
  };
  // The header counts seconds and the outcome milliseconds: "5" gives 5000, and "301" is cut from
  // 301000 to the limit of 300000. A date or "-1" leaves the error without a delay. Where the body
  // has retry_after_ms, that wins: 250 against a header of 10 seconds gives 250.
  auto retryAfter = [](const std::string& value) {
    return std::vector<std::pair<std::string, std::string>>{{"Retry-After", value}};
  };
  // Spaces after a JSON value do not change it, so the size alone decides the row. A success body
  // may have 131072 bytes and an error body 8192, and one byte more is refused. A size below the
  // body's own would cut it short.
  auto padded = [](std::string body, std::size_t size) {
    body.resize(size, ' ');
    return body;
  };
  auto createdWith = [](const std::string& from, const std::string& to) {
    // The text to replace has to occur in the body. If it does not, find returns npos and replace
    // throws, so a changed fake body fails the test instead of passing unnoticed.
    std::string body = FakeDeployment::createdRecordingBody(kClaimClientRecordingID, true);
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  const std::string heartbeat = FakeDeployment::heartbeatBody(kClaimRecordingID);
  const std::string cancellation = FakeDeployment::cancellationBody(kClaimRecordingID);
  const std::string created = FakeDeployment::createdRecordingBody(kClaimClientRecordingID, true);
  // An accepted status with an unusable body means different things: a meeting context becomes
  // malformedResponse, while a create, heartbeat or cancel becomes unknownOutcome, as the
  // deployment may already have acted. An answer about another recording counts as unusable too. A
  // 5xx or 401 is settled by its status alone, which is why 599 with a body of 9000 bytes is still
  // retryable.
  std::vector<Row> rows = {
      // Accepted answers.
      {Call::meetingContext, 200, R"({"recommendation":null,"alternatives":[]})", {}, "ok"},
      {Call::meetingContext, 200, "{}", {}, "malformedResponse"},
      {Call::meetingContext, 200, "", {}, "malformedResponse"},
      {Call::create, 201, created, {}, "ok"},
      {Call::create, 201, "{}", {}, "unknownOutcome"},
      {Call::create, 201, FakeDeployment::createdRecordingBody("client_recording_0002", true), {}, "unknownOutcome"},
      {Call::create, 201, FakeDeployment::createdRecordingBody(kClaimClientRecordingID, false), {}, "unknownOutcome"},
      {Call::create, 201,
       createdWith(R"("state":"active","claim_status":"active",)",
                   R"("state":"capture_cancelled","claim_status":"released","terminal_at":"2026-12-16T12:00:00Z",)"),
       {}, "unknownOutcome"},
      {Call::heartbeat, 200, heartbeat, {}, "ok"},
      {Call::heartbeat, 200, FakeDeployment::heartbeatBody("recording_0002"), {}, "unknownOutcome"},
      {Call::heartbeat, 200, cancellation, {}, "unknownOutcome"},
      {Call::heartbeat, 200, "", {}, "unknownOutcome"},
      {Call::cancel, 200, cancellation, {}, "ok"},
      {Call::cancel, 200, FakeDeployment::cancellationBody("recording_0002"), {}, "unknownOutcome"},
      {Call::cancel, 200, "not json", {}, "unknownOutcome"},
      // Only the one accepted status: another 2xx is a refusal.
      {Call::create, 200, created, {}, "malformedResponse"},
      {Call::create, 200, error("capture_claim_inactive"), {}, "lifecycle(capture_claim_inactive)"},
      {Call::heartbeat, 201, heartbeat, {}, "malformedResponse"},
      {Call::meetingContext, 204, "", {}, "malformedResponse"},
      // Bodies capped while reading.
      {Call::meetingContext, 200, padded(FakeDeployment::meetingContextBody(), 131072), {}, "ok"},
      {Call::meetingContext, 200, padded(FakeDeployment::meetingContextBody(), 131073), {}, "malformedResponse"},
      {Call::heartbeat, 200, padded(heartbeat, 131072), {}, "ok"},
      {Call::heartbeat, 200, padded(heartbeat, 131073), {}, "unknownOutcome"},
      {Call::cancel, 409, padded(error("not_found"), 8192), {}, "lifecycle(not_found)"},
      {Call::cancel, 409, padded(error("not_found"), 8193), {}, "malformedResponse"},
      {Call::create, 200, padded(error("not_found"), 8193), {}, "malformedResponse"},
      // Server failures, whatever the body says.
      {Call::heartbeat, 503, "", retryAfter("5"), "retryable(5000)"},
      {Call::heartbeat, 503, "", retryAfter("301"), "retryable(300000)"},
      {Call::heartbeat, 503, "", retryAfter("Wed, 16 Dec 2026 12:00:00 GMT"), "retryable"},
      {Call::heartbeat, 503, "", retryAfter("-1"), "retryable"},
      {Call::meetingContext, 500, error("not_found"), {}, "retryable"},
      {Call::create, 599, padded("", 9000), retryAfter("2"), "retryable(2000)"},
      // Unauthorized, whatever the body says.
      {Call::cancel, 401, "", {}, "unauthorized"},
      {Call::create, 401, error("device_revoked"), {}, "unauthorized"},
      // Error bodies that say nothing.
      {Call::cancel, 400, "", {}, "malformedResponse"},
      {Call::cancel, 403, "", {}, "malformedResponse"},
      {Call::cancel, 404, "<html></html>", {}, "malformedResponse"},
      {Call::cancel, 409, error("quota_exceeded"), {}, "malformedResponse"},
      {Call::cancel, 409, error("not_found", false, R"(,"message":"gone")"), {}, "malformedResponse"},
      {Call::meetingContext, 302, "", {{"Location", "https://127.0.0.1/elsewhere"}}, "malformedResponse"},
      // Retry later.
      {Call::meetingContext, 429, error("temporary_unavailable", true, R"(,"retry_after_ms":1500)"), {}, "retryable(1500)"},
      {Call::meetingContext, 429, error("temporary_unavailable", true), retryAfter("10"), "retryable(10000)"},
      {Call::meetingContext, 429, error("temporary_unavailable", true, R"(,"retry_after_ms":250)"), retryAfter("10"),
       "retryable(250)"},
      {Call::heartbeat, 429, error("temporary_unavailable", false, R"(,"retry_after_ms":900000)"), {}, "retryable(300000)"},
      {Call::create, 408, error("device_revoked"), {}, "retryable"},
      {Call::create, 400, error("temporary_unavailable", true), {}, "retryable"},
      // Refused for good.
      {Call::create, 422, error("capture_intent_invalid"), {}, "rejected"},
      {Call::create, 403, error("unsupported_client_for_new_recording"), {}, "rejected"},
      {Call::heartbeat, 403, error("device_revoked"), {}, "rejected"},
      {Call::meetingContext, 400, error("temporary_unavailable"), {}, "rejected"},
  };
  // Every lifecycle code, whatever the status and the retryable flag say.
  for (std::string_view code : CaptureClaimErrorResponse::kCodes) {
    // The list also holds codes that are not lifecycle failures. Those are covered by rows above.
    if (!parseCaptureClaimLifecycleFailure(code)) continue;
    // The continuation code is sent with its extra field and retryable false. The others claim to
    // be retryable, to show that the flag does not turn a lifecycle failure into a retry.
    const std::string body = code == "unsupported_client_for_continuation"
                                 ? error(std::string(code), false, R"(,"continuation_allowed":false)")
                                 : error(std::string(code), true);
    // The Retry-After header is there to be ignored: the expected outcome is the lifecycle failure
    // and not retryable(5000).
    rows.push_back({Call::heartbeat, 409, body, retryAfter("5"), "lifecycle(" + std::string(code) + ")"});
  }
  for (const Row& row : rows) {
    const char* path = pathOf(row.call);
    // Shows at most 100 characters of the body, because the padded ones are over 100,000 bytes
    // long.
    SCOPED_TRACE(std::string(path) + " answered " + std::to_string(row.status) + " " + row.body.substr(0, 100));
    // Scripted just before the call that uses it, so each row gets its own answer although all
    // rows share one deployment.
    deployment_.script("POST", path, ScriptedAnswer{row.status, row.body, row.headers, false});
    EXPECT_EQ(run(row.call), row.outcome);
  }
}

// Each row changes one thing in a call that would otherwise be accepted, so the refusal can be put
// down to that one thing.
TEST_F(AssociatedCaptureClaimAPITest, RefusesArgumentsItCannotSendWithoutSendingAnything) {
  const DeploymentURL deployment = url();
  const CaptureClaimOperationIdentity heartbeatIdentity{Purpose::heartbeat, kHeartbeatKey};
  const CaptureClaimOperationIdentity cancelIdentity{Purpose::cancel, kCancelKey};
  const CaptureClaimOperationIdentity meetingIdentity{Purpose::meetingContext, kMeetingKey};
  RecordingCreateRequest adHoc = claimCreateRequest();
  // This client creates recordings that belong to a meeting or a capture intent, so an ad-hoc
  // request is refused.
  adHoc.association = RecordingAssociation{RecordingAssociation::AdHoc{}};
  RecordingCreateRequest badReference = claimCreateRequest();
  badReference.association = RecordingAssociation{RecordingAssociation::CaptureIntent{"short"}};
  MeetingContextRequest notText = meetingRequest();
  // The byte 0xFF never occurs in UTF-8, so the text cannot be written as valid JSON.
  notText.observedAt = "\xFF";
  // The calls capture the locals above by reference and run only in the loop below, so those
  // locals have to stay unchanged until then.
  const std::vector<std::pair<std::string, std::function<std::string()>>> rows = {
      {"heartbeat for an id of 7", [&] { return outcome(api_.heartbeat(deployment, kClaimAccessToken, "rec_001", heartbeatIdentity)); }},
      {"heartbeat for an id with a slash",
       [&] { return outcome(api_.heartbeat(deployment, kClaimAccessToken, "recording/0001", heartbeatIdentity)); }},
      {"heartbeat for an id with a dot",
       [&] { return outcome(api_.heartbeat(deployment, kClaimAccessToken, "recording.0001", heartbeatIdentity)); }},
      {"cancel for an id of dots",
       [&] { return outcome(api_.cancel(deployment, kClaimAccessToken, "..........", cancelIdentity)); }},
      {"heartbeat under a cancel identity",
       [&] { return outcome(api_.heartbeat(deployment, kClaimAccessToken, kClaimRecordingID, cancelIdentity)); }},
      {"cancel under a heartbeat identity",
       [&] { return outcome(api_.cancel(deployment, kClaimAccessToken, kClaimRecordingID, heartbeatIdentity)); }},
      {"meeting context under a heartbeat identity",
       [&] { return outcome(api_.meetingContext(deployment, kClaimAccessToken, meetingRequest(), heartbeatIdentity)); }},
      {"token of 513 bytes",
       [&] { return outcome(api_.meetingContext(deployment, std::string(513, 'a'), meetingRequest(), meetingIdentity)); }},
      {"token with a space",
       [&] { return outcome(api_.meetingContext(deployment, "access token", meetingRequest(), meetingIdentity)); }},
      {"empty token", [&] { return outcome(api_.cancel(deployment, "", kClaimRecordingID, cancelIdentity)); }},
      {"token with a line break",
       [&] { return outcome(api_.cancel(deployment, "token\r\nX-Injected: 1", kClaimRecordingID, cancelIdentity)); }},
      {"key of 21",
       [&] {
         // Made of an allowed character throughout, so the length of 21 is the only reason for the
         // refusal.
         return outcome(api_.cancel(deployment, kClaimAccessToken, kClaimRecordingID,
                                    CaptureClaimOperationIdentity{Purpose::cancel, std::string(21, 'k')}));
       }},
      {"key with a dot",
       [&] {
         // With 31 characters it is longer than the key refused for its length above, so here the
         // dot is the reason.
         return outcome(api_.heartbeat(deployment, kClaimAccessToken, kClaimRecordingID,
                                       CaptureClaimOperationIdentity{Purpose::heartbeat, std::string(30, 'k') + "."}));
       }},
      {"create under another operation",
       [&] {
         // The recording and the key are right. Only the operation, "finalize" instead of
         // "create", does not fit the call.
         return outcome(api_.createAssociatedRecording(deployment, kClaimAccessToken, claimCreateRequest(),
                                                       RecordingOperationIdentity{kClaimClientRecordingID, "finalize", kClaimCreateKey}));
       }},
      {"create under another recording's identity",
       [&] {
         // The operation is right, but the identity names another client recording than the
         // request does.
         return outcome(api_.createAssociatedRecording(
             deployment, kClaimAccessToken, claimCreateRequest(),
             RecordingOperationIdentity{"client_recording_0002", "create", kClaimCreateKey}));
       }},
      {"ad-hoc create",
       [&] { return outcome(api_.createAssociatedRecording(deployment, kClaimAccessToken, adHoc, claimCreateIdentity())); }},
      {"create with a reference out of bounds",
       [&] { return outcome(api_.createAssociatedRecording(deployment, kClaimAccessToken, badReference, claimCreateIdentity())); }},
      {"meeting context with text that is not UTF-8",
       [&] { return outcome(api_.meetingContext(deployment, kClaimAccessToken, notText, meetingIdentity)); }},
  };
  for (const auto& [what, call] : rows) EXPECT_EQ(call(), "invalidRequest") << what;
  // The error alone would not show when the refusal came. The empty list proves that no request
  // had left before it.
  EXPECT_TRUE(deployment_.requests().empty());
}

TEST_F(AssociatedCaptureClaimAPITest, BuildsURLsFromNonEmptyPiecesAndNeverFromDotDot) {
  // Has a port and a final slash, to show that the port is kept and that joining does not double
  // the slash.
  const DeploymentURL deployment = DeploymentURL::validate("https://deploy.example:8443/");
  // The path splits at its slashes into "api", "v1", an empty piece, "desktop" and another empty
  // piece. The empty ones are dropped, so the result has neither a double slash nor a final one.
  EXPECT_EQ(AssociatedCaptureClaimHttpClient::makeURL(deployment, "api/v1//desktop/"),
            "https://deploy.example:8443/api/v1/desktop");
  EXPECT_EQ(
      AssociatedCaptureClaimHttpClient::makeURL(deployment, "/api/v1/desktop/recordings/r_000001/capture-claim/cancel"),
      "https://deploy.example:8443/api/v1/desktop/recordings/r_000001/capture-claim/cancel");
  // The result is no URL at all, rather than one with the ".." resolved to "/v1".
  EXPECT_EQ(AssociatedCaptureClaimHttpClient::makeURL(deployment, "api/../v1"), std::nullopt);
}

// In both cases the caller cannot tell whether the deployment acted, so the error must not claim
// that the request was refused.
TEST_F(AssociatedCaptureClaimAPITest, ReportsTransportFailuresAsUnknownOutcomes) {
  // The deployment does not answer in time: it may have acted.
  AssociatedCaptureClaimHttpClient impatient(transport_, kShortTimeouts);
  // Covers the meeting context as well, which reports unknownOutcome here, although an unreadable
  // answer to it is a malformedResponse.
  for (Call call : {Call::meetingContext, Call::cancel}) {
    // The last field makes the deployment hold the answer back, so the short time-out of 1000 ms
    // ends the call.
    deployment_.script("POST", pathOf(call), ScriptedAnswer{200, "", {}, true});
    EXPECT_EQ(run(call, impatient), "unknownOutcome");
    // Lets the held answer go before the next round scripts another one.
    deployment_.releaseStalled();
  }

  // Nothing listens on the port any more.
  std::string closedURL;
  {
    // Lives only inside this block. Its URL was valid while it ran, and the block's end closes the
    // port, so the connection below fails.
    FakeDeployment gone(authority_);
    closedURL = gone.baseURL();
  }
  // The ordinary client with the long time-outs is enough here, as a refused connection fails
  // without waiting for them.
  EXPECT_EQ(outcome(api_.heartbeat(DeploymentURL::validate(closedURL), kClaimAccessToken, kClaimRecordingID,
                                   CaptureClaimOperationIdentity{Purpose::heartbeat, kHeartbeatKey})),
            "unknownOutcome");
}

// Runs one heartbeat and stores how it ended. The client is a plain pointer and has to outlive the
// coroutine, while the outcome is shared between the coroutine and the test.
asio::awaitable<void> heartbeatInto(AssociatedCaptureClaimHttpClient* api, DeploymentURL deployment,
                                    std::shared_ptr<std::string> outcome) {
  // Built in statements of their own: g++ 12 destroys an aggregate temporary of a co_await
  // expression twice.
  CaptureClaimOperationIdentity identity{Purpose::heartbeat, kHeartbeatKey};
  std::string accessToken = kClaimAccessToken;
  std::string recordingID = kClaimRecordingID;
  try {
    // A cancellation also comes out of this call as an exception, so the handler below turns it
    // into text like any other error.
    co_await api->heartbeat(std::move(deployment), std::move(accessToken), std::move(recordingID), std::move(identity));
    *outcome = "ok";
  } catch (...) {
    *outcome = claimOutcome(std::current_exception());
  }
}

TEST_F(AssociatedCaptureClaimAPITest, ReportsACancelledCallAsCancelled) {
  // Held back by the last field, so no answer can end the call before the cancellation does.
  deployment_.script("POST", kHeartbeatPath, ScriptedAnswer{200, FakeDeployment::heartbeatBody(kClaimRecordingID), {}, true});
  auto outcome = std::make_shared<std::string>();
  // The long time-outs: only the cancellation may end this call.
  AssociatedCaptureClaimHttpClient api(transport_);
  // Starts the call as a task with a handle, because runToEnd would block until the end and leave
  // no moment to cancel.
  const TaskHandle task = spawnTask(context_.get_executor(), heartbeatInto(&api, url(), outcome));
  // Runs the coroutine as far as it gets without waiting. Nothing runs context_ during the wait
  // below, so the request has to reach the deployment without its help.
  context_.poll();
  // Makes sure that the request has arrived, so the cancellation meets a call under way and not
  // one that was never sent.
  ASSERT_TRUE(deployment_.waitForRequests(1));
  task.cancel();
  // The poll may have left the context stopped, and run would then return at once without
  // delivering the cancellation.
  context_.restart();
  context_.run();
  EXPECT_EQ(*outcome, "cancelled");
  // The answer is still being held, which proves that the call ended without it.
  EXPECT_EQ(deployment_.stalledAnswers(), 1u);
}

}  // namespace
}  // namespace lw::test
