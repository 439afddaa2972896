// GLib's messages reach the project's log with their domain once routed: a critical GLib itself
// raises, a library's warning through g_log(), and debug chatter only where G_MESSAGES_DEBUG asks.

#include "platform/glib/GLibLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib.h>

#include <memory>
#include <vector>

#include "support/RecordingLogSink.h"

namespace lw::test {
namespace {

TEST(GLibLogTest, GLibsMessagesGoThroughTheLogSinkWithTheirDomain) {
  ::g_unsetenv("G_MESSAGES_DEBUG");
  auto sink = std::make_shared<RecordingLogSink>();
  // Once per process, as the entry point does.
  routeGLibLog(sink);

  // GLib's own check of its arguments, as libsecret's misuse of a task raises one.
  g_hash_table_insert(nullptr, nullptr, nullptr);
  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "%s", "a warning of the library");
  g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "%s", "chatter nobody asked for");

  const std::vector<RecordingLogSink::Entry> lines = sink->entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_EQ(lines[0].category, "glib");
  EXPECT_THAT(lines[0].message,
              testing::MatchesRegex("GLib: g_hash_table_insert.*: assertion 'hash_table != NULL' failed"));
  EXPECT_EQ(lines[1], (RecordingLogSink::Entry{LogLevel::notice, "glib", "GLib-GIO: a warning of the library"}));

  ::g_setenv("G_MESSAGES_DEBUG", "GLib-GIO", TRUE);
  g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "%s", "asked for");
  ::g_unsetenv("G_MESSAGES_DEBUG");
  ASSERT_FALSE(sink->entries().empty());
  EXPECT_EQ(sink->entries().back(), (RecordingLogSink::Entry{LogLevel::debug, "glib", "GLib-GIO: asked for"}));
}

}  // namespace
}  // namespace lw::test
