/*
 * Carries out the claim operations as single POST exchanges. Each operation checks its arguments,
 * builds the URL and the JSON body, lets claimPost assemble the request, awaits send and decodes
 * the accepted body. Failures before sending become invalidRequest, while send translates
 * transport failures and passes refused answers to mapErrorResponse. Heartbeat and cancel share
 * sendClaimRequest and differ in purpose, path and record type. Decoding is stricter about blame
 * for the operations that change something: there an unreadable answer becomes unknownOutcome,
 * whereas for the meeting context it is malformedResponse.
 */
#include "association/AssociatedCaptureClaimHttpClient.h"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "connection/RetryAfter.h"
#include "core/Check.h"
#include "core/Json.h"
#include "records/RecordingValidators.h"
#include "records/WireJson.h"
#include "upload_api/RecordingStatus.h"

namespace lw {
namespace {

using Error = AssociatedCaptureClaimError;
using Purpose = CaptureClaimOperationIdentity::Purpose;

constexpr std::string_view kMeetingContextPath = "api/v1/desktop/meeting-context";
constexpr std::string_view kRecordingsPath = "api/v1/desktop/recordings";
constexpr int kMeetingContextAccepted = 200;
constexpr int kCreateAccepted = 201;
constexpr int kClaimAccepted = 200;
constexpr std::size_t kMaxAccessTokenBytes = 512;

// Use this only before the request goes out: invalidRequest tells the caller that nothing was
// sent.
void requireArgument(bool rule) {
  if (!rule) throw Error::invalidRequest();
}

bool isAccessToken(std::string_view token) { return records::isBoundedToken(token, 1, kMaxAccessTokenBytes); }

// For the id "r1" and the action "cancel" this gives
// "api/v1/desktop/recordings/r1/capture-claim/cancel". The id is inserted as it stands, so the
// caller has to check it first.
std::string claimPath(std::string_view recordingID, std::string_view action) {
  return std::string(kRecordingsPath) + "/" + std::string(recordingID) + "/capture-claim/" + std::string(action);
}

std::string buildURL(const DeploymentURL& deployment, std::string_view path) {
  std::optional<std::string> url = AssociatedCaptureClaimHttpClient::makeURL(deployment, path);
  requireArgument(url.has_value());
  return std::move(*url);
}

// Whatever refuses to encode the body (text that is not UTF-8, a reference out of bounds), the
// request is not sent.
template <class Encode>
std::string encodeBody(Encode encode) {
  // The callable runs inside the try, so a failure while building the value is translated just
  // like one while writing it out.
  try {
    return json::canonical(encode());
  } catch (...) {
    throw Error::invalidRequest();
  }
}

// The idempotency key comes from the caller's identity and is never made here, so a repeat with
// the same identity carries the same key.
HttpRequest claimPost(std::string url, const std::string& accessToken, const std::string& idempotencyKey,
                      std::string body, bool lifecycleHeader) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {
      HttpHeader{"Authorization", "Bearer " + accessToken},
      HttpHeader{"X-Lumenwarden-Companion-Protocol", "2"},
      HttpHeader{"X-Lumenwarden-Companion-Features", "p06-retention-v1"},
      HttpHeader{"Content-Type", "application/json"},
      HttpHeader{"Accept", "application/json"},
      HttpHeader{"Idempotency-Key", idempotencyKey},
  };
  // Create, heartbeat and cancel send this header; the meeting context does not.
  if (lifecycleHeader) {
    request.headers.push_back(HttpHeader{"X-Lumenwarden-Capture-Claim-Lifecycle", "p04-capture-claim-lifecycle-v1"});
  }
  request.body = std::make_shared<BytesRequestBody>(std::move(body));
  return request;
}

// A heartbeat or cancel answer: anything but a valid record for the requested recording leaves
// open whether the deployment acted.
template <class Record>
Record decodeClaimAnswer(const std::string& body, const std::string& recordingID) {
  Record record;
  try {
    record = Record::fromJson(json::parseStrict(body));
  } catch (const Error& error) {
    // The decoder's malformedResponse would read as a definite failure, so it is turned into
    // unknownOutcome; its other cases pass unchanged.
    if (error.is<Error::MalformedResponse>()) throw Error::unknownOutcome();
    throw;
  } catch (...) {
    throw Error::unknownOutcome();
  }
  // A well-formed record for another recording proves nothing about this one.
  if (record.recordingID != recordingID) throw Error::unknownOutcome();
  return record;
}

// Turns the answer to a create into the claimed recording, but only if it shows an active claim on
// the recording that was asked for.
AssociatedCaptureRecording claimedRecording(const std::string& body, const RecordingCreateRequest& request) {
  RecordingStatus status;
  try {
    status = RecordingStatus::fromJson(json::parseStrict(body));
  } catch (const Error& error) {
    if (error.is<Error::MalformedResponse>()) throw Error::unknownOutcome();
    throw;
  } catch (...) {
    // The recording's own rules refuse with RecordingUploadError; the create may still have
    // happened.
    throw Error::unknownOutcome();
  }
  // The create has been answered by now, so a broken rule below means unknownOutcome, not
  // invalidRequest as in requireArgument.
  auto require = [](bool rule) {
    if (!rule) throw Error::unknownOutcome();
  };
  // The client's own id ties the answer to this request.
  require(status.clientRecordingID == request.clientRecordingID);
  // This check must stay ahead of the dereference below, which is undefined on an empty optional.
  require(status.captureLifecycle.has_value());
  const RecordingCaptureLifecycle& lifecycle = *status.captureLifecycle;
  require(lifecycle.associationKind == "associated_desktop" && lifecycle.state == "active");
  // An active claim with a terminal time contradicts itself and is not accepted.
  require(lifecycle.claimStatus == "active" && !lifecycle.terminalAt);
  // Both ids are optional in a status, but the binding needs them, so absence fails just as a
  // malformed id does.
  require(status.captureClaimID && records::isBoundedIdentifier(*status.captureClaimID));
  require(status.meetingID && records::isBoundedIdentifier(*status.meetingID));
  return AssociatedCaptureRecording{status.recordingID, AssociatedCaptureBinding{*status.captureClaimID, *status.meetingID},
                                    lifecycle.serverObservedAt};
}

}  // namespace

