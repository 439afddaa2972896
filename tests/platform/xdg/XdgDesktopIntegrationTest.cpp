// The sign-in's desktop services against the real xdg-utils, headless, in private XDG folders:
// the callback scheme's desktop entry and default, and the default browser, which is a script
// that records the arguments it was started with.

#include "platform/xdg/XdgDesktopIntegration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "connection/DesktopCompanionClientError.h"
#include "connection/PairingCallback.h"
#include "connection/SystemWebAuthenticationSession.h"
#include "support/TempDirectory.h"
#include "support/async/Complete.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

// A file that cannot be opened reads as an empty string, so openedArguments checks for existence
// first to tell "never ran" from "wrote nothing".
std::string integrationReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RecordingDiagnostics final : public PairingCallbackDiagnosticsRecording {
 public:
  void record(PairingCallbackDiagnostic diagnostic) override { events.push_back(diagnostic); }
  std::vector<PairingCallbackDiagnostic> events;
};

// Points the whole process at private folders for one test, because the xdg-utils programs run as
// children and inherit its environment. The members are built before the constructor body changes
// any variable; environment() calls getenv at each lookup, so later lookups see the private
// values.
class XdgDesktopIntegrationTest : public ::testing::Test {
 protected:
  XdgDesktopIntegrationTest() {
    // With the display and desktop variables gone, xdg-utils cannot pick the tools of whatever
    // desktop the tests happen to run on.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "HOME", "BROWSER", "DISPLAY",
                             "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION"}) {
      const char* value = std::getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. A
      // nullopt keeps "was unset" apart from "was empty", so the destructor can restore either.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    std::filesystem::create_directories(temp_.path() / "system");
    ::setenv("HOME", temp_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (temp_.path() / "config").c_str(), 1);
    // No system-wide handler of any scheme is found: the browser is $BROWSER.
    ::setenv("XDG_DATA_DIRS", (temp_.path() / "system").c_str(), 1);
    std::ofstream script(browser());
    // Writing the count first exposes a split argument: one address gives "1" and then the
    // address, while an address broken at a space would give "2" and two lines.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << (temp_.path() / "argv").string() << "'\n";
    // Closing flushes the script and ends the write access; Linux can refuse to execute a file
    // that is still open for writing.
    script.close();
    std::filesystem::permissions(browser(), std::filesystem::perms::owner_all);
    ::setenv("BROWSER", browser().c_str(), 1);
  }
  // The environment belongs to the process, so without this the next test would inherit paths into
  // a deleted folder. The body runs before the members are destroyed, so the variables are
  // restored before temp_ goes.
  ~XdgDesktopIntegrationTest() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::filesystem::path browser() const { return temp_.path() / "browser"; }
  std::filesystem::path entry() const { return temp_.path() / "data" / "applications" / "com.lumenwarden.companion.desktop"; }
  // The count of arguments, then each one on its own line; none when the browser never ran.
  std::optional<std::string> openedArguments() const {
    if (!std::filesystem::exists(temp_.path() / "argv")) return std::nullopt;
    return integrationReadFile(temp_.path() / "argv");
  }
  static EnvironmentLookup environment() {
    return [](const char* name) { return std::getenv(name); };
  }

  test::TempDirectory temp_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  asio::io_context context_;
  std::shared_ptr<XdgCustomSchemeApplicationRegistry> registry_ = std::make_shared<XdgCustomSchemeApplicationRegistry>(
      context_.get_executor(), "/opt/Lumenwarden Companion/bin/lumenwarden-companion", environment());
  std::shared_ptr<XdgDefaultBrowserLauncher> launcher_ = std::make_shared<XdgDefaultBrowserLauncher>(std::chrono::seconds(5));
};

