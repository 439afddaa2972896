/*
 * Runs a small TLS server on one thread, which takes connections in turn and handles what arrives
 * on them step by step from a script. The constructor has the port listening before the thread
 * starts, so the URL can be used at once. The accept loop hands a connection to the request
 * routine again and again until that reports its end, and the position in the script carries on
 * into the next connection. The destructor sets a flag, wakes the thread wherever it waits and
 * joins it before freeing what it uses.
 */
#include "ScriptedTlsPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lw::test {

struct ScriptedTlsPeer::State {
  std::vector<PeerStep> script;
  SSL_CTX* context = nullptr;
  int listener = -1;
  int port = 0;
  std::thread server;

  // Guards `stopping`, `current` and `requests`. The fields above are set before the server thread
  // starts and not changed while it runs, so they are read without it.
  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  // The connection being served, so that stopping can wake a read on it.
  int current = -1;
  std::vector<PeerRequest> requests;

  bool isStopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Waits out `duration`, or less when the peer stops; false when it stops.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate covers a stop that came before the wait began and wakes without cause. With a
    // duration of zero it just reports whether the peer is stopping.
    return !stopped.wait_for(lock, duration, [this] { return stopping; });
  }

  PeerStep nextStep(std::size_t index) const { return index < script.size() ? script[index] : PeerStep{}; }

  void serve() {
    std::size_t connection = 0;
    std::size_t stepIndex = 0;
    while (!isStopping()) {
      pollfd waiting{listener, POLLIN, 0};
      // Limited to 50 ms so the flag is looked at between connections: the destructor shuts down
      // only the current connection, and nothing would wake a blocked accept.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex);
        // The stop may have come after the loop's check, when `current` was still -1 and there was
        // nothing to shut down. Serving this connection would then leave a read that nobody wakes.
        if (stopping) {
          ::close(fd);
          return;
        }
        current = fd;
      }
      ++connection;
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string bytes;
        // Each call takes a step, also the one that finds the client gone: after one answered
        // request and a hang-up, the next connection begins at step 2. A failed handshake takes
        // none. `bytes` lives as long as the connection, because a read may bring the start of the
        // next request.
        while (serveOne(ssl, bytes, nextStep(stepIndex++), connection)) {
        }
      }
      SSL_free(ssl);
      // Clearing `current` and closing happen under one lock, so the destructor cannot shut down a
      // descriptor number that has since been given to something else. SSL_free does not close a
      // descriptor set with SSL_set_fd.
      std::lock_guard lock(mutex);
      current = -1;
      ::close(fd);
    }
  }

  // One request under `step`; false when the connection is to end.
  bool serveOne(SSL* ssl, std::string& bytes, const PeerStep& step, std::size_t connection) {
    if (step.kind == PeerStep::Kind::readNothing) {
      pause(std::chrono::seconds(20));
      return false;
    }
    char buffer[64 * 1024];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = bytes.find("\r\n\r\n")) == std::string::npos) {
      const int count = SSL_read(ssl, buffer, static_cast<int>(std::min(sizeof buffer, step.chunk)));
      if (count <= 0) return false;
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    std::string head = bytes.substr(0, headEnd);
    // Header names may come in any case. The request line recorded below is taken from `bytes` and
    // keeps its own.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (const std::size_t field = head.find("\r\ncontent-length:"); field != std::string::npos) {
      // 17 is the length of the searched text with its line break and colon. stoul skips the space
      // and stops at the line's end. Without the field the body counts as empty.
      length = std::stoul(head.substr(field + 17));
    }
    // The 4 is the blank line's "\r\n\r\n": a head of 100 bytes and a body of 2 end at 106.
    const std::size_t end = headEnd + 4 + length;
    while (bytes.size() < end) {
      if (step.kind == PeerStep::Kind::readSlowly && !pause(step.interval)) return false;
      const int count = SSL_read(ssl, buffer, static_cast<int>(std::min(sizeof buffer, step.chunk)));
      if (count <= 0) return false;
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    {
      // Recorded before the answer is written, so a client that has its answer already finds the
      // request in requests().
      std::lock_guard lock(mutex);
      requests.push_back(PeerRequest{bytes.substr(0, bytes.find("\r\n")), length, connection});
    }
    bytes.erase(0, end);
    if (step.kind == PeerStep::Kind::closeAfterRequest) return false;
    constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size())) > 0;
  }
};

ScriptedTlsPeer::ScriptedTlsPeer(const TestCertificateAuthority& authority, std::vector<PeerStep> script)
    : state_(std::make_unique<State>()) {
  // A client that hung up must not end the test process when the answer is written.
  std::signal(SIGPIPE, SIG_IGN);
  State& state = *state_;
  state.script = std::move(script);
  const ServerCredential credential = authority.issueLoopbackServerCredential();
  state.context = SSL_CTX_new(TLS_server_method());
  if (!state.context || SSL_CTX_use_certificate(state.context, credential.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(state.context, credential.key.get()) != 1) {
    throw std::runtime_error("scripted peer: TLS set-up failed");
  }
  state.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the system pick a free one. getsockname then reads back which it
  // was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (state.listener < 0 || ::bind(state.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state.listener, 8) != 0 ||
      ::getsockname(state.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("scripted peer: no loopback port");
  }
  state.port = ntohs(address.sin_port);
  // Last, when everything serve() reads is in place. The State sits on the heap, so the reference
  // stays good.
  state.server = std::thread([&state] { state.serve(); });
}

ScriptedTlsPeer::~ScriptedTlsPeer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    if (state_->current >= 0) ::shutdown(state_->current, SHUT_RDWR);
  }
  state_->stopped.notify_all();
  // The listener and the TLS context are in use until the thread has ended, so they are released
  // after this.
  state_->server.join();
  ::close(state_->listener);
  SSL_CTX_free(state_->context);
}

std::string ScriptedTlsPeer::baseURL() const { return "https://127.0.0.1:" + std::to_string(state_->port) + "/"; }

std::vector<PeerRequest> ScriptedTlsPeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace lw::test
