#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/journal/JournalLogSink.h"
#include "support/RecordingLogSink.h"

namespace lw {
namespace {

bool journalReachable() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/run/systemd/journal/socket");
  bool reachable = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return reachable;
}

TEST(JournalLogSinkTest, WritesToTheJournalOrElseToTheFallback) {
  auto fallback = std::make_shared<test::RecordingLogSink>();
  auto journal = std::make_shared<JournalLogSink>(fallback, LogLevel::info);
  Logger logger(journal, "pairing-callback");
  logger.debug("below the minimum");
  logger.notice("pairing_callback outcome=%{public}s",
                PublicString("authorizationCallbackAccepted"));

  EXPECT_EQ(journal->writesToJournal(), journalReachable());
  if (journalReachable()) {
    EXPECT_TRUE(fallback->entries().empty());
  } else {
    std::vector<test::RecordingLogSink::Entry> expected = {
        {LogLevel::notice, "pairing-callback",
         "pairing_callback outcome=authorizationCallbackAccepted"}};
    EXPECT_EQ(fallback->entries(), expected);
  }
}

}  // namespace
}  // namespace lw
