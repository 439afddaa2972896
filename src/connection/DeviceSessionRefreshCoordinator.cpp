/*
 * Exchanges the stored refresh token for a new token pair and lets concurrent callers share one
 * exchange. refresh() joins the running exchange of the current epoch, or loads the credential and
 * spawns a task whose result reaches the waiting callers through a RefreshOutcome. The task stores
 * an idempotency key, calls the API, and then replaces or deletes the credential. Invalidating the
 * fence raises the epoch and cancels the registered task, which also checks the epoch itself
 * before it changes the credential. The fence has its own mutex, while the coordinator's fields
 * rely on its strand.
 */
#include "connection/DeviceSessionRefreshCoordinator.h"

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <utility>
#include <vector>

#include "connection/ActiveDeviceSession.h"
#include "connection/DesktopCompanionClientError.h"
#include "connection/PairingMaterial.h"
#include "core/async/ActorCall.h"
#include "core/async/AnyCompletion.h"
#include "records/DeploymentURL.h"

namespace lw {
namespace {

using Code = DesktopCompanionClientError::Code;

[[noreturn]] void fail(Code code) { throw DesktopCompanionClientError(code); }

// Marks a point where a cancellation already requested stops the work. It raises
// operation_aborted, Asio's own error for cancelled operations, which the handlers for
// DesktopCompanionClientError let through.
asio::awaitable<void> throwIfCancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

// The task holds its own shares of what it uses and does not reach back into the coordinator.
struct RefreshContext {
  std::shared_ptr<DesktopCompanionAPI> api;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<RandomSource> random;
  std::shared_ptr<DeviceSessionRefreshLifecycleFence> fence;
};

// One refresh of credential `stored` for epoch `epoch`. Once the epoch has moved on, nothing here
// touches the stored credential again.
asio::awaitable<TokenPair> refreshCredential(RefreshContext context, StoredCredential stored, std::uint64_t epoch) {
  const auto isStale = [&context, epoch] { return context.fence->currentEpoch() != epoch; };

  co_await throwIfCancelled();
  // The fence may have cancelled this task before it could notice: the epoch tells as well.
  if (isStale()) throw asio::system_error(asio::error::operation_aborted);
  const DeploymentURL deployment = DeploymentURL::validate(stored.deploymentURL);
  // Without this ID the answer could not be tied to a deployment, and the identity check below
  // dereferences it.
  if (!stored.deploymentID) fail(Code::credentialUpgradeRequired);

  // The key is fixed in the keychain before the request leaves, so that whatever happens to
  // this attempt, the next one repeats it with the same refresh token.
  StoredCredential pending = stored;
  // A key already present comes from an attempt that did not complete; it is reused, and the
  // credential needs no write before the request.
  if (!pending.pendingRefreshIdempotencyKey) {
    pending.pendingRefreshIdempotencyKey = PairingMaterial::generate(*context.random).state;
    if (isStale()) fail(Code::credentialUpgradeRequired);
    // The second argument is the credential expected in the store. From here on the stored form is
    // pending, not stored, so the later replace and delete calls name pending as the one they
    // expect.
    if (!co_await context.credentials->replace(pending, stored)) fail(Code::credentialUpgradeRequired);
  } else if (isStale()) {
    fail(Code::credentialUpgradeRequired);
  }
  const std::string key = *pending.pendingRefreshIdempotencyKey;

  std::optional<TokenPair> answer;
  // C++ forbids co_await in a catch handler, so the refusal is noted here and the credential is
  // deleted after the handler.
  std::optional<Code> finalRefusal;
  try {
    answer = co_await context.api->refresh(deployment, pending, key);
  } catch (const DesktopCompanionClientError& error) {
    // Other failures keep the pending credential with its key, which lets the next call repeat the
    // same request.
    if (error.code() != Code::recoveryExpired && error.code() != Code::revoked) throw;
    finalRefusal = error.code();
  }

  if (finalRefusal) {
    // The server will never honour this refresh token again: the credential goes, unless
    // somebody replaced it meanwhile.
    if (isStale()) fail(Code::credentialUpgradeRequired);
    // If the credential was not deleted, the refusal concerns one that is no longer current, so
    // the caller hears credentialUpgradeRequired instead of revoked or recoveryExpired.
    if (!co_await context.credentials->deleteIfMatching(pending)) fail(Code::credentialUpgradeRequired);
    fail(*finalRefusal);
  }

  // An answer that arrives after the epoch moved on is thrown away, new tokens included.
  if (isStale()) fail(Code::credentialUpgradeRequired);
  if (answer->deploymentID != *stored.deploymentID || answer->deviceID != stored.deviceID) {
    bool deleted = false;
    try {
      deleted = co_await context.credentials->deleteIfMatching(pending);
    } catch (const DesktopCompanionClientError&) {
      // The store itself failed, so the credential may still be there; the separate code keeps
      // that apart from a mismatch whose credential was removed.
      fail(Code::deploymentIdentityMismatchCleanupFailed);
    }
    fail(deleted ? Code::deploymentIdentityMismatch : Code::credentialUpgradeRequired);
  }

  // Built from scratch, not copied from pending, so the used idempotency key is not carried over
  // and the next refresh makes a new one.
  StoredCredential renewed;
  renewed.protocolVersion = ActiveDeviceSession::kUsableProtocolVersion;
  renewed.deploymentURL = stored.deploymentURL;
  renewed.refreshToken = answer->refreshToken;
  renewed.deviceID = stored.deviceID;
  renewed.deploymentID = stored.deploymentID;
  // The new refresh token is stored before the pair is handed out. In the other order a failed
  // write would leave the caller with an access token whose refresh token is lost.
  if (!co_await context.credentials->replace(std::move(renewed), pending)) fail(Code::credentialUpgradeRequired);
  co_return std::move(*answer);
}

}  // namespace

namespace detail {

// Holds either the error or the value of a finished refresh; waiters test the error first.
struct RefreshResult {
  std::exception_ptr error;
  std::optional<TokenPair> value;
};

// A one-time result for several waiters. Callers may arrive before or after finish(), and both get
// the same outcome.
struct RefreshOutcome {
  using Waiter = AnyCompletion<RefreshResult>;

