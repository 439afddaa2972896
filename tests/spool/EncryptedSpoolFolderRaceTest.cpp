// A folder that appears between the spool's look for it and its mkdir (another process, a folder
// swapped under way) is judged as one found: a private folder is taken as it is, anything else is
// unsafeLayout — never the platform's raw error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/SpoolStoreFixture.h"

namespace lw::test {
namespace {

namespace fs = std::filesystem;

// Makes the entry the moment its parent folder is created, before the spool makes it.
class EntryMadeMeanwhile final : public SpoolDurabilityRecording {
 public:
  EntryMadeMeanwhile(fs::path parent, std::function<void()> make)
      : parent_(std::move(parent)), make_(std::move(make)), previous_(setSpoolDurabilityRecorder(this)) {}
  ~EntryMadeMeanwhile() override { setSpoolDurabilityRecorder(previous_); }
  EntryMadeMeanwhile(const EntryMadeMeanwhile&) = delete;
  EntryMadeMeanwhile& operator=(const EntryMadeMeanwhile&) = delete;

  void record(const SpoolDurableEvent& event) override {
    if (event.step == SpoolDurableStep::created && event.path == parent_ && make_) std::exchange(make_, nullptr)();
  }

 private:
  fs::path parent_;
  std::function<void()> make_;
  SpoolDurabilityRecording* previous_;
};

using SpoolFolderRaceTest = SpoolStoreTest;

TEST_F(SpoolFolderRaceTest, AFolderMadeMeanwhileIsJudgedAsOneFound) {
  spool->ensureRootDirectory();
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool taken;
  } cases[] = {
      {"a private folder", [](const fs::path& at) { ::mkdir(at.c_str(), 0700); }, true},
      {"a link to a folder elsewhere",
       [this](const fs::path& at) {
         fs::create_directories(temp.path() / "elsewhere");
         fs::create_directory_symlink(temp.path() / "elsewhere", at);
       },
       false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path parent = root() / ("parent-" + std::to_string(++round));
    const fs::path folder = parent / "child";
    const EntryMadeMeanwhile meanwhile(parent, [&] { c.make(folder); });
    if (c.taken) {
      EXPECT_NO_THROW(spool->ensureDirectory(folder));
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    } else {
      try {
        spool->ensureDirectory(folder);
        ADD_FAILURE() << "the link was taken for the spool's folder";
      } catch (const SpoolError& error) {
        EXPECT_EQ(error.errorCase(), SpoolError::Case::unsafeLayout);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "not a spool error: " << error.what();
      }
    }
  }
}

}  // namespace
}  // namespace lw::test
