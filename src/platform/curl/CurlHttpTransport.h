#pragma once

// HttpTransport over libcurl: one easy handle per request, performed on the blocking pool.
// TLS verification is always on; the peer must be trusted by the system's certificate store,
// or, for tests against a deployment they start themselves, by the certificates they pass in.

#include <optional>
#include <string>

#include "connection/HttpTransport.h"
#include "core/async/BlockingPool.h"

namespace lw {

class CurlHttpTransport final : public HttpTransport {
 public:
  // Trusts the system's certificate authorities. The pool must outlive the transport.
  explicit CurlHttpTransport(BlockingPool& pool);
  // Trusts only the given PEM certificates, for tests with a certificate authority of their own.
  CurlHttpTransport(BlockingPool& pool, std::string trustedCertificatesPEM);
  ~CurlHttpTransport() override;

  CurlHttpTransport(const CurlHttpTransport&) = delete;
  CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

  asio::awaitable<HttpResponse> send(HttpRequest request) override;

 private:
  BlockingPool& pool_;
  std::optional<std::string> trustedCertificatesPEM_;
};

}  // namespace lw
