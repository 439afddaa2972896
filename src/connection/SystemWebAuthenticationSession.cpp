/*
 * Runs one browser sign-in at a time as a coroutine that stays suspended until an outcome arrives.
 * authorize secures the callback scheme, checks the address, parks its values in `starting_` and
 * suspends; begin turns them into `active_` and spawns a deadline task and a browser task. A
 * callback, the deadline, a failed launch, cancel or a newer authorize then ends it through
 * finishAuthorization, where the first to come wins. The state has no lock and relies on the core
 * queue for its order.
 */
#include "connection/SystemWebAuthenticationSession.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "connection/AuthorizationURL.h"
#include "connection/DesktopCompanionClientError.h"
#include "connection/PairingCallback.h"

namespace lw {
namespace {

// Packs the error without throwing it, because it is delivered through the stored completion and
// surfaces in the suspended caller.
std::exception_ptr clientError(DesktopCompanionClientError::Code code) {
  return std::make_exception_ptr(DesktopCompanionClientError(code));
}

// weakly_canonical also accepts a path whose tail does not exist. If resolving fails, the path is
// only tidied as text, so a comparison still gets an answer instead of an exception.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path result = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : result;
}

}  // namespace

bool isSameApplication(const std::optional<std::filesystem::path>& a, const std::filesystem::path& b) {
  if (!a || !a->is_absolute() || !b.is_absolute()) return false;
  return resolved(*a) == resolved(b);
}

crypto::Sha256Digest callbackFingerprint(const std::string& url) { return crypto::sha256(std::string_view(url)); }

SystemAuthorizationDeadlineWaiter::SystemAuthorizationDeadlineWaiter(std::shared_ptr<const Clock> clock,
                                                                     std::shared_ptr<Sleeper> sleeper)
    : clock_(std::move(clock)), sleeper_(std::move(sleeper)) {}

// The wall date becomes a duration once, at the start, and is not recomputed during the wait. A
// deadline 10 seconds in the past gives zero, not minus 10.
asio::awaitable<void> SystemAuthorizationDeadlineWaiter::waitUntilDeadline(WallDate expiresAt) {
  // A deadline already past still waits through the sleeper, which completes it at once.
  const Duration remaining = std::max(expiresAt - clock_->wallNow(), Duration::zero());
  co_await sleeper_->sleep(remaining);
}

// Holds nothing that owns memory: g++ 12 destroys an initiation that stands in Asio's own
// initiating coroutine twice. What the authorization needs waits in the session's `starting_`.
struct SystemWebAuthenticationSession::Suspend {
  // Wraps the coroutine's handler in a type-erased completion, which lets it be kept in `active_`
  // and called later from ordinary functions.
  template <class Handler>
  void operator()(Handler handler) const {
    session->begin(AnyCompletion<std::exception_ptr, std::string>(std::move(handler)));
  }
  // A plain pointer is enough: authorize holds `self` in its frame for as long as it is suspended.
  SystemWebAuthenticationSession* session;
};

SystemWebAuthenticationSession::SystemWebAuthenticationSession(
    asio::any_io_executor coreQueue, std::shared_ptr<DefaultBrowserLaunching> launcher,
    std::shared_ptr<CustomSchemeApplicationRegistry> callbackRegistry,
    std::shared_ptr<AuthorizationDeadlineWaiting> deadlineWaiter,
    std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics, std::filesystem::path application)
    : coreQueue_(std::move(coreQueue)),
      launcher_(std::move(launcher)),
      callbackRegistry_(std::move(callbackRegistry)),
      deadlineWaiter_(std::move(deadlineWaiter)),
      diagnostics_(std::move(diagnostics)),
      application_(std::move(application)) {}

