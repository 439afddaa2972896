// The desktop's settings pages: which program belongs to which desktop, and a real start of it.
// The programs are scripts on a private PATH that note how they were started and exit; the
// opener must not wait for them, and must reap them once they end.

#include "platform/xdg/DesktopSettingsPages.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/TempDirectory.h"
#include "support/async/Complete.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// Runs what is ready or arrives within a moment; the context may have run out of work before.
void pump(asio::io_context& context) {
  context.restart();
  context.run_for(std::chrono::milliseconds(20));
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DesktopSettingsPagesTest : public ::testing::Test {
 protected:
  DesktopSettingsPagesTest() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(temp.path() / "empty");
  }

  std::filesystem::path bin() const { return temp.path() / "bin"; }

  // A program that writes its process id and arguments to "<name>.started", then exits.
  void install(const std::string& name, bool executable = true) const {
    const std::filesystem::path script = bin() / name;
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s %s\\n' \"$$\" \"$*\" > '" << (temp.path() / (name + ".started")).string()
        << ".tmp'\nmv '" << (temp.path() / (name + ".started")).string() << ".tmp' '"
        << (temp.path() / (name + ".started")).string() << "'\n";
    out.close();
    std::filesystem::permissions(script, executable ? std::filesystem::perms::owner_all
                                                    : std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
  }

  EnvironmentLookup environment(std::map<std::string, std::string> values) {
    variables = std::move(values);
    return [this](const char* name) -> const char* {
      auto found = variables.find(name);
      return found == variables.end() ? nullptr : found->second.c_str();
    };
  }

  test::TempDirectory temp;
  std::map<std::string, std::string> variables;
};

TEST_F(DesktopSettingsPagesTest, TheRunningDesktopsInstalledProgramIsTheOneUsed) {
  install("gnome-control-center");
  install("systemsettings");
  const std::string path = "relative/bin:" + (temp.path() / "empty").string() + ":" + bin().string();
  const DesktopSettingsProgram gnome{bin() / "gnome-control-center", "sound", "notifications"};
  const DesktopSettingsProgram kde{bin() / "systemsettings", "kcm_pulseaudio", "kcm_notifications"};
  struct Case {
    const char* desktop;
    std::optional<DesktopSettingsProgram> expected;
  };
  const Case cases[] = {
      {"GNOME", gnome},
      {"ubuntu:GNOME", gnome},
      {"gnome-classic:GNOME-Classic", gnome},
      {"KDE", kde},
      {"XFCE", std::nullopt},
      {"GNOMEISH", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    EXPECT_EQ(findDesktopSettingsProgram(environment({{"XDG_CURRENT_DESKTOP", c.desktop}, {"PATH", path}})),
              c.expected);
  }
  EXPECT_EQ(findDesktopSettingsProgram(environment({{"PATH", path}})), std::nullopt);

  // Not installed, or not executable, on the desktop that would have it: nothing.
  std::filesystem::remove(bin() / "systemsettings");
  EXPECT_EQ(findDesktopSettingsProgram(environment({{"XDG_CURRENT_DESKTOP", "KDE"}, {"PATH", path}})), std::nullopt);
  install("systemsettings", false);
  EXPECT_EQ(findDesktopSettingsProgram(environment({{"XDG_CURRENT_DESKTOP", "KDE"}, {"PATH", path}})), std::nullopt);
  EXPECT_EQ(findDesktopSettingsProgram(environment({{"XDG_CURRENT_DESKTOP", "GNOME"}})), std::nullopt);
}

TEST_F(DesktopSettingsPagesTest, APageStartsItsProgramWhichIsReapedOnceItEnds) {
  install("gnome-control-center");
  asio::io_context context;
  auto opener = DesktopSettingsPageOpener::make(
      findDesktopSettingsProgram(environment({{"XDG_CURRENT_DESKTOP", "GNOME"}, {"PATH", bin().string()}})));
  ASSERT_TRUE(opener->program());
  const std::filesystem::path started = temp.path() / "gnome-control-center.started";

  for (SettingsPage page : {SettingsPage::sound, SettingsPage::notifications}) {
    std::filesystem::remove(started);
    test::complete(context, opener->open(page));
    // The program runs on its own; the test waits for it with a generous bound.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
      pump(context);
    }
    ASSERT_TRUE(std::filesystem::exists(started));
    std::istringstream line(readFile(started));
    pid_t pid = 0;
    std::string argument;
    line >> pid >> argument;
    EXPECT_EQ(argument, page == SettingsPage::sound ? "sound" : "notifications");

    // Ended and reaped: no zombie is left behind.
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      pump(context);
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    EXPECT_TRUE(gone) << "the settings program was never reaped";
  }

  // Without a program nothing is started.
  auto none = DesktopSettingsPageOpener::make(std::nullopt);
  std::filesystem::remove(started);
  test::complete(context, none->open(SettingsPage::sound));
  for (int i = 0; i < 10; ++i) pump(context);
  EXPECT_FALSE(std::filesystem::exists(started));
}

}  // namespace
}  // namespace lw
