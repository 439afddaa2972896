#pragma once

// The sign-in in the user's default browser. Before each authorization the application makes
// itself the handler of the callback scheme when it is not; the browser comes back through that
// scheme, the callback router hands the URL to the pairing effect handler, and that offers it to
// handleCallback here.
//
// Core queue only. The session is shared (its deadline and browser tasks hold it weakly).

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "connection/PairingCallbackDiagnostics.h"
#include "connection/WebAuthenticationSession.h"
#include "core/Crypto.h"
#include "core/async/AnyCompletion.h"
#include "core/async/Clock.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"

namespace lw {

// Whether two application files are the same after resolving symbolic links; false when `a` is
// absent or either path is not absolute.
bool isSameApplication(const std::optional<std::filesystem::path>& a, const std::filesystem::path& b);

// The SHA-256 of the URL's text: how an accepted callback is recognised when it comes again.
crypto::Sha256Digest callbackFingerprint(const std::string& url);

class SystemAuthorizationDeadlineWaiter final : public AuthorizationDeadlineWaiting {
 public:
  SystemAuthorizationDeadlineWaiter(std::shared_ptr<const Clock> clock, std::shared_ptr<Sleeper> sleeper);
  asio::awaitable<void> waitUntilDeadline(WallDate expiresAt) override;

 private:
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Sleeper> sleeper_;
};

class SystemWebAuthenticationSession final : public WebAuthenticationSession,
                                             public std::enable_shared_from_this<SystemWebAuthenticationSession> {
 public:
  // `application` is the file that describes this application to the desktop, the one the
  // registry must name as the callback scheme's handler.
  SystemWebAuthenticationSession(asio::any_io_executor coreQueue, std::shared_ptr<DefaultBrowserLaunching> launcher,
                                 std::shared_ptr<CustomSchemeApplicationRegistry> callbackRegistry,
                                 std::shared_ptr<AuthorizationDeadlineWaiting> deadlineWaiter,
                                 std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics,
                                 std::filesystem::path application);

  asio::awaitable<std::string> authorize(std::string url, std::string callbackScheme, std::string expectedState,
                                         WallDate expiresAt) override;
  WebAuthenticationCallbackDisposition handleCallback(const std::string& url) override;
  void cancel() override;

  bool isAuthorizing() const { return active_.has_value(); }

 private:
  struct ActiveAuthorization {
    std::uint64_t id = 0;
    std::string callbackScheme;
    std::string expectedState;
    AnyCompletion<std::exception_ptr, std::string> continuation;
    TaskHandle deadlineTask;
  };
  struct Starting {
    std::uint64_t id = 0;
    std::string url;
    std::string callbackScheme;
    std::string expectedState;
    WallDate expiresAt;
  };
  struct Suspend;

  asio::awaitable<std::string> suspend();
  asio::awaitable<void> ensureCallbackRegistration(std::string scheme);
  // Makes `starting_` the active authorization and opens the browser.
  void begin(AnyCompletion<std::exception_ptr, std::string> continuation);
  // Ends the authorization `id` when it is the active one: it is removed first, its deadline
  // task cancelled, then its caller resumed. Anything else is a late completion and ignored.
  void finishAuthorization(std::uint64_t id, std::exception_ptr error, std::string url = {});

  static asio::awaitable<void> runDeadline(std::weak_ptr<SystemWebAuthenticationSession> session,
                                           std::shared_ptr<AuthorizationDeadlineWaiting> waiter, WallDate expiresAt,
                                           std::uint64_t id);
  static asio::awaitable<void> openBrowser(std::weak_ptr<SystemWebAuthenticationSession> session,
                                           std::shared_ptr<DefaultBrowserLaunching> launcher, std::string url,
                                           std::uint64_t id);

  asio::any_io_executor coreQueue_;
  std::shared_ptr<DefaultBrowserLaunching> launcher_;
  std::shared_ptr<CustomSchemeApplicationRegistry> callbackRegistry_;
  std::shared_ptr<AuthorizationDeadlineWaiting> deadlineWaiter_;
  std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics_;
  std::filesystem::path application_;
  std::optional<Starting> starting_;
  std::optional<ActiveAuthorization> active_;
  std::optional<crypto::Sha256Digest> lastAcceptedCallbackFingerprint_;
  std::uint64_t nextAuthorizationID_ = 0;
  // Moved on by cancel() and by every authorize: a call that waited in the registration step
  // sees that it was cancelled or overtaken and opens nothing.
  std::uint64_t cancellationEpoch_ = 0;
};

}  // namespace lw
