#pragma once

// Fakes of the upload coordinator's two services: a recordings API that logs every request and
// answers from a script (a part upload may be held in flight until the test lets it go), and a
// device-session provider that logs every ask and rotates the token when one is refused.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/DesktopCompanionClientError.h"
#include "connection/DeviceSessionProviding.h"
#include "core/async/AnyCompletion.h"
#include "records/RecordingUploadError.h"
#include "upload_api/RecordingUploadAPI.h"

namespace lw::test {

// The expiry is a fixed point, 24 * 365 * 60 = 525,600 hours after a default WallDate, and does
// not depend on when the test runs.
inline ActiveDeviceSession testSession(std::string accessToken = "access.token-0000") {
  return ActiveDeviceSession{std::move(accessToken),
                             WallDate{} + std::chrono::hours(24 * 365 * 60),
                             DeploymentURL::validate("https://deployment.example/"),
                             "device_0001",
                             DeploymentID{"deployment_0001"},
                             2};
}

// Wraps a case as the exception_ptr that the `failures` queues and release() take.
inline std::exception_ptr failure(RecordingUploadError::Case errorCase) {
  return std::make_exception_ptr(RecordingUploadError(std::move(errorCase)));
}

// One call of session(), kept with its arguments; the defaulted equality lets a test compare the
// whole log at once.
struct SessionAsk {
  double minimumValiditySeconds = 0;
  std::optional<std::string> rejectedAccessToken;
  bool operator==(const SessionAsk&) const = default;
};

class FakeDeviceSessions final : public DeviceSessionProviding {
 public:
  explicit FakeDeviceSessions(ActiveDeviceSession session) : session_(std::move(session)) {}

  // The next asks throw these in turn (a null entry answers normally).
  std::deque<std::exception_ptr> failures;
  // Handed out instead of the held session by the next asks.
  std::deque<ActiveDeviceSession> replacements;
  // Grows when the coroutine body runs, which for an asio awaitable is when it is awaited, not
  // when session() is called.
  std::vector<SessionAsk> asks;

  // Precedence is failure, then replacement, then the held session. Each ask uses up at most one
  // entry from each queue, and a null failure entry falls through to the replacements.
  asio::awaitable<ActiveDeviceSession> session(double minimumValiditySeconds,
                                               std::optional<std::string> rejectedAccessToken) override {
    asks.push_back({minimumValiditySeconds, rejectedAccessToken});
    if (!failures.empty()) {
      std::exception_ptr error = failures.front();
      failures.pop_front();
      // The entry is already popped here, so a retry meets the next one instead of the same
      // failure again.
      if (error) std::rethrow_exception(error);
    }
    // A replacement is returned as it is: session_ stays unchanged, and a rejected token causes no
    // rotation on this ask.
    if (!replacements.empty()) {
      ActiveDeviceSession replacement = replacements.front();
      replacements.pop_front();
      co_return replacement;
    }
    // Rotates only when the refused token is the one still held. If two callers both refuse
    // access.token-0000, the first gets access.token-1001 and the second gets that same token
    // without another rotation. An ask without a rejected token compares unequal and rotates
    // nothing.
    if (rejectedAccessToken == session_.accessToken)
      session_.accessToken = "access.token-" + std::to_string(++rotations_);
    co_return session_;
  }
  // Neither logged nor scripted; it shows the latest rotated token without causing a rotation.
  asio::awaitable<std::optional<ActiveDeviceSession>> currentSession() override { co_return session_; }
  asio::awaitable<std::optional<std::uint64_t>> activeGeneration() override { co_return 1; }
  asio::awaitable<void> discardSession(ActiveDeviceSession, std::uint64_t) override { co_return; }

