/*
 * Follows a log message from its format string to a sink. A Logger passes on its category and the
 * rendered text when the sink's minimum level admits the message. Rendering puts arguments in
 * place of %{public}s and turns line breaks and other control characters into visible escapes, so
 * that one message stays one line. The tests cover rendering alone, a recording sink, the parsing
 * of the level setting and the bytes StderrLogSink writes to a descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/Log.h"
#include "support/RecordingLogSink.h"
#include "support/TempDirectory.h"

namespace lw {
namespace {

using test::RecordingLogSink;

// Only PublicString arguments compile; a plain string cannot slip into a message.
template <typename... Args>
concept CanLogError = requires(const Logger& logger, Args... args) {
  // This call is checked for validity at compile time and does not run. The assertions below
  // therefore break the build if an overload starts to accept a plain string type.
  logger.error("value: %{public}s", args...);
};
static_assert(CanLogError<PublicString>);
static_assert(!CanLogError<std::string>);
static_assert(!CanLogError<const char*>);
static_assert(!CanLogError<std::string_view>);

TEST(LogTest, RendersPublicArgumentsIntoTheFixedFormat) {
  struct Case {
    std::string_view format;
    std::initializer_list<std::string_view> args;
    std::string_view expected;
  };
  // "%%" renders as one percent sign. A newline in an argument becomes the four characters \x0a,
  // as the carriage return and escape bytes become \x0d and \x1b.
  const Case cases[] = {
      {"Local recording runtime unavailable: %{public}s",
       {"capture_start_failed"},
       "Local recording runtime unavailable: capture_start_failed"},
      {"pairing_callback outcome=%{public}s",
       {"lifecycleCallbackQueued"},
       "pairing_callback outcome=lifecycleCallbackQueued"},
      {"%{public}s and %{public}s at 100%%", {"a", "b"}, "a and b at 100%"},
      // An argument cannot start a line of its own.
      {"reason=%{public}s", {"x\nforged line\r\x1b[0m"}, "reason=x\\x0aforged line\\x0d\\x1b[0m"},
      {"no arguments", {}, "no arguments"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderLogMessage(c.format, c.args), c.expected) << c.format;
}

TEST(LogTest, LoggerWritesItsCategoryAndSkipsDisabledLevels) {
  auto sink = std::make_shared<RecordingLogSink>(LogLevel::info);
  Logger logger(sink, "ad-hoc-recording");
  logger.debug("pairing_callback outcome=%{public}s", PublicString("hidden"));
  logger.error("Local recording runtime unavailable: %{public}s", PublicString("no_spool"));
  logger.fault("fault without arguments");
  EXPECT_FALSE(logger.isEnabled(LogLevel::debug));
  EXPECT_TRUE(logger.isEnabled(LogLevel::notice));
  std::vector<RecordingLogSink::Entry> expected = {
      {LogLevel::error, "ad-hoc-recording", "Local recording runtime unavailable: no_spool"},
      {LogLevel::fault, "ad-hoc-recording", "fault without arguments"},
  };
  // Comparing the whole list also shows that the debug message left no entry.
  EXPECT_EQ(sink->entries(), expected);
}

TEST(LogTest, TheLevelSettingNamesTheLeastLevelWritten) {
  struct Case {
    const char* setting;
    LogLevel minimum;
  };
  // Names match exactly, including case and trailing spaces. Null, empty and unknown settings fall
  // back to info.
  const std::vector<Case> cases = {
      {nullptr, LogLevel::info},   {"", LogLevel::info},         {"debug", LogLevel::debug},
      {"info", LogLevel::info},    {"notice", LogLevel::notice}, {"error", LogLevel::error},
      {"fault", LogLevel::fault},  {"DEBUG", LogLevel::info},    {"verbose", LogLevel::info},
      {"debug ", LogLevel::info},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(logLevelFromSetting(entry.setting), entry.minimum) << (entry.setting ? entry.setting : "(absent)");
  }
}

TEST(LogTest, StderrSinkWritesOneLinePerMessageWithSubsystemAndCategory) {
  test::TempDirectory folder;
  std::string path = (folder.path() / "log").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    auto sink = std::make_shared<StderrLogSink>(LogLevel::notice, fd);
    Logger logger(sink, "pairing-callback");
    logger.info("dropped %{public}s", PublicString("below the minimum"));
    logger.notice("pairing_callback outcome=%{public}s", PublicString("accepted"));
    // The newline is in the format itself, not in the argument, so this checks that the fixed text
    // is escaped as well.
    logger.error("two\nlines %{public}s", PublicString("x"));
  }
  ::close(fd);
  std::string text(4096, '\0');
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  text.resize(static_cast<std::size_t>(::read(in, text.data(), text.size())));
  ::close(in);
  EXPECT_EQ(
      text,
      "com.lumenwarden.companion[pairing-callback] notice: pairing_callback outcome=accepted\n"
      "com.lumenwarden.companion[pairing-callback] error: two\\x0alines x\n");
}

}  // namespace
}  // namespace lw
