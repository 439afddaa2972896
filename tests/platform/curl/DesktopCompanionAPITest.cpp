// The pairing client over the libcurl transport, against a fake deployment over real TLS.

#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TransportHarness.h"
#include "connection/DesktopCompanionHttpClient.h"
#include "core/async/Task.h"
#include "platform/curl/CurlHttpTransport.h"
#include "support/deployment/FakeDeployment.h"

namespace lw::test {
namespace {

using Headers = std::map<std::string, std::string>;

// Runs the pairing client's calls one at a time against a deployment the test controls, and checks
// both directions: the exact requests that arrive and the word each answer or failure is turned
// into. A test scripts an answer where the default one will not do, runs the call on the fixture's
// io_context, then compares the outcome or the recorded requests. Refused certificates, stalled
// answers, closed ports and cancellation go through the same path, so the caller's view of each is
// pinned as well.
constexpr const char* kSessionKey = "session-key-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The four keys differ, so a request that went out with another call's key fails the header
// comparison in the first test.
constexpr const char* kExchangeKey = "exchange-key-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kRefreshKey = "refresh-key-cccccccccccccccccccccccccccccccccccc";
constexpr const char* kRevokeKey = "revoke-key-dddddddddddddddddddddddddddddddddddddd";

// Gives equal content on each call. The first test relies on this: it sends one copy and computes
// the expected body from another.
PairingSessionRequest sessionRequest() {
  return PairingSessionRequest{
      .protocolVersion = 2,
      .appVersion = "1.4.0",
      .osVersion = "Debian 12",
      .deviceName = "Workstation",
      .pkceChallenge = "challenge-0123456789abcdefghijklmnopqrstuvw",
      .state = "state-0123456789abcdefghijklmnopqrstuvwxyzAB",
      .installationSecret = std::nullopt,
      .reconnectDeviceID = std::nullopt,
  };
}

// The address is a parameter because it is read from the running deployment. The refresh token set
// here is the one that the first test expects to find in the body of the refresh request.
StoredCredential credential(const std::string& deploymentURL) {
  StoredCredential stored;
  stored.protocolVersion = 2;
  stored.deploymentURL = deploymentURL;
  stored.refreshToken = "refresh-token-0001";
  stored.deviceID = "device_0001";
  return stored;
}

// GoogleTest builds a new fixture object for each test, so scripted answers and recorded requests
// do not carry over from one test to the next.
class DesktopCompanionAPITest : public ::testing::Test {
 protected:
  // The transport is given the certificate of the same authority that the deployment is built
  // from. Without that match the handshake is refused, as the test with the other authority shows.
  DesktopCompanionAPITest()
      : deployment_(authority_), transport_(authority_.certificatePEM()), api_(transport_, kTimeouts) {}

  DeploymentURL url() const { return DeploymentURL::validate(deployment_.baseURL()); }

  // Reduces a call to the word for how it ended: "ok", or an error such as "server_rejected". The
  // returned record is dropped, so a test that needs its fields uses runToEnd instead. An
  // awaitable can only be moved, hence the by-value parameter and the std::move.
  template <class T>
  std::string outcome(asio::awaitable<T> call) {
    return outcomeOf(context_, std::move(call));
  }

  // Short enough that a test of a time-out ends quickly, long enough for a loaded machine.
  // Generous: a loaded machine running the sanitizer build can take seconds over a handshake.
  static constexpr HttpTimeouts kTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)};
  // Only for answers the deployment holds back on purpose.
  static constexpr HttpTimeouts kShortTimeouts{std::chrono::seconds(5), std::chrono::milliseconds(1000)};

  asio::io_context context_;
  // Members are initialised in the order declared here, whatever the constructor's list says: the
  // authority has to exist before the deployment and the transport that are built from it, and the
  // transport before the client.
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  FakeDeployment deployment_;
  CurlHttpTransport transport_;
  DesktopCompanionHttpClient api_;
};