 private:
  ActiveDeviceSession session_;
  // Incremented before use, so the first rotated token ends in 1001 and differs from the default
  // of testSession().
  int rotations_ = 1000;
};

// The requests fill this by position, so a new or moved field has to be matched in every push_back
// below.
struct APICall {
  std::string kind;  // "create", "read", "finalize", "part", "reprocess", "reupload_authorization"
  std::string accessToken;
  std::string recordingID;
  std::string operation;
  std::string idempotencyKey;
  std::optional<std::string> reuploadAuthorization;
  // Stays -1 for the other kinds, whose initialisers stop before this field.
  std::int64_t sequence = -1;  // parts only
};

class FakeRecordingUploadAPI final : public RecordingUploadAPI {
 public:
  // The next requests fail with these in turn (a null entry answers normally).
  std::deque<std::exception_ptr> failures;
  // Part uploads wait in flight until release().
  bool holdParts = false;
  std::vector<APICall> calls;
  std::size_t inFlight = 0;
  // High-water mark of inFlight; it never goes down, so a test can check a concurrency limit after
  // the run.
  std::size_t mostInFlight = 0;
  // Sequences of the parts whose upload has ended, in that order.
  std::vector<std::int64_t> finishedParts;

  // Lets the held upload of that part go, with `error` or (null) an acknowledgement.
  void release(std::int64_t sequence, std::exception_ptr error = nullptr) {
    auto held = held_.find(sequence);
    if (held == held_.end()) throw std::logic_error("no held part upload of that sequence");
    // The entry leaves the map before the completion runs, so code resumed by it already sees this
    // part as no longer held, and a second release of the same sequence throws.
    AnyCompletion<std::exception_ptr> completion = std::move(held->second);
    held_.erase(held);
    completion.complete(error);
  }
  // Lets a test see how many parts are parked before it chooses which to release.
  std::size_t heldCount() const { return held_.size(); }

  asio::awaitable<RecordingStatus> createRecording(DeploymentURL, std::string accessToken,
                                                   RecordingCreateRequest request,
                                                   RecordingOperationIdentity identity) override {
    // The recording ID is logged empty because it is only assigned by the answer, which is the
    // same ID for every create.
    calls.push_back({"create", accessToken, "", identity.operation, identity.idempotencyKey, std::nullopt});
    answerOrThrow();
    RecordingStatus status;
    status.recordingID = "recording_0001";
    status.clientRecordingID = request.clientRecordingID;
    status.status = "created";
    co_return status;
  }
  asio::awaitable<RecordingStatusRead> readRecording(DeploymentURL, std::string accessToken, std::string recordingID,
                                                     bool fresh) override {
    calls.push_back({"read", accessToken, recordingID, "", "", std::nullopt});
    answerOrThrow();
    RecordingStatusRead read;
    read.status.recordingID = recordingID;
    // Mirrors the `fresh` argument, so the caller gets a cleanup proof only from a read that asked
    // for a fresh one.
    read.cleanupProofAvailable = fresh;
    co_return read;
  }
  asio::awaitable<RecordingStatus> finalizeRecording(DeploymentURL, std::string accessToken, std::string recordingID,
                                                     RecordingFinalizeRequest,
                                                     RecordingOperationIdentity identity) override {
    calls.push_back({"finalize", accessToken, recordingID, identity.operation, identity.idempotencyKey, std::nullopt});
    answerOrThrow();
    RecordingStatus status;
    status.recordingID = recordingID;
    status.status = "finalized";
    co_return status;
  }
  asio::awaitable<RecordingPartAcknowledgement> uploadPart(DeploymentURL, std::string accessToken,
                                                           std::string recordingID, RecordingPartMetadata metadata,
                                                           ReplayablePartBody, std::string operation,
                                                           std::string idempotencyKey,
                                                           std::optional<std::string> reuploadAuthorization) override {
    calls.push_back(
        {"part", accessToken, recordingID, operation, idempotencyKey, reuploadAuthorization, metadata.sequence});
    // Taken at the start of the upload, so scripted failures match parts in the order they start,
    // not the order they finish. It is kept rather than thrown, so that the counters below still
    // see the part.
    std::exception_ptr error = nextFailure();
    ++inFlight;
    mostInFlight = std::max(mostInFlight, inFlight);
    // Read once per upload: clearing holdParts later does not free a part already parked. A part
    // with a scripted failure is not held. Without a hold there is no suspension before the
    // decrement, so overlapping uploads show in mostInFlight only when parts are held.
    if (holdParts && !error) {
      try {
        co_await heldUntilReleased(metadata.sequence);
      } catch (...) {
        // Caught so that a part released with an error or cancelled still lowers inFlight and
        // enters finishedParts before the error goes on to the caller.
        error = std::current_exception();
      }
    }
    --inFlight;
    finishedParts.push_back(metadata.sequence);
    if (error) std::rethrow_exception(error);
    RecordingPartAcknowledgement acknowledgement;
    acknowledgement.recordingID = recordingID;
    acknowledgement.track = metadata.track;
    acknowledgement.sequence = metadata.sequence;
    acknowledgement.plaintextSHA256 = metadata.plaintextSHA256;
    acknowledgement.acceptedAt = "2026-12-16T12:01:00Z";
    co_return acknowledgement;
  }
  asio::awaitable<RecordingReprocessResponse> reprocessRecording(DeploymentURL, std::string accessToken,
                                                                 std::string recordingID,
                                                                 RecordingOperationIdentity identity) override {
    calls.push_back({"reprocess", accessToken, recordingID, identity.operation, identity.idempotencyKey, std::nullopt});
    answerOrThrow();
    RecordingReprocessResponse response;
    response.recordingID = recordingID;
    co_return response;
  }
  asio::awaitable<RecordingReuploadAuthorization> requestReuploadAuthorization(
      DeploymentURL, std::string accessToken, std::string recordingID, std::string canonicalFinalizeSHA256,
      RecordingOperationIdentity identity) override {
    calls.push_back({"reupload_authorization", accessToken, recordingID, identity.operation, identity.idempotencyKey,
                     std::nullopt});
    answerOrThrow();
    RecordingReuploadAuthorization authorization;
    authorization.recordingID = recordingID;
    // Echoes the digest it was given, so the answer matches the finalize it was requested for.
    authorization.canonicalFinalizeSHA256 = canonicalFinalizeSHA256;
    co_return authorization;
  }

