#pragma once

// The browser sign-in of a pairing: opens the deployment's authorization page and waits until
// the browser comes back through the application's callback scheme. Header only: it needs Asio.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/Time.h"

namespace lw {

// What handleCallback made of a URL. Only noActivePairing leaves the URL unconsumed.
enum class WebAuthenticationCallbackDisposition : std::uint8_t {
  accepted,
  duplicateIgnored,
  noActivePairing,
  rejectedRoute,
  rejectedState,
};

// Lives on the core queue. At most one authorization is active; a new authorize ends the
// earlier one with callbackCancelled, and every authorize is answered exactly once.
class WebAuthenticationSession {
 public:
  virtual ~WebAuthenticationSession() = default;

  // The accepted callback URL, unchanged. Throws DesktopCompanionClientError: callbackCancelled,
  // callbackRegistrationFailed, unavailable, pairingExpired, callbackMalformed,
  // callbackStateMismatch, callbackDenied, malformedResponse for an address that may not be
  // opened. Cancelling the calling task does not end the authorization; cancel() does.
  virtual asio::awaitable<std::string> authorize(std::string url, std::string callbackScheme,
                                                 std::string expectedState, WallDate expiresAt) = 0;
  virtual WebAuthenticationCallbackDisposition handleCallback(const std::string& url) = 0;
  // Ends the active authorization with callbackCancelled; nothing when none is active.
  virtual void cancel() = 0;
};

// Opens a web address in the user's default browser; true when the desktop took it.
class DefaultBrowserLaunching {
 public:
  virtual ~DefaultBrowserLaunching() = default;
  virtual asio::awaitable<bool> open(std::string url) = 0;
};

// Which application the desktop starts for a URL scheme. Applications are named by the file
// that describes them to the desktop (on Linux, their desktop entry).
class CustomSchemeApplicationRegistry {
 public:
  virtual ~CustomSchemeApplicationRegistry() = default;
  // The file of the application that opens "<scheme>://oauth/callback", none when there is none.
  virtual asio::awaitable<std::optional<std::filesystem::path>> defaultApplicationURL(std::string scheme) = 0;
  // Makes the application described at `application` the scheme's handler; throws when the
  // desktop refuses.
  virtual asio::awaitable<void> setDefaultApplication(std::filesystem::path application, std::string scheme) = 0;
};

// Waits until a wall-clock instant: max(0, expiresAt − now) on the continuous clock. A cancelled
// wait throws operation_aborted.
class AuthorizationDeadlineWaiting {
 public:
  virtual ~AuthorizationDeadlineWaiting() = default;
  virtual asio::awaitable<void> waitUntilDeadline(WallDate expiresAt) = 0;
};

}  // namespace lw
