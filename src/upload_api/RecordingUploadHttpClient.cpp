/*
 * Turns each recordings operation into one HTTP exchange. Arguments are checked first, then the
 * common head is built, a JSON or streamed body is attached, and the request goes through send(),
 * the one place that talks to the transport. A bad argument ends in invalidRequest before anything
 * goes out; a refused answer goes to mapErrorResponse; an accepted one is decoded strictly and
 * checked before the caller sees it. A part's bytes are pulled during the exchange by
 * PartRequestBody, which withholds the last of them until the stream has confirmed its end.
 */
#include "upload_api/RecordingUploadHttpClient.h"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "connection/BoundedErrorResponse.h"
#include "connection/RetryAfter.h"
#include "core/Check.h"
#include "core/Json.h"
#include "records/RecordingValidators.h"
#include "records/WireJson.h"

namespace lw {
namespace {

using Error = RecordingUploadError;

constexpr std::string_view kRecordingsPath = "api/v1/desktop/recordings";
constexpr std::size_t kMaxAccessTokenBytes = 512;

// A 409 with one of these codes becomes ActionRequired carrying the code. Any other 409, apart
// from "token_recovery_expired", falls through to the body's retryable flag and then to Rejected,
// so a new server code reaches callers by name only once it is listed here.
constexpr std::array<std::string_view, 10> kActionCodes = {
    "digest_conflict",          "manifest_conflict",          "idempotency_conflict",
    "recording_delete_active",  "recording_legal_hold",       "recording_deleted",
    "source_reupload_required", "recording_not_reprocessable", "reupload_not_authorized",
    "reupload_authorization_expired"};

// For the caller's side of the contract. It is used only ahead of send(), so its failure means
// that no request left.
void requireArgument(bool rule) {
  if (!rule) throw Error::invalidRequest();
}

// For the server's side. It is used only on an accepted answer, so the operation may already have
// taken effect when this throws.
void requireAnswer(bool rule) {
  if (!rule) throw Error::malformedResponse();
}

// The id goes into the path unescaped, so each operation that takes one runs isBoundedIdentifier
// on it first.
std::string recordingPath(std::string_view recordingID) {
  return std::string(kRecordingsPath) + "/" + std::string(recordingID);
}

// The common head of every request: the bearer token and the protocol this client speaks.
HttpRequest makeRequest(std::string method, const DeploymentURL& deployment, std::string_view path,
                        const std::string& accessToken) {
  std::optional<std::string> url = deploymentEndpoint(deployment, path);
  requireArgument(url.has_value());
  requireArgument(records::isBoundedToken(accessToken, 1, kMaxAccessTokenBytes));
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(*url);
  // Sets the whole list, so the operation's own headers have to be appended after this call.
  request.headers = {
      HttpHeader{"Authorization", "Bearer " + accessToken},
      HttpHeader{"X-Lumenwarden-Companion-Protocol", "2"},
      HttpHeader{"X-Lumenwarden-Companion-Features", "p06-retention-v1"},
  };
  return request;
}

// Whatever refuses to encode the body (text that is not UTF-8, say), nothing is sent.
template <class Record>
void setJsonBody(HttpRequest& request, const Record& record, const std::string& idempotencyKey) {
  std::string body;
  try {
    // Canonical form gives equal records equal bytes, so a retry under the same idempotency key
    // repeats the same body.
    body = json::canonical(records::toValue(record.toJson()));
  } catch (...) {
    throw Error::invalidRequest();
  }
  request.body = std::make_shared<BytesRequestBody>(std::move(body));
  request.headers.push_back(HttpHeader{"Content-Type", "application/json"});
  request.headers.push_back(HttpHeader{"Idempotency-Key", idempotencyKey});
}

// An accepted answer's body through the operation's decoder. Anything the JSON reader or a
// record refuses is a malformed answer; a record's own RecordingUploadError passes unchanged.
template <class Decode>
auto decodeAnswer(const std::string& body, Decode decode) {
  try {
    // The parsed value is a temporary that ends with this statement, so a decoder must return data
    // of its own and no view into it.
    return decode(json::parseStrict(body));
  } catch (const Error&) {
    // This handler has to stay ahead of the catch-all, which would replace the record's chosen
    // error case with malformedResponse.
    throw;
  } catch (...) {
    throw Error::malformedResponse();
  }
}

// The full set of 17 keys, the three claim keys among them; decodeStatus refuses those in a step
// of its own. The set is built once, on first use, which the language makes safe for concurrent
// calls.
const std::set<std::string>& statusKeys() {
  static const std::set<std::string> keys = {
      "recording_id",      "client_recording_id",       "capture_claim_id",  "status",
      "upload_state",      "meeting_id",                "capture_lifecycle", "processing_state",
      "source_availability", "canonical_finalize_sha256", "finalized_at",     "server_observed_at",
      "local_backup_retain_until", "accepted_parts",    "continuation_allowed", "latest_processing_attempt",
      "action_required_code"};
  return keys;
}

// Only the claim client receives statuses that carry a capture claim.
RecordingStatus decodeStatus(const std::string& body) {
  RecordingStatus status = decodeAnswer(body, [](const json::Value& value) {
    const std::set<std::string> present = records::presentKeys(value);
    requireAnswer(records::allowsAllKeys(statusKeys(), present));
    for (const char* claimKey : {"capture_claim_id", "meeting_id", "capture_lifecycle"}) {
      requireAnswer(!present.contains(claimKey));
    }
    return RecordingStatus::fromJson(value);
  });
  // Runs outside decodeAnswer, so nothing translates its exceptions; validate throws
  // malformedResponse by itself.
  status.validate();
  return status;
}

// Settles only that the answer is a well-formed acknowledgement. Whether it speaks of the part
// just sent is for uploadPart to compare.
RecordingPartAcknowledgement decodePartAcknowledgement(const std::string& body) {
  return decodeAnswer(body, [](const json::Value& value) {
    static const std::set<std::string> allowed = {"recording_id", "track", "sequence", "plaintext_sha256",
                                                  "accepted_at"};
    requireAnswer(records::allowsAllKeys(allowed, records::presentKeys(value)));
    return RecordingPartAcknowledgement::fromJson(value);
  });
}

// The part's description, in the order the deployment documents it.
void addPartHeaders(HttpRequest& request, const RecordingPartMetadata& metadata, std::int64_t contentLength) {
  auto add = [&](const char* name, std::string value) {
    request.headers.push_back(HttpHeader{name, std::move(value)});
  };
  // The same number that PartRequestBody::size() reports, since uploadPart hands
  // body.contentLength to both. They must stay equal, or the header would announce a different
  // length from the one the body delivers.
  add("Content-Length", std::to_string(contentLength));
  add("X-Part-Offset-Ms", std::to_string(metadata.offsetMilliseconds));
  add("X-Part-Duration-Ms", std::to_string(metadata.durationMilliseconds));
  add("X-Plaintext-SHA256", metadata.plaintextSHA256);
  add("X-Part-Container", metadata.codec.container);
  add("X-Part-Codec", metadata.codec.codec);
  add("X-Part-Sample-Rate-Hz", std::to_string(metadata.codec.sampleRateHz));
  add("X-Part-Channels", std::to_string(metadata.codec.channels));
  add("X-Part-Alignment-Status", metadata.timing.isAvailable() ? "available" : "unavailable");
  // The three clock headers go out only for a part with available timing; the frame count after
  // them is sent either way.
  if (const auto* available = std::get_if<SpoolPartTiming::Available>(&metadata.timing.value)) {
    add("X-Part-Clock-Epoch", std::to_string(available->clockEpoch));
    add("X-Part-Start-Offset-Ns", std::to_string(available->startOffsetNanoseconds));
    add("X-Part-End-Offset-Ns", std::to_string(available->endOffsetNanoseconds));
  }
  add("X-Part-PCM-Frame-Count", std::to_string(metadata.timing.pcmFrameCount()));
}

// The part's plaintext as the transfer pulls it: exactly the announced length, confirmed by the
// spool's own end of the part before the last byte goes out. A stream that ends early, runs
// long or fails makes the transfer fail rather than send a body the server could take as whole.
// Sending the body again (a reused connection that closed under it) reads the part already
// opened from its first byte.
class PartRequestBody final : public HttpRequestBody {
 public:
  PartRequestBody(std::int64_t contentLength, std::unique_ptr<QMF2PartInputStream> stream)
      : contentLength_(contentLength), stream_(std::move(stream)) {}

