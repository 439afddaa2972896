/*
 * Caches one device session and renews its access token on demand. session() returns the cached
 * copy while it qualifies; otherwise it awaits the refresh coordinator and writes the new token
 * into the cache. Other operations can run on the strand during that wait, so session() remembers
 * the session and generation it started with and compares them with the state afterwards. The
 * generation also guards publishing, clearing and discarding: a new lifetime first calls
 * advanceGeneration, which empties the cache, and then publishes under the same number.
 */
#include "connection/DeviceSessionBroker.h"

#include <chrono>
#include <exception>
#include <utility>

#include "connection/DesktopCompanionClientError.h"
#include "core/Check.h"
#include "core/async/ActorCall.h"

namespace lw {
namespace {

using Code = DesktopCompanionClientError::Code;

[[noreturn]] void fail(Code code) { throw DesktopCompanionClientError(code); }

// What the refresh reports when the cached session no longer speaks for a device of this
// deployment: the session is dropped, not kept for the next caller. An answer for another
// identity counts like a revocation, whether or not the credential could be removed.
bool endsTheSession(Code code) {
  switch (code) {
    case Code::recoveryExpired:
    case Code::revoked:
    case Code::deploymentIdentityMismatch:
    case Code::deploymentIdentityMismatchCleanupFailed:
      return true;
    // These leave the cached session in place: session() rethrows them, and a later call may try
    // the refresh again.
    case Code::incompatibleDeployment:
    case Code::deploymentDisabled:
    case Code::malformedResponse:
    case Code::invalidDeploymentIdentity:
    case Code::credentialUpgradeRequired:
    case Code::callbackCancelled:
    case Code::callbackMalformed:
    case Code::callbackStateMismatch:
    case Code::callbackDenied:
    case Code::callbackRegistrationFailed:
    case Code::unavailable:
    case Code::keychainUnavailable:
    case Code::keychainMissingEntitlement:
    case Code::keychainMalformed:
    case Code::keychainReadFailed:
    case Code::keychainWriteFailed:
    case Code::keychainDeleteFailed:
    case Code::idempotencyConflict:
    case Code::pairingExpired:
    case Code::pkceMismatch:
    case Code::unsupportedProtocol:
    case Code::temporaryUnavailable:
    case Code::serverRejected:
      return false;
  }
  LW_UNREACHABLE("every case is listed");
}

// Applied to the initial session and again to what currentSession() returns, because publish()
// stores a session without looking at its protocol version.
std::optional<ActiveDeviceSession> usableOnly(std::optional<ActiveDeviceSession> session) {
  if (session && session->protocolVersion != ActiveDeviceSession::kUsableProtocolVersion) return std::nullopt;
  return session;
}

}  // namespace

DeviceSessionBroker::DeviceSessionBroker(ActorStrand strand, std::shared_ptr<DeviceSessionRefreshCoordinator> refresh,
                                         std::shared_ptr<const Clock> clock, std::optional<ActiveDeviceSession> initial)
    : strand_(std::move(strand)),
      refresh_(std::move(refresh)),
      clock_(std::move(clock)),
      active_(usableOnly(std::move(initial))) {
  // The members are tested, not the parameters, which have been moved from by now. An initial
  // session belongs to generation 0, the accepted one at the start.
  if (!refresh_ || !clock_) throw std::invalid_argument("DeviceSessionBroker: no refresh coordinator or clock");
}

// A refused token takes precedence: when one is given, minimumValiditySeconds is not looked at.
bool DeviceSessionBroker::isUsable(const ActiveDeviceSession& session, double minimumValiditySeconds,
                                   const std::optional<std::string>& rejectedAccessToken) const {
  // A token other than the refused one is a newer one: its expiry is not second-guessed.
  if (rejectedAccessToken) return session.accessToken != *rejectedAccessToken;
  // Seconds with a fraction, negative once the token has expired.
  const double left = std::chrono::duration<double>(session.accessTokenExpiresAt - clock_->wallNow()).count();
  // A negative minimum must not let an expired token through: with -5 asked and the token expired
  // 3 seconds ago, the comparison below would hold, as -3 is greater than -5.
  if (minimumValiditySeconds <= 0) return left > 0;
  // The bound is strict: with 60 asked, exactly 60 seconds left leads to a refresh.
  return left > minimumValiditySeconds;
}

// May be called with an outdated view. If the generation went from 4 to 5 during a refresh,
// discarding for 4 leaves the newer session alone.
void DeviceSessionBroker::discard(const ActiveDeviceSession& session, std::uint64_t generation) {
  if (generation == acceptedGeneration_ && active_ && active_->hasSameIdentity(session)) active_.reset();
}

asio::awaitable<ActiveDeviceSession> DeviceSessionBroker::session(double minimumValiditySeconds,
                                                                  std::optional<std::string> rejectedAccessToken) {
  return callActor(strand_, sessionOnStrand(minimumValiditySeconds, std::move(rejectedAccessToken)));
}

asio::awaitable<ActiveDeviceSession> DeviceSessionBroker::sessionOnStrand(
    double minimumValiditySeconds, std::optional<std::string> rejectedAccessToken) {
  if (!active_ || active_->protocolVersion != ActiveDeviceSession::kUsableProtocolVersion) {
    fail(Code::credentialUpgradeRequired);
  }
  // A copy, not a reference: active_ can be reset or replaced while the refresh is awaited.
  const ActiveDeviceSession cached = *active_;
  const std::uint64_t generation = acceptedGeneration_;
  if (isUsable(cached, minimumValiditySeconds, rejectedAccessToken)) co_return cached;

  std::optional<TokenPair> answer;
  std::optional<Code> ending;
  try {
    answer = co_await refresh_->refresh();
  } catch (const DesktopCompanionClientError& error) {
    // Other client errors, and exceptions of other types such as a cancellation, leave without
    // touching the cache.
    if (!endsTheSession(error.code())) throw;
    ending = error.code();
  }
  // Everything below re-reads the state: a disconnect, a new pairing or another caller's renewal
  // may have happened while the refresh ran.
  if (ending) {
    discard(cached, generation);
    fail(*ending);
  }
  // The coordinator found no stored credential, so there is nothing left to renew this session
  // from.
  if (!answer) {
    discard(cached, generation);
    fail(Code::credentialUpgradeRequired);
  }
  // The coordinator has matched the answer against the stored credential; this matches it against
  // the cached session, which may belong to another device or deployment than that credential.
  if (answer->deviceID != cached.deviceID || answer->deploymentID != cached.deploymentID) {
    discard(cached, generation);
    fail(Code::deploymentIdentityMismatch);
  }
  // The lifetime ended during the refresh, so the new token must reach neither the cache nor the
  // caller.
  if (acceptedGeneration_ != generation || !active_) fail(Code::credentialUpgradeRequired);
  if (!active_->hasSameIdentity(cached)) fail(Code::credentialUpgradeRequired);
  // Callers can share one refresh. Two of them start with token A and the refresh brings B: the
  // first to resume stores B, the second finds B instead of A and returns what is stored.
  if (active_->accessToken != cached.accessToken) co_return *active_;

  // Only the token and its expiry change. The new refresh token does not come here; the
  // coordinator has already stored it.
  ActiveDeviceSession renewed = cached;
  renewed.accessToken = answer->accessToken;
  renewed.accessTokenExpiresAt = answer->accessTokenExpiresAt;
  active_ = renewed;
  co_return renewed;
}

namespace {

// The broker's synchronous operations, run on its strand as coroutines that never suspend.
template <class Function>
auto onStrand(Function function) -> asio::awaitable<decltype(function())> {
  // The function is a by-value parameter, so its captures live in the coroutine frame until the
  // strand runs it. Returning a void expression is allowed, so one template serves operations with
  // and without a result.
  co_return function();
}

}  // namespace

asio::awaitable<std::optional<ActiveDeviceSession>> DeviceSessionBroker::currentSession() {
  // The lambda holds a bare this, here and in the operations below, so the broker must stay alive
  // until the returned awaitable has finished.
  return callActor(strand_, onStrand([this] { return usableOnly(active_); }));
}

asio::awaitable<std::optional<std::uint64_t>> DeviceSessionBroker::activeGeneration() {
  return callActor(strand_, onStrand([this]() -> std::optional<std::uint64_t> {
                     if (!active_) return std::nullopt;
                     return acceptedGeneration_;
                   }));
}

asio::awaitable<void> DeviceSessionBroker::discardSession(ActiveDeviceSession session, std::uint64_t generation) {
  return callActor(strand_, onStrand([this, session = std::move(session), generation] { discard(session, generation); }));
}

asio::awaitable<void> DeviceSessionBroker::advanceGeneration(std::uint64_t generation) {
  return callActor(strand_, onStrand([this, generation] {
                     // With 3 accepted, 5 empties the cache and becomes the accepted number; a
                     // late 4 or a repeated 5 then leaves the session published for 5 in place.
                     if (acceptedGeneration_ < generation) {
                       acceptedGeneration_ = generation;
                       active_.reset();
                     }
                   }));
}

asio::awaitable<void> DeviceSessionBroker::clearIfCurrent(std::uint64_t generation) {
  return callActor(strand_, onStrand([this, generation] {
                     // The accepted number stays as it is, so the same lifetime may publish again
                     // after a clear.
                     if (acceptedGeneration_ == generation) active_.reset();
                   }));
}

asio::awaitable<std::uint64_t> DeviceSessionBroker::publish(ActiveDeviceSession session, std::uint64_t generation) {
  return callActor(strand_, onStrand([this, session = std::move(session), generation] {
                     // With 3 accepted, publishing for 2 stores nothing and returns 3, which tells
                     // the caller that its session was not taken.
                     if (acceptedGeneration_ == generation) active_ = session;
                     return acceptedGeneration_;
                   }));
}

}  // namespace lw