// The five calls run in the same order as the rows of the table further down, because requests and
// rows are compared index by index. A new call needs its row at the same position.
TEST_F(DesktopCompanionAPITest, SendsEveryPairingRequestExactlyAsTheDeploymentExpectsIt) {
  const DeploymentURL deployment = url();
  const Discovery discovery = runToEnd(context_, api_.discover(deployment));
  // No answer is scripted in this test, so this value and those below come from the deployment's
  // default bodies and show that the client parsed them.
  EXPECT_EQ(discovery.deploymentID.rawValue, "deployment_0001");
  const PairingSession session = runToEnd(context_, api_.createPairingSession(deployment, sessionRequest(), kSessionKey));
  EXPECT_EQ(session.pairingSessionID, "pairing_0001");
  const TokenPair exchanged =
      runToEnd(context_, api_.exchangeAuthorizationCode(deployment, "code-0001", "verifier-0001", kExchangeKey));
  EXPECT_EQ(exchanged.accessToken, "access.token-0001");
  const TokenPair refreshed = runToEnd(context_, api_.refresh(deployment, credential(deployment.value()), kRefreshKey));
  EXPECT_EQ(refreshed.refreshToken, "refresh-token-0001");
  // This call gives no record to check; its proof is the last row of the table, where the access
  // token has to appear as the bearer value.
  runToEnd(context_, api_.revokeDeviceSession(deployment, "access.token-0001", kRevokeKey));

  const std::string host = deployment.value().substr(std::string("https://").size(),
                                                     deployment.value().size() - std::string("https://").size() - 1);
  // The length is computed from the expected body, so the header and the body have to agree. Names
  // are in lower case because the map compares keys exactly as they are spelled.
  auto jsonHeaders = [&](const std::string& key, const std::string& body) {
    return Headers{{"host", host},
                   {"content-type", "application/json"},
                   {"content-length", std::to_string(body.size())},
                   {"x-lumenwarden-companion-protocol", "2"},
                   {"idempotency-key", key}};
  };
  // The session body is derived from the record through the canonical form, while the two bodies
  // after it are literals, which pins their member names, order and spacing.
  const std::string sessionBody = json::canonical(sessionRequest().toJson());
  const std::string exchangeBody = R"({"authorization_code":"code-0001","pkce_verifier":"verifier-0001"})";
  const std::string refreshBody = R"({"refresh_token":"refresh-token-0001"})";
  // A row holds the four parts that are compared. The GET and DELETE rows have an empty body and
  // list no content-type or content-length, so a request that sent one would fail.
  struct Expected {
    std::string method;
    std::string path;
    Headers headers;
    std::string body;
  };
  // Nothing beyond these: no Accept, no Expect, no User-Agent, no cookie.
  const std::vector<Expected> expected = {
      {"GET", "/.well-known/lumenwarden-companion", Headers{{"host", host}}, ""},
      {"POST", "/api/v1/desktop/pairing-sessions", jsonHeaders(kSessionKey, sessionBody), sessionBody},
      {"POST", "/api/v1/desktop/token", jsonHeaders(kExchangeKey, exchangeBody), exchangeBody},
      {"POST", "/api/v1/desktop/token/refresh", jsonHeaders(kRefreshKey, refreshBody), refreshBody},
      {"DELETE", "/api/v1/desktop/device-session",
       Headers{{"host", host},
               {"authorization", "Bearer access.token-0001"},
               {"x-lumenwarden-companion-protocol", "2"},
               {"idempotency-key", kRevokeKey}},
       ""},
  };
  const std::vector<RecordedRequest> received = deployment_.requests();
  // Has to stop the test rather than just record a failure: the loop indexes received by the size
  // of expected and would read past its end if a request were absent.
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].method + " " + expected[i].path);
    EXPECT_EQ(received[i].method, expected[i].method);
    EXPECT_EQ(received[i].path, expected[i].path);
    EXPECT_EQ(received[i].headers, expected[i].headers);
    EXPECT_EQ(received[i].body, expected[i].body);
  }
}