  // The cast cannot wrap: uploadPart refuses a negative length before it builds this body.
  std::uint64_t size() const override { return static_cast<std::uint64_t>(contentLength_); }

  // For a 10-byte part and an 8-byte buffer, the first call returns 8. The second asks the stream
  // for 2 bytes only, confirms the end, then returns 2. A third returns 0.
  std::size_t read(std::span<char> buffer) override {
    // Runs on every call, not just the first, so this relies on a repeated open() doing no harm.
    stream_->open();
    const std::uint64_t remaining = size() - delivered_;
    // After a non-empty part the end was confirmed along with the last bytes, so a further call
    // skips the probe and returns 0.
    if (remaining == 0) {
      // An empty part still needs the spool's word that it is whole.
      if (!confirmed_) confirmEnd();
      return 0;
    }
    // Must come before the stream is read: a zero-byte read could return 0 and be taken below for
    // a part that ended early.
    if (buffer.empty()) return 0;
    // Capping at what remains leaves surplus bytes in the stream, where confirmEnd finds them,
    // instead of passing them to the transfer.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
    const std::ptrdiff_t count =
        stream_->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer.data()), wanted));
    if (count < 0) failed();
    if (count == 0) throw std::runtime_error("part body ended before its length");
    delivered_ += static_cast<std::uint64_t>(count);
    // The last bytes are already in the buffer, but a throw here means their count is never
    // returned, so the transfer cannot complete the body with them.
    if (delivered_ == size()) confirmEnd();
    return static_cast<std::size_t>(count);
  }

  // All three go back together. A kept delivered_ would cut the resend short, and a kept
  // confirmed_ would let an empty part skip its check.
  void rewind() override {
    stream_->rewind();
    delivered_ = 0;
    confirmed_ = false;
  }

 private:
  // read() reports only a negative count; the stream's stored exception says why, so it is
  // preferred over the general message.
  [[noreturn]] void failed() const {
    if (const std::exception_ptr error = stream_->streamError()) std::rethrow_exception(error);
    throw std::runtime_error("part body failed");
  }

  // Asks for one byte past the announced length. For a spool part this read drives PartPull beyond
  // its last chunk, which is where the length and SHA-256 are compared, so dropping the probe
  // would skip that check.
  void confirmEnd() {
    std::uint8_t probe = 0;
    const std::ptrdiff_t count = stream_->read(std::span<std::uint8_t>(&probe, 1));
    if (count < 0) failed();
    if (count > 0) throw std::runtime_error("part body longer than its length");
    confirmed_ = true;
  }

  std::int64_t contentLength_;
  std::unique_ptr<QMF2PartInputStream> stream_;
  std::uint64_t delivered_ = 0;
  bool confirmed_ = false;
};

