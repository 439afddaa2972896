#include "platform/curl/CurlHttpTransport.h"

#include "core/async/AnyCompletion.h"

#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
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

struct ConnectionSockets;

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
  // The idle time-out counts from the last byte that moved, or from the start. A byte of the
  // request moves when the peer has taken it, not when libcurl hands it to the kernel: a small
  // body sits in the socket buffers at once while a slow uplink still carries it.
  SteadyTime lastActivity{};
  bool idleTimedOut = false;
  // The connection this request went out on (bound when libcurl is about to send it), what its
  // peer had taken and sent before then, and what it had taken and sent when last looked at.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::uint64_t takenBeforeRequest = 0;
  std::uint64_t movedLastSeen = 0;
  // The peer took bytes of this request on a connection that has since closed.
  bool requestReachedPeer = false;
  // The transport's.
  ConnectionSockets* sockets = nullptr;
};

struct PeerCounts {
  // Bytes of ours the peer acknowledged, and bytes it sent us.
  std::uint64_t taken = 0;
  std::uint64_t received = 0;
};

// The kernel's TCP_INFO: the C library's record, which stops at tcpi_total_retrans, and the
// fields Linux 4.2 added after it (the kernel header cannot be included beside the C library's).
struct KernelTcpInfo {
  tcp_info known;
  std::uint64_t pacingRate;
  std::uint64_t maximumPacingRate;
  std::uint64_t bytesAcknowledged;
  std::uint64_t bytesReceived;
};
static_assert(offsetof(KernelTcpInfo, bytesReceived) == 128, "the kernel's layout of struct tcp_info");

// The kernel's counts for one TCP connection; none when the socket cannot tell.
std::optional<PeerCounts> peerCountsOf(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return std::nullopt;
  KernelTcpInfo info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info) return std::nullopt;
  return PeerCounts{info.bytesAcknowledged, info.bytesReceived};
}

// Whether the peer took any of this request: on its present connection, or on one that closed.
bool requestReachedPeer(const Transfer& transfer) {
  if (transfer.requestReachedPeer) return true;
  const std::optional<PeerCounts> counts = peerCountsOf(transfer.socket);
  return counts && counts->taken > transfer.takenBeforeRequest;
}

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
  // libcurl sends a request again by itself when a reused connection closes before any byte of
  // the answer. Only a request that never reached the deployment may go again; once the peer
  // took some of it, the deployment may have acted, and the transfer ends without an answer so
  // that the caller's status read decides.
  if (requestReachedPeer(*transfer)) return CURL_SEEKFUNC_CANTSEEK;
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

// The sockets of a transport's connections, so that a request can be tied to the connection it
// leaves on: libcurl names that connection only by its ports. The transfer thread's own.
struct ConnectionSockets {
  std::set<curl_socket_t> open;
  // The transfers in flight, so that a closing connection can tell its request that it left.
  const std::map<CURL*, std::unique_ptr<Transfer>>* active = nullptr;
};

curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const curl_socket_t made = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (made != CURL_SOCKET_BAD) static_cast<ConnectionSockets*>(user)->open.insert(made);
  return made;
}

int closeSocket(void* user, curl_socket_t socket) {
  auto* sockets = static_cast<ConnectionSockets*>(user);
  sockets->open.erase(socket);
  if (sockets->active) {
    for (const auto& [easy, transfer] : *sockets->active) {
      if (transfer->socket != socket) continue;
      transfer->requestReachedPeer = requestReachedPeer(*transfer);
      transfer->socket = CURL_SOCKET_BAD;
    }
  }
  return ::close(socket);
}

std::uint16_t localPortOf(curl_socket_t socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Called when a request is about to go out on a new or reused connection: binds the transfer to
// that connection's socket and notes what the peer had taken before.
int requestLeaving(void* user, char*, char*, int, int localPort) {
  auto* transfer = static_cast<Transfer*>(user);
  // Sent again on another connection: what the first one carried still counts.
  transfer->requestReachedPeer = requestReachedPeer(*transfer);
  transfer->socket = CURL_SOCKET_BAD;
  for (const curl_socket_t socket : transfer->sockets->open) {
    if (localPortOf(socket) != localPort) continue;
    const std::optional<PeerCounts> counts = peerCountsOf(socket);
    if (!counts) break;
    transfer->socket = socket;
    transfer->takenBeforeRequest = counts->taken;
    transfer->movedLastSeen = counts->taken + counts->received;
    break;
  }
  return CURL_PREREQFUNC_OK;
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
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, static_cast<void*>(transfer.sockets));
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(transfer.sockets));
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, requestLeaving);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
  // A transfer removed while its name lookup hangs (a captive or broken network) leaves the
  // resolver thread to end by itself instead of waiting for it: a cancel, another transfer and
  // the shutdown never wait behind a lookup.
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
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
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.request.timeouts.idle).count();
    const std::string span = idle % 1000 == 0 ? std::to_string(idle / 1000) + " s" : std::to_string(idle) + " ms";
    failure = std::make_exception_ptr(HttpTransportError(Code::timedOut, "nothing moved for " + span));
  } else if (transfer.bodyFailed) {
    failure = std::make_exception_ptr(HttpTransportError(Code::requestBodyFailed, "the body could not be read"));
  } else {
    // libcurl's text for the code, not its error buffer, which names the host and port.
    failure = std::make_exception_ptr(HttpTransportError(
        failureOf(result), "libcurl " + std::to_string(static_cast<int>(result)) + ": " + curl_easy_strerror(result)));
  }
  transfer.caller.complete(std::move(failure), std::move(response));
}

}  // namespace

