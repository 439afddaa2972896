#include "support/deployment/TlsFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace lw::test {
namespace {

// A request head larger than this is no request of ours.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int loopbackSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("tls front: no socket");
  return fd;
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

struct Head {
  std::vector<std::string> names;
  std::size_t contentLength = 0;
};

// The field names in order and the body length, from the head without its final empty line.
std::optional<Head> parseHead(std::string_view head) {
  Head parsed;
  std::size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return parsed;  // a request line alone
  std::string_view rest = head.substr(lineEnd + 2);
  while (!rest.empty()) {
    lineEnd = rest.find("\r\n");
    const std::string_view line = rest.substr(0, lineEnd);
    rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name = lowerCase(std::string(line.substr(0, colon)));
    if (name == "content-length") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      try {
        parsed.contentLength = std::stoull(std::string(value));
      } catch (...) {
        return std::nullopt;
      }
    }
    parsed.names.push_back(std::move(name));
  }
  return parsed;
}

}  // namespace

struct TlsFront::State {
  std::function<std::string(std::vector<std::string>)> onHead;
  int upstreamPort = 0;
  SSL_CTX* context = nullptr;
  int listener = -1;
  int port = 0;
  std::thread acceptor;

  std::mutex mutex;
  bool stopping = false;
  std::atomic<bool> refusing{false};
  std::vector<int> connections;
  std::vector<std::thread> workers;
  std::size_t accepted = 0;

  ~State() {
    if (context) SSL_CTX_free(context);
  }

  void accept() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      if (refusing) {
        ::close(fd);
        continue;
      }
      ++accepted;
      connections.push_back(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) relay(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    // The descriptor stays open until stop(), so that its number is never reused meanwhile.
  }

  // Requests in turn on one connection, as long as the client keeps it: a client that reuses
  // connections is seen doing so.
  void relay(SSL* ssl) {
    std::string bytes;
    while (relayOne(ssl, bytes)) {
    }
  }

  // One request of `bytes` and what follows it on the connection; false when the connection ends.
  bool relayOne(SSL* ssl, std::string& bytes) {
    char buffer[16 * 1024];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = bytes.find("\r\n\r\n")) == std::string::npos) {
      if (bytes.size() > kMaxHeadBytes) return false;
      const int count = SSL_read(ssl, buffer, sizeof buffer);
      if (count <= 0) return false;
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string_view head(bytes.data(), headEnd);
    const std::optional<Head> parsed = parseHead(head);
    if (!parsed) return false;
    // A client that gave up in the middle of its body sent no request.
    const std::size_t requestEnd = headEnd + 4 + parsed->contentLength;
    while (bytes.size() < requestEnd) {
      const int count = SSL_read(ssl, buffer, sizeof buffer);
      if (count <= 0) return false;
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    if (refusing) return false;
    const std::size_t requestLineEnd = bytes.find("\r\n");
    const std::string tag = onHead(parsed->names);
    const std::string forwarded = bytes.substr(0, requestLineEnd + 2) + kTagHeader + ": " + tag + "\r\n" +
                                  bytes.substr(requestLineEnd + 2, requestEnd - requestLineEnd - 2);
    bytes.erase(0, requestEnd);

    const int upstream = loopbackSocket();
    const sockaddr_in address = loopbackAddress(upstreamPort);
    std::string answer;
    if (::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        sendAll(upstream, forwarded)) {
      // The server behind answers one request per connection and then closes it.
      for (;;) {
        const ssize_t count = ::recv(upstream, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(count));
      }
    }
    ::close(upstream);
    if (refusing) return false;
    const std::size_t answerHeadEnd = answer.find("\r\n\r\n");
    if (answerHeadEnd == std::string::npos) return false;
    if (lowerCase(answer.substr(0, answerHeadEnd)).find(lowerCase(std::string("\r\n") + kDropHeader + ":")) !=
        std::string::npos) {
      // A head whose body breaks off: on a reused connection, a close before any byte of an
      // answer would look like a stale connection, and the client would send the request again.
      constexpr std::string_view kCutHead = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
      SSL_write(ssl, kCutHead.data(), static_cast<int>(kCutHead.size()));
      return false;
    }
    const std::string relayed = keptAlive(answer, answerHeadEnd);
    std::string_view rest = relayed;
    while (!rest.empty()) {
      const int written = SSL_write(ssl, rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 20)));
      if (written <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  // The answer as one on a kept connection: without the server's "Connection" field, and with
  // its body's length, since its end is no longer the connection's.
  static std::string keptAlive(const std::string& answer, std::size_t headEnd) {
    std::string head;
    bool framed = false;
    std::size_t lineStart = 0;
    while (lineStart < headEnd) {
      std::size_t lineEnd = answer.find("\r\n", lineStart);
      if (lineEnd == std::string::npos || lineEnd > headEnd) lineEnd = headEnd;
      const std::string line = answer.substr(lineStart, lineEnd - lineStart);
      const std::string lower = lowerCase(line);
      if (lower.starts_with("content-length:") || lower.starts_with("transfer-encoding:")) framed = true;
      if (!lower.starts_with("connection:")) head += line + "\r\n";
      lineStart = lineEnd + 2;
    }
    const std::string body = answer.substr(headEnd + 4);
    if (!framed) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
  }
};

TlsFront::TlsFront(ServerCredential credential, int upstreamPort,
                   std::function<std::string(std::vector<std::string>)> onHead)
    : state_(std::make_unique<State>()) {
  // A client that hung up must not end the test process when the answer is written.
  std::signal(SIGPIPE, SIG_IGN);
  State& state = *state_;
  state.onHead = std::move(onHead);
  state.upstreamPort = upstreamPort;
  state.context = SSL_CTX_new(TLS_server_method());
  if (!state.context || SSL_CTX_use_certificate(state.context, credential.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(state.context, credential.key.get()) != 1) {
    throw std::runtime_error("tls front: TLS set-up failed");
  }
  state.listener = loopbackSocket();
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(state.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state.listener, 16) != 0 ||
      ::getsockname(state.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(state.listener);
    throw std::runtime_error("tls front: no loopback port");
  }
  state.port = ntohs(address.sin_port);
  state.acceptor = std::thread([&state] { state.accept(); });
}

TlsFront::~TlsFront() { stop(); }

int TlsFront::port() const { return state_->port; }

void TlsFront::setRefusing(bool refusing) { state_->refusing = refusing; }

std::size_t TlsFront::acceptedConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

void TlsFront::stop() {
  State& state = *state_;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state.mutex);
    if (state.stopping) return;
    state.stopping = true;
    // Wakes the acceptor and every connection blocked in a read.
    ::shutdown(state.listener, SHUT_RDWR);
    for (int fd : state.connections) ::shutdown(fd, SHUT_RDWR);
  }
  state.acceptor.join();
  {
    std::lock_guard lock(state.mutex);
    workers = std::move(state.workers);
  }
  for (std::thread& worker : workers) worker.join();
  for (int fd : state.connections) ::close(fd);
  ::close(state.listener);
}

}  // namespace lw::test
