#include "platform/xdg/CallbackURLHandoff.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace lw {
namespace {

constexpr char kAccepted = '1';
// A URL that was read and turned down: trying again would not help.
constexpr char kRejected = '0';
constexpr std::chrono::milliseconds kHandOverRetryPause{50};

[[noreturn]] void throwErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

bool peerIsThisUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socket.string();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The socket's folder: made 0700 when missing; refused when it is a link, not a folder or not
// the user's own; tightened to 0700 when looser.
void prepareFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno(errno, "create hand-off folder");
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) throwErrno(errno, "inspect hand-off folder");
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) throwErrno(EPERM, "hand-off folder is not the user's");
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throwErrno(errno, "tighten hand-off folder");
  }
}

}  // namespace

std::optional<std::filesystem::path> callbackSocketPath(const EnvironmentLookup& environment) {
  const char* runtime = environment("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  return std::filesystem::path(runtime) / "com.lumenwarden.companion" / "callback.socket";
}

namespace {

// One connection's outcome; `closedUnread` is a listener that made room for a newer connection
// (or had none to take this one yet).
enum class HandOverAttempt { delivered, noListener, refused, closedUnread };

HandOverAttempt attemptHandOver(const sockaddr_un& address, std::string_view url) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return HandOverAttempt::noListener;
  // A listener that hangs must not keep the second instance alive.
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EACCES || errno == EPERM) return HandOverAttempt::refused;
    // A full backlog: someone listens but is busy.
    if (errno == EAGAIN) return HandOverAttempt::closedUnread;
    return HandOverAttempt::noListener;
  }
  // The URL carries a sign-in code: it goes to no other user's listener.
  if (!peerIsThisUser(fd.get())) return HandOverAttempt::refused;
  std::string_view rest = url;
  while (!rest.empty()) {
    const ssize_t written = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EPIPE || errno == ECONNRESET)) return HandOverAttempt::closedUnread;
    if (written <= 0) return HandOverAttempt::refused;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::shutdown(fd.get(), SHUT_WR);
  char answer = 0;
  ssize_t count = 0;
  do {
    count = ::recv(fd.get(), &answer, 1, 0);
  } while (count < 0 && errno == EINTR);
  if (count == 0 || (count < 0 && errno == ECONNRESET)) return HandOverAttempt::closedUnread;
  return count == 1 && answer == kAccepted ? HandOverAttempt::delivered : HandOverAttempt::refused;
}

}  // namespace

CallbackHandoffResult handOverCallbackURL(const std::filesystem::path& socket, std::string_view url) {
  if (url.empty() || url.size() > kMaxHandedOverURLBytes) return CallbackHandoffResult::refused;
  const std::optional<sockaddr_un> address = socketAddress(socket);
  if (!address) return CallbackHandoffResult::noListener;
  const auto giveUp = std::chrono::steady_clock::now() + kHandOverPatience;
  for (;;) {
    switch (attemptHandOver(*address, url)) {
      case HandOverAttempt::delivered:
        return CallbackHandoffResult::delivered;
      case HandOverAttempt::noListener:
        return CallbackHandoffResult::noListener;
      case HandOverAttempt::refused:
        return CallbackHandoffResult::refused;
      case HandOverAttempt::closedUnread:
        break;
    }
    if (std::chrono::steady_clock::now() >= giveUp) return CallbackHandoffResult::refused;
    std::this_thread::sleep_for(kHandOverRetryPause);
  }
}

CallbackURLListener::CallbackURLListener(asio::any_io_executor coreQueue, std::filesystem::path socket,
                                         std::function<void(std::string)> deliver)
    : coreQueue_(coreQueue), socket_(std::move(socket)), deliver_(std::move(deliver)), acceptor_(coreQueue) {}

CallbackURLListener::~CallbackURLListener() { stop(); }