asio::awaitable<std::string> SystemWebAuthenticationSession::authorize(std::string url, std::string callbackScheme,
                                                                       std::string expectedState,
                                                                       WallDate expiresAt) {
  // A newer call replaces the running one, whose caller ends with callbackCancelled before this
  // call waits for anything.
  if (active_) finishAuthorization(active_->id, clientError(DesktopCompanionClientError::Code::callbackCancelled));
  const std::uint64_t epoch = ++cancellationEpoch_;
  // Keeps the session alive across the registration wait.
  const std::shared_ptr<SystemWebAuthenticationSession> self = shared_from_this();
  co_await ensureCallbackRegistration(callbackScheme);
  // For example, a first call takes epoch 1 and waits; a second raises it to 2. When the first
  // resumes, 1 differs from 2 and it throws.
  if (epoch != cancellationEpoch_) throw DesktopCompanionClientError(DesktopCompanionClientError::Code::callbackCancelled);
  // The desktop starts whatever program is registered for the address's scheme: only a web
  // address of a host may be opened.
  if (!isOpenableAuthorizationURL(url)) throw DesktopCompanionClientError(DesktopCompanionClientError::Code::malformedResponse);
  // Forgotten only once the new sign-in is certain to start. A call that failed above leaves the
  // last accepted callback recognisable as a duplicate.
  lastAcceptedCallbackFingerprint_.reset();
  const std::uint64_t id = ++nextAuthorizationID_;
  // Taken by begin() in this same turn, before any other work runs on the core queue.
  starting_ = Starting{id, std::move(url), std::move(callbackScheme), std::move(expectedState), expiresAt};
  // Resumes with the callback URL, or rethrows here the error that finishAuthorization was given.
  std::string callback = co_await suspend();
  co_return callback;
}

asio::awaitable<std::string> SystemWebAuthenticationSession::suspend() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::string)>(
      Suspend{this}, asio::use_awaitable);
}