// The transfer thread: one multi handle, whose connection cache keeps the connections to each
// deployment for the next request.
struct CurlHttpTransport::Loop {
  Loop() : multi(curl_multi_init()) {
    if (!multi) throw HttpTransportError(Code::transferFailed);
    sockets.active = &active;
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
      if (closed) transfer->cancelled->store(true);
      incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  // Thread-safe: the thread ends what it runs as cancelled, and what comes later never starts.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      for (const std::unique_ptr<Transfer>& transfer : incoming) transfer->cancelled->store(true);
    }
    curl_multi_wakeup(multi);
  }
  bool isClosed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  // Thread-safe: the thread looks at the cancellation flags at once.
  void wake() { curl_multi_wakeup(multi); }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> started;
      bool closing = false;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        started.swap(incoming);
        closing = closed;
      }
      if (closing) {
        for (auto& [easy, transfer] : active) transfer->cancelled->store(true);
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
      noteProgress(*transfer, now);
      if (!transfer->cancelled->load() && now - transfer->lastActivity < transfer->request.timeouts.idle) continue;
      transfer->idleTimedOut = !transfer->cancelled->load();
      ending.push_back(easy);
    }
    for (CURL* easy : ending) end(easy, CURLE_OPERATION_TIMEDOUT);
  }

  // Bytes the peer took of the request, or sent of its answer, since last looked at.
  static void noteProgress(Transfer& transfer, SteadyTime now) {
    const std::optional<PeerCounts> counts = peerCountsOf(transfer.socket);
    if (!counts || counts->taken + counts->received == transfer.movedLastSeen) return;
    transfer.movedLastSeen = counts->taken + counts->received;
    transfer.lastActivity = now;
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
  ConnectionSockets sockets;
  std::mutex mutex;
  bool stopping = false;
  bool closed = false;
  std::vector<std::unique_ptr<Transfer>> incoming;
  // The transfer thread's own.
  std::map<CURL*, std::unique_ptr<Transfer>> active;
  std::thread thread;
};

CurlHttpTransport::CurlHttpTransport(std::shared_ptr<LogSink> log) {
  // Reference-counted by libcurl: every transport holds the library initialised.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  loop_ = std::make_shared<Loop>();
  if (log) log_.emplace(std::move(log), std::string(kHttpLogCategory));
}

CurlHttpTransport::CurlHttpTransport(std::string trustedCertificatesPEM, std::shared_ptr<LogSink> log)
    : CurlHttpTransport(std::move(log)) {
  trustedCertificatesPEM_ = std::move(trustedCertificatesPEM);
}

namespace {

// The request as a log line names it: its method and its URL up to the query, which may hold
// what only the deployment should read.
std::string requestName(const HttpRequest& request) {
  return request.method + " " + request.url.substr(0, request.url.find_first_of("?#"));
}

}  // namespace

void CurlHttpTransport::logOutcome(const std::string& request, const std::exception_ptr& failure, int status) const {
  if (!log_) return;
  if (!failure) {
    // A deployment that is down or busy says so with its status; every other answer is news
    // only to whoever looks closely.
    const std::string code = std::to_string(status);
    if (status >= 500 || status == 429) {
      log_->notice("%{public}s answered HTTP %{public}s", PublicString(request), PublicString(code));
    } else {
      log_->debug("%{public}s answered HTTP %{public}s", PublicString(request), PublicString(code));
    }
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const HttpTransportError& error) {
    log_->notice("%{public}s got no answer: %{public}s", PublicString(request), PublicString(error.what()));
  } catch (...) {
    // Cancelled: the caller asked for it.
  }
}

CurlHttpTransport::~CurlHttpTransport() {
  loop_.reset();
  curl_global_cleanup();
}

void CurlHttpTransport::close() { loop_->close(); }

asio::awaitable<HttpResponse> CurlHttpTransport::send(HttpRequest request) {
  checkSendable(request);
  if (loop_->isClosed()) throw asio::system_error(asio::error::operation_aborted);
  const std::string name = log_ ? requestName(request) : std::string();
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->cancelled = std::make_shared<std::atomic<bool>>(false);
  transfer->sockets = &loop_->sockets;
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
  logOutcome(name, failure, response.status);
  if (failure) std::rethrow_exception(failure);
  co_return response;
}

}  // namespace lw