// The answer says "no-store" and nothing else. Several "Cache-Control" fields form one list, so
// a second field, even a repeated "no-store", makes the value more than that.
bool forbidsStoring(const HttpResponse& response) {
  // HTTP field names and cache directives ignore case. The unsigned char parameter matters, as
  // std::tolower is undefined for negative values.
  auto lowered = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  std::vector<std::string> values;
  for (const HttpHeader& field : response.headers) {
    if (lowered(field.name) == "cache-control") values.push_back(lowered(field.value));
  }
  // The value is compared whole, without splitting: "No-Store" passes, "no-store, private" does
  // not.
  return values.size() == 1 && values.front() == "no-store";
}

bool isActionCode(std::string_view code) { return records::isOneOf(code, kActionCodes); }

}  // namespace

// The tests on the status run in order and the first match wins. An empty body, or one the decoder
// refuses, leaves `error` unset, and then the status and the "Retry-After" header alone decide.
RecordingUploadError RecordingUploadHttpClient::mapErrorResponse(const HttpResponse& response, std::string_view body) {
  std::optional<BoundedErrorResponse> error;
  try {
    error = BoundedErrorResponse::fromJson(json::parseStrict(body));
  } catch (...) {
    error.reset();
  }
  std::optional<std::int64_t> delay;
  // A delay in the body wins over the header and is clamped, so -5 becomes 0 and a huge value
  // becomes kMaxRetryAfterMilliseconds.
  if (error && error->retryAfterMs) {
    delay = std::clamp<std::int64_t>(*error->retryAfterMs, 0, kMaxRetryAfterMilliseconds);
  } else {
    delay = retryAfterMilliseconds(response.header("Retry-After"));
  }
  const int status = response.status;
  if (status == 401) return Error(Error::Unauthorized{});
  if (status == 409 && error && error->code == "token_recovery_expired") return Error(Error::RecoveryExpired{});
  if (status == 409 && error && isActionCode(error->code)) return Error(Error::ActionRequired{error->code});
  // These statuses are retryable whatever the body says: a 503 whose body has retryable false
  // still ends here.
  if ((status >= 500 && status <= 599) || status == 408 || status == 429) return Error(Error::Retryable{delay});
  // Lets the server mark other refusals as temporary, such as a 409 with an unlisted code. Without
  // that flag they end as Rejected.
  if (error && error->retryable) return Error(Error::Retryable{delay});
  return Error(Error::Rejected{});
}

