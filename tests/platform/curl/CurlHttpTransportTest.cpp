// The transport's own rules, against a fake deployment over real TLS.

#include <arpa/inet.h>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/detached.hpp>

#include "ScriptedTlsPeer.h"
#include "StalledNameLookup.h"
#include "TransportHarness.h"
#include "platform/curl/CurlHttpTransport.h"
#include "support/RecordingLogSink.h"
#include "support/deployment/FakeDeployment.h"

namespace lw::test {
namespace {

// Hands out its bytes a few at a time, as a file read in pieces would.
class TrickleBody final : public HttpRequestBody {
 public:
  TrickleBody(std::string bytes, bool failsAfterFirstPiece)
      : bytes_(std::move(bytes)), failsAfterFirstPiece_(failsAfterFirstPiece) {}

  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read(std::span<char> buffer) override {
    if (failsAfterFirstPiece_ && offset_ > 0) throw std::runtime_error("disk went away");
    const std::size_t count = std::min({buffer.size(), bytes_.size() - offset_, std::size_t{4096}});
    std::copy_n(bytes_.data() + offset_, count, buffer.data());
    offset_ += count;
    return count;
  }
  void rewind() override { offset_ = 0; }

 private:
  std::string bytes_;
  bool failsAfterFirstPiece_;
  std::size_t offset_ = 0;
};

class CurlHttpTransportTest : public ::testing::Test {
 protected:
  CurlHttpTransportTest() : deployment_(authority_), transport_(authority_.certificatePEM()) {}

  HttpRequest request(std::string method, const std::string& path) const {
    HttpRequest made;
    made.method = std::move(method);
    made.url = deployment_.baseURL() + path;
    made.timeouts = HttpTimeouts{std::chrono::seconds(5), std::chrono::seconds(10)};
    made.successBodyLimit = 64;
    made.errorBodyLimit = 16;
    return made;
  }

  HttpResponse send(HttpRequest made) { return runToEnd(context_, transport_.send(std::move(made))); }

