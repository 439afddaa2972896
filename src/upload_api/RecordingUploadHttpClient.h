#pragma once

// The recordings API over an HttpTransport: one frame for every request — the URL from the
// deployment address, the common authenticated head, one send step that reads the answer under
// a cap, strict decoding of an accepted answer, and one mapping of every failure to
// RecordingUploadError. Stateless: any number of calls may run at once on the one recordings
// transport of the process, which must outlive the client. Nothing is logged, and no error
// carries a token, an id or a body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection/HttpTransport.h"
#include "records/RecordingUploadError.h"
#include "upload_api/RecordingUploadAPI.h"

namespace lw {

class RecordingUploadHttpClient final : public RecordingUploadAPI {
 public:
  // No byte for 30 seconds (the session's limit, shorter than each request's own 60), or 120
  // seconds in all, and the exchange has failed.
  static constexpr HttpTimeouts kTimeouts{std::chrono::seconds(30), std::chrono::seconds(120)};
  // The most body bytes read of an accepted answer, and of any other answer.
  static constexpr std::size_t kAcceptedBodyLimit = 131'072;
  static constexpr std::size_t kRefusedBodyLimit = 8'192;

  // Tests pass shorter time-outs.
  explicit RecordingUploadHttpClient(HttpTransport& transport, HttpTimeouts timeouts = kTimeouts)
      : transport_(&transport), timeouts_(timeouts) {}

  asio::awaitable<RecordingStatus> createRecording(DeploymentURL deployment, std::string accessToken,
                                                   RecordingCreateRequest request,
                                                   RecordingOperationIdentity identity) override;
  asio::awaitable<RecordingStatusRead> readRecording(DeploymentURL deployment, std::string accessToken,
                                                     std::string recordingID, bool fresh) override;
  asio::awaitable<RecordingStatus> finalizeRecording(DeploymentURL deployment, std::string accessToken,
                                                     std::string recordingID, RecordingFinalizeRequest request,
                                                     RecordingOperationIdentity identity) override;
  asio::awaitable<RecordingPartAcknowledgement> uploadPart(DeploymentURL deployment, std::string accessToken,
                                                           std::string recordingID, RecordingPartMetadata metadata,
                                                           ReplayablePartBody body, std::string operation,
                                                           std::string idempotencyKey,
                                                           std::optional<std::string> reuploadAuthorization) override;
  asio::awaitable<RecordingReprocessResponse> reprocessRecording(DeploymentURL deployment, std::string accessToken,
                                                                 std::string recordingID,
                                                                 RecordingOperationIdentity identity) override;
  asio::awaitable<RecordingReuploadAuthorization> requestReuploadAuthorization(
      DeploymentURL deployment, std::string accessToken, std::string recordingID, std::string canonicalFinalizeSHA256,
      RecordingOperationIdentity identity) override;

  // The error a refused answer means, from its status, its "Retry-After" and its body; `body`
  // is empty when the answer's body was longer than its limit.
  static RecordingUploadError mapErrorResponse(const HttpResponse& response, std::string_view body);

 private:
  // The accepted answer (status `accepted`, or `alsoAccepted` when not 0), its body within the
  // cap, or the error its answer or failure means.
  asio::awaitable<HttpResponse> send(HttpRequest request, int accepted, int alsoAccepted);

  HttpTransport* transport_;
  HttpTimeouts timeouts_;
};

}  // namespace lw
