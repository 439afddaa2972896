// The hand-over of a callback URL from a second instance over the real Unix socket. The second
// instance is a forked child, as it would be its own process.

#include "platform/xdg/CallbackURLHandoff.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/TempDirectory.h"

namespace lw {
namespace {

class CallbackURLHandoffTest : public ::testing::Test {
 protected:
  std::filesystem::path socket() const { return temp_.path() / "runtime" / "com.lumenwarden.companion" / "callback.socket"; }

  void listen() {
    std::filesystem::create_directories(temp_.path() / "runtime");
    listener_ = CallbackURLListener::listen(context_.get_executor(), socket(),
                                            [this](std::string url) { received_.push_back(std::move(url)); });
  }

  // Runs `client` in a child process (as `uid` when given) while the listener serves; returns
  // the child's exit code.
  int inChild(const std::function<int()>& client, std::optional<uid_t> uid = std::nullopt) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0)) {
        ::_exit(100);
      }
      ::_exit(client());
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      context_.restart();
      context_.run_one_for(std::chrono::milliseconds(20));
    }
    context_.restart();
    context_.poll();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static int handOver(const std::filesystem::path& socket, const std::string& url) {
    return static_cast<int>(handOverCallbackURL(socket, url));
  }

  test::TempDirectory temp_;
  asio::io_context context_;
  std::shared_ptr<CallbackURLListener> listener_;
  std::vector<std::string> received_;
};

TEST_F(CallbackURLHandoffTest, ASecondInstanceHandsItsURLToTheRunningOne) {
  listen();
  struct stat info {};
  ASSERT_EQ(::stat(socket().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const std::string url = "lumenwarden-companion://oauth/callback?state=s&code=c";
  EXPECT_EQ(inChild([&] { return handOver(socket(), url); }), static_cast<int>(CallbackHandoffResult::delivered));
  EXPECT_EQ(received_, std::vector<std::string>{url});

  // One URL per connection, bounded, on one line: anything else is dropped unread.
  const std::string tooLong = "lumenwarden-companion://oauth/callback?code=" + std::string(kMaxHandedOverURLBytes, 'a');
  EXPECT_EQ(inChild([&] { return handOver(socket(), tooLong); }), static_cast<int>(CallbackHandoffResult::refused));
  EXPECT_EQ(inChild([&] { return handOver(socket(), "a\nb"); }), static_cast<int>(CallbackHandoffResult::refused));
  EXPECT_EQ(received_.size(), 1u);

  listener_->stop();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  EXPECT_EQ(handOverCallbackURL(socket(), url), CallbackHandoffResult::noListener);
}

TEST_F(CallbackURLHandoffTest, OnlyOneInstanceListensAndAStaleSocketIsReplaced) {
  listen();
  EXPECT_THROW(CallbackURLListener::listen(context_.get_executor(), socket(), [](std::string) {}), std::system_error);
  listener_->stop();

  // What a crashed instance leaves: a socket file nobody answers on.
  {
    asio::io_context other;
    auto crashed = CallbackURLListener::listen(other.get_executor(), socket(), [](std::string) {});
    crashed->stop();
  }
  ASSERT_FALSE(std::filesystem::exists(socket()));
  listen();
  EXPECT_EQ(inChild([&] { return handOver(socket(), "lumenwarden-companion://oauth/callback?code=x"); }),
            static_cast<int>(CallbackHandoffResult::delivered));
}

TEST_F(CallbackURLHandoffTest, AConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  listen();
  const uid_t nobody = 65534;
  const std::string url = "lumenwarden-companion://oauth/callback?state=s&code=c";
  // The folder keeps other users out.
  EXPECT_EQ(inChild([&] { return handOver(socket(), url); }, nobody), static_cast<int>(CallbackHandoffResult::refused));
  // Even with the folder and socket opened to everyone, the listener checks who connects.
  ASSERT_EQ(::chmod(socket().parent_path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(socket().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((temp_.path() / "runtime").c_str(), 0755), 0);
  EXPECT_EQ(inChild([&] { return handOver(socket(), url); }, nobody), static_cast<int>(CallbackHandoffResult::refused));
  EXPECT_TRUE(received_.empty());
  // And this user still gets through.
  EXPECT_EQ(inChild([&] { return handOver(socket(), url); }), static_cast<int>(CallbackHandoffResult::delivered));
  EXPECT_EQ(received_, std::vector<std::string>{url});
}

TEST_F(CallbackURLHandoffTest, ConnectionsThatSendNothingAreClosedAndHoldNoHandOverBack) {
  listen();
  // Another process of the user takes every place and sends nothing.
  std::vector<std::unique_ptr<UniqueFd>> idle;
  for (std::size_t i = 0; i < CallbackURLListener::kMaxOpenConnections; ++i) {
    auto fd = std::make_unique<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    idle.push_back(std::move(fd));
  }
  const auto closedByListener = [](const std::unique_ptr<UniqueFd>& fd) {
    char byte = 0;
    return ::recv(fd->get(), &byte, 1, MSG_DONTWAIT) == 0;
  };
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::all_of(idle.begin(), idle.end(), closedByListener) && std::chrono::steady_clock::now() < giveUp) {
    context_.restart();
    context_.run_one_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::all_of(idle.begin(), idle.end(), closedByListener));

  const std::string url = "lumenwarden-companion://oauth/callback?state=s&code=c";
  EXPECT_EQ(inChild([&] { return handOver(socket(), url); }), static_cast<int>(CallbackHandoffResult::delivered));
  EXPECT_EQ(received_, std::vector<std::string>{url});
}

TEST_F(CallbackURLHandoffTest, AProcessThatKeepsReconnectingKeepsNoHandOverOut) {
  listen();
  // Another process of the user holds many connections open, sends nothing, and opens a new one
  // as soon as the listener closes one of its own.
  const pid_t pest = ::fork();
  if (pest == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    std::vector<pollfd> held(64, pollfd{-1, POLLIN, 0});
    for (;;) {
      for (pollfd& entry : held) {
        if (entry.fd >= 0) continue;
        entry.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(entry.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
          ::close(entry.fd);
          entry.fd = -1;
        }
      }
      ::poll(held.data(), held.size(), 100);
      for (pollfd& entry : held) {
        if (entry.fd < 0 || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ::close(entry.fd);
        entry.fd = -1;
      }
    }
  }
  ASSERT_GT(pest, 0);

  std::vector<std::string> sent;
  std::vector<int> results;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("lumenwarden-companion://oauth/callback?state=s" + std::to_string(i) + "&code=c");
    const pid_t second = ::fork();
    if (second == 0) ::_exit(handOver(socket(), sent.back()));
    // The listener is never idle while the other process churns: it is served until the second
    // instance has its answer, and not drained.
    int status = 0;
    while (::waitpid(second, &status, WNOHANG) == 0) {
      context_.restart();
      context_.run_one_for(std::chrono::milliseconds(20));
    }
    results.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  ::kill(pest, SIGKILL);
  ::waitpid(pest, nullptr, 0);

  EXPECT_EQ(results, std::vector<int>(sent.size(), static_cast<int>(CallbackHandoffResult::delivered)));
  EXPECT_EQ(received_, sent);
}

}  // namespace
}  // namespace lw