  void finish(RefreshResult outcome) {
    std::vector<Waiter> waiting;
    {
      // The result is set and the waiters are taken under one lock, so a caller either is in the
      // list or finds the result.
      const std::lock_guard lock(mutex);
      result = outcome;
      waiting.swap(waiters);
    }
    // Completed after the lock is released, so a resumed waiter that uses this object again does
    // not block on the mutex.
    for (Waiter& waiter : waiting) waiter.complete(outcome);
  }

  struct Initiate {
    template <class Handler>
    void operator()(Handler handler) const {
      Waiter waiter(std::move(handler));
      std::optional<RefreshResult> ready;
      {
        const std::lock_guard lock(outcome->mutex);
        if (!outcome->result) {
          // Queued under the same lock as the test for a result; releasing it in between could let
          // finish() run first and leave this waiter without a wake-up.
          outcome->waiters.push_back(std::move(waiter));
          return;
        }
        ready = outcome->result;
      }
      waiter.complete(std::move(*ready));
    }
    // Not owning: the waiting coroutine keeps the outcome alive through its own shared_ptr.
    RefreshOutcome* outcome;
  };

  // Not cancellable: a waiting caller keeps waiting and gets the answer.
  asio::awaitable<RefreshResult> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(RefreshResult)>(Initiate{this},
                                                                                      asio::use_awaitable);
  }

  std::mutex mutex;
  std::optional<RefreshResult> result;
  std::vector<Waiter> waiters;
};

}  // namespace detail

namespace {

asio::awaitable<void> runRefreshTask(RefreshContext context, StoredCredential stored, std::uint64_t epoch,
                                     std::shared_ptr<detail::RefreshOutcome> outcome) {
  detail::RefreshResult result;
  // Any exception becomes part of the result. If one escaped, finish() would be skipped and the
  // callers would wait forever.
  try {
    result.value = co_await refreshCredential(std::move(context), std::move(stored), epoch);
  } catch (...) {
    result.error = std::current_exception();
  }
  outcome->finish(std::move(result));
}

}  // namespace

void DeviceSessionRefreshLifecycleFence::invalidate() {
  std::optional<ActiveRefresh> taken;
  {
    const std::lock_guard lock(mutex_);
    // The epoch rises even when no refresh is registered, so one that is about to register is
    // caught as well.
    ++epoch_;
    taken.swap(activeRefresh_);
  }
  // Cancelled outside the lock, since anything the cancellation runs may ask the fence for its
  // epoch, and the mutex is not recursive.
  if (taken) taken->task.cancel();
}

