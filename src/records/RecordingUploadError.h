#pragma once

// The one error of the recordings client, the wire-record checks, the retention sidecar and the
// operation ledger. Its message names the case only: never a token, secret or body.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace lw {

class RecordingUploadError : public std::runtime_error {
 public:
  // The server answered with a status that may succeed later; the hint is 0…300000 ms.
  struct Retryable {
    std::optional<std::int64_t> retryAfterMilliseconds;
    bool operator==(const Retryable&) const = default;
  };
  // The server answered 409 with one of the action codes.
  struct ActionRequired {
    std::string code;
    bool operator==(const ActionRequired&) const = default;
  };
  struct InvalidRequest {
    bool operator==(const InvalidRequest&) const = default;
  };
  struct MalformedResponse {
    bool operator==(const MalformedResponse&) const = default;
  };
  struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
  };
  struct Revoked {
    bool operator==(const Revoked&) const = default;
  };
  struct RecoveryExpired {
    bool operator==(const RecoveryExpired&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct UnknownOutcome {
    bool operator==(const UnknownOutcome&) const = default;
  };
  struct Rejected {
    bool operator==(const Rejected&) const = default;
  };

  using Case =
      std::variant<Retryable, ActionRequired, InvalidRequest, MalformedResponse, Unauthorized,
                   Revoked, RecoveryExpired, Cancelled, UnknownOutcome, Rejected>;

  explicit RecordingUploadError(Case errorCase);

  static RecordingUploadError invalidRequest() { return RecordingUploadError(InvalidRequest{}); }
  static RecordingUploadError malformedResponse() {
    return RecordingUploadError(MalformedResponse{});
  }

  const Case& errorCase() const { return case_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(case_);
  }

  friend bool operator==(const RecordingUploadError& a, const RecordingUploadError& b) {
    return a.case_ == b.case_;
  }

 private:
  Case case_;
};

// "retryable", "actionRequired", … as the case is named.
std::string toString(const RecordingUploadError::Case& errorCase);

}  // namespace lw
