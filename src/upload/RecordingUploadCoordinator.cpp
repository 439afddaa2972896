/*
 * Turns each recording call into a request function plus an identity and runs the pair through one
 * shared path. A public method builds the request, perform moves the work onto the strand, and
 * frame gives runRecordingAttempts a step that calls attemptOnce. That coroutine obtains and
 * checks a session, sends the request and sorts a failure into a final outcome, an in-place retry
 * or a token refresh. What one attempt leaves for the next is held in FrameState, created anew for
 * each call, while the coordinator's own fields stay unchanged.
 */
#include "upload/RecordingUploadCoordinator.h"

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "connection/DesktopCompanionClientError.h"
#include "core/async/ActorCall.h"
#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"
#include "upload/RecordingAttemptLoop.h"

namespace lw {
namespace {

// Inclusive upper bound in bytes. make applies it to the first session and passesSessionCheck to
// each later one, so both accept the same tokens.
constexpr std::size_t kMaxAccessTokenBytes = 512;
// Inclusive bounds of the secret given to reuploadPart: 42 bytes are refused there before the API
// is called, 43 are accepted.
constexpr std::size_t kMinReuploadSecretBytes = 43;
constexpr std::size_t kMaxReuploadSecretBytes = 512;

// Must stay the same variant as the one spelled out in the header, because the definitions of
// perform and frame use this alias as their return type.
template <class Value, class Identity>
using Outcome = std::variant<RecordingAccepted<Value>, RecordingRetryScheduled<Identity>, RecordingActionRequired,
                             RecordingTerminal>;

RecordingTerminal terminal(RecordingTerminalReason reason) { return RecordingTerminal{reason}; }

bool isAccessToken(const std::string& token) { return records::isBoundedToken(token, 1, kMaxAccessTokenBytes); }

// asio keeps the cancellation state for the whole chain of awaiting coroutines, so reading it in
// this helper gives the caller's state. Each cancellation type except none counts.
asio::awaitable<bool> callerCancelled() {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  co_return cancellation.cancelled() != asio::cancellation_type::none;
}

// What one call keeps across its attempts.
struct FrameState {
  // Set only by the refresh after a 401, and taken by the very next attempt.
  std::optional<ActiveDeviceSession> pendingSession;
  // Set once a refreshed session has passed its check, and not cleared again during the call.
  bool refreshed = false;
};

}  // namespace

// Objects have to be owned by a shared_ptr, because perform and frame call shared_from_this. The
// private constructor leaves this function as the way to create one, and callers must handle a
// null result.
std::shared_ptr<RecordingUploadCoordinator> RecordingUploadCoordinator::make(
    ActorStrand strand, std::shared_ptr<RecordingUploadAPI> api, ActiveDeviceSession session,
    std::shared_ptr<DeviceSessionProviding> sessions, Sleeper& sleeper, RandomWordSource randomWords) {
  if (!isAccessToken(session.accessToken)) return nullptr;
  // Uses new directly because std::make_shared cannot reach the private constructor.
  return std::shared_ptr<RecordingUploadCoordinator>(new RecordingUploadCoordinator(
      std::move(strand), std::move(api), std::move(session), std::move(sessions), sleeper, std::move(randomWords)));
}

// Members are initialized in the order of their declaration, so deployment_ must stay declared
// before expectedSession_: it copies from session, which the next initializer moves away. With
// these policy numbers and no server hint, the delay is 500 to 750 ms after attempt 1 and 1000 to
// 1250 ms after attempt 2.
RecordingUploadCoordinator::RecordingUploadCoordinator(ActorStrand strand, std::shared_ptr<RecordingUploadAPI> api,
                                                       ActiveDeviceSession session,
                                                       std::shared_ptr<DeviceSessionProviding> sessions,
                                                       Sleeper& sleeper, RandomWordSource randomWords)
    : strand_(std::move(strand)),
      api_(std::move(api)),
      deployment_(session.deployment),
      expectedSession_(std::move(session)),
      sessions_(std::move(sessions)),
      policy_{3, 500, 30000, 250},
      timing_(std::make_shared<SystemRecordingRetryTiming>(sleeper)),
      randomWords_(std::move(randomWords)) {}

// Applied to the session before each request and again to a refreshed one before it is stored. The
// broker may hand out another session than the one given to make, so identity and token form are
// compared each time; a mismatch ends the call as authorizationUnavailable.
bool RecordingUploadCoordinator::passesSessionCheck(const ActiveDeviceSession& session) const {
  // The token and its expiry change with every refresh: a refreshed session of the same device
  // passes.
  return session.deployment == expectedSession_.deployment && session.deviceID == expectedSession_.deviceID &&
         session.deploymentID == expectedSession_.deploymentID &&
         session.protocolVersion == expectedSession_.protocolVersion && session.deployment == deployment_ &&
         isAccessToken(session.accessToken);
}

namespace {

// Table of what a failure to obtain a usable session means for the operation.
template <class Value, class Identity>
Outcome<Value, Identity> sessionFailureOutcome(const std::exception_ptr& error, const Identity& identity,
                                               std::int64_t afterMilliseconds) {
  using Code = DesktopCompanionClientError::Code;
  // Rethrowing lets the catch clauses sort the stored exception by type. Whatever they do not
  // return for, including exceptions of other types, falls through to the scheduled retry at the
  // end.
  try {
    std::rethrow_exception(error);
  } catch (const DesktopCompanionClientError& e) {
    const Code code = e.code();
    if (code == Code::deploymentIdentityMismatch || code == Code::deploymentIdentityMismatchCleanupFailed ||
        code == Code::credentialUpgradeRequired) {
      return terminal(RecordingTerminalReason::authorizationUnavailable);
    }
    if (code == Code::recoveryExpired) return terminal(RecordingTerminalReason::recoveryExpired);
    if (code == Code::revoked) return terminal(RecordingTerminalReason::revoked);
    // Every other case of the connection is transient.
  } catch (...) {
  }
  // The retry is given to the caller as an outcome, not to the attempt loop as a RetryableAttempt.
  // The identity goes back with it so that the caller can repeat the same work.
  return RecordingRetryScheduled<Identity>{identity, afterMilliseconds, true};
}

// What the failed request asks of the frame: a final outcome, an in-place retry, or (for a 401)
// a refresh of the session.
struct RefreshSession {};

template <class Value, class Identity>
std::variant<Outcome<Value, Identity>, RetryableAttempt, RefreshSession> requestFailureAction(
    const std::exception_ptr& error, const Identity& identity, std::int64_t unknownOutcomeDelay, bool refreshed) {
  using Error = RecordingUploadError;
  // Prepared up front because several paths end in it: an explicit UnknownOutcome, an asio error
  // other than an abort, and an exception of any other type. A connection that breaks after the
  // request was sent, for example, does not tell whether the server acted on it.
  const auto retryLater = RecordingRetryScheduled<Identity>{identity, unknownOutcomeDelay, true};
  try {
    std::rethrow_exception(error);
  } catch (const RecordingUploadError& e) {
    return std::visit(
        [&](const auto& failure) -> std::variant<Outcome<Value, Identity>, RetryableAttempt, RefreshSession> {
          using Failure = std::decay_t<decltype(failure)>;
          if constexpr (std::is_same_v<Failure, Error::Retryable>) {
            // The server's hint travels with the retry. RecordingRetryPolicy::delay uses a hint as
            // a floor: with 5000 ms after attempt 1 it takes max(500, 5000) and adds the jitter,
            // giving 5000 to 5250 ms.
            return RetryableAttempt{failure.retryAfterMilliseconds};
          } else if constexpr (std::is_same_v<Failure, Error::ActionRequired>) {
            return RecordingActionRequired{failure.code};
          } else if constexpr (std::is_same_v<Failure, Error::InvalidRequest>) {
            return terminal(RecordingTerminalReason::invalidRequest);
          } else if constexpr (std::is_same_v<Failure, Error::MalformedResponse>) {
            return terminal(RecordingTerminalReason::malformedServerResponse);
          } else if constexpr (std::is_same_v<Failure, Error::Unauthorized>) {
            // Breaks the cycle of 401, refresh and 401: when the token from a refresh is refused
            // as well, the call ends instead of asking the broker again.
            if (refreshed) return terminal(RecordingTerminalReason::authorizationUnavailable);
            return RefreshSession{};
          } else if constexpr (std::is_same_v<Failure, Error::Revoked>) {
            return terminal(RecordingTerminalReason::revoked);
          } else if constexpr (std::is_same_v<Failure, Error::RecoveryExpired>) {
            return terminal(RecordingTerminalReason::recoveryExpired);
          } else if constexpr (std::is_same_v<Failure, Error::Cancelled>) {
            return terminal(RecordingTerminalReason::cancelled);
          } else if constexpr (std::is_same_v<Failure, Error::UnknownOutcome>) {
            // The server may have acted: no repeat in place, the caller repeats under the key.
            return retryLater;
          } else {
            // A failure case added to RecordingUploadError without a branch above stops the build
            // here, so it cannot silently count as rejected.
            static_assert(std::is_same_v<Failure, Error::Rejected>);
            return terminal(RecordingTerminalReason::rejected);
          }
        },
        e.errorCase());
  } catch (const asio::system_error& e) {
    // An abort means the wait for the answer was cancelled and becomes a terminal outcome. Other
    // asio errors leave this block and end in retryLater.
    if (e.code() == asio::error::operation_aborted) return terminal(RecordingTerminalReason::cancelled);
  } catch (...) {
  }
  return retryLater;
}

// One attempt of the frame: session, check, request, and what the failure means.
template <class Value, class Identity>
asio::awaitable<RecordingAttemptResult<Outcome<Value, Identity>>> attemptOnce(
    std::shared_ptr<DeviceSessionProviding> sessions, std::function<bool(const ActiveDeviceSession&)> check,
    std::function<std::int64_t(std::int64_t)> delayAfter, std::shared_ptr<FrameState> state, Identity identity,
    RecordingUploadCoordinator::Request<Value> request, std::int64_t attempt) {
  constexpr double kValidity = RecordingUploadCoordinator::kMinimumSessionValiditySeconds;
  std::optional<ActiveDeviceSession> session = std::move(state->pendingSession);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset, the
  // following attempt would take that emptied session instead of asking the broker.
  state->pendingSession.reset();
  // Failures are stored here and handled after the catch blocks, because C++ allows no co_await
  // inside a handler and the path after a 401 has to await the refresh.
  std::exception_ptr failure;
  if (!session) {
    try {
      // Here nullopt means that no token has been refused; the call after a 401 passes the refused
      // token in its place.
      session = co_await sessions->session(kValidity, std::nullopt);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return sessionFailureOutcome<Value>(failure, identity, delayAfter(attempt));
  }
  if (!check(*session)) co_return terminal(RecordingTerminalReason::authorizationUnavailable);

  try {
    // The token is passed as a copy because the original is needed again below if the server
    // refuses it. Calling the request inside the try also catches what it throws before it returns
    // an awaitable.
    Value value = co_await request(session->accessToken);
    co_return RecordingAccepted<Value>{std::move(value)};
  } catch (...) {
    failure = std::current_exception();
  }
  // The delay is computed for every failed request, before its kind is known. Its jitter therefore
  // draws from the random source even when the outcome is terminal, which matters to tests that
  // supply chosen words.
  auto action = requestFailureAction<Value>(failure, identity, delayAfter(attempt), state->refreshed);
  if (auto* outcome = std::get_if<Outcome<Value, Identity>>(&action)) co_return std::move(*outcome);
  // Past this line the action can only be RefreshSession.
  if (auto* retry = std::get_if<RetryableAttempt>(&action)) co_return *retry;

  // A 401, the first in this call: one refresh that names the refused token, then the next
  // attempt at once with the new session.
  std::optional<ActiveDeviceSession> refreshed;
  try {
    refreshed = co_await sessions->session(kValidity, session->accessToken);
  } catch (...) {
    // Replaces the stored 401, so that sessionFailureOutcome judges the error of the refresh
    // itself.
    failure = std::current_exception();
  }
  if (!refreshed) co_return sessionFailureOutcome<Value>(failure, identity, delayAfter(attempt));
  if (!check(*refreshed)) co_return terminal(RecordingTerminalReason::authorizationUnavailable);
  if (co_await callerCancelled()) co_return terminal(RecordingTerminalReason::cancelled);
  // Flag and session are set together, after the checks above, so the next attempt finds a session
  // for this device and knows that the one refresh is spent.
  state->refreshed = true;
  state->pendingSession = std::move(refreshed);
  co_return ImmediateAttempt{};
}

}  // namespace

template <class Value, class Identity>
asio::awaitable<Outcome<Value, Identity>> RecordingUploadCoordinator::frame(Identity identity, Request<Value> request) {
  // Shared by all attempts of this call: step copies the pointer, not the state, so a refresh in
  // one attempt is visible in the next.
  auto state = std::make_shared<FrameState>();
  std::shared_ptr<RecordingUploadCoordinator> self = shared_from_this();
  std::function<bool(const ActiveDeviceSession&)> check = [self](const ActiveDeviceSession& session) {
    return self->passesSessionCheck(session);
  };
  // The failures that use this delay carry no server hint, hence nullopt. Attempt 3, for example,
  // gives 500 × 4 = 2000 ms plus up to 250 ms of jitter.
  std::function<std::int64_t(std::int64_t)> delayAfter = [self](std::int64_t attempt) {
    return self->policy_.delay(attempt, std::nullopt, self->randomWords_);
  };
  // The lambda is not a coroutine itself. It passes everything to attemptOnce by value, so each
  // attempt owns its copies, and request and identity remain intact for the next one.
  RecordingAttemptStep<Outcome<Value, Identity>> step = [self, check, delayAfter, state, identity,
                                                         request](std::int64_t attempt) {
    return attemptOnce<Value, Identity>(self->sessions_, check, delayAfter, state, identity, request, attempt);
  };
  auto result =
      co_await runRecordingAttempts<Outcome<Value, Identity>>(policy_, timing_, std::move(step), randomWords_);
  if (auto* outcome = std::get_if<Outcome<Value, Identity>>(&result)) co_return std::move(*outcome);
  if (auto* exhausted = std::get_if<RecordingAttemptsExhausted>(&result)) {
    // The server kept asking for a retry (or refused the token at the last attempt): it did
    // nothing, and the work is to be repeated after the delay.
    co_return RecordingRetryScheduled<Identity>{std::move(identity), exhausted->afterMilliseconds, false};
  }
  // Any result of the loop that is neither an outcome nor exhaustion is reported as a
  // cancellation.
  co_return terminal(RecordingTerminalReason::cancelled);
}

// Common entry of the public operations. They are lazy coroutines that read the coordinator's
// fields before arriving here, so their caller must hold the coordinator until the awaited
// operation has started.
template <class Value, class Identity>
asio::awaitable<Outcome<Value, Identity>> RecordingUploadCoordinator::perform(Identity identity,
                                                                              Request<Value> request) {
  if (co_await callerCancelled()) co_return terminal(RecordingTerminalReason::cancelled);
  // The coordinator stays alive until the frame has ended, whoever drops it meanwhile.
  std::shared_ptr<RecordingUploadCoordinator> self = shared_from_this();
  // An asio coroutine starts suspended, so frame takes its own reference only once it runs; until
  // then self in this coroutine keeps the object alive.
  co_return co_await callActor(strand_, self->frame<Value, Identity>(std::move(identity), std::move(request)));
}

asio::awaitable<RecordingReadOutcome> RecordingUploadCoordinator::read(std::string clientRecordingID,
                                                                       std::string recordingID, bool fresh) {
  if (!records::isBoundedIdentifier(clientRecordingID) || !records::isBoundedIdentifier(recordingID)) {
    co_return terminal(RecordingTerminalReason::invalidRequest);
  }
  // recordingID is copied, not moved, because the request below still needs it; clientRecordingID
  // goes into the identity alone.
  RecordingReadIdentity identity{std::move(clientRecordingID), recordingID, fresh};
  Request<RecordingStatusRead> request = [api = api_, deployment = deployment_, recordingID,
                                          fresh](std::string accessToken) {
    return api->readRecording(deployment, std::move(accessToken), recordingID, fresh);
  };
  // Identity is deduced from the argument, so a scheduled retry of a read carries the read
  // identity, with its fresh flag.
  co_return co_await perform<RecordingStatusRead>(std::move(identity), std::move(request));
}

asio::awaitable<RecordingOperationOutcome<RecordingStatus>> RecordingUploadCoordinator::createRecording(
    RecordingCreateRequest createRequest, RecordingOperationIdentity identity) {
  // The function may run once per attempt, so it keeps its own copies and passes them on without
  // moving them. Only the access token differs between attempts; the operation identity stays the
  // same, which makes a repeat recognizable as the same operation.
  Request<RecordingStatus> request = [api = api_, deployment = deployment_, createRequest,
                                      identity](std::string accessToken) {
    return api->createRecording(deployment, std::move(accessToken), createRequest, identity);
  };
  // The identity may be moved here only because the lambda above has already copied it.
  co_return co_await perform<RecordingStatus>(std::move(identity), std::move(request));
}

asio::awaitable<RecordingOperationOutcome<RecordingPartAcknowledgement>> RecordingUploadCoordinator::uploadPart(
    ScheduledRecordingPart part) {
  Request<RecordingPartAcknowledgement> request = [api = api_, deployment = deployment_,
                                                   part](std::string accessToken) {
    // The same body is handed over again on each attempt, so it has to be readable from its start
    // more than once. The final nullopt marks an ordinary upload; reuploadPart passes its secret
    // there.
    return api->uploadPart(deployment, std::move(accessToken), part.recordingID, part.metadata, part.body,
                           part.operation.operation, part.operation.idempotencyKey, std::nullopt);
  };
  co_return co_await perform<RecordingPartAcknowledgement>(part.operation, std::move(request));
}

asio::awaitable<RecordingOperationOutcome<RecordingStatus>> RecordingUploadCoordinator::finalize(
    std::string recordingID, RecordingFinalizeRequest finalizeRequest, RecordingOperationIdentity identity) {
  Request<RecordingStatus> request = [api = api_, deployment = deployment_, recordingID, finalizeRequest,
                                      identity](std::string accessToken) {
    return api->finalizeRecording(deployment, std::move(accessToken), recordingID, finalizeRequest, identity);
  };
  // If the attempts run out, this identity comes back in the scheduled retry, and the caller can
  // repeat the finalize under it.
  co_return co_await perform<RecordingStatus>(std::move(identity), std::move(request));
}

asio::awaitable<RecordingOperationOutcome<RecordingReprocessResponse>> RecordingUploadCoordinator::reprocess(
    RecordingOperationIdentity identity, std::string recordingID) {
  Request<RecordingReprocessResponse> request = [api = api_, deployment = deployment_, recordingID,
                                                 identity](std::string accessToken) {
    return api->reprocessRecording(deployment, std::move(accessToken), recordingID, identity);
  };
  co_return co_await perform<RecordingReprocessResponse>(std::move(identity), std::move(request));
}

// The accepted value is the authorization whose secret reuploadPart expects as its last argument.
asio::awaitable<RecordingOperationOutcome<RecordingReuploadAuthorization>>
RecordingUploadCoordinator::requestReuploadAuthorization(RecordingOperationIdentity identity, std::string recordingID,
                                                         std::string canonicalFinalizeSHA256) {
  Request<RecordingReuploadAuthorization> request = [api = api_, deployment = deployment_, recordingID,
                                                     canonicalFinalizeSHA256, identity](std::string accessToken) {
    return api->requestReuploadAuthorization(deployment, std::move(accessToken), recordingID, canonicalFinalizeSHA256,
                                             identity);
  };
  co_return co_await perform<RecordingReuploadAuthorization>(std::move(identity), std::move(request));
}

asio::awaitable<RecordingOperationOutcome<RecordingPartAcknowledgement>> RecordingUploadCoordinator::reuploadPart(
    RecordingOperationIdentity identity, std::string recordingID, RecordingPartMetadata metadata,
    ReplayablePartBody body, std::string reuploadAuthorization) {
  Request<RecordingPartAcknowledgement> request = [api = api_, deployment = deployment_, recordingID, metadata, body,
                                                   identity, reuploadAuthorization](std::string accessToken) {
    // Checked on every attempt, after the session: a malformed secret is never sent.
    if (!records::isBoundedToken(reuploadAuthorization, kMinReuploadSecretBytes, kMaxReuploadSecretBytes)) {
      // The lambda is a plain function, so this throws during the call inside attemptOnce's try
      // block and is sorted like a failure of the API.
      throw RecordingUploadError::invalidRequest();
    }
    return api->uploadPart(deployment, std::move(accessToken), recordingID, metadata, body, identity.operation,
                           identity.idempotencyKey, reuploadAuthorization);
  };
  co_return co_await perform<RecordingPartAcknowledgement>(std::move(identity), std::move(request));
}

}  // namespace lw
