#pragma once

// The deployment's meeting-context and capture-claim API. Every operation throws only
// AssociatedCaptureClaimError; none retries: retries, keys and device sessions are the
// runtime's. Header only: it needs Asio.

#include <asio/awaitable.hpp>

#include <string>

#include "association/AssociatedCaptureRecording.h"
#include "association/CaptureClaimOperationIdentity.h"
#include "association/CaptureClaimRecords.h"
#include "association/MeetingContext.h"
#include "records/DeploymentURL.h"
#include "records/RecordingOperationIdentity.h"
#include "upload_api/RecordingCreateRequest.h"

namespace lw {

class AssociatedCaptureClaimAPI {
 public:
  virtual ~AssociatedCaptureClaimAPI() = default;

  virtual asio::awaitable<MeetingContextResponse> meetingContext(DeploymentURL deployment, std::string accessToken,
                                                                 MeetingContextRequest request,
                                                                 CaptureClaimOperationIdentity identity) = 0;
  // Creates the server recording under a capture claim.
  virtual asio::awaitable<AssociatedCaptureRecording> createAssociatedRecording(
      DeploymentURL deployment, std::string accessToken, RecordingCreateRequest request,
      RecordingOperationIdentity identity) = 0;
  // `recordingID` is the server's id, AssociatedCaptureRecording::recordingID.
  virtual asio::awaitable<CaptureClaimHeartbeat> heartbeat(DeploymentURL deployment, std::string accessToken,
                                                           std::string recordingID,
                                                           CaptureClaimOperationIdentity identity) = 0;
  virtual asio::awaitable<CaptureClaimCancellation> cancel(DeploymentURL deployment, std::string accessToken,
                                                           std::string recordingID,
                                                           CaptureClaimOperationIdentity identity) = 0;
};

}  // namespace lw
