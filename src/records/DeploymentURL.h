#pragma once

// The deployment address: the canonical base URL every desktop API request is resolved against.
//
// The only way to get one is DeploymentURL::validate, which turns the text a user typed (or a
// stored canonical text) into "scheme://host[:port]/" or refuses it with the first rule broken.
// Two addresses name the same deployment exactly when their canonical texts are equal.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lw {

class DeploymentURLValidationError : public std::runtime_error {
 public:
  enum class Code {
    empty,                // the text has no characters
    whitespace,           // white space or a line break at either end, or a backslash anywhere
    malformed,            // not an address of the accepted shape, user info included
    insecureTransport,    // a scheme other than "https" and "http"
    invalidLoopbackHTTP,  // "http" where plain HTTP is not allowed
    credentials,          // kept for completeness: user info is reported as malformed
    queryOrFragment,      // a query or a fragment, even an empty one
    unsafeEncoding,       // a "%" in the host, or an encoded slash in the path
  };

  explicit DeploymentURLValidationError(Code code);
  Code code() const { return code_; }

  bool operator==(const DeploymentURLValidationError& other) const { return code_ == other.code_; }

 private:
  Code code_;
};

std::string_view toString(DeploymentURLValidationError::Code code);

class DeploymentURL {
 public:
  // Throws DeploymentURLValidationError. Pure: no network or file access. allowLoopbackHTTP
  // admits "http" for localhost, 127.0.0.1 and [::1]; no caller of the application sets it.
  static DeploymentURL validate(std::string_view text, bool allowLoopbackHTTP = false);

  // The canonical text, for example "https://example.com:8443/": what the user defaults and the
  // stored credential keep, and what validate turns back into the same value.
  const std::string& value() const { return value_; }
  // Lower-case "https" (or "http" through the loopback opt-in).
  const std::string& scheme() const { return scheme_; }
  // Lower-case host as written; an IPv6 literal keeps its brackets.
  const std::string& host() const { return host_; }
  // The port when one was written, 443 included.
  std::optional<std::uint16_t> port() const { return port_; }

  bool operator==(const DeploymentURL& other) const { return value_ == other.value_; }

 private:
  DeploymentURL(std::string scheme, std::string host, std::optional<std::uint16_t> port);

  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string value_;
};

// The deployment address with each non-empty piece of the relative `path` appended as one
// component, so that doubled and outer slashes vanish; none when the path holds ".." anywhere.
// The pieces are appended as written: callers pass only identifiers and fixed words.
std::optional<std::string> deploymentEndpoint(const DeploymentURL& deployment, std::string_view path);

}  // namespace lw