std::shared_ptr<CallbackURLListener> CallbackURLListener::listen(asio::any_io_executor coreQueue,
                                                                 std::filesystem::path socket,
                                                                 std::function<void(std::string)> deliver) {
  if (!socketAddress(socket)) throwErrno(ENAMETOOLONG, "hand-off socket path");
  prepareFolder(socket.parent_path());
  // A socket file may be left from an instance that crashed: it is replaced only when nobody
  // answers on it.
  struct stat info {};
  if (::lstat(socket.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) throwErrno(EEXIST, "hand-off socket path is taken");
    const std::optional<sockaddr_un> address = socketAddress(socket);
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      throwErrno(EADDRINUSE, "another instance listens");
    }
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) throwErrno(errno, "remove stale hand-off socket");
  }
  std::shared_ptr<CallbackURLListener> listener(new CallbackURLListener(coreQueue, socket, std::move(deliver)));
  listener->start();
  return listener;
}

void CallbackURLListener::start() {
  asio::local::stream_protocol::endpoint endpoint(socket_.string());
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  if (::chmod(socket_.c_str(), 0600) != 0) throwErrno(errno, "set hand-off socket mode");
  acceptor_.listen();
  asio::co_spawn(coreQueue_, acceptLoop(shared_from_this()), asio::detached);
}

void CallbackURLListener::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  ::unlink(socket_.c_str());
}

asio::awaitable<void> CallbackURLListener::acceptLoop(std::shared_ptr<CallbackURLListener> self) {
  std::weak_ptr<CallbackURLListener> weak = self;
  for (;;) {
    auto connection = std::make_shared<asio::local::stream_protocol::socket>(self->coreQueue_);
    // Holds the listener only while waiting; stop() ends the wait.
    try {
      co_await self->acceptor_.async_accept(*connection, asio::use_awaitable);
    } catch (const std::system_error&) {
      if (self->stopped_) co_return;
      continue;
    }
    if (self->openConnections_.size() >= kMaxOpenConnections) {
      // Its reader sees the close and lets go of it.
      std::error_code ignored;
      self->openConnections_.front()->close(ignored);
      self->openConnections_.pop_front();
    }
    self->openConnections_.push_back(connection);
    asio::co_spawn(self->coreQueue_, serve(weak, std::move(connection)), asio::detached);
  }
}

void CallbackURLListener::forget(const Connection& connection) {
  std::erase(openConnections_, connection);
}

asio::awaitable<void> CallbackURLListener::serve(std::weak_ptr<CallbackURLListener> listener, Connection socket) {
  std::optional<std::string> url;
  // The socket is shared with the deadline's handler, which may be queued already when the read
  // ends.
  asio::steady_timer deadline(socket->get_executor(), kReadDeadline);
  deadline.async_wait([socket](std::error_code error) {
    if (error) return;
    std::error_code ignored;
    socket->close(ignored);
  });
  const bool sameUser = peerIsThisUser(socket->native_handle());
  if (sameUser) {
    std::string received(kMaxHandedOverURLBytes + 1, '\0');
    std::size_t used = 0;
    bool complete = false;
    try {
      while (used < received.size()) {
        used += co_await socket->async_read_some(asio::buffer(received.data() + used, received.size() - used),
                                                    asio::use_awaitable);
      }
    } catch (const std::system_error& error) {
      complete = error.code() == asio::error::eof;
    }
    // A URL is one line of text: nothing longer than the bound, no NUL or line break.
    received.resize(used);
    if (complete && used > 0 && received.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos) {
      url = std::move(received);
    }
  }
  deadline.cancel();
  auto self = listener.lock();
  if (self) self->forget(socket);
  // Closed by the deadline, by a newer connection or by stop(), or unread by an instance going
  // away: the sender tries again.
  if (self && self->refusing_) {
    std::error_code ignored;
    socket->close(ignored);
  }
  if (!self || !sameUser || !socket->is_open()) co_return;
  if (url) self->deliver_(*url);
  try {
    co_await asio::async_write(*socket, asio::buffer(url ? &kAccepted : &kRejected, 1), asio::use_awaitable);
  } catch (const std::system_error&) {
  }
}

}  // namespace lw
