#include "connection/IsolatedWebAuthenticationSession.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

#include "connection/PairingCallback.h"

namespace lw {
namespace {

using Code = DesktopCompanionClientError::Code;

std::exception_ptr clientError(Code code) { return std::make_exception_ptr(DesktopCompanionClientError(code)); }

}  // namespace

// Holds nothing that owns memory (see the browser sign-in): what the authorization needs waits
// in the session's `starting_`.
struct IsolatedWebAuthenticationSession::Suspend {
  template <class Handler>
  void operator()(Handler handler) const {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    session->begin(AnyCompletion<std::exception_ptr, std::string>(std::move(handler)), slot);
  }
  IsolatedWebAuthenticationSession* session;
};

IsolatedWebAuthenticationSession::IsolatedWebAuthenticationSession(
    asio::any_io_executor coreQueue, std::shared_ptr<IsolatedAuthenticationPresenting> presenter,
    std::shared_ptr<AuthorizationDeadlineWaiting> deadlineWaiter,
    std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics, std::shared_ptr<const Clock> clock)
    : coreQueue_(std::move(coreQueue)),
      presenter_(std::move(presenter)),
      deadlineWaiter_(std::move(deadlineWaiter)),
      diagnostics_(std::move(diagnostics)),
      clock_(std::move(clock)) {}

asio::awaitable<std::string> IsolatedWebAuthenticationSession::authorize(std::string url, std::string callbackScheme,
                                                                         std::string expectedState,
                                                                         WallDate expiresAt) {
  if (active_) finishAuthorization(active_->id, clientError(Code::callbackCancelled));
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  if (!(clock_->wallNow() < expiresAt)) throw DesktopCompanionClientError(Code::pairingExpired);
  const std::shared_ptr<IsolatedWebAuthenticationSession> self = shared_from_this();
  // Taken by begin() in this same turn.
  starting_ = Starting{++nextAuthorizationID_, std::move(url), std::move(callbackScheme), std::move(expectedState),
                       expiresAt};
  std::string callback = co_await suspend();
  co_return callback;
}

asio::awaitable<std::string> IsolatedWebAuthenticationSession::suspend() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::string)>(
      Suspend{this}, asio::use_awaitable);
}

void IsolatedWebAuthenticationSession::begin(AnyCompletion<std::exception_ptr, std::string> continuation,
                                             asio::cancellation_slot callerSlot) {
  Starting starting = std::move(*starting_);
  starting_.reset();
  const std::uint64_t id = starting.id;
  const std::weak_ptr<IsolatedWebAuthenticationSession> weak = weak_from_this();
  if (callerSlot.is_connected()) {
    // The caller's cancellation ends the authorization on the core queue.
    callerSlot.assign([weak, id, queue = coreQueue_](asio::cancellation_type) {
      asio::post(queue, [weak, id] {
        if (auto session = weak.lock()) session->finishAuthorization(id, clientError(Code::callbackCancelled));
      });
    });
  }
  active_ = ActiveAuthorization{id,          std::move(starting.callbackScheme), std::move(starting.expectedState),
                                std::move(continuation), callerSlot, {}};
  active_->deadlineTask = spawnTask(coreQueue_, runDeadline(weak, deadlineWaiter_, starting.expiresAt, id));
  // The sheet may answer from any thread; the answer is judged on the core queue.
  const bool shown = presenter_->start(starting.url, active_->callbackScheme,
                                       [weak, id, queue = coreQueue_](IsolatedAuthenticationResult result) {
                                         asio::post(queue, [weak, id, result = std::move(result)]() mutable {
                                           if (auto session = weak.lock()) {
                                             session->handleCompletion(id, std::move(result));
                                           }
                                         });
                                       });
  if (!shown) finishAuthorization(id, clientError(Code::unavailable));
}

asio::awaitable<void> IsolatedWebAuthenticationSession::runDeadline(
    std::weak_ptr<IsolatedWebAuthenticationSession> session, std::shared_ptr<AuthorizationDeadlineWaiting> waiter,
    WallDate expiresAt, std::uint64_t id) {
  // A cancelled wait throws and ends the task here.
  co_await waiter->waitUntilDeadline(expiresAt);
  if (auto strong = session.lock()) {
    if (strong->active_ && strong->active_->id == id) strong->active_->deadlineTask = TaskHandle();
    strong->finishAuthorization(id, clientError(Code::pairingExpired));
  }
}

void IsolatedWebAuthenticationSession::handleCompletion(std::uint64_t id, IsolatedAuthenticationResult result) {
  if (!active_ || active_->id != id) return;
  auto rejected = [this](Code code) {
    diagnostics_->record(code == Code::callbackStateMismatch
                             ? PairingCallbackDiagnostic::authorizationCallbackRejectedState
                             : PairingCallbackDiagnostic::authorizationCallbackRejectedRoute);
  };
  if (result.failure) {
    rejected(*result.failure);
    finishAuthorization(id, clientError(*result.failure));
    return;
  }
  try {
    (void)parsePairingCallback(result.url, active_->expectedState, active_->callbackScheme);
  } catch (const DesktopCompanionClientError& error) {
    rejected(error.code());
    finishAuthorization(id, std::current_exception());
    return;
  }
  diagnostics_->record(PairingCallbackDiagnostic::authorizationCallbackAccepted);
  finishAuthorization(id, nullptr, std::move(result.url));
}

void IsolatedWebAuthenticationSession::finishAuthorization(std::uint64_t id, std::exception_ptr error,
                                                           std::string url) {
  if (!active_ || active_->id != id) return;
  ActiveAuthorization finished = std::move(*active_);
  active_.reset();
  finished.deadlineTask.cancel();
  // A sheet still shown goes away.
  presenter_->cancel();
  if (finished.callerSlot.is_connected()) finished.callerSlot.clear();
  finished.continuation.complete(std::move(error), std::move(url));
}

WebAuthenticationCallbackDisposition IsolatedWebAuthenticationSession::handleCallback(const std::string&) {
  diagnostics_->record(PairingCallbackDiagnostic::lifecycleCallbackRejectedNoActivePairing);
  return WebAuthenticationCallbackDisposition::noActivePairing;
}

void IsolatedWebAuthenticationSession::cancel() {
  if (active_) finishAuthorization(active_->id, clientError(Code::callbackCancelled));
}

}  // namespace lw