asio::awaitable<HttpResponse> RecordingUploadHttpClient::send(HttpRequest request, int accepted, int alsoAccepted) {
  request.timeouts = timeouts_;
  request.successBodyLimit = kAcceptedBodyLimit;
  request.errorBodyLimit = kRefusedBodyLimit;
  HttpResponse response;
  try {
    response = co_await transport_->send(std::move(request));
  } catch (...) {
    // The cases differ in what the server may have done. After notSent nothing reached it, so the
    // request itself is blamed; after noAnswer it may have acted, so the caller must not take the
    // failure for a refusal.
    switch (classifySendFailure(std::current_exception())) {
      case HttpSendFailure::notSent: throw Error::invalidRequest();
      case HttpSendFailure::cancelled: throw Error(Error::Cancelled{});
      case HttpSendFailure::noAnswer: throw Error(Error::UnknownOutcome{});
    }
    LW_UNREACHABLE("every failure is listed above");
  }
  // An alsoAccepted of 0 means there is no second status; the explicit test keeps a response
  // status of 0 from matching it.
  const bool isAccepted = response.status == accepted || (alsoAccepted != 0 && response.status == alsoAccepted);
  // The transport caps every 2xx at the accepted limit; a refused 2xx is held to the refused one.
  const std::size_t limit = isAccepted ? kAcceptedBodyLimit : kRefusedBodyLimit;
  // Say create, which accepts only 201, is answered with a 200 of 10,000 bytes. That is within the
  // transport's 131,072 but over 8,192, so it counts as too long here.
  const bool tooLong = response.bodyExceededLimit || response.body.size() > limit;
  // Refusal is settled before length, so an oversized 503 still maps to Retryable by its status
  // instead of becoming malformedResponse. Its body is left out of the mapping.
  if (!isAccepted) throw mapErrorResponse(response, tooLong ? std::string_view() : std::string_view(response.body));
  if (tooLong) throw Error::malformedResponse();
  co_return response;
}