// Asks first, so an existing registration is not set again, and asks once more after setting,
// because the setting call returning does not by itself count as success. A differing second
// answer falls through to the throw at the end.
asio::awaitable<void> SystemWebAuthenticationSession::ensureCallbackRegistration(std::string scheme) {
  using Code = DesktopCompanionClientError::Code;
  try {
    // Each answer is named before it is compared: g++ 12 mishandles such temporaries inside a
    // co_await expression.
    const std::optional<std::filesystem::path> before = co_await callbackRegistry_->defaultApplicationURL(scheme);
    if (isSameApplication(before, application_)) co_return;
    co_await callbackRegistry_->setDefaultApplication(application_, scheme);
    const std::optional<std::filesystem::path> after = co_await callbackRegistry_->defaultApplicationURL(scheme);
    if (isSameApplication(after, application_)) co_return;
  } catch (const std::system_error& error) {
    // A cancelled caller ends with its cancellation; the desktop's own failure is not passed on.
    if (error.code() == std::errc::operation_canceled || error.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  throw DesktopCompanionClientError(Code::callbackRegistrationFailed);
}

void SystemWebAuthenticationSession::begin(AnyCompletion<std::exception_ptr, std::string> continuation) {
  Starting starting = std::move(*starting_);
  // Moving out of an optional leaves it engaged, so it is emptied explicitly.
  starting_.reset();
  const std::uint64_t id = starting.id;
  // Must be in place before the tasks are spawned, since both find their authorization by
  // comparing ids with `active_`.
  active_ = ActiveAuthorization{id, std::move(starting.callbackScheme), std::move(starting.expectedState),
                                std::move(continuation), {}};
  active_->deadlineTask = spawnTask(coreQueue_, runDeadline(weak_from_this(), deadlineWaiter_, starting.expiresAt, id));
  // The handle is not kept, so ending the authorization does not cancel the launch. A failure
  // reported late carries an old id and is ignored.
  spawnTask(coreQueue_, openBrowser(weak_from_this(), launcher_, std::move(starting.url), id));
}

asio::awaitable<void> SystemWebAuthenticationSession::runDeadline(std::weak_ptr<SystemWebAuthenticationSession> session,
                                                                  std::shared_ptr<AuthorizationDeadlineWaiting> waiter,
                                                                  WallDate expiresAt, std::uint64_t id) {
  // A cancelled wait throws and ends the task here.
  co_await waiter->waitUntilDeadline(expiresAt);
  if (auto strong = session.lock()) {
    // This task is ending: it is not cancelled from inside itself.
    if (strong->active_ && strong->active_->id == id) strong->active_->deadlineTask = TaskHandle();
    strong->finishAuthorization(id, clientError(DesktopCompanionClientError::Code::pairingExpired));
  }
}

asio::awaitable<void> SystemWebAuthenticationSession::openBrowser(std::weak_ptr<SystemWebAuthenticationSession> session,
                                                                  std::shared_ptr<DefaultBrowserLaunching> launcher,
                                                                  std::string url, std::uint64_t id) {
  bool opened = false;
  try {
    opened = co_await launcher->open(std::move(url));
  } catch (const std::exception&) {
    opened = false;
  }
  // A successful launch settles nothing: the authorization goes on waiting for its callback, its
  // deadline or a cancel.
  if (opened) co_return;
  if (auto strong = session.lock()) {
    strong->finishAuthorization(id, clientError(DesktopCompanionClientError::Code::unavailable));
  }
}

void SystemWebAuthenticationSession::finishAuthorization(std::uint64_t id, std::exception_ptr error, std::string url) {
  if (!active_ || active_->id != id) return;
  // Taken out before the completion runs, so whatever the resumed caller does finds no active
  // authorization and cannot complete this one twice.
  ActiveAuthorization finished = std::move(*active_);
  active_.reset();
  finished.deadlineTask.cancel();
  finished.continuation.complete(std::move(error), std::move(url));
}

WebAuthenticationCallbackDisposition SystemWebAuthenticationSession::handleCallback(const std::string& url) {
  using Disposition = WebAuthenticationCallbackDisposition;
  const crypto::Sha256Digest fingerprint = callbackFingerprint(url);
  if (!active_) {
    // An empty optional never equals a digest, so before the first accepted callback nothing
    // counts as a duplicate.
    if (lastAcceptedCallbackFingerprint_ == fingerprint) {
      diagnostics_->record(PairingCallbackDiagnostic::lifecycleCallbackDuplicateIgnored);
      return Disposition::duplicateIgnored;
    }
    diagnostics_->record(PairingCallbackDiagnostic::lifecycleCallbackRejectedNoActivePairing);
    return Disposition::noActivePairing;
  }
  const std::uint64_t id = active_->id;
  // A rejection from here on also ends the pending authorization: its caller gets the error, and a
  // later correct callback finds nothing active.
  if (!isPairingCallbackURL(url, active_->callbackScheme)) {
    diagnostics_->record(PairingCallbackDiagnostic::authorizationCallbackRejectedRoute);
    finishAuthorization(id, clientError(DesktopCompanionClientError::Code::callbackMalformed));
    return Disposition::rejectedRoute;
  }
  try {
    (void)parsePairingCallback(url, active_->expectedState, kPairingCallbackScheme);
  } catch (const DesktopCompanionClientError& error) {
    if (error.code() == DesktopCompanionClientError::Code::callbackStateMismatch) {
      diagnostics_->record(PairingCallbackDiagnostic::authorizationCallbackRejectedState);
      // Passes on the parser's own exception, which current_exception can reach only while this
      // handler runs.
      finishAuthorization(id, std::current_exception());
      return Disposition::rejectedState;
    }
    diagnostics_->record(PairingCallbackDiagnostic::authorizationCallbackRejectedRoute);
    finishAuthorization(id, std::current_exception());
    return Disposition::rejectedRoute;
  }
  // Recorded before the caller is resumed, so the same URL arriving again is reported as a
  // duplicate and not as a stray callback.
  lastAcceptedCallbackFingerprint_ = fingerprint;
  diagnostics_->record(PairingCallbackDiagnostic::authorizationCallbackAccepted);
  finishAuthorization(id, nullptr, url);
  return Disposition::accepted;
}

void SystemWebAuthenticationSession::cancel() {
  // Raised even when nothing is active, because a call still waiting for registration has no
  // `active_` entry to finish.
  ++cancellationEpoch_;
  if (active_) finishAuthorization(active_->id, clientError(DesktopCompanionClientError::Code::callbackCancelled));
}

}  // namespace lw
