#pragma once

// One running instance: a second instance started with a sign-in callback URL (the desktop
// starts the scheme's handler anew for every URL) hands the URL to the running one over a Unix
// socket in $XDG_RUNTIME_DIR, in a folder only the user may enter. Each side checks that the
// other runs as the same user; a connection carries one URL of at most kMaxHandedOverURLBytes.

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xdg/XdgFiles.h"

namespace lw {

inline constexpr std::size_t kMaxHandedOverURLBytes = 8192;

// "$XDG_RUNTIME_DIR/com.lumenwarden.companion/callback.socket"; nothing without an absolute
// runtime folder.
std::optional<std::filesystem::path> callbackSocketPath(const EnvironmentLookup& environment);

enum class CallbackHandoffResult {
  delivered,
  // Nobody listens: this instance is the first one.
  noListener,
  // Someone listens but is not this user, or did not take the URL.
  refused,
};

// What an instance started without a URL hands over: the running one shows its window. No URL
// reads like it (it has no scheme).
inline constexpr std::string_view kShowWindowRequest = "show-window";

// How long a second instance keeps trying while the listener closes its connection unread.
inline constexpr std::chrono::seconds kHandOverPatience{5};

// The second instance's side. A listener that closes the connection without an answer (it made
// room for a newer one) is tried again until kHandOverPatience has passed. Blocks for at most a
// few seconds.
CallbackHandoffResult handOverCallbackURL(const std::filesystem::path& socket, std::string_view url);

// The running instance's side. Each text received (a URL or kShowWindowRequest) goes to
// `deliver` on the core queue.
class CallbackURLListener : public std::enable_shared_from_this<CallbackURLListener> {
 public:
  // At most this many connections are read at once. A newer connection closes the oldest one
  // still open rather than being turned away: a real sender writes its URL at once, so another
  // process that keeps connecting only ever pushes out its own idle connections.
  static constexpr std::size_t kMaxOpenConnections = 16;
  // A sender writes its URL at once: a connection still open without one after this is closed,
  // so that idle connections never hold the places of real hand-overs.
  static constexpr std::chrono::seconds kReadDeadline{2};

  // Creates the folder (mode 0700, the user's own, no symbolic link) and listens until stop().
  // Throws std::system_error: EADDRINUSE when another instance already listens there.
  static std::shared_ptr<CallbackURLListener> listen(asio::any_io_executor coreQueue, std::filesystem::path socket,
                                                     std::function<void(std::string)> deliver);
  ~CallbackURLListener();

  // Stops accepting and removes the socket file.
  void stop();
  // For an instance that is going away: every connection from now on is closed unread, so that
  // a second instance keeps trying (kHandOverPatience) until this one has gone and it may start
  // itself, rather than handing its URL to an instance that would drop it.
  void refuseHandOvers() { refusing_ = true; }

 private:
  CallbackURLListener(asio::any_io_executor coreQueue, std::filesystem::path socket,
                      std::function<void(std::string)> deliver);
  void start();
  static asio::awaitable<void> acceptLoop(std::shared_ptr<CallbackURLListener> self);
  using Connection = std::shared_ptr<asio::local::stream_protocol::socket>;
  static asio::awaitable<void> serve(std::weak_ptr<CallbackURLListener> listener, Connection connection);
  void forget(const Connection& connection);

  asio::any_io_executor coreQueue_;
  std::filesystem::path socket_;
  std::function<void(std::string)> deliver_;
  asio::local::stream_protocol::acceptor acceptor_;
  // Connections being read, oldest first.
  std::list<Connection> openConnections_;
  bool stopped_ = false;
  bool refusing_ = false;
};

}  // namespace lw