asio::awaitable<RecordingStatus> RecordingUploadHttpClient::createRecording(DeploymentURL deployment,
                                                                            std::string accessToken,
                                                                            RecordingCreateRequest request,
                                                                            RecordingOperationIdentity identity) {
  // The idempotency key travels inside the identity. Tying the identity to this recording and
  // operation keeps a key made for another one from being sent.
  requireArgument(identity.clientRecordingID == request.clientRecordingID);
  requireArgument(identity.operation == "create");
  HttpRequest post = makeRequest("POST", deployment, kRecordingsPath, accessToken);
  setJsonBody(post, request, identity.idempotencyKey);
  const HttpResponse response = co_await send(std::move(post), 201, 0);
  co_return decodeStatus(response.body);
}

asio::awaitable<RecordingStatusRead> RecordingUploadHttpClient::readRecording(DeploymentURL deployment,
                                                                              std::string accessToken,
                                                                              std::string recordingID, bool fresh) {
  requireArgument(records::isBoundedIdentifier(recordingID));
  HttpRequest get = makeRequest("GET", deployment, recordingPath(recordingID), accessToken);
  if (fresh) get.headers.push_back(HttpHeader{"Cache-Control", "no-cache"});
  const HttpResponse response = co_await send(std::move(get), 200, 0);
  // Starts as no proof, and only a fresh read can raise it: without `fresh` it stays false even if
  // the answer says "no-store".
  RecordingStatusRead read{decodeStatus(response.body), false};
  if (fresh) read.cleanupProofAvailable = forbidsStoring(response);
  co_return read;
}

asio::awaitable<RecordingStatus> RecordingUploadHttpClient::finalizeRecording(DeploymentURL deployment,
                                                                              std::string accessToken,
                                                                              std::string recordingID,
                                                                              RecordingFinalizeRequest request,
                                                                              RecordingOperationIdentity identity) {
  requireArgument(records::isBoundedIdentifier(recordingID));
  requireArgument(identity.operation == "finalize");
  HttpRequest post = makeRequest("POST", deployment, recordingPath(recordingID) + "/finalize", accessToken);
  setJsonBody(post, request, identity.idempotencyKey);
  const HttpResponse response = co_await send(std::move(post), 200, 0);
  co_return decodeStatus(response.body);
}