// One row per answer: which request, what the deployment answers, what the caller gets.
TEST_F(DesktopCompanionAPITest, MapsEveryAnswerToItsRecordOrError) {
  enum class Call { discover, createPairingSession, exchange, refresh, revoke };
  struct Row {
    Call call;
    int status;
    std::string body;
    std::string outcome;
  };
  // Builds the three-member error body; error("pkce_mismatch") gives
  // {"code":"pkce_mismatch","retryable":false,"request_id":"request_0001"}. The code is pasted in
  // without escaping, so it must not contain quotes or backslashes.
  auto error = [](const std::string& code, bool retryable = false) {
    return R"({"code":")" + code + R"(","retryable":)" + (retryable ? "true" : "false") +
           R"(,"request_id":"request_0001"})";
  };
  std::string discoveryWithBadIdentifier = FakeDeployment::discoveryBody();
  // 15 is the length of "deployment_0001". Only text inside the quotes changes, so the body stays
  // well-formed JSON and the identifier alone can cause the rejection. If the default body lost
  // that identifier, find would give npos and replace would throw.
  discoveryWithBadIdentifier.replace(discoveryWithBadIdentifier.find("deployment_0001"), 15, "bad id!");
  // Several rows come in pairs that differ in one thing. token_recovery_expired counts with 409
  // but not with 400, device_revoked with 401 on a refresh but not with 403 on a revoke, and
  // temporary_unavailable only when retryable is true. Revoking accepts 204 but not 200, while an
  // exchange accepts even 299. The oversized discovery answer is 1,048,577 bytes, one more than 1
  // MiB. An unknown extra member, or 8192 trailing spaces, is enough for an error body to lose its
  // meaning.
  const std::vector<Row> rows = {
      // Success statuses.
      {Call::createPairingSession, 201, FakeDeployment::pairingSessionBody(), "ok"},
      {Call::exchange, 299, FakeDeployment::tokenPairBody(), "ok"},
      {Call::revoke, 204, "ignored", "ok"},
      {Call::discover, 200, "", "malformed_response"},
      {Call::discover, 200, "{}", "malformed_response"},
      {Call::discover, 200, discoveryWithBadIdentifier, "malformed_response"},
      {Call::refresh, 200, FakeDeployment::discoveryBody(), "malformed_response"},
      {Call::discover, 200, std::string(1024 * 1024 + 1, ' '), "malformed_response"},
      {Call::revoke, 200, "", "server_rejected"},
      // Status and code.
      {Call::refresh, 409, error("token_recovery_expired"), "recovery_expired"},
      {Call::refresh, 400, error("token_recovery_expired"), "server_rejected"},
      {Call::refresh, 401, error("device_revoked"), "revoked"},
      {Call::revoke, 403, error("device_revoked"), "server_rejected"},
      {Call::createPairingSession, 410, error("pairing_expired"), "pairing_expired"},
      {Call::exchange, 400, error("pairing_denied"), "callback_denied"},
      {Call::exchange, 400, error("invalid_grant"), "server_rejected"},
      {Call::exchange, 400, error("pkce_mismatch"), "pkce_mismatch"},
      {Call::createPairingSession, 409, error("idempotency_conflict"), "idempotency_conflict"},
      {Call::discover, 426, error("unsupported_protocol"), "unsupported_protocol"},
      {Call::refresh, 503, error("temporary_unavailable", true), "temporary_unavailable"},
      {Call::refresh, 503, error("temporary_unavailable", false), "server_rejected"},
      {Call::discover, 500, error("something_new", true), "server_rejected"},
      // Bodies and statuses that say nothing.
      {Call::discover, 400, R"({"code":"pairing_expired","retryable":false,"request_id":"request_0001","x":1})",
       "server_rejected"},
      {Call::discover, 400, "", "server_rejected"},
      {Call::discover, 400, error("pairing_expired") + std::string(8192, ' '), "server_rejected"},
      {Call::discover, 302, "", "server_rejected"},
      {Call::discover, 600, error("pairing_expired"), "server_rejected"},
  };
  // Tells under which method and path a row's answer is scripted. Each Call needs an entry, since
  // at() throws for an absent key.
  const std::map<Call, std::pair<std::string, std::string>> endpoints = {
      {Call::discover, {"GET", "/.well-known/lumenwarden-companion"}},
      {Call::createPairingSession, {"POST", "/api/v1/desktop/pairing-sessions"}},
      {Call::exchange, {"POST", "/api/v1/desktop/token"}},
      {Call::refresh, {"POST", "/api/v1/desktop/token/refresh"}},
      {Call::revoke, {"DELETE", "/api/v1/desktop/device-session"}},
  };
  const DeploymentURL deployment = url();
  for (const Row& row : rows) {
    const auto& [method, path] = endpoints.at(row.call);
    // The body is cut to 80 characters because one row's body is over a million characters long.
    // An empty body is fine, as substr accepts position 0 there.
    SCOPED_TRACE(method + " " + path + " answered " + std::to_string(row.status) + " " + row.body.substr(0, 80));
    // The third field holds extra response headers; the last one, when true, holds the answer back
    // until it is released.
    deployment_.script(method, path, ScriptedAnswer{row.status, row.body, {}, false});
    // This local hides the fixture's outcome() method, which is why the calls below go through
    // this->. It starts empty, and no row expects an empty word, so a Call without a case would
    // fail the comparison.
    std::string outcome;
    switch (row.call) {
      case Call::discover: outcome = this->outcome(api_.discover(deployment)); break;
      case Call::createPairingSession:
        outcome = this->outcome(api_.createPairingSession(deployment, sessionRequest(), kSessionKey));
        break;
      case Call::exchange:
        outcome = this->outcome(api_.exchangeAuthorizationCode(deployment, "code", "verifier", kExchangeKey));
        break;
      case Call::refresh: outcome = this->outcome(api_.refresh(deployment, credential(deployment.value()), kRefreshKey)); break;
      case Call::revoke: outcome = this->outcome(api_.revokeDeviceSession(deployment, "token", kRevokeKey)); break;
    }
    EXPECT_EQ(outcome, row.outcome);
  }
}

