#pragma once

// The authenticated recording operations of one device session against its deployment: create,
// status read, part upload, finalize, reprocess, re-upload authorization and part re-upload.
// Every operation runs one frame: before each attempt it takes the broker's current session and
// checks that it is still this coordinator's device, sends one request, retries in place while
// the server asks for it (within the retry policy, on the injected sleeper), repeats once at
// once with a refreshed token after a 401, and turns every answer and failure into an outcome.
// No operation throws.
//
// An actor on its own strand. Its fields never change, and each call keeps its attempt number,
// refresh flag and pending session to itself, so calls may interleave freely: the part scheduler
// keeps several uploads of one recording in flight on one coordinator.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "connection/ActiveDeviceSession.h"
#include "connection/DeviceSessionProviding.h"
#include "core/async/Sleeper.h"
#include "core/async/WorkerPool.h"
#include "spool/RecordingFinalizeRequest.h"
#include "upload/RecordingOperationOutcome.h"
#include "upload/RecordingRetryPolicy.h"
#include "upload/RecordingRetryTiming.h"
#include "upload_api/RecordingCreateRequest.h"
#include "upload_api/RecordingPartAcknowledgement.h"
#include "upload_api/RecordingReprocess.h"
#include "upload_api/RecordingReupload.h"
#include "upload_api/RecordingUploadAPI.h"

namespace lw {

class RecordingUploadCoordinator : public std::enable_shared_from_this<RecordingUploadCoordinator> {
 public:
  // The session every request waits for, in seconds of remaining token validity.
  static constexpr double kMinimumSessionValiditySeconds = 30.0;

  // None when the session's access token is not 1…512 bytes of A-Z a-z 0-9 . _ -: such a
  // session cannot authorize anything. The sleeper carries the waits between attempts and must
  // outlive the coordinator; `randomWords` draws their jitter.
  static std::shared_ptr<RecordingUploadCoordinator> make(ActorStrand strand, std::shared_ptr<RecordingUploadAPI> api,
                                                          ActiveDeviceSession session,
                                                          std::shared_ptr<DeviceSessionProviding> sessions,
                                                          Sleeper& sleeper, RandomWordSource randomWords);
  RecordingUploadCoordinator(const RecordingUploadCoordinator&) = delete;
  RecordingUploadCoordinator& operator=(const RecordingUploadCoordinator&) = delete;

  // Both ids must be identifiers (8…128 bytes of A-Z a-z 0-9 _ -), else invalidRequest at once.
  asio::awaitable<RecordingReadOutcome> read(std::string clientRecordingID, std::string recordingID, bool fresh);
  asio::awaitable<RecordingOperationOutcome<RecordingStatus>> createRecording(RecordingCreateRequest request,
                                                                              RecordingOperationIdentity identity);
  asio::awaitable<RecordingOperationOutcome<RecordingPartAcknowledgement>> uploadPart(ScheduledRecordingPart part);
  asio::awaitable<RecordingOperationOutcome<RecordingStatus>> finalize(std::string recordingID,
                                                                       RecordingFinalizeRequest request,
                                                                       RecordingOperationIdentity identity);
  asio::awaitable<RecordingOperationOutcome<RecordingReprocessResponse>> reprocess(RecordingOperationIdentity identity,
                                                                                   std::string recordingID);
  asio::awaitable<RecordingOperationOutcome<RecordingReuploadAuthorization>> requestReuploadAuthorization(
      RecordingOperationIdentity identity, std::string recordingID, std::string canonicalFinalizeSHA256);
  // `reuploadAuthorization` is the authorization's secret: 43…512 access-token bytes, checked on
  // every attempt before anything is sent.
  asio::awaitable<RecordingOperationOutcome<RecordingPartAcknowledgement>> reuploadPart(
      RecordingOperationIdentity identity, std::string recordingID, RecordingPartMetadata metadata,
      ReplayablePartBody body, std::string reuploadAuthorization);

  const ActorStrand& strand() const { return strand_; }
  const ActiveDeviceSession& expectedSession() const { return expectedSession_; }
  const RecordingRetryPolicy& policy() const { return policy_; }

  // One request with the access token of the attempt's checked session.
  template <class Value>
  using Request = std::function<asio::awaitable<Value>(std::string accessToken)>;

 private:
  RecordingUploadCoordinator(ActorStrand strand, std::shared_ptr<RecordingUploadAPI> api, ActiveDeviceSession session,
                             std::shared_ptr<DeviceSessionProviding> sessions, Sleeper& sleeper,
                             RandomWordSource randomWords);

  bool passesSessionCheck(const ActiveDeviceSession& session) const;

  // The frame, on the strand, behind a check of the caller's cancellation.
  template <class Value, class Identity>
  asio::awaitable<std::variant<RecordingAccepted<Value>, RecordingRetryScheduled<Identity>, RecordingActionRequired,
                               RecordingTerminal>>
  perform(Identity identity, Request<Value> request);
  template <class Value, class Identity>
  asio::awaitable<std::variant<RecordingAccepted<Value>, RecordingRetryScheduled<Identity>, RecordingActionRequired,
                               RecordingTerminal>>
  frame(Identity identity, Request<Value> request);

  ActorStrand strand_;
  std::shared_ptr<RecordingUploadAPI> api_;
  DeploymentURL deployment_;
  ActiveDeviceSession expectedSession_;
  std::shared_ptr<DeviceSessionProviding> sessions_;
  RecordingRetryPolicy policy_;
  std::shared_ptr<RecordingRetryTiming> timing_;
  RandomWordSource randomWords_;
};

}  // namespace lw
