#include "platform/curl/CurlHttpTransport.h"

#include "core/async/BlockingService.h"

#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace lw {
namespace {

using Code = HttpTransportError::Code;

bool isTokenCharacter(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// A value with CR or LF would start a header of its own (or end the head); NUL cuts it short.
bool isSendableValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool startsWithHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char expected, char c) {
           return expected == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
         });
}

void checkSendable(const HttpRequest& request) {
  const bool headersSendable = std::all_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& h) {
    return isToken(h.name) && isSendableValue(h.value);
  });
  if (!isToken(request.method) || !startsWithHttps(request.url) || !isSendableValue(request.url) ||
      !headersSendable || request.timeouts.idle.count() <= 0 || request.timeouts.total.count() <= 0) {
    throw HttpTransportError(Code::invalidRequest);
  }
}

struct Transfer {
  const HttpRequest& request;
  const std::atomic<bool>& cancelled;
  CURL* easy = nullptr;
  HttpResponse response;
  bool bodyFailed = false;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    return transfer->request.body->read(std::span<char>(buffer, size * count));
  } catch (...) {
    transfer->bodyFailed = true;
    return CURL_READFUNC_ABORT;
  }
}

int rewindBody(void* user, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  try {
    transfer->request.body->rewind();
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    transfer->bodyFailed = true;
    return CURL_SEEKFUNC_FAIL;
  }
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line = trimmed(std::string_view(data, length));
  // Every head starts with its status line: an interim answer (100 Continue) leaves nothing.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  transfer->response.headers.push_back(
      HttpHeader{std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1)))});
  return length;
}

std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  const std::size_t limit = (status >= 200 && status <= 299) ? transfer->request.successBodyLimit
                                                             : transfer->request.errorBodyLimit;
  std::string& body = transfer->response.body;
  const std::size_t room = limit - std::min(limit, body.size());
  if (length > room) {
    // Keep what fits and stop the transfer: no more of this answer is read.
    body.append(data, room);
    transfer->response.bodyExceededLimit = true;
    return 0;
  }
  body.append(data, length);
  return length;
}

// libcurl calls this at least once a second while the transfer runs, so a cancelled caller
// stops the transfer within that time even when no byte moves.
int checkCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled.load() ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

Slist appendHeader(Slist list, const std::string& line) {
  curl_slist* extended = curl_slist_append(list.get(), line.c_str());
  if (!extended) throw HttpTransportError(Code::transferFailed);
  list.release();
  return Slist(extended);
}

Slist headerList(const HttpRequest& request) {
  Slist list;
  for (const HttpHeader& header : request.headers) {
    // "Name:" would remove the header; "Name;" is libcurl's form of an empty value.
    list = appendHeader(std::move(list), header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // Takes out libcurl's default "Accept: */*" and "Expect: 100-continue": the request carries
  // exactly its own headers and never waits for an interim answer.
  list = appendHeader(std::move(list), "Accept:");
  list = appendHeader(std::move(list), "Expect:");
  return list;
}

HttpTransportError::Code failureOf(CURLcode result) {
  if (result == CURLE_OPERATION_TIMEDOUT) return Code::timedOut;
  // libcurl refuses such URLs before it connects.
  if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) return Code::invalidRequest;
  return Code::transferFailed;
}

HttpResponse perform(const HttpRequest& request, const std::optional<std::string>& trustedPEM,
                     const std::atomic<bool>& cancelled) {
  if (cancelled) throw asio::system_error(asio::error::operation_aborted);
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) throw HttpTransportError(Code::transferFailed);
  Transfer transfer{request, cancelled, easy.get(), {}, false};
  const Slist headers = headerList(request);
  CURL* handle = easy.get();

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (trustedPEM) {
    curl_blob blob{const_cast<char*>(trustedPEM->data()), trustedPEM->size(), CURL_BLOB_COPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (request.body) {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, rewindBody);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, receiveHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receiveBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkCancelled);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  // Idle: connecting may take at most that long, and afterwards less than one byte a second
  // for that long (in whole seconds, libcurl's unit) ends the transfer.
  const long idleMs = static_cast<long>(request.timeouts.idle.count());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, (idleMs + 999) / 1000));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));

  const CURLcode result = curl_easy_perform(handle);
  // A cancelled caller hears of the cancellation, whatever the transfer made of it.
  if (cancelled) throw asio::system_error(asio::error::operation_aborted);
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.response.bodyExceededLimit)) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }
  if (transfer.bodyFailed) throw HttpTransportError(Code::requestBodyFailed);
  throw HttpTransportError(failureOf(result));
}

}  // namespace

CurlHttpTransport::CurlHttpTransport(BlockingPool& pool) : pool_(pool) {
  // Reference-counted by libcurl: every transport holds the library initialised.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlHttpTransport::CurlHttpTransport(BlockingPool& pool, std::string trustedCertificatesPEM)
    : CurlHttpTransport(pool) {
  trustedCertificatesPEM_ = std::move(trustedCertificatesPEM);
}

CurlHttpTransport::~CurlHttpTransport() { curl_global_cleanup(); }

asio::awaitable<HttpResponse> CurlHttpTransport::send(HttpRequest request) {
  checkSendable(request);
  // The blocking pool keeps the caller's cancellation away from the call it runs, so the
  // caller's slot raises a flag that the transfer's progress callback watches.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([cancelled](asio::cancellation_type_t) { cancelled->store(true); });
  }
  std::exception_ptr failure;
  std::optional<HttpResponse> response;
  // Named, not a temporary of the co_await expression: g++ 12 would destroy its captures twice.
  auto transfer = [request = std::move(request), trusted = trustedCertificatesPEM_, cancelled] {
    return perform(request, trusted, *cancelled);
  };
  try {
    response = co_await runBlocking(pool_.executor(), std::move(transfer));
  } catch (...) {
    failure = std::current_exception();
  }
  if (slot.is_connected()) slot.clear();
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*response);
}

}  // namespace lw