TEST_F(XdgDesktopIntegrationTest, TheApplicationBecomesTheSchemesHandlerThroughItsDesktopEntry) {
  // entry() spells the path out by itself. The two must agree before the later checks on entry()
  // mean anything, hence the ASSERT.
  ASSERT_EQ(applicationDesktopEntryPath(environment()), entry());
  // The private folders hold no association yet, so no handler is found.
  EXPECT_EQ(test::complete(context_, registry_->defaultApplicationURL("lumenwarden-companion")), std::nullopt);

  test::complete(context_, registry_->setDefaultApplication(entry(), "lumenwarden-companion"));

  // The whole file is compared, so any added or reordered key fails here. The %u stands outside
  // the quotes: it is the field code that a launcher replaces with the URL, while the quotes keep
  // the executable path with its space in one piece.
  EXPECT_EQ(integrationReadFile(entry()),
            "[Desktop Entry]\nType=Application\nName=Lumenwarden Companion\n"
            "Exec=\"/opt/Lumenwarden Companion/bin/lumenwarden-companion\" %u\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/lumenwarden-companion;\n");
  struct stat info {};
  ASSERT_EQ(::stat(entry().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // The entry alone only offers to handle the scheme; the default is this association in the
  // user's mimeapps.list, found under the private XDG_CONFIG_HOME.
  EXPECT_NE(integrationReadFile(temp_.path() / "config" / "mimeapps.list")
                .find("x-scheme-handler/lumenwarden-companion=com.lumenwarden.companion.desktop"),
            std::string::npos);
  EXPECT_TRUE(isSameApplication(test::complete(context_, registry_->defaultApplicationURL("lumenwarden-companion")),
                                entry()));
  // Another scheme is not ours.
  EXPECT_EQ(test::complete(context_, registry_->defaultApplicationURL("mailto")), std::nullopt);
}

TEST_F(XdgDesktopIntegrationTest, TheBrowserGetsExactlyTheAddressAsOneArgument) {
  // Characters a shell would act on reach the browser untouched.
  const std::string url = "https://127.0.0.1:8443/desktop/authorize?session=p_1&x=$(touch%20y);`id`'\"";
  EXPECT_TRUE(test::complete(context_, launcher_->open(url)));
  // The record is read as soon as open completes, with no polling, so this test depends on the
  // browser script having written it by then.
  EXPECT_EQ(openedArguments(), "1\n" + url + "\n");
}

TEST_F(XdgDesktopIntegrationTest, OnlyWebAddressesOfAHostReachTheBrowser) {
  // Each address breaks a different rule: a local file, plain http even to loopback, user
  // information, an empty host, something that looks like an option, the application's own scheme,
  // a raw space and a script scheme.
  for (const std::string url : {"file:///etc/passwd", "http://127.0.0.1/authorize", "https://user:pw@example.com/",
                                "https:///no-host", "--help", "lumenwarden-companion://oauth/callback?code=a",
                                "https://example.com/a b", "javascript:alert(1)"}) {
    EXPECT_FALSE(test::complete(context_, launcher_->open(url))) << url;
  }
  // One check after the loop covers every address, since a single start of the browser would have
  // left its record behind.
  EXPECT_EQ(openedArguments(), std::nullopt);
}

TEST_F(XdgDesktopIntegrationTest, ASignInRegistersTheSchemeOpensTheBrowserAndTakesTheCallback) {
  // The deadline is measured on this manual clock, which the test never advances, so the ten
  // minutes cannot run out however slow the real browser start is.
  auto clock = std::make_shared<test::ManualClock>();
  auto diagnostics = std::make_shared<RecordingDiagnostics>();
  auto session = std::make_shared<SystemWebAuthenticationSession>(
      context_.get_executor(), launcher_, registry_, std::make_shared<SystemAuthorizationDeadlineWaiter>(clock, clock),
      diagnostics, entry());
  const std::string url = "https://127.0.0.1:8443/desktop/authorize?session=pairing_0001";
  std::optional<std::string> callback;
  // The exception is not looked at: a failed authorize would leave an empty string in callback,
  // which the last comparison rejects.
  asio::co_spawn(context_, session->authorize(url, "lumenwarden-companion", "state-1", clock->wallNow() + std::chrono::minutes(10)),
                 [&](std::exception_ptr, std::string value) { callback = value; });
  // The browser runs on its own; the context waits for it with no thread held.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The full content is compared because the shell creates the output file before printf fills it,
  // so the file can exist while still empty. The real clock bounds the wait, as a real process is
  // involved.
  while (openedArguments() != "1\n" + url + "\n" && std::chrono::steady_clock::now() < giveUp) {
    context_.restart();
    context_.run_one_for(std::chrono::milliseconds(50));
  }

  // The sign-in stays open after the browser has been started; the callback is what ends it.
  EXPECT_TRUE(session->isAuthorizing());
  EXPECT_EQ(openedArguments(), "1\n" + url + "\n");
  EXPECT_TRUE(std::filesystem::exists(entry()));
  EXPECT_TRUE(isSameApplication(test::complete(context_, registry_->defaultApplicationURL("lumenwarden-companion")),
                                entry()));

  // The state equals the "state-1" given to authorize, which ties the answer to this sign-in.
  const std::string answer = "lumenwarden-companion://oauth/callback?state=state-1&code=code-1";
  EXPECT_EQ(session->handleCallback(answer), WebAuthenticationCallbackDisposition::accepted);
  // The disposition comes back at once, but the waiting coroutine finishes only when the context
  // runs, so callback is checked after this.
  test::runReady(context_);
  EXPECT_EQ(callback, answer);
}

}  // namespace
}  // namespace lw
