// The application itself, started as a child process: a second instance with a callback URL
// hands it over through the real socket and exits before it reads its defaults, its spool or
// its keychain; the first instance takes the URL and ends cleanly on SIGTERM.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/xdg/CallbackURLHandoff.h"
#include "support/ChildProcess.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCallback = "lumenwarden-companion://pairing/callback?code=abc&state=xyz";

class SecondInstanceTest : public ::testing::Test {
 protected:
  SecondInstanceTest() {
    for (const char* folder : {"home", "config", "data", "runtime"}) std::filesystem::create_directories(temp.path() / folder);
    std::filesystem::permissions(temp.path() / "runtime", std::filesystem::perms::owner_all);
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> variables = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (temp.path() / "home").string(),
        "XDG_CONFIG_HOME=" + (temp.path() / "config").string(),
        "XDG_DATA_HOME=" + (temp.path() / "data").string(),
        "XDG_RUNTIME_DIR=" + (temp.path() / "runtime").string(),
        "QT_QPA_PLATFORM=offscreen",
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
    }
    return variables;
  }

  std::filesystem::path socket() const {
    return temp.path() / "runtime" / "com.lumenwarden.companion" / "callback.socket";
  }

  // Nothing in the configuration or data folders.
  bool leftNoFiles() const {
    return std::filesystem::is_empty(temp.path() / "config") && std::filesystem::is_empty(temp.path() / "data");
  }

  std::string log(const char* name) const {
    std::ifstream in(temp.path() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDirectory temp;
};

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

bool accepts(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

TEST_F(SecondInstanceTest, HandsItsURLToTheRunningInstanceAndExitsFirst) {
  asio::io_context context;
  std::vector<std::string> received;
  auto listener = CallbackURLListener::listen(context.get_executor(), socket(),
                                              [&](std::string url) { received.push_back(std::move(url)); });
  const pid_t child = test::spawn({LW_APPLICATION, kCallback}, environment(), (temp.path() / "second.log").string());
  // Serve the child's connection while it runs.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.empty() && std::chrono::steady_clock::now() < deadline) {
    context.run_for(50ms);
  }
  const int status = test::reap(child, 20000);
  EXPECT_EQ(exitCode(status), 0) << log("second.log");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], kCallback);
  // It read and wrote nothing of the running instance's: no defaults, no spool.
  EXPECT_TRUE(leftNoFiles());
  listener->stop();
}

TEST_F(SecondInstanceTest, TheFirstInstanceTakesTheURLAndEndsCleanly) {
  const pid_t first = test::spawn({LW_APPLICATION, "--test-host"}, environment(), (temp.path() / "first.log").string());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!accepts(socket()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(accepts(socket())) << log("first.log");

  EXPECT_TRUE(test::run({LW_APPLICATION, kCallback}, environment(), (temp.path() / "second.log").string(), 20000))
      << log("second.log");
  // Another instance without a URL is told one is running.
  const int again =
      test::reap(test::spawn({LW_APPLICATION}, environment(), (temp.path() / "third.log").string()), 20000);
  EXPECT_EQ(exitCode(again), 1);
  EXPECT_NE(log("third.log").find("already running"), std::string::npos);

  ::kill(first, SIGTERM);
  const int status = test::reap(first, 30000);
  EXPECT_EQ(exitCode(status), 0) << log("first.log");
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(SecondInstanceTest, RefusesAnUnknownOption) {
  const int status =
      test::reap(test::spawn({LW_APPLICATION, "--frobnicate"}, environment(), (temp.path() / "bad.log").string()), 20000);
  EXPECT_EQ(exitCode(status), 2);
  EXPECT_NE(log("bad.log").find("unknown option: --frobnicate"), std::string::npos);
  EXPECT_TRUE(leftNoFiles());
}

}  // namespace
}  // namespace lw
