#include "platform/curl/CurlHttpTransport.h"

#include "core/async/AnyCompletion.h"

#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

using SteadyTime = std::chrono::steady_clock::time_point;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// One request from the caller's send() to its answer. Touched by the transfer thread only, but
// for the cancellation flag, which the caller raises.
struct Transfer {
  HttpRequest request;
  std::shared_ptr<std::atomic<bool>> cancelled;
  AnyCompletion<std::exception_ptr, HttpResponse> caller;
  std::unique_ptr<CURL, EasyCleanup> easy;
  Slist headers;
  HttpResponse response;
  bool bodyFailed = false;
  // The idle time-out counts from the last byte that moved, or from the start.
  SteadyTime lastActivity{};
  bool idleTimedOut = false;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->lastActivity = std::chrono::steady_clock::now();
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
  transfer->lastActivity = std::chrono::steady_clock::now();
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
  transfer->lastActivity = std::chrono::steady_clock::now();
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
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

// Everything but the start time; false when libcurl is out of memory.
bool configure(Transfer& transfer, const std::optional<std::string>& trustedPEM) {
  transfer.easy.reset(curl_easy_init());
  if (!transfer.easy) return false;
  transfer.headers = headerList(transfer.request);
  const HttpRequest& request = transfer.request;
  CURL* handle = transfer.easy.get();

  curl_easy_setopt(handle, CURLOPT_PRIVATE, &transfer);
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
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer.headers.get());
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
  // The idle time-out is the transfer thread's own (libcurl's low-speed window counts whole
  // seconds and checks late); connecting may take no longer either.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.idle.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));
  return true;
}

// What the caller hears of a transfer that libcurl finished with `result`.
void finish(Transfer& transfer, CURLcode result) {
  std::exception_ptr failure;
  HttpResponse response;
  if (transfer.cancelled->load()) {
    // A cancelled caller hears of the cancellation, whatever the transfer made of it.
    failure = std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
  } else if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.response.bodyExceededLimit)) {
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    response = std::move(transfer.response);
  } else if (transfer.idleTimedOut) {
    failure = std::make_exception_ptr(HttpTransportError(Code::timedOut));
  } else if (transfer.bodyFailed) {
    failure = std::make_exception_ptr(HttpTransportError(Code::requestBodyFailed));
  } else {
    failure = std::make_exception_ptr(HttpTransportError(failureOf(result)));
  }
  transfer.caller.complete(std::move(failure), std::move(response));
}

}  // namespace

// The transfer thread: one multi handle, whose connection cache keeps the connections to each
// deployment for the next request.
struct CurlHttpTransport::Loop {
  Loop() : multi(curl_multi_init()) {
    if (!multi) throw HttpTransportError(Code::transferFailed);
    thread = std::thread([this] { run(); });
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    incoming.clear();
    curl_multi_cleanup(multi);
  }

  // Thread-safe.
  void start(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  // Thread-safe: the thread looks at the cancellation flags at once.
  void wake() { curl_multi_wakeup(multi); }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> started;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        started.swap(incoming);
      }
      const SteadyTime now = std::chrono::steady_clock::now();
      for (std::unique_ptr<Transfer>& transfer : started) add(std::move(transfer), now);
      endCancelledAndIdle(now);
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        end(easy, result);
      }
      curl_multi_poll(multi, nullptr, 0, pollMilliseconds(), nullptr);
    }
  }

  void add(std::unique_ptr<Transfer> transfer, SteadyTime now) {
    transfer->lastActivity = now;
    if (transfer->cancelled->load()) {
      finish(*transfer, CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    CURL* easy = transfer->easy.get();
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      finish(*transfer, CURLE_OUT_OF_MEMORY);
      return;
    }
    active.emplace(easy, std::move(transfer));
  }

  void endCancelledAndIdle(SteadyTime now) {
    std::vector<CURL*> ending;
    for (auto& [easy, transfer] : active) {
      if (!transfer->cancelled->load() && now - transfer->lastActivity < transfer->request.timeouts.idle) continue;
      transfer->idleTimedOut = !transfer->cancelled->load();
      ending.push_back(easy);
    }
    for (CURL* easy : ending) end(easy, CURLE_OPERATION_TIMEDOUT);
  }

  void end(CURL* easy, CURLcode result) {
    auto found = active.find(easy);
    if (found == active.end()) return;
    curl_multi_remove_handle(multi, easy);
    const std::unique_ptr<Transfer> transfer = std::move(found->second);
    active.erase(found);
    finish(*transfer, result);
  }

  // Until the nearest idle deadline, a second at most: libcurl wakes the thread for its own
  // time-outs and for bytes, a caller's cancellation wakes it too.
  int pollMilliseconds() const {
    auto wait = std::chrono::milliseconds(1000);
    const SteadyTime now = std::chrono::steady_clock::now();
    for (const auto& [easy, transfer] : active) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->lastActivity +
                                                                     transfer->request.timeouts.idle - now);
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return static_cast<int>(wait.count());
  }

  CURLM* multi = nullptr;
  std::mutex mutex;
  bool stopping = false;
  std::vector<std::unique_ptr<Transfer>> incoming;
  // The transfer thread's own.
  std::map<CURL*, std::unique_ptr<Transfer>> active;
  std::thread thread;
};

CurlHttpTransport::CurlHttpTransport() {
  // Reference-counted by libcurl: every transport holds the library initialised.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  loop_ = std::make_shared<Loop>();
}

CurlHttpTransport::CurlHttpTransport(std::string trustedCertificatesPEM) : CurlHttpTransport() {
  trustedCertificatesPEM_ = std::move(trustedCertificatesPEM);
}

CurlHttpTransport::~CurlHttpTransport() {
  loop_.reset();
  curl_global_cleanup();
}

asio::awaitable<HttpResponse> CurlHttpTransport::send(HttpRequest request) {
  checkSendable(request);
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->cancelled = std::make_shared<std::atomic<bool>>(false);
  if (!configure(*transfer, trustedCertificatesPEM_)) throw HttpTransportError(Code::transferFailed);
  // The caller's slot raises the flag and wakes the transfer thread, which ends the transfer
  // wherever it is.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([cancelled = transfer->cancelled, loop = std::weak_ptr<Loop>(loop_)](asio::cancellation_type_t) {
      cancelled->store(true);
      if (const std::shared_ptr<Loop> running = loop.lock()) running->wake();
    });
  }
  if (state.cancelled() != asio::cancellation_type::none) transfer->cancelled->store(true);
  std::exception_ptr failure;
  HttpResponse response;
  Loop* loop = loop_.get();
  // Named, not a temporary of the co_await expression: g++ 12 would destroy it twice.
  auto initiation = [loop](auto handler, std::unique_ptr<Transfer> started) {
    started->caller = AnyCompletion<std::exception_ptr, HttpResponse>(std::move(handler));
    loop->start(std::move(started));
  };
  try {
    response = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpResponse)>(
            std::move(initiation), asio::use_awaitable, std::move(transfer));
  } catch (...) {
    failure = std::current_exception();
  }
  if (slot.is_connected()) slot.clear();
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
  if (failure) std::rethrow_exception(failure);
  co_return response;
}

}  // namespace lw