 private:
  // An empty queue and a null entry both give null, but the null entry is used up: {null, error}
  // lets one request pass and fails the second.
  std::exception_ptr nextFailure() {
    if (failures.empty()) return nullptr;
    std::exception_ptr error = failures.front();
    failures.pop_front();
    return error;
  }
  void answerOrThrow() {
    if (std::exception_ptr error = nextFailure()) std::rethrow_exception(error);
  }

  // Parks the upload; cancelling it ends it as the transport would, with `cancelled`.
  struct InitiateHold {
    // Receives the completion handler that asio builds for the waiting coroutine; calling it later
    // resumes uploadPart.
    template <class Handler>
    void operator()(Handler handler) const {
      // Fetched before the handler is moved away on the next line, since the slot is looked up
      // through the handler.
      auto slot = asio::get_associated_cancellation_slot(handler);
      api->held_[sequence] = AnyCompletion<std::exception_ptr>(std::move(handler));
      if (slot.is_connected()) {
        slot.assign([api = api, sequence = sequence](asio::cancellation_type_t) {
          // release() throws for a sequence that is not held, so a cancellation that finds the
          // part gone has to do nothing.
          if (api->held_.contains(sequence)) api->release(sequence, failure(RecordingUploadError::Cancelled{}));
        });
      }
    }
    // Not owned; the fake has to outlive the parked uploads and their cancellation handlers.
    FakeRecordingUploadAPI* api;
    std::int64_t sequence;
  };
  // Throws the error it is released with.
  asio::awaitable<void> heldUntilReleased(std::int64_t sequence) {
    // With this signature use_awaitable turns a non-null exception_ptr into a throw at the
    // co_await and a null one into a normal return.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(InitiateHold{this, sequence},
                                                                                          asio::use_awaitable);
  }

  std::map<std::int64_t, AnyCompletion<std::exception_ptr>> held_;
};

}  // namespace lw::test
