#pragma once

// A sign-in shown inside the application instead of the default browser: a presenter shows the
// deployment's page and hands back the callback URL (or why there is none) itself, so callbacks
// arriving through the URL scheme are never this session's. Same rules as the browser sign-in:
// one active authorization, each authorize answered once, the deadline enforced.
//
// The application installs the browser sign-in and builds no in-app session. Its presenter, a
// dialog on Qt WebEngine, is a library of its own (platform/webengine) that the application does
// not link.
//
// Core queue only. The session is shared (its deadline task and the presenter's completion hold
// it weakly).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "connection/DesktopCompanionClientError.h"
#include "connection/IsolatedAuthenticationPresenting.h"
#include "connection/PairingCallbackDiagnostics.h"
#include "connection/WebAuthenticationSession.h"
#include "core/async/AnyCompletion.h"
#include "core/async/Clock.h"
#include "core/async/Task.h"

namespace lw {

class IsolatedWebAuthenticationSession final
    : public WebAuthenticationSession,
      public std::enable_shared_from_this<IsolatedWebAuthenticationSession> {
 public:
  IsolatedWebAuthenticationSession(asio::any_io_executor coreQueue,
                                   std::shared_ptr<IsolatedAuthenticationPresenting> presenter,
                                   std::shared_ptr<AuthorizationDeadlineWaiting> deadlineWaiter,
                                   std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics,
                                   std::shared_ptr<const Clock> clock);

  // Unlike the browser sign-in, a caller already cancelled is refused, and cancelling the caller
  // while the sheet is shown ends the authorization with callbackCancelled.
  asio::awaitable<std::string> authorize(std::string url, std::string callbackScheme, std::string expectedState,
                                         WallDate expiresAt) override;
  // Never takes a URL: the sheet delivers its own callback.
  WebAuthenticationCallbackDisposition handleCallback(const std::string& url) override;
  void cancel() override;

  bool isAuthorizing() const { return active_.has_value(); }

 private:
  struct ActiveAuthorization {
    std::uint64_t id = 0;
    std::string callbackScheme;
    std::string expectedState;
    AnyCompletion<std::exception_ptr, std::string> continuation;
    asio::cancellation_slot callerSlot;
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
  void begin(AnyCompletion<std::exception_ptr, std::string> continuation, asio::cancellation_slot callerSlot);
  void handleCompletion(std::uint64_t id, IsolatedAuthenticationResult result);
  void finishAuthorization(std::uint64_t id, std::exception_ptr error, std::string url = {});

  static asio::awaitable<void> runDeadline(std::weak_ptr<IsolatedWebAuthenticationSession> session,
                                           std::shared_ptr<AuthorizationDeadlineWaiting> waiter, WallDate expiresAt,
                                           std::uint64_t id);

  asio::any_io_executor coreQueue_;
  std::shared_ptr<IsolatedAuthenticationPresenting> presenter_;
  std::shared_ptr<AuthorizationDeadlineWaiting> deadlineWaiter_;
  std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics_;
  std::shared_ptr<const Clock> clock_;
  std::optional<Starting> starting_;
  std::optional<ActiveAuthorization> active_;
  std::uint64_t nextAuthorizationID_ = 0;
};

}  // namespace lw
