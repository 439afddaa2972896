/*
 * Checks start at login against a real autostart folder in a temporary directory and covers the
 * path helpers with tables. The fixture's service works through an entry client, and each request
 * is run to its end on the fixture's io_context before the next begins. The tests compare the
 * status the service answers with the file that is, or is not, in the folder. The table tests at
 * the end need no files: they compare the quoting of the Exec value and the choice of folder with
 * fixed results.
 */
#include "platform/xdg/XdgAutostartEntry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "support/TempDirectory.h"
#include "support/async/Complete.h"

namespace lw {
namespace {

std::string autostartReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class XdgAutostartEntryTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder, so the first write has to make both "config" and
  // "autostart".
  std::filesystem::path folder() const { return temp.path() / "config" / "autostart"; }
  std::filesystem::path entry() const { return folder() / std::string(kAutostartEntryName); }

  // Declaration order matters: the client's initializer calls folder(), which reads temp, and the
  // service takes both the context and the client.
  test::TempDirectory temp;
  asio::io_context context;
  std::shared_ptr<XdgAutostartEntry> client =
      std::make_shared<XdgAutostartEntry>(folder(), "/opt/Lumenwarden Companion/bin/lumenwarden-companion");
  StartAtLoginService service{context.get_executor(), client};
};

TEST_F(XdgAutostartEntryTest, TheEntryIsWrittenReadBackAsEnabledAndRemoved) {
  EXPECT_EQ(test::complete(context, service.status()), StartAtLoginStatus::disabled);

  EXPECT_EQ(test::complete(context, service.setEnabled(true)), StartAtLoginStatus::enabled);
  std::string content = autostartReadFile(entry());
  EXPECT_NE(content.find("[Desktop Entry]\n"), std::string::npos);
  // The newlines on both sides make this match a whole line. The quotes are there because the
  // folder name contains a space.
  EXPECT_NE(content.find("\nExec=\"/opt/Lumenwarden Companion/bin/lumenwarden-companion\"\n"), std::string::npos);
  EXPECT_NE(content.find("\nType=Application\n"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(entry().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Nothing but the entry is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
  EXPECT_EQ(test::complete(context, service.status()), StartAtLoginStatus::enabled);

  // Registering again replaces the entry.
  EXPECT_EQ(test::complete(context, service.setEnabled(true)), StartAtLoginStatus::enabled);

  EXPECT_EQ(test::complete(context, service.setEnabled(false)), StartAtLoginStatus::disabled);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // Removing an entry that is already gone still answers disabled.
  EXPECT_EQ(test::complete(context, service.setEnabled(false)), StartAtLoginStatus::disabled);
}

TEST_F(XdgAutostartEntryTest, AnEntrySwitchedOffByTheDesktopReadsAsDisabled) {
  // Each line alone must switch the entry off although the file exists. The second round starts
  // with the entry the first one enabled; opening the stream truncates it, so only the line under
  // test decides.
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    std::filesystem::create_directories(folder());
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nExec=x\n" << line << "\n";
    EXPECT_EQ(test::complete(context, service.status()), StartAtLoginStatus::disabled) << line;
    EXPECT_EQ(test::complete(context, service.setEnabled(true)), StartAtLoginStatus::enabled) << line;
  }
}

TEST_F(XdgAutostartEntryTest, FailuresAreNotReportedButTheStatusTellsThem) {
  // A folder that cannot be made: registration fails and the status says so.
  std::filesystem::create_directories(temp.path() / "config");
  // A regular file now holds the name "autostart", so no folder can be made there. Its parent has
  // to exist first or this write would create nothing.
  std::ofstream(folder()) << "a file where the folder belongs";
  EXPECT_EQ(test::complete(context, service.setEnabled(true)), StartAtLoginStatus::disabled);

  // No place for entries at all.
  StartAtLoginService nowhere{context.get_executor(),
                              std::make_shared<XdgAutostartEntry>(std::nullopt, "/usr/bin/true")};
  // A missing location gives unavailable, while a location that merely fails to take the entry
  // gives disabled, as above.
  EXPECT_EQ(test::complete(context, nowhere.setEnabled(true)), StartAtLoginStatus::unavailable);
}

TEST(XdgAutostartPathsTest, ExecQuotesTheExecutableOnlyWhereItMust) {
  struct Case {
    std::string path;
    std::optional<std::string> exec;
  };
  // A percent sign is doubled but does not call for quotes by itself: "100%" becomes 100%% bare,
  // and only the space in "100% off" adds them. One backslash in a path ends up as four, since
  // quoting makes it two and the string value doubles those. A line break or an empty path has no
  // Exec form and gives nullopt.
  const std::vector<Case> cases = {
      {"/usr/bin/lumenwarden-companion", "/usr/bin/lumenwarden-companion"},
      {"/opt/lw-1.2_x+y=z,é/app", "/opt/lw-1.2_x+y=z,é/app"},
      {"/home/a b/app", "\"/home/a b/app\""},
      {"/x/it's~(1)/app", "\"/x/it's~(1)/app\""},
      // Quote, dollar and backtick take a backslash, which the string value doubles.
      {"/x/\"$`/app", "\"/x/\\\\\"\\\\$\\\\`/app\""},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
      {"/x/100%/app", "/x/100%%/app"},
      {"/x/100% off/app", "\"/x/100%% off/app\""},
      {"/x/new\nline", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(execArgument(c.path), c.exec) << c.path;
}

TEST(XdgAutostartPathsTest, TheFolderFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::filesystem::path> folder;
  };
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME: "relative" with /home/u gives
  // /home/u/.config/autostart. With neither variable there is no folder.
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/autostart"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/autostart"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/autostart"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // An unset variable must read as null, as with getenv. The returned pointer stays valid
    // because the map in the case outlives the lookup.
    auto lookup = [&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(autostartFolder(lookup), c.folder);
  }
}

}  // namespace
}  // namespace lw
