#pragma once

// HttpTransport over libcurl's multi interface, on a thread of the transport's own: transfers
// run side by side there and never take a thread of the blocking pool, so disk and keychain work
// never waits behind a slow deployment; connections to a deployment are kept and reused, so a
// backlog of requests pays one handshake. TLS verification is always on; the peer must be
// trusted by the system's certificate store, or, for tests against a deployment they start
// themselves, by the certificates they pass in. With a log, each request that got no answer is
// logged with its cause in the category "http", as is each answer of a deployment that is down or
// busy (5xx, 429); every other answer at debug level. A line names the method and the URL up to
// its query, never a header or a body.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "connection/HttpTransport.h"
#include "core/Log.h"

namespace lw {

inline constexpr std::string_view kHttpLogCategory = "http";

class CurlHttpTransport final : public HttpTransport {
 public:
  // Trusts the system's certificate authorities.
  explicit CurlHttpTransport(std::shared_ptr<LogSink> log = nullptr);
  // Trusts only the given PEM certificates, for tests with a certificate authority of their own.
  explicit CurlHttpTransport(std::string trustedCertificatesPEM, std::shared_ptr<LogSink> log = nullptr);
  // Stops the transfer thread; transfers still running end there and their callers are never
  // resumed (their tasks go with the queue that ran them).
  ~CurlHttpTransport() override;

  CurlHttpTransport(const CurlHttpTransport&) = delete;
  CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

  asio::awaitable<HttpResponse> send(HttpRequest request) override;
  void close() override;

 private:
  struct Loop;

  void logOutcome(const std::string& request, const std::exception_ptr& failure, int status) const;

  std::optional<std::string> trustedCertificatesPEM_;
  std::optional<Logger> log_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace lw
