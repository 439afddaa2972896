#include "core/async/WriteBehindUserDefaults.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/async/BlockingPool.h"
#include "support/RecordingLogSink.h"
#include "support/TempDirectory.h"
#include "support/async/RunReady.h"

namespace lw {
namespace {

namespace fs = std::filesystem;

class WriteBehindUserDefaultsTest : public ::testing::Test {
 protected:
  std::shared_ptr<JsonFileUserDefaults> openFile() {
    return std::make_shared<JsonFileUserDefaults>(root.path() / "config", "defaults.json",
                                                  Logger(sink, "user-defaults"));
  }
  bool loggedError() const {
    for (const auto& entry : sink->entries()) {
      if (entry.level >= LogLevel::error) return true;
    }
    return false;
  }

  test::TempDirectory root;
  std::shared_ptr<test::RecordingLogSink> sink = std::make_shared<test::RecordingLogSink>();
};

TEST_F(WriteBehindUserDefaultsTest, ReadsAnswerAtOnceAndTheFileFollowsInOrder) {
  openFile()->setString("presentation.language", "de-CH");
  asio::io_context blockingPool;
  WriteBehindUserDefaults defaults(blockingPool.get_executor(), openFile());
  EXPECT_EQ(defaults.string("presentation.language").value(), "de-CH");

  defaults.setInteger("onboarding.schemaVersion", 1);
  defaults.apply(DefaultsChanges().remove("presentation.language").setBool("flag", true));
  defaults.setBool("flag", false);
  EXPECT_EQ(defaults.integer("onboarding.schemaVersion").value(), 1);
  EXPECT_TRUE(defaults.string("presentation.language").isAbsent());
  EXPECT_EQ(defaults.boolean("flag").value(), false);
  EXPECT_EQ(openFile()->string("presentation.language").value(), "de-CH") << "written on the caller's turn";

  test::runReady(blockingPool);
  auto reopened = openFile();
  EXPECT_EQ(reopened->integer("onboarding.schemaVersion").value(), 1);
  EXPECT_TRUE(reopened->string("presentation.language").isAbsent());
  EXPECT_EQ(reopened->boolean("flag").value(), false);
}

TEST_F(WriteBehindUserDefaultsTest, WhatIsQueuedAtShutdownIsWrittenWhenThePoolIsJoined) {
  {
    BlockingPool pool(1);
    WriteBehindUserDefaults defaults(pool.executor(), openFile());
    for (int n = 0; n < 5; ++n) defaults.setInteger("counter." + std::to_string(n), n);
    defaults.apply(DefaultsChanges().remove("counter.0").setBool("done", true));
  }
  auto reopened = openFile();
  EXPECT_TRUE(reopened->integer("counter.0").isAbsent());
  EXPECT_EQ(reopened->integer("counter.4").value(), 4);
  EXPECT_EQ(reopened->boolean("done").value(), true);
}

TEST_F(WriteBehindUserDefaultsTest, AFailedWriteIsLoggedAndItsValueWrittenWithTheNextChange) {
  asio::io_context blockingPool;
  // The folder cannot be created while a file stands in its place.
  std::ofstream(root.path() / "config") << "not a folder";
  WriteBehindUserDefaults defaults(blockingPool.get_executor(), openFile());
  defaults.setInteger("onboarding.schemaVersion", 1);
  test::runReady(blockingPool);
  EXPECT_TRUE(loggedError());
  EXPECT_EQ(defaults.integer("onboarding.schemaVersion").value(), 1);

  fs::remove(root.path() / "config");
  defaults.setBool("onboarding.notificationAuthorizationDeferred", true);
  test::runReady(blockingPool);
  auto reopened = openFile();
  EXPECT_EQ(reopened->integer("onboarding.schemaVersion").value(), 1);
  EXPECT_EQ(reopened->boolean("onboarding.notificationAuthorizationDeferred").value(), true);
}

}  // namespace
}  // namespace lw
