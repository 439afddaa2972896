/*
 * Exercises a defaults store kept as one JSON file, mostly by writing through one instance and
 * reading through a new one on the same folder. The fixture holds the temporary root, the paths
 * below it and a recording log sink shared by the stores a test opens. The tests prepare the disk,
 * open a store, write, and then compare memory, file contents, modes and log. Together they fix
 * the rules: values stay in memory when the disk refuses them, unusable files are moved aside, and
 * links are not followed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "core/JsonFileUserDefaults.h"
#include "support/RecordingLogSink.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat so that a symbolic link reports its own mode, not its target's. The mask drops the
// file type bits: a regular file's 0100600 becomes 0600.
unsigned modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class JsonFileUserDefaultsTest : public ::testing::Test {
 protected:
  // Each call builds a separate store on the same path, so a second call shows what reached the
  // disk rather than what the first store holds in memory.
  std::unique_ptr<JsonFileUserDefaults> open() {
    return std::make_unique<JsonFileUserDefaults>(folder, "defaults.json",
                                                  Logger(sink, "user-defaults"));
  }
  bool loggedError() const {
    for (const auto& entry : sink->entries()) {
      if (entry.level >= LogLevel::error) return true;
    }
    return false;
  }
  // Every name in the folder, so that stray temporary files show.
  std::set<std::string> folderEntries() const {
    std::set<std::string> names;
    // The iterator leaves out only "." and "..", so hidden names are reported too.
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  // Declaration order matters: folder is computed from root and file from folder. Neither path is
  // created here, so a test that needs the folder beforehand must make it.
  test::TempDirectory root;
  fs::path folder = root.path() / "config" / std::string(kUserDefaultsFolderName);
  fs::path file = folder / "defaults.json";
  std::shared_ptr<test::RecordingLogSink> sink = std::make_shared<test::RecordingLogSink>();
};

TEST_F(JsonFileUserDefaultsTest, ValuesSurviveAReopenWithTheirTypesAndPrivateModes) {
  {
    // The enclosing block destroys this store before the next one opens, so the checks below
    // depend on the file.
    auto defaults = open();
    defaults->setBool("recordingAutomation.monitorsMicrophoneActivity", false);
    // A double holds whole numbers exactly only up to 2^53, so this value, 2^63 - 1, would change
    // if it passed through one.
    defaults->setInteger("max", std::numeric_limits<std::int64_t>::max());
    defaults->setInteger("min", std::numeric_limits<std::int64_t>::min());
    defaults->setDouble("whole", 1.0);
    defaults->setDouble("tenth", 0.1);
    // Fixed notation with six decimals would store this as zero; the exact comparison after the
    // reopen needs the exponent and enough digits.
    defaults->setDouble("tiny", -2.5e-300);
    defaults->setString("desktop-companion.deployment-url.v1", "https://example.com/\"a\\b\"/ü");
  }
  auto reopened = open();
  EXPECT_EQ(reopened->boolean("recordingAutomation.monitorsMicrophoneActivity").value(), false);
  EXPECT_EQ(reopened->integer("max").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(reopened->integer("min").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(reopened->doubleValue("whole").value(), 1.0);  // "1.0" stays a double
  EXPECT_EQ(reopened->doubleValue("tenth").value(), 0.1);
  EXPECT_EQ(reopened->doubleValue("tiny").value(), -2.5e-300);
  EXPECT_EQ(reopened->string("desktop-companion.deployment-url.v1").value(),
            "https://example.com/\"a\\b\"/ü");

  // The fixture made neither folder, so the store must give 0700 to the parent it creates as well
  // as to its own folder.
  EXPECT_EQ(modeOf(root.path() / "config"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(folderEntries(), std::set<std::string>{"defaults.json"});
  EXPECT_FALSE(loggedError());
}

TEST_F(JsonFileUserDefaultsTest, AWriteReplacesTheFileAndTightensLooseModes) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  writeFile(file, R"({"onboarding.schemaVersion": 1})");
  fs::permissions(file, fs::perms(0644));
  fs::path oldLink = root.path() / "old";
  // The second link keeps the old file reachable after its name is given to a new one. Writing
  // into the existing file would show the value 2 through this link.
  fs::create_hard_link(file, oldLink);

  auto defaults = open();
  EXPECT_EQ(defaults->integer("onboarding.schemaVersion").value(), 1);
  defaults->setInteger("onboarding.schemaVersion", 2);

  // The old file was never edited in place: a reader of it sees the whole old version.
  EXPECT_EQ(readFile(oldLink), R"({"onboarding.schemaVersion": 1})");
  EXPECT_EQ(open()->integer("onboarding.schemaVersion").value(), 2);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(folderEntries(), std::set<std::string>{"defaults.json"});
}

TEST_F(JsonFileUserDefaultsTest, AnUnusableFileReadsAsEmptyAndIsKeptAsideBeforeTheFirstWrite) {
  const fs::path outside = root.path() / "outside.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Each entry puts one unusable thing at the defaults path. The fifo matters because an ordinary
  // blocking open for reading waits for a writer, and the 100000 open brackets because a parser
  // recursing once per level could exhaust the stack. 9223372036854775808 is one more than the
  // largest int64.
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(outside, file); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(file); }},
      {"oversized",
       [&] {
         // The text is well-formed JSON, so size alone rules it out: the value fills the limit and
         // the 9 bytes around it go past.
         writeFile(file,
                   "{\"k\": \"" + std::string(JsonFileUserDefaults::kMaxFileBytes, 'x') + "\"}");
       }},
      {"empty", [&] { writeFile(file, ""); }},
      {"truncated", [&] { writeFile(file, R"({"a": true, "b": )"); }},
      {"top-level array", [&] { writeFile(file, R"([true])"); }},
      {"nested value", [&] { writeFile(file, R"({"a": {"b": 1}})"); }},
      {"deep nesting", [&] { writeFile(file, "{\"a\": " + std::string(100000, '[')); }},
      {"null value", [&] { writeFile(file, R"({"a": null})"); }},
      {"duplicate key", [&] { writeFile(file, R"({"a": true, "a": false})"); }},
      {"integer beyond int64", [&] { writeFile(file, R"({"a": 9223372036854775808})"); }},
      {"invalid UTF-8", [&] { writeFile(file, "{\"a\": \"\xff\"}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new folder. remove_all deletes a symbolic link itself, not its
    // target.
    fs::remove_all(folder);
    fs::create_directories(folder);
    writeFile(outside, R"({"outside": true})");
    // An earlier damaged file is kept too: the next free name is taken.
    writeFile(folder / "defaults.json.damaged-1", "earlier");
    c.make();

    auto defaults = open();
    // For the symbolic link case this also shows that the link was not followed, since its target
    // holds a valid entry.
    EXPECT_TRUE(defaults->isEmpty());
    EXPECT_TRUE(loggedError());
    // The first write has to clear the path. With damaged-1 already taken, the unusable entry goes
    // to damaged-2.
    defaults->setBool("a", true);

    EXPECT_EQ(open()->boolean("a").value(), true);
    EXPECT_EQ(readFile(folder / "defaults.json.damaged-1"), "earlier");
    // symlink_status asks about the entry itself, so a link that was moved aside counts as a link,
    // whatever its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "defaults.json.damaged-2")));
    EXPECT_EQ(readFile(outside), R"({"outside": true})");
    EXPECT_EQ(modeOf(file), 0600u);
  }
}

TEST_F(JsonFileUserDefaultsTest, AFolderThatIsASymbolicLinkIsNeitherReadNorWritten) {
  fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  writeFile(elsewhere / "defaults.json", R"({"a": true})");
  fs::create_directories(folder.parent_path());
  // The link leads to a readable folder with a valid file, so an empty store below means that the
  // link was refused, not that nothing was found.
  fs::create_directory_symlink(elsewhere, folder);

  auto defaults = open();
  EXPECT_TRUE(defaults->isEmpty());
  defaults->setBool("b", true);
  EXPECT_EQ(defaults->boolean("b").value(), true);  // kept in memory
  EXPECT_EQ(readFile(elsewhere / "defaults.json"), R"({"a": true})");
  EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "defaults.json");
  EXPECT_TRUE(loggedError());
}

// Root reads through any mode, so there the folder is refused for its owner instead.
TEST_F(JsonFileUserDefaultsTest, AFileInAFolderRefusedAtStartIsKeptAsideOnceTheFolderIsUsable) {
  fs::create_directories(folder);
  writeFile(file, R"({"earlier": true})");
  const bool asRoot = ::geteuid() == 0;
  // Without search permission on the folder, an ordinary user cannot reach the file. Root is not
  // stopped by mode bits, so the ownership check is exercised instead.
  ASSERT_EQ(asRoot ? ::chown(folder.c_str(), 65534, 65534) : ::chmod(folder.c_str(), 0), 0);

  auto defaults = open();
  EXPECT_TRUE(defaults->isEmpty());
  EXPECT_TRUE(loggedError());

  ASSERT_EQ(asRoot ? ::chown(folder.c_str(), 0, 0) : ::chmod(folder.c_str(), 0700), 0);
  // The store never saw the earlier contents, so this write must move that file aside rather than
  // replace it. The reopened store then holds "later" without "earlier".
  defaults->setBool("later", true);

  EXPECT_EQ(readFile(folder / "defaults.json.damaged-1"), R"({"earlier": true})");
  auto reopened = open();
  EXPECT_EQ(reopened->boolean("later").value(), true);
  EXPECT_TRUE(reopened->boolean("earlier").isAbsent());
}

TEST_F(JsonFileUserDefaultsTest, AFailedWriteKeepsTheValueAndTheNextWriteStoresEverything) {
  // The folder cannot be created while a file stands in its parent's place.
  writeFile(root.path() / "config", "not a folder");
  auto defaults = open();
  defaults->setInteger("onboarding.schemaVersion", 1);
  EXPECT_EQ(defaults->integer("onboarding.schemaVersion").value(), 1);
  EXPECT_TRUE(loggedError());

  fs::remove(root.path() / "config");
  // Only this key is set after the obstacle is gone, yet both are read back: a write stores the
  // whole set held in memory, including values whose own write failed.
  defaults->setBool("onboarding.notificationAuthorizationDeferred", true);
  auto reopened = open();
  EXPECT_EQ(reopened->integer("onboarding.schemaVersion").value(), 1);
  EXPECT_EQ(reopened->boolean("onboarding.notificationAuthorizationDeferred").value(), true);
}

TEST_F(JsonFileUserDefaultsTest, AWriteThatWouldBeTooLargeToReadBackIsNotWritten) {
  auto defaults = open();
  defaults->setBool("kept", true);
  // The value alone is as long as the largest file allowed, so the braces, quotes and keys push
  // the text over the limit.
  defaults->setString("huge", std::string(JsonFileUserDefaults::kMaxFileBytes, 'x'));
  EXPECT_TRUE(loggedError());
  EXPECT_EQ(defaults->string("huge").value()->size(), JsonFileUserDefaults::kMaxFileBytes);
  auto reopened = open();
  // The refused write left the previous file in place, so "kept" survives while "huge" lived only
  // in the first store's memory.
  EXPECT_EQ(reopened->boolean("kept").value(), true);
  EXPECT_TRUE(reopened->string("huge").isAbsent());
}

}  // namespace
}  // namespace lw