TEST_F(DesktopCompanionAPITest, DoesNotFollowARedirect) {
  // The target lies on the same deployment, so a client that followed the redirect would reach it
  // and leave a second recorded request. The count of one below is therefore real evidence.
  deployment_.script("GET", "/.well-known/lumenwarden-companion",
                     ScriptedAnswer{307, "", {{"Location", deployment_.baseURL() + "moved"}}, false});
  EXPECT_EQ(outcome(api_.discover(url())), "server_rejected");
  const std::vector<RecordedRequest> received = deployment_.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/.well-known/lumenwarden-companion");
}

// Neither transport knows the fixture's authority: one is given the certificate of a different
// one, the other is built without any. The caller sees the same word as for a deployment that
// cannot be reached.
TEST_F(DesktopCompanionAPITest, RefusesADeploymentWhoseCertificateNoTrustedAuthoritySigned) {
  const TestCertificateAuthority other("Another Test CA");
  CurlHttpTransport trustingAnother(other.certificatePEM());
  CurlHttpTransport trustingTheSystem;
  for (HttpTransport* transport : {static_cast<HttpTransport*>(&trustingAnother), static_cast<HttpTransport*>(&trustingTheSystem)}) {
    DesktopCompanionHttpClient api(*transport, kShortTimeouts);
    EXPECT_EQ(outcome(api.refresh(url(), credential(url().value()), kRefreshKey)), "unavailable");
  }
  // The handshake failed before any request could be read.
  EXPECT_TRUE(deployment_.requests().empty());
}

TEST_F(DesktopCompanionAPITest, ReportsTransportFailuresAsUnavailable) {
  // The deployment does not answer in time.
  deployment_.script("GET", "/.well-known/lumenwarden-companion", ScriptedAnswer{200, "", {}, true});
  // A separate client on the same transport, because the time-outs are fixed when the client is
  // built. With the fixture's longer ones this stall would hold up the test far longer.
  DesktopCompanionHttpClient impatient(transport_, kShortTimeouts);
  EXPECT_EQ(outcome(impatient.discover(url())), "unavailable");
  // Lets go of the held answer, so it is not still pending while the second half runs.
  deployment_.releaseStalled();

  // Nothing listens on the port any more.
  std::string closedURL;
  {
    // Uses the fixture's authority, so an untrusted certificate cannot explain the outcome. The
    // address is copied out before the closing brace destroys the deployment.
    FakeDeployment gone(authority_);
    closedURL = gone.baseURL();
  }
  EXPECT_EQ(outcome(api_.discover(DeploymentURL::validate(closedURL))), "unavailable");
}

// The address and the result pointer are taken by value because a coroutine keeps its parameters
// in its frame, whereas a reference to a temporary would dangle after the first suspension. The
// client is only pointed to and must outlive the task. The string stays empty until the call ends,
// whichever way it ends.
asio::awaitable<void> discoverInto(DesktopCompanionHttpClient* api, DeploymentURL deployment,
                                   std::shared_ptr<std::string> outcome) {
  try {
    co_await api->discover(std::move(deployment));
    *outcome = "ok";
  } catch (...) {
    *outcome = outcomeOf(std::current_exception());
  }
}

TEST_F(DesktopCompanionAPITest, ReportsACancelledCallAsCancellationNotAsFailure) {
  deployment_.script("GET", "/.well-known/lumenwarden-companion", ScriptedAnswer{200, "", {}, true});
  auto outcome = std::make_shared<std::string>();
  // The long time-outs: only the cancellation may end this call.
  DesktopCompanionHttpClient api(transport_);
  const TaskHandle task = spawnTask(context_.get_executor(), discoverInto(&api, url(), outcome));
  // Runs what is ready and returns without waiting, so the call gets under way and this thread is
  // free to wait for the request's arrival. Cancelling before that would not test a transfer in
  // progress.
  context_.poll();
  ASSERT_TRUE(deployment_.waitForRequests(1));
  task.cancel();
  // poll() leaves the context stopped if it ran out of work, and run() would then return at once,
  // before the cancellation is delivered.
  context_.restart();
  context_.run();
  EXPECT_EQ(*outcome, "cancelled");
  // The call ended while the answer was still held back: the transfer was abandoned, not awaited.
  EXPECT_EQ(deployment_.stalledAnswers(), 1u);
}

}  // namespace
}  // namespace lw::test