  asio::io_context context_;
  TestCertificateAuthority authority_{"Lumenwarden Test CA"};
  FakeDeployment deployment_;
  CurlHttpTransport transport_;
};

TEST_F(CurlHttpTransportTest, RefusesBeforeSendingWhatCannotBeSentAsWritten) {
  struct Row {
    std::string what;
    std::function<void(HttpRequest&)> change;
  };
  const std::vector<Row> rows = {
      {"CR LF in a value", [](HttpRequest& r) { r.headers = {{"Idempotency-Key", "key\r\nX-Injected: 1"}}; }},
      {"LF in a value", [](HttpRequest& r) { r.headers = {{"Idempotency-Key", "key\nX-Injected: 1"}}; }},
      {"CR in a value", [](HttpRequest& r) { r.headers = {{"Idempotency-Key", "key\rmore"}}; }},
      {"NUL in a value", [](HttpRequest& r) { r.headers = {{"Idempotency-Key", std::string("key\0more", 8)}}; }},
      {"colon in a name", [](HttpRequest& r) { r.headers = {{"X-A: b", "c"}}; }},
      {"empty name", [](HttpRequest& r) { r.headers = {{"", "c"}}; }},
      {"space in the method", [](HttpRequest& r) { r.method = "GET /x"; }},
      {"plain http", [](HttpRequest& r) { r.url = "http://127.0.0.1:1/"; }},
      {"another scheme", [](HttpRequest& r) { r.url = "ftp://127.0.0.1:1/"; }},
      {"LF in the URL", [](HttpRequest& r) { r.url += "\nX-Injected: 1"; }},
      {"no time-out", [](HttpRequest& r) { r.timeouts.total = std::chrono::milliseconds(0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HttpRequest made = request("GET", "api/v1/desktop/token");
    row.change(made);
    EXPECT_EQ(outcomeOf(context_, transport_.send(std::move(made))), "invalid_request");
  }
  EXPECT_TRUE(deployment_.requests().empty());
}

TEST_F(CurlHttpTransportTest, CapsAnAnswerBodyAtTheLimitOfItsStatus) {
  struct Row {
    int status;
    std::size_t length;
    bool exceeded;
  };
  // Success bodies are capped at 64 bytes here, any other at 16.
  const std::vector<Row> rows = {{200, 64, false}, {200, 65, true}, {201, 100000, true},
                                 {404, 16, false}, {404, 17, true}, {503, 64, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " with " + std::to_string(row.length) + " bytes");
    deployment_.script("GET", "/capped", ScriptedAnswer{row.status, std::string(row.length, 'x'), {}, false});
    const HttpResponse response = send(request("GET", "capped"));
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.bodyExceededLimit, row.exceeded);
    const std::size_t limit = row.status < 300 ? 64 : 16;
    EXPECT_EQ(response.body, std::string(row.exceeded ? limit : row.length, 'x'));
  }
}

TEST_F(CurlHttpTransportTest, StreamsABodyAndReturnsTheAnswersHeaders) {
  // Large enough that libcurl would ask for 100 Continue by default.
  std::string payload(2 * 1024 * 1024, 'p');
  payload.front() = '<';
  payload.back() = '>';
  deployment_.script("PUT", "/parts/1", ScriptedAnswer{201, R"({"ok":true})", {{"Retry-After", "7"}}, false});
  HttpRequest made = request("PUT", "parts/1");
  made.headers = {{"Content-Type", "application/octet-stream"}};
  made.body = std::make_shared<TrickleBody>(payload, false);
  made.timeouts.total = std::chrono::seconds(30);
  const HttpResponse response = send(std::move(made));

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"ok":true})");
  EXPECT_EQ(response.header("retry-after"), "7");
  EXPECT_EQ(response.header("RETRY-AFTER"), "7");
  EXPECT_EQ(response.header("X-Absent"), std::nullopt);
  const std::vector<RecordedRequest> received = deployment_.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "PUT");
  EXPECT_EQ(received[0].body, payload);
  const std::map<std::string, std::string> expectedHeaders = {
      {"host", deployment_.baseURL().substr(8, deployment_.baseURL().size() - 9)},
      {"content-type", "application/octet-stream"},
      {"content-length", std::to_string(payload.size())}};
  EXPECT_EQ(received[0].headers, expectedHeaders);
}

TEST_F(CurlHttpTransportTest, ReportsABodyThatCannotBeReadAsSuch) {
  HttpRequest made = request("PUT", "parts/1");
  made.body = std::make_shared<TrickleBody>(std::string(100000, 'p'), true);
  EXPECT_EQ(outcomeOf(context_, transport_.send(std::move(made))), "request_body_failed");
}

TEST_F(CurlHttpTransportTest, EndsAStalledAnswerAtEitherTimeOut) {
  struct Row {
    std::string what;
    HttpTimeouts timeouts;
  };
  // The idle time-out is the transfer thread's own, not libcurl's whole-second low-speed window.
  const std::vector<Row> rows = {
      {"idle", HttpTimeouts{std::chrono::milliseconds(300), std::chrono::seconds(20)}},
      {"total", HttpTimeouts{std::chrono::seconds(20), std::chrono::milliseconds(300)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    deployment_.script("GET", "/slow", ScriptedAnswer{200, "", {}, true});
    HttpRequest made = request("GET", "slow");
    made.timeouts = row.timeouts;
    EXPECT_EQ(outcomeOf(context_, transport_.send(std::move(made))), "timed_out");
    deployment_.releaseStalled();
  }
}

// A loopback port nobody listens on: taken and given back at once.
int closedLoopbackPort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(socket);
  return ntohs(address.sin_port);
}

// Each request that got no answer is logged with its cause, and so is an answer of a deployment
// that is down; the URL's query never reaches the log.
TEST_F(CurlHttpTransportTest, LogsWhyARequestGotNoAnswerAndWhenTheDeploymentIsDown) {
  auto log = std::make_shared<RecordingLogSink>();
  CurlHttpTransport logged(authority_.certificatePEM(), log);
  const std::string refused = "https://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/api/parts";
  struct Row {
    std::string what;
    std::function<HttpRequest()> made;
    std::string outcome;
    RecordingLogSink::Entry line;
  };
  const std::vector<Row> rows = {
      {"a refused connection",
       [&] {
         HttpRequest made = request("PUT", "parts");
         made.url = refused + "?token=secret";
         return made;
       },
       "transfer_failed",
       {LogLevel::notice, "http",
        "PUT " + refused + " got no answer: http transfer failed: libcurl 7: Couldn't connect to server"}},
      {"an idle time-out",
       [&] {
         deployment_.script("GET", "/slow", ScriptedAnswer{200, "", {}, true});
         HttpRequest made = request("GET", "slow?code=secret");
         made.timeouts = HttpTimeouts{std::chrono::milliseconds(300), std::chrono::seconds(20)};
         return made;
       },
       "timed_out",
       {LogLevel::notice, "http",
        "GET " + deployment_.baseURL() + "slow got no answer: http transfer timed out: nothing moved for 300 ms"}},
      {"a deployment that is down",
       [&] {
         deployment_.script("GET", "/busy", ScriptedAnswer{503, "", {}, false});
         return request("GET", "busy?code=secret");
       },
       "ok",
       {LogLevel::notice, "http", "GET " + deployment_.baseURL() + "busy answered HTTP 503"}},
      {"an answer",
       [&] {
         deployment_.script("GET", "/fine", ScriptedAnswer{200, "", {}, false});
         return request("GET", "fine");
       },
       "ok",
       {LogLevel::debug, "http", "GET " + deployment_.baseURL() + "fine answered HTTP 200"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t before = log->entries().size();
    EXPECT_EQ(outcomeOf(context_, logged.send(row.made())), row.outcome);
    deployment_.releaseStalled();
    const std::vector<RecordingLogSink::Entry> lines = log->entries();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().message, row.line.message);
    EXPECT_EQ(lines.back().level, row.line.level);
    EXPECT_EQ(lines.back().category, row.line.category);
  }
}

TEST_F(CurlHttpTransportTest, EndsACallCancelledBeforeItStartsWithoutSendingIt) {
  asio::cancellation_signal signal;
  HttpRequest made = request("GET", "api/v1/desktop/token");
  std::exception_ptr error;
  bool ended = false;
  asio::co_spawn(context_, transport_.send(std::move(made)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, HttpResponse) {
                   error = e;
                   ended = true;
                 }));
  signal.emit(asio::cancellation_type::terminal);
  context_.run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(outcomeOf(error), "cancelled");
  EXPECT_TRUE(deployment_.requests().empty());
}

// The application's quit: a transfer whose answer the deployment holds ends as a cancellation,
// and a request after the close is refused before anything reaches the deployment.
TEST_F(CurlHttpTransportTest, ACloseEndsWhatIsInFlightAsCancelledAndSendsNothingAfterIt) {
  deployment_.script("GET", "/slow", ScriptedAnswer{200, "", {}, true});
  HttpRequest made = request("GET", "slow");
  made.timeouts = HttpTimeouts{std::chrono::seconds(20), std::chrono::seconds(20)};
  std::exception_ptr error;
  bool ended = false;
  asio::co_spawn(context_, transport_.send(std::move(made)), [&](std::exception_ptr e, HttpResponse) {
    error = e;
    ended = true;
  });
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (deployment_.stalledAnswers() == 0 && std::chrono::steady_clock::now() < patience) {
    context_.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(deployment_.stalledAnswers(), 1u);
  transport_.close();
  context_.run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(outcomeOf(error), "cancelled");

  const std::size_t begun = deployment_.requestsBegun();
  context_.restart();
  EXPECT_EQ(outcomeOf(context_, transport_.send(request("GET", "api/v1/desktop/token"))), "cancelled");
  EXPECT_EQ(deployment_.requestsBegun(), begun);
  deployment_.releaseStalled();
}

TEST_F(CurlHttpTransportTest, KeepsOneConnectionForTheRequestsToADeployment) {
  // A backlog after a day offline: requests one after another, with and without a body.
  for (int request = 0; request < 6; ++request) {
    HttpRequest made = this->request(request % 2 == 0 ? "GET" : "PUT", "parts/" + std::to_string(request));
    if (request % 2 != 0) made.body = std::make_shared<TrickleBody>(std::string(20000, 'p'), false);
    EXPECT_GT(send(std::move(made)).status, 0);
  }
  EXPECT_EQ(deployment_.requests().size(), 6u);
  EXPECT_EQ(deployment_.acceptedConnections(), 1u);
}

TEST_F(CurlHttpTransportTest, ALookupThatHangsHoldsNeitherACancelNorAnotherTransferNorTheShutdown) {
  holdLookups();
  struct Release {
    ~Release() { releaseStalledLookups(); }
  } release;
  const std::string stalledURL = std::string("https://deployment") + kStalledDomain + "/api/v1/desktop/token";

  // Each check runs while the lookups are still held: a transport that waited for one would
  // only get on once the lookup gave up, and find none held any more.
  asio::cancellation_signal signal;
  HttpRequest stalled = request("GET", "");
  stalled.url = stalledURL;
  std::exception_ptr error;
  bool ended = false;
  asio::co_spawn(context_, transport_.send(std::move(stalled)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, HttpResponse) {
                   error = e;
                   ended = true;
                 }));
  context_.poll();
  ASSERT_TRUE(waitForStalledLookups(1));
  signal.emit(asio::cancellation_type::terminal);
  context_.run();
  ASSERT_TRUE(ended);
  EXPECT_EQ(outcomeOf(error), "cancelled");
  EXPECT_EQ(stalledLookups(), 1u) << "the cancel waited for the lookup";

  EXPECT_GT(send(request("GET", "api/v1/desktop/token")).status, 0);
  EXPECT_EQ(stalledLookups(), 1u) << "another transfer waited for the lookup";

  // A lookup under way when the transport shuts down.
  asio::io_context abandoned;
  auto closing = std::make_unique<CurlHttpTransport>(authority_.certificatePEM());
  HttpRequest alsoStalled = request("GET", "");
  alsoStalled.url = stalledURL;
  asio::co_spawn(abandoned, closing->send(std::move(alsoStalled)), asio::detached);
  abandoned.poll();
  ASSERT_TRUE(waitForStalledLookups(2));
  closing.reset();
  EXPECT_EQ(stalledLookups(), 2u) << "the shutdown waited for the lookup";
}

TEST_F(CurlHttpTransportTest, CountsAsProgressOnlyTheBytesThePeerTakes) {
  struct Row {
    std::string what;
    PeerStep step;
    std::string outcome;
  };
  // A 240 KB part fits in the socket buffers at once: the last byte is handed to the kernel long
  // before a slow uplink has carried it. (Loopback's 64 KiB segments open the peer's window only
  // every fourth read here, still well within the idle limit.)
  const std::vector<Row> rows = {
      {"a peer that reads slowly", {PeerStep::Kind::readSlowly, 16 * 1024, std::chrono::milliseconds(60)}, "ok"},
      {"a peer that reads nothing", {PeerStep::Kind::readNothing, 0, {}}, "timed_out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedTlsPeer peer(authority_, {row.step});
    HttpRequest made = request("PUT", "");
    made.url = peer.baseURL() + "parts/1";
    made.body = std::make_shared<BytesRequestBody>(std::string(240 * 1000, 'p'));
    made.timeouts = HttpTimeouts{std::chrono::milliseconds(500), std::chrono::seconds(20)};
    EXPECT_EQ(outcomeOf(context_, transport_.send(std::move(made))), row.outcome);
    if (row.outcome == "ok") {
      ASSERT_EQ(peer.requests().size(), 1u);
      EXPECT_EQ(peer.requests()[0].bodySize, 240u * 1000u);
    }
  }
}

TEST_F(CurlHttpTransportTest, NeverSendsABodyAgainThatTheDeploymentTook) {
  // The second request goes out on the kept connection, which closes once it has taken that
  // request in whole: the deployment may have acted, so only a status read can tell.
  ScriptedTlsPeer peer(authority_, {PeerStep{}, PeerStep{PeerStep::Kind::closeAfterRequest}});
  HttpRequest first = request("GET", "");
  first.url = peer.baseURL() + "recordings/1";
  EXPECT_EQ(send(std::move(first)).status, 200);
  HttpRequest part = request("PUT", "");
  part.url = peer.baseURL() + "parts/1";
  part.body = std::make_shared<TrickleBody>(std::string(1 << 20, 'p'), false);
  EXPECT_EQ(outcomeOf(context_, transport_.send(std::move(part))), "transfer_failed");

  const std::vector<PeerRequest> received = peer.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].requestLine, "PUT /parts/1 HTTP/1.1");
  EXPECT_EQ(received[1].connection, 1u);
  EXPECT_EQ(classifySendFailure(std::make_exception_ptr(HttpTransportError(HttpTransportError::Code::transferFailed))),
            HttpSendFailure::noAnswer);
}

}  // namespace
}  // namespace lw::test
