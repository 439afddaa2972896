#include "platform/journal/JournalLogSink.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/Check.h"

namespace lw {

namespace {

int priorityOf(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
  }
  LW_UNREACHABLE("every case is listed");
}

// libsystemd drops messages silently when the journal's socket does not exist, so we look
// for a listener ourselves.
bool journalReachable() {
  static constexpr char kSocket[] = "/run/systemd/journal/socket";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kSocket, sizeof(kSocket));
  bool reachable = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return reachable;
}

}  // namespace

JournalLogSink::JournalLogSink(std::shared_ptr<LogSink> fallback, LogLevel minimum)
    : fallback_(std::move(fallback)), minimum_(minimum), journalReachable_(journalReachable()) {}

void JournalLogSink::write(LogLevel level, std::string_view category, std::string_view message) {
  if (!isEnabled(level)) return;
  if (!journalReachable_) {
    fallback_->write(level, category, message);
    return;
  }
  // Fields travel with their lengths, so a value may hold any byte.
  std::string fields[] = {
      "MESSAGE=" + std::string(message),
      "PRIORITY=" + std::to_string(priorityOf(level)),
      "SUBSYSTEM=" + std::string(kLogSubsystem),
      "CATEGORY=" + std::string(category),
  };
  iovec vectors[std::size(fields)];
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    vectors[i] = {fields[i].data(), fields[i].size()};
  }
  if (sd_journal_sendv(vectors, static_cast<int>(std::size(vectors))) < 0) {
    fallback_->write(level, category, message);
  }
}

}  // namespace lw