asio::awaitable<RecordingPartAcknowledgement> RecordingUploadHttpClient::uploadPart(
    DeploymentURL deployment, std::string accessToken, std::string recordingID, RecordingPartMetadata metadata,
    ReplayablePartBody body, std::string operation, std::string idempotencyKey,
    std::optional<std::string> reuploadAuthorization) {
  requireArgument(records::isBoundedIdentifier(recordingID));
  // The length becomes both Content-Length and the count PartRequestBody enforces, so it has to
  // agree with the recorded size before anything is opened.
  requireArgument(body.contentLength >= 0 && body.contentLength == metadata.byteSize);
  // The authorization and the operation name must agree. A normal upload's name has to equal the
  // key derived from track, sequence and hash, so changed content cannot go out under an earlier
  // part's name.
  if (reuploadAuthorization) {
    requireArgument(operation.starts_with("reupload_"));
  } else {
    requireArgument(operation == partIdempotencyKey(metadata.track, metadata.sequence, metadata.plaintextSHA256));
  }
  const std::string path = recordingPath(recordingID) + "/parts/" + std::string(toString(metadata.track)) + "/" +
                           std::to_string(metadata.sequence);
  HttpRequest put = makeRequest("PUT", deployment, path, accessToken);
  put.headers.push_back(HttpHeader{"Content-Type", "audio/mp4"});
  put.headers.push_back(HttpHeader{"Idempotency-Key", idempotencyKey});
  if (reuploadAuthorization) put.headers.push_back(HttpHeader{"X-Reupload-Authorization", *reuploadAuthorization});
  addPartHeaders(put, metadata, body.contentLength);
  // A fresh stream for this attempt, its part opened off this thread; one that cannot be made
  // leaves nothing sent.
  std::unique_ptr<QMF2PartInputStream> stream;
  if (body.makeStream) {
    try {
      stream = co_await body.makeStream();
    } catch (...) {
      // The cause is dropped here and the caller gets invalidRequest. For bodies from
      // makeReplayablePartBody, isUnreadable and isKeyUnavailable still tell why, because their
      // flags are shared with the caller's copy of the body.
      stream.reset();
    }
  }
  requireArgument(stream != nullptr);
  put.body = std::make_shared<PartRequestBody>(body.contentLength, std::move(stream));
  // Either status leads to the same checks; the caller is not told which one came.
  const HttpResponse response = co_await send(std::move(put), 200, 201);
  const RecordingPartAcknowledgement acknowledgement = decodePartAcknowledgement(response.body);
  // Without these comparisons, an acknowledgement of some other part could be taken as proof that
  // this one arrived.
  requireAnswer(acknowledgement.recordingID == recordingID && acknowledgement.track == metadata.track &&
                acknowledgement.sequence == metadata.sequence);
  requireAnswer(acknowledgement.plaintextSHA256 == metadata.plaintextSHA256);
  co_return acknowledgement;
}

asio::awaitable<RecordingReprocessResponse> RecordingUploadHttpClient::reprocessRecording(
    DeploymentURL deployment, std::string accessToken, std::string recordingID, RecordingOperationIdentity identity) {
  requireArgument(records::isBoundedIdentifier(recordingID));
  requireArgument(identity.operation == "reprocess");
  HttpRequest post = makeRequest("POST", deployment, recordingPath(recordingID) + "/reprocess", accessToken);
  // The request record is default-built and takes nothing from the caller; the recording is named
  // by the path and the attempt by the idempotency key.
  setJsonBody(post, RecordingReprocessRequest{}, identity.idempotencyKey);
  const HttpResponse response = co_await send(std::move(post), 200, 201);
  RecordingReprocessResponse answer = decodeAnswer(
      response.body, [](const json::Value& value) { return RecordingReprocessResponse::fromJson(value); });
  requireAnswer(answer.recordingID == recordingID && records::isRFC3339UTCTimestamp(answer.serverObservedAt));
  // Outside decodeAnswer, so whatever this throws reaches the caller unchanged.
  answer.attempt.validate();
  co_return answer;
}

asio::awaitable<RecordingReuploadAuthorization> RecordingUploadHttpClient::requestReuploadAuthorization(
    DeploymentURL deployment, std::string accessToken, std::string recordingID, std::string canonicalFinalizeSHA256,
    RecordingOperationIdentity identity) {
  requireArgument(records::isBoundedIdentifier(recordingID));
  requireArgument(records::isLowercaseSHA256Hex(canonicalFinalizeSHA256));
  requireArgument(identity.operation == "reupload_authorization");
  HttpRequest post =
      makeRequest("POST", deployment, recordingPath(recordingID) + "/reupload-authorizations", accessToken);
  RecordingReuploadAuthorizationRequest request;
  request.canonicalFinalizeSHA256 = canonicalFinalizeSHA256;
  setJsonBody(post, request, identity.idempotencyKey);
  const HttpResponse response = co_await send(std::move(post), 200, 201);
  RecordingReuploadAuthorization answer = decodeAnswer(
      response.body, [](const json::Value& value) { return RecordingReuploadAuthorization::fromJson(value); });
  // Gets the id and hash that were sent, so the authorization is checked against this very request
  // and not only for its form.
  answer.validate(recordingID, canonicalFinalizeSHA256);
  co_return answer;
}

}  // namespace lw
