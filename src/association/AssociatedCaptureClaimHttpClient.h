#pragma once

// The meeting-context and capture-claim API over an HttpTransport. Stateless: any number of
// calls may run at once on the one claims transport of the process, which must outlive the
// client. Nothing is logged and no error carries a token, an id or a body.
//
// What runs through every operation is the line between a definite failure and an unknown
// outcome: a request never sent, or refused in so many words, fails definitely; a create,
// heartbeat or cancel whose answer cannot be trusted is unknownOutcome, because the deployment
// may have acted on it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "association/AssociatedCaptureClaimAPI.h"
#include "association/AssociatedCaptureClaimError.h"
#include "connection/HttpTransport.h"

namespace lw {

class AssociatedCaptureClaimHttpClient final : public AssociatedCaptureClaimAPI {
 public:
  // No byte for 20 seconds, or 30 seconds in all, and the exchange has failed.
  static constexpr HttpTimeouts kTimeouts{std::chrono::seconds(20), std::chrono::seconds(30)};
  // The most body bytes read of the operation's accepted answer, and of any other answer.
  static constexpr std::size_t kAcceptedBodyLimit = 131'072;
  static constexpr std::size_t kRefusedBodyLimit = 8'192;

  // Tests pass shorter time-outs.
  explicit AssociatedCaptureClaimHttpClient(HttpTransport& transport, HttpTimeouts timeouts = kTimeouts)
      : transport_(&transport), timeouts_(timeouts) {}

  asio::awaitable<MeetingContextResponse> meetingContext(DeploymentURL deployment, std::string accessToken,
                                                         MeetingContextRequest request,
                                                         CaptureClaimOperationIdentity identity) override;
  asio::awaitable<AssociatedCaptureRecording> createAssociatedRecording(
      DeploymentURL deployment, std::string accessToken, RecordingCreateRequest request,
      RecordingOperationIdentity identity) override;
  asio::awaitable<CaptureClaimHeartbeat> heartbeat(DeploymentURL deployment, std::string accessToken,
                                                   std::string recordingID,
                                                   CaptureClaimOperationIdentity identity) override;
  asio::awaitable<CaptureClaimCancellation> cancel(DeploymentURL deployment, std::string accessToken,
                                                   std::string recordingID,
                                                   CaptureClaimOperationIdentity identity) override;

  // The deployment address with each non-empty piece of `path` appended as one component;
  // none when the path holds "..".
  static std::optional<std::string> makeURL(const DeploymentURL& deployment, std::string_view path);
  // The error of a refused answer from its status, its "Retry-After" and its body; `body` is
  // empty when the answer's body was longer than its limit.
  static AssociatedCaptureClaimError mapErrorResponse(const HttpResponse& response, std::string_view body);

 private:
  // The accepted answer's body, or the error its answer or its failure means.
  asio::awaitable<std::string> send(HttpRequest request, int acceptedStatus, bool mutating);
  // A heartbeat or cancel: checks, request and sending are the same but for purpose and path.
  asio::awaitable<std::string> sendClaimRequest(DeploymentURL deployment, std::string accessToken,
                                                std::string recordingID, CaptureClaimOperationIdentity identity,
                                                CaptureClaimOperationIdentity::Purpose purpose,
                                                std::string_view action);

  HttpTransport* transport_;
  HttpTimeouts timeouts_;
};

}  // namespace lw
