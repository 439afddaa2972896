#pragma once

// The deployment's recordings API as the upload coordinator uses it. Every operation throws
// RecordingUploadError only and sends exactly one request: retries, device sessions and keys
// across attempts are the caller's. Header only: it needs Asio.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "records/DeploymentURL.h"
#include "records/RecordingOperationIdentity.h"
#include "spool/RecordingFinalizeRequest.h"
#include "spool/RecordingPartMetadata.h"
#include "upload_api/RecordingCreateRequest.h"
#include "upload_api/RecordingPartAcknowledgement.h"
#include "upload_api/RecordingReprocess.h"
#include "upload_api/RecordingReupload.h"
#include "upload_api/RecordingStatus.h"
#include "upload_api/ReplayablePartBody.h"

namespace lw {

class RecordingUploadAPI {
 public:
  virtual ~RecordingUploadAPI() = default;

  // Registers a closed local recording; the identity's operation is "create".
  virtual asio::awaitable<RecordingStatus> createRecording(DeploymentURL deployment, std::string accessToken,
                                                           RecordingCreateRequest request,
                                                           RecordingOperationIdentity identity) = 0;
  // `recordingID` is the server's. `fresh` asks past every cache; only such a read answered
  // "Cache-Control: no-store" may prove that the local backup can go.
  virtual asio::awaitable<RecordingStatusRead> readRecording(DeploymentURL deployment, std::string accessToken,
                                                             std::string recordingID, bool fresh) = 0;
  // Declares the upload complete; the identity's operation is "finalize".
  virtual asio::awaitable<RecordingStatus> finalizeRecording(DeploymentURL deployment, std::string accessToken,
                                                             std::string recordingID,
                                                             RecordingFinalizeRequest request,
                                                             RecordingOperationIdentity identity) = 0;
  // Sends one part. `operation` is the part key of the metadata for a normal upload, a name
  // beginning "reupload_" when a re-upload authorization goes with it; `idempotencyKey` is the
  // key kept for that operation.
  virtual asio::awaitable<RecordingPartAcknowledgement> uploadPart(
      DeploymentURL deployment, std::string accessToken, std::string recordingID, RecordingPartMetadata metadata,
      ReplayablePartBody body, std::string operation, std::string idempotencyKey,
      std::optional<std::string> reuploadAuthorization) = 0;
  // Runs the server's processing of a held recording again; the identity's operation is
  // "reprocess".
  virtual asio::awaitable<RecordingReprocessResponse> reprocessRecording(DeploymentURL deployment,
                                                                         std::string accessToken,
                                                                         std::string recordingID,
                                                                         RecordingOperationIdentity identity) = 0;
  // Asks leave to upload parts of a held recording again; the identity's operation is
  // "reupload_authorization". The answer holds a bearer secret: it goes nowhere but the parts.
  virtual asio::awaitable<RecordingReuploadAuthorization> requestReuploadAuthorization(
      DeploymentURL deployment, std::string accessToken, std::string recordingID,
      std::string canonicalFinalizeSHA256, RecordingOperationIdentity identity) = 0;
};

}  // namespace lw
