/*
 * Speaks the desktop pairing API over HTTP. An operation builds its request and passes it to
 * send(), which sets time-outs and size limits and turns a transport failure into the unavailable
 * error. The answer then becomes a typed record, or its status and body go through
 * mapErrorResponse to pick the error thrown. Idempotency keys come from the caller, so a repeated
 * attempt can carry the key of the first one. Nothing is retried here.
 */
#include "connection/DesktopCompanionHttpClient.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection/BoundedErrorResponse.h"
#include "core/Json.h"

namespace lw {
namespace {

using Error = DesktopCompanionClientError;

// A success answer is read up to what the JSON reader accepts at all; an error body is small.
constexpr std::size_t kSuccessBodyLimit = json::Limits{}.maxBytes;
// An error body beyond this many bytes loses its say: its text is dropped and the status is judged
// without it.
constexpr std::size_t kErrorBodyLimit = 8192;

// The paths have no leading slash because endpoint() appends them to an address that already ends
// in one; a slash here would double it.
constexpr std::string_view kDiscoveryPath = ".well-known/lumenwarden-companion";
constexpr std::string_view kPairingSessionsPath = "api/v1/desktop/pairing-sessions";
constexpr std::string_view kTokenPath = "api/v1/desktop/token";
constexpr std::string_view kRefreshPath = "api/v1/desktop/token/refresh";
constexpr std::string_view kDeviceSessionPath = "api/v1/desktop/device-session";

// A deployment address is always "scheme://host[:port]/", so a path appended to it and an
// absolute path resolved against it name the same URL.
std::string endpoint(const DeploymentURL& deployment, std::string_view path) {
  return deployment.value() + std::string(path);
}

// Sent with the pairing, token, refresh and revocation requests, but not with discovery, which
// goes out without extra headers.
HttpHeader protocolHeader() { return HttpHeader{"X-Lumenwarden-Companion-Protocol", "2"}; }

// The key is moved straight into the header and not checked or generated here. The refresh
// coordinator relies on this: it passes the key it stored with the credential, and a second
// attempt must send exactly that one.
HttpRequest jsonPost(const DeploymentURL& deployment, std::string_view path, const json::Value& body,
                     std::string idempotencyKey) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint(deployment, path);
  request.headers = {HttpHeader{"Content-Type", "application/json"}, protocolHeader(),
                     HttpHeader{"Idempotency-Key", std::move(idempotencyKey)}};
  request.body = std::make_shared<BytesRequestBody>(json::canonical(body));
  return request;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Record needs a static fromJson that takes the parsed value. The checks run in a fixed order:
// status first, then size, then content, so a refusal is reported as such even when its body is
// too long or unreadable.
template <class Record>
Record decodeAnswer(const HttpResponse& response) {
  if (!isSuccess(response.status)) {
    // An error body cut at its limit is judged by its status alone.
    throw Error(DesktopCompanionHttpClient::mapErrorResponse(
        response.status, response.bodyExceededLimit ? std::string_view() : std::string_view(response.body)));
  }
  // A success body over the limit is incomplete, so it is refused before the parser sees it.
  if (response.bodyExceededLimit) throw Error(Error::Code::malformedResponse);
  try {
    return Record::fromJson(json::parseStrict(response.body));
  } catch (...) {
    // Whatever refused the answer, an identifier rule included, the answer is malformed.
    throw Error(Error::Code::malformedResponse);
  }
}

}  // namespace

asio::awaitable<HttpResponse> DesktopCompanionHttpClient::send(HttpRequest request) {
  // Set for each request at this one place, replacing whatever the request held before.
  request.timeouts = timeouts_;
  request.successBodyLimit = kSuccessBodyLimit;
  request.errorBodyLimit = kErrorBodyLimit;
  try {
    // The co_await has to stay inside the try: a transport failure surfaces where the awaitable is
    // awaited, not where it is made.
    co_return co_await transport_->send(std::move(request));
  } catch (const HttpTransportError&) {
    // Cancellation is no HttpTransportError: it passes as it is.
    throw Error(Error::Code::unavailable);
  }
}

// The parameters of these coroutines are taken by value and so live in the coroutine frame. A
// reference could dangle, since the caller's temporaries may be gone before the body runs.
asio::awaitable<Discovery> DesktopCompanionHttpClient::discover(DeploymentURL deployment) {
  HttpRequest request;
  request.method = "GET";
  request.url = endpoint(deployment, kDiscoveryPath);
  const HttpResponse response = co_await send(std::move(request));
  co_return decodeAnswer<Discovery>(response);
}

asio::awaitable<PairingSession> DesktopCompanionHttpClient::createPairingSession(DeploymentURL deployment,
                                                                                 PairingSessionRequest sessionRequest,
                                                                                 std::string idempotencyKey) {
  HttpRequest request =
      jsonPost(deployment, kPairingSessionsPath, sessionRequest.toJson(), std::move(idempotencyKey));
  const HttpResponse response = co_await send(std::move(request));
  co_return decodeAnswer<PairingSession>(response);
}

asio::awaitable<TokenPair> DesktopCompanionHttpClient::exchangeAuthorizationCode(DeploymentURL deployment,
                                                                                 std::string authorizationCode,
                                                                                 std::string pkceVerifier,
                                                                                 std::string idempotencyKey) {
  json::Value body = json::Value::object();
  body["authorization_code"] = std::move(authorizationCode);
  body["pkce_verifier"] = std::move(pkceVerifier);
  HttpRequest request = jsonPost(deployment, kTokenPath, body, std::move(idempotencyKey));
  const HttpResponse response = co_await send(std::move(request));
  co_return decodeAnswer<TokenPair>(response);
}

// Of the credential, just the refresh token is sent. The device and deployment IDs in the answer
// are returned uncompared; the refresh coordinator matches them against the stored credential.
asio::awaitable<TokenPair> DesktopCompanionHttpClient::refresh(DeploymentURL deployment, StoredCredential credential,
                                                               std::string idempotencyKey) {
  json::Value body = json::Value::object();
  body["refresh_token"] = std::move(credential.refreshToken);
  HttpRequest request = jsonPost(deployment, kRefreshPath, body, std::move(idempotencyKey));
  const HttpResponse response = co_await send(std::move(request));
  co_return decodeAnswer<TokenPair>(response);
}

asio::awaitable<void> DesktopCompanionHttpClient::revokeDeviceSession(DeploymentURL deployment, std::string accessToken,
                                                                      std::string idempotencyKey) {
  HttpRequest request;
  request.method = "DELETE";
  request.url = endpoint(deployment, kDeviceSessionPath);
  request.headers = {HttpHeader{"Authorization", "Bearer " + std::move(accessToken)}, protocolHeader(),
                     HttpHeader{"Idempotency-Key", std::move(idempotencyKey)}};
  const HttpResponse response = co_await send(std::move(request));
  // Only 204 revokes; any other status, another 2xx included, is an error answer.
  if (response.status != 204) {
    // A 200 ends here too: mapErrorResponse gives serverRejected for a status below 400, whatever
    // the body says.
    throw Error(mapErrorResponse(response.status,
                                 response.bodyExceededLimit ? std::string_view() : std::string_view(response.body)));
  }
}

DesktopCompanionClientError::Code DesktopCompanionHttpClient::mapErrorResponse(int status, std::string_view body) {
  using Code = Error::Code;
  // Outside 400 to 599 the body is not even parsed, so a redirect such as 302 cannot claim one of
  // the specific errors.
  if (status < 400 || status > 599) return Code::serverRejected;
  BoundedErrorResponse error;
  // A body that is not JSON, or that the record refuses, must not leave as a parser exception; it
  // counts as a plain rejection.
  try {
    error = BoundedErrorResponse::fromJson(json::parseStrict(body));
  } catch (...) {
    return Code::serverRejected;
  }
  const std::string& code = error.code;
  // This code and the next count only with their own status, because they have lasting effects:
  // the refresh coordinator deletes the stored credential on them and the broker drops its
  // session. For example, "device_revoked" with 401 gives revoked, but with 403 it gives
  // serverRejected and the credential stays.
  if (code == "token_recovery_expired") return status == 409 ? Code::recoveryExpired : Code::serverRejected;
  if (code == "device_revoked") return status == 401 ? Code::revoked : Code::serverRejected;
  if (code == "pairing_expired") return Code::pairingExpired;
  if (code == "pairing_denied") return Code::callbackDenied;
  if (code == "pkce_mismatch") return Code::pkceMismatch;
  if (code == "idempotency_conflict") return Code::idempotencyConflict;
  if (code == "unsupported_protocol") return Code::unsupportedProtocol;
  // The server's retryable flag decides here: without it the same code is an ordinary rejection.
  if (code == "temporary_unavailable") return error.retryable ? Code::temporaryUnavailable : Code::serverRejected;
  // "invalid_grant" and every code this client does not know.
  return Code::serverRejected;
}

}  // namespace lw