std::optional<std::string> AssociatedCaptureClaimHttpClient::makeURL(const DeploymentURL& deployment,
                                                                     std::string_view path) {
  return deploymentEndpoint(deployment, path);
}

AssociatedCaptureClaimError AssociatedCaptureClaimHttpClient::mapErrorResponse(const HttpResponse& response,
                                                                               std::string_view body) {
  // Server errors are settled before the body is read, so an unreadable body cannot hide that the
  // request may be retried.
  if (response.status >= 500 && response.status <= 599) {
    return Error(Error::Retryable{retryAfterMilliseconds(response.header("Retry-After"))});
  }
  // This too needs no body: a 401 means unauthorized whatever came with it.
  if (response.status == 401) return Error(Error::Unauthorized{});
  CaptureClaimErrorResponse error;
  try {
    error = CaptureClaimErrorResponse::fromJson(json::parseStrict(body));
  } catch (...) {
    // A body over its limit also ends here, because it is passed in empty and does not parse.
    return Error::malformedResponse();
  }
  // A known lifecycle code outranks the status and the retryable flag: a 429 with the code
  // "idempotency_conflict" is Lifecycle, not Retryable.
  if (const auto failure = parseCaptureClaimLifecycleFailure(error.code)) return Error(Error::Lifecycle{*failure});
  if (response.status == 408 || response.status == 429 || error.retryable) {
    // The delay in the body wins over the header. With 5000 in the body, the result is 5000 ms
    // whatever Retry-After says.
    return Error(Error::Retryable{error.retryAfterMilliseconds ? error.retryAfterMilliseconds
                                                               : retryAfterMilliseconds(response.header("Retry-After"))});
  }
  return Error(Error::Rejected{});
}

// `mutating` matters only for an accepted answer that is too long: it decides whether that counts
// as an unknown outcome.
asio::awaitable<std::string> AssociatedCaptureClaimHttpClient::send(HttpRequest request, int acceptedStatus,
                                                                    bool mutating) {
  request.timeouts = timeouts_;
  request.successBodyLimit = kAcceptedBodyLimit;
  request.errorBodyLimit = kRefusedBodyLimit;
  HttpResponse response;
  try {
    response = co_await transport_->send(std::move(request));
  } catch (...) {
    // Only a failure classified as notSent may become invalidRequest; once the request may have
    // left, the lack of an answer has to stay open as unknownOutcome.
    switch (classifySendFailure(std::current_exception())) {
      case HttpSendFailure::notSent: throw Error::invalidRequest();
      case HttpSendFailure::cancelled: throw Error(Error::Cancelled{});
      case HttpSendFailure::noAnswer: throw Error::unknownOutcome();
    }
    LW_UNREACHABLE("every failure is listed above");
  }
  // The match is exact, not any 2xx: a create must be answered with 201, and the other operations
  // with 200.
  const bool accepted = response.status == acceptedStatus;
  // The transport caps every 2xx at the accepted limit; a refused 2xx is held to the refused one.
  const std::size_t limit = accepted ? kAcceptedBodyLimit : kRefusedBodyLimit;
  // The size is compared as well as the flag. A refused 2xx of 10000 bytes stays below the
  // transport's cap of 131072 yet is too long here, where the limit is 8192.
  const bool tooLong = response.bodyExceededLimit || response.body.size() > limit;
  if (!accepted) throw mapErrorResponse(response, tooLong ? std::string_view() : std::string_view(response.body));
  if (tooLong) throw mutating ? Error::unknownOutcome() : Error::malformedResponse();
  co_return std::move(response.body);
}

