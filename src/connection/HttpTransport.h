#pragma once

// The HTTP client every deployment API shares: the pairing client, the recordings client and
// the claim client each send through one HttpTransport of their own role. Header only: it needs
// Asio, so it is not part of lw_connection_values; the libcurl transport lives in platform/curl.
//
// A transport sends exactly the request it is given: it follows no redirect, keeps no cookie,
// cache or credential, adds no header but Host and Content-Length (no Accept, no Expect), and
// refuses before sending anything it cannot send as written.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw {

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

// A request body read in pieces, so that a large one is never held in memory by the transport.
// It can start again from its first byte: a transfer that has to send the body once more (a
// reused connection that closed before the peer took any of the request) rewinds it. A request
// the peer took part of is never sent again by the transport: its outcome is unknown.
class HttpRequestBody {
 public:
  virtual ~HttpRequestBody() = default;
  // The byte count announced as Content-Length; read() delivers exactly that many.
  virtual std::uint64_t size() const = 0;
  // Copies the next bytes into `buffer` and returns how many; 0 only at the end. Throws when
  // the bytes cannot be read: the transfer then fails.
  virtual std::size_t read(std::span<char> buffer) = 0;
  // Back to the first byte. Throws when that is not possible: the transfer then fails.
  virtual void rewind() = 0;
};

// A body already in memory, such as an encoded JSON record.
class BytesRequestBody final : public HttpRequestBody {
 public:
  explicit BytesRequestBody(std::string bytes) : bytes_(std::move(bytes)) {}

  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read(std::span<char> buffer) override {
    const std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
    std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
  }
  void rewind() override { offset_ = 0; }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

struct HttpTimeouts {
  // No byte moved for this long, connecting included: the transfer fails as timed out. A byte
  // of the request moves when the peer takes it, not when it is handed to the kernel.
  std::chrono::milliseconds idle{0};
  // The whole exchange, from connecting to the last byte of the answer.
  std::chrono::milliseconds total{0};

  bool operator==(const HttpTimeouts&) const = default;
};

struct HttpRequest {
  std::string method;
  // An absolute "https" URL.
  std::string url;
  // Sent in this order. A name must be an HTTP token, a value free of CR, LF and NUL.
  std::vector<HttpHeader> headers;
  // None: the request has no body.
  std::shared_ptr<HttpRequestBody> body;
  HttpTimeouts timeouts;
  // The most bytes of an answer body kept for a 2xx status, and for any other status. Reading
  // stops one byte past the limit, so that a long answer never fills memory.
  std::size_t successBodyLimit = 0;
  std::size_t errorBodyLimit = 0;
};

struct HttpResponse {
  int status = 0;
  // The final answer's header fields in the order received; values without surrounding space.
  std::vector<HttpHeader> headers;
  std::string body;
  // The body was longer than its limit: `body` holds only its first limit bytes, and the
  // transfer was stopped there.
  bool bodyExceededLimit = false;

  // The first field of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const HttpHeader& field : headers) {
      if (std::equal(field.name.begin(), field.name.end(), name.begin(), name.end(),
                     [](char a, char b) { return toLower(a) == toLower(b); })) {
        return field.value;
      }
    }
    return std::nullopt;
  }

 private:
  static char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
};

// Why no answer came. The message names the case and, where the transport knows it, the cause
// in the library's own words ("libcurl 7: Couldn't connect to server"); never the URL or a header.
class HttpTransportError : public std::runtime_error {
 public:
  enum class Code {
    invalidRequest,     // refused before sending: not an https URL, a header that cannot be sent
    timedOut,           // the idle or the total time-out passed
    requestBodyFailed,  // the request body could not be read or rewound
    transferFailed,     // no usable answer: connection, TLS, protocol or network failure
  };

  explicit HttpTransportError(Code code, std::string cause = {})
      : std::runtime_error(cause.empty() ? std::string(describe(code)) : std::string(describe(code)) + ": " + cause),
        code_(code),
        cause_(std::move(cause)) {}
  Code code() const { return code_; }
  // Empty where the transport cannot tell more than the case.
  const std::string& cause() const { return cause_; }

 private:
  static const char* describe(Code code) {
    switch (code) {
      case Code::invalidRequest: return "http request refused before sending";
      case Code::timedOut: return "http transfer timed out";
      case Code::requestBodyFailed: return "http request body failed";
      case Code::transferFailed: return "http transfer failed";
    }
    return "http transfer failed";
  }

  Code code_;
  std::string cause_;
};

// What a failed send means for whoever asked: the request never left (refused before sending),
// the caller was cancelled, or no usable answer came and the deployment may have acted.
enum class HttpSendFailure { notSent, cancelled, noAnswer };

// The meaning of what HttpTransport::send threw.
inline HttpSendFailure classifySendFailure(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const HttpTransportError& error) {
    return error.code() == HttpTransportError::Code::invalidRequest ? HttpSendFailure::notSent
                                                                     : HttpSendFailure::noAnswer;
  } catch (const asio::system_error& error) {
    return error.code() == asio::error::operation_aborted ? HttpSendFailure::cancelled : HttpSendFailure::noAnswer;
  } catch (...) {
    return HttpSendFailure::noAnswer;
  }
}

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Sends the request and reads the answer, its body up to the request's limit; resumes the
  // caller on its own executor. Any status is an answer, not an error. Throws
  // HttpTransportError when no answer came. Cancelling the caller stops the transfer wherever
  // it is and ends the call with asio::system_error (operation_aborted), never with a failure.
  virtual asio::awaitable<HttpResponse> send(HttpRequest request) = 0;

  // For the application's quit: ends every transfer in flight as a cancellation of its caller
  // would, and every later send the same way before anything is sent. Their outcome on the
  // deployment is read at the next launch, as after a crash. Thread-safe.
  virtual void close() {}
};

}  // namespace lw