std::uint64_t DeviceSessionRefreshLifecycleFence::currentEpoch() const {
  const std::lock_guard lock(mutex_);
  return epoch_;
}

// Closes the gap between reading the epoch and registering. If the task was started for epoch 7
// and an invalidate made it 8 meanwhile, the task is cancelled here instead of being registered.
void DeviceSessionRefreshLifecycleFence::registerRefresh(TaskHandle task, std::uint64_t id, std::uint64_t epoch) {
  {
    const std::lock_guard lock(mutex_);
    if (epoch == epoch_) {
      activeRefresh_ = ActiveRefresh{id, std::move(task)};
      return;
    }
  }
  task.cancel();
}

void DeviceSessionRefreshLifecycleFence::clearActiveRefresh(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  // The ID is compared so that a finished refresh cannot remove the entry of a later one.
  if (activeRefresh_ && activeRefresh_->id == id) activeRefresh_.reset();
}

DeviceSessionRefreshCoordinator::DeviceSessionRefreshCoordinator(ActorStrand strand,
                                                                 std::shared_ptr<DesktopCompanionAPI> api,
                                                                 std::shared_ptr<CredentialStore> credentials,
                                                                 std::shared_ptr<RandomSource> random)
    : strand_(std::move(strand)),
      api_(std::move(api)),
      credentials_(std::move(credentials)),
      random_(std::move(random)),
      fence_(std::make_shared<DeviceSessionRefreshLifecycleFence>()) {}

asio::awaitable<std::optional<TokenPair>> DeviceSessionRefreshCoordinator::refresh() {
  return callActor(strand_, refreshOnStrand());
}

asio::awaitable<std::optional<TokenPair>> DeviceSessionRefreshCoordinator::refreshOnStrand() {
  co_await throwIfCancelled();
  std::shared_ptr<detail::RefreshOutcome> joined;
  // A running refresh is shared only within its epoch. The outcome is held by its own pointer,
  // because inFlight_ may be reset before this caller resumes.
  if (inFlight_ && inFlight_->lifecycleEpoch == fence_->currentEpoch()) {
    joined = inFlight_->outcome;
  } else {
    // A refresh of an earlier epoch is dropped, not awaited.
    inFlight_.reset();
    const std::optional<StoredCredential> stored = co_await credentials_->load();
    // No credential is not an error at this level; the broker turns the empty answer into
    // credentialUpgradeRequired.
    if (!stored) co_return std::nullopt;
    co_await throwIfCancelled();
    if (stored->protocolVersion != ActiveDeviceSession::kUsableProtocolVersion) fail(Code::credentialUpgradeRequired);
    // Another caller may have started one while the credential was loading.
    if (inFlight_ && inFlight_->lifecycleEpoch == fence_->currentEpoch()) {
      joined = inFlight_->outcome;
    } else {
      inFlight_.reset();
      co_await throwIfCancelled();
      const std::uint64_t id = ++nextRefreshID_;
      const std::uint64_t epoch = fence_->currentEpoch();
      auto outcome = std::make_shared<detail::RefreshOutcome>();
      RefreshContext context{api_, credentials_, random_, fence_};
      // Spawned as a task of its own, so the exchange belongs to no single caller. Nothing
      // suspends between here and the assignment of inFlight_, so no other caller on the strand
      // can slip in and start a second one.
      TaskHandle task = spawnTask(strand_, runRefreshTask(std::move(context), *stored, epoch, outcome));
      fence_->registerRefresh(task, id, epoch);
      inFlight_ = InFlightRefresh{id, epoch, outcome};
      const detail::RefreshResult result = co_await outcome->wait();
      // Done by the caller that started the refresh, and before the error is rethrown, so a failed
      // refresh does not stay in place for later callers.
      finishRefresh(id);
      if (result.error) std::rethrow_exception(result.error);
      co_return result.value;
    }
  }
  // A joining caller only reads the result; the cleanup is left to the one that started the
  // refresh.
  const detail::RefreshResult result = co_await joined->wait();
  if (result.error) std::rethrow_exception(result.error);
  co_return result.value;
}

void DeviceSessionRefreshCoordinator::finishRefresh(std::uint64_t id) {
  fence_->clearActiveRefresh(id);
  // While the starter was waiting, a newer refresh may have taken this slot; its ID differs and it
  // stays.
  if (inFlight_ && inFlight_->id == id) inFlight_.reset();
}

}  // namespace lw