asio::awaitable<MeetingContextResponse> AssociatedCaptureClaimHttpClient::meetingContext(
    DeploymentURL deployment, std::string accessToken, MeetingContextRequest request,
    CaptureClaimOperationIdentity identity) {
  // The awaitable starts lazily, so these checks throw when the caller awaits the operation, not
  // when it calls it. The parameters are taken by value and live in the coroutine until it ends.
  requireArgument(identity.purpose == Purpose::meetingContext);
  requireArgument(isAccessToken(accessToken));
  requireArgument(records::isValidIdempotencyKey(identity.idempotencyKey));
  std::string url = buildURL(deployment, kMeetingContextPath);
  std::string body = encodeBody([&] { return request.toJson(); });
  HttpRequest post = claimPost(std::move(url), accessToken, identity.idempotencyKey, std::move(body), false);
  const std::string answer = co_await send(std::move(post), kMeetingContextAccepted, false);
  try {
    // Errors the decoder already expresses in this type pass through as they are; anything else,
    // such as a JSON failure, becomes malformedResponse.
    co_return MeetingContextResponse::fromJson(json::parseStrict(answer));
  } catch (const Error&) {
    throw;
  } catch (...) {
    throw Error::malformedResponse();
  }
}

asio::awaitable<AssociatedCaptureRecording> AssociatedCaptureClaimHttpClient::createAssociatedRecording(
    DeploymentURL deployment, std::string accessToken, RecordingCreateRequest request,
    RecordingOperationIdentity identity) {
  requireArgument(identity.operation == "create");
  // The key belongs to one recording, so the identity and the body must name the same one.
  requireArgument(identity.clientRecordingID == request.clientRecordingID);
  // An ad hoc recording has no meeting to claim, so it is refused before sending.
  requireArgument(!std::holds_alternative<RecordingAssociation::AdHoc>(request.association.value));
  requireArgument(isAccessToken(accessToken));
  requireArgument(records::isValidIdempotencyKey(identity.idempotencyKey));
  std::string url = buildURL(deployment, kRecordingsPath);
  // The conversion sits inside the callable so that encodeBody covers its failures too.
  std::string body = encodeBody([&] { return records::toValue(request.toJson()); });
  HttpRequest post = claimPost(std::move(url), accessToken, identity.idempotencyKey, std::move(body), true);
  const std::string answer = co_await send(std::move(post), kCreateAccepted, true);
  // `request` was not moved into the body because its clientRecordingID is still needed to check
  // the answer.
  co_return claimedRecording(answer, request);
}

asio::awaitable<std::string> AssociatedCaptureClaimHttpClient::sendClaimRequest(
    DeploymentURL deployment, std::string accessToken, std::string recordingID, CaptureClaimOperationIdentity identity,
    CaptureClaimOperationIdentity::Purpose purpose, std::string_view action) {
  // The id becomes part of the path, so it is checked before claimPath uses it.
  requireArgument(identity.purpose == purpose && records::isBoundedIdentifier(recordingID));
  requireArgument(isAccessToken(accessToken));
  requireArgument(records::isValidIdempotencyKey(identity.idempotencyKey));
  std::string url = buildURL(deployment, claimPath(recordingID, action));
  // Heartbeat and cancel send the same default body; the recording is named by the URL alone.
  std::string body = encodeBody([] { return CaptureClaimProtocolRequest{}.toJson(); });
  HttpRequest post = claimPost(std::move(url), accessToken, identity.idempotencyKey, std::move(body), true);
  co_return co_await send(std::move(post), kClaimAccepted, true);
}

asio::awaitable<CaptureClaimHeartbeat> AssociatedCaptureClaimHttpClient::heartbeat(
    DeploymentURL deployment, std::string accessToken, std::string recordingID,
    CaptureClaimOperationIdentity identity) {
  // recordingID is copied while the other arguments are moved, because the decoder compares it
  // with the answer afterwards.
  const std::string answer = co_await sendClaimRequest(std::move(deployment), std::move(accessToken), recordingID,
                                                       std::move(identity), Purpose::heartbeat, "heartbeat");
  co_return decodeClaimAnswer<CaptureClaimHeartbeat>(answer, recordingID);
}

asio::awaitable<CaptureClaimCancellation> AssociatedCaptureClaimHttpClient::cancel(
    DeploymentURL deployment, std::string accessToken, std::string recordingID,
    CaptureClaimOperationIdentity identity) {
  // As in heartbeat, recordingID has to survive this call for the comparison below.
  const std::string answer = co_await sendClaimRequest(std::move(deployment), std::move(accessToken), recordingID,
                                                       std::move(identity), Purpose::cancel, "cancel");
  co_return decodeClaimAnswer<CaptureClaimCancellation>(answer, recordingID);
}

}  // namespace lw
