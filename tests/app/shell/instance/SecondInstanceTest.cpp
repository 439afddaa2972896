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
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/xdg/CallbackURLHandoff.h"
#include "platform/xdg/XdgDesktopIntegration.h"
#include "support/ChildProcess.h"
#include "support/TempDirectory.h"
#include "support/async/Complete.h"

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

TEST_F(SecondInstanceTest, WithoutAURLItAsksTheRunningInstanceForItsWindowAndExitsFirst) {
  asio::io_context context;
  std::vector<std::string> received;
  auto listener = CallbackURLListener::listen(context.get_executor(), socket(),
                                              [&](std::string text) { received.push_back(std::move(text)); });
  const pid_t child = test::spawn({LW_APPLICATION}, environment(), (temp.path() / "second.log").string());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received.empty() && std::chrono::steady_clock::now() < deadline) context.run_for(50ms);
  EXPECT_EQ(exitCode(test::reap(child, 20000)), 0) << log("second.log");
  EXPECT_EQ(received, std::vector<std::string>{std::string(kShowWindowRequest)});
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
  // Another instance without a URL asks the running one for its window and leaves quietly.
  const int again =
      test::reap(test::spawn({LW_APPLICATION}, environment(), (temp.path() / "third.log").string()), 20000);
  EXPECT_EQ(exitCode(again), 0) << log("third.log");
  EXPECT_EQ(log("third.log"), "");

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

// The desktop starts the scheme's handler through its desktop entry: xdg-open in its generic
// mode (no desktop it knows, as under a bare window manager) reads the Exec line itself; as
// GNOME it hands the entry to gio.
TEST_F(SecondInstanceTest, TheDesktopEntryHandsTheCallbackOverThroughXdgOpen) {
  std::filesystem::create_directories(temp.path() / "system");
  // xdg-mime, which the registry runs, reads the folders from this process's environment.
  const std::map<std::string, std::optional<std::string>> registration = {
      {"HOME", (temp.path() / "home").string()},
      {"XDG_CONFIG_HOME", (temp.path() / "config").string()},
      {"XDG_DATA_HOME", (temp.path() / "data").string()},
      {"XDG_DATA_DIRS", (temp.path() / "system").string()},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      {"DESKTOP_SESSION", std::nullopt},
      {"KDE_FULL_SESSION", std::nullopt},
  };
  const auto setEnvironment = [](const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  };
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [name, value] : registration) {
    const char* before = std::getenv(name.c_str());
    saved[name] = before ? std::optional<std::string>(before) : std::nullopt;
  }
  setEnvironment(registration);
  asio::io_context context;
  const EnvironmentLookup lookup = [](const char* name) { return std::getenv(name); };
  const std::optional<std::filesystem::path> entry = applicationDesktopEntryPath(lookup);
  ASSERT_TRUE(entry);
  XdgCustomSchemeApplicationRegistry registry(context.get_executor(), LW_APPLICATION, lookup);
  test::complete(context, registry.setDefaultApplication(*entry, "lumenwarden-companion"));
  setEnvironment(saved);

  std::vector<std::string> received;
  auto listener = CallbackURLListener::listen(context.get_executor(), socket(),
                                              [&](std::string url) { received.push_back(std::move(url)); });
  struct Case {
    const char* desktop;  // XDG_CURRENT_DESKTOP, or none
    std::string url;
  };
  const std::vector<Case> cases = {
      {nullptr, "lumenwarden-companion://oauth/callback?code=generic&state=s1"},
      {"GNOME", "lumenwarden-companion://oauth/callback?code=gnome&state=s2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> variables = environment();
    variables.push_back("XDG_DATA_DIRS=" + (temp.path() / "system").string());
    // A display xdg-open can see; nothing here draws on it.
    variables.push_back("DISPLAY=:99");
    variables.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (temp.path() / "no-bus").string());
    if (c.desktop) variables.push_back(std::string("XDG_CURRENT_DESKTOP=") + c.desktop);
    const std::string name = std::string("xdg-open-") + (c.desktop ? c.desktop : "generic") + ".log";
    const std::size_t before = received.size();
    const pid_t opener = test::spawn({"/usr/bin/xdg-open", c.url}, variables, (temp.path() / name).string());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received.size() == before && std::chrono::steady_clock::now() < deadline) {
      context.restart();
      context.run_for(50ms);
    }
    EXPECT_EQ(exitCode(test::reap(opener, 20000)), 0) << log(name.c_str());
    ASSERT_EQ(received.size(), before + 1) << (c.desktop ? c.desktop : "generic") << ": " << log(name.c_str());
    EXPECT_EQ(received.back(), c.url);
  }
  listener->stop();
}

}  // namespace
}  // namespace lw
