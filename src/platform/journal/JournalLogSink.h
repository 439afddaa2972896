#pragma once

// Log messages into the systemd journal, with the fields SUBSYSTEM ("com.lumenwarden.companion")
// and CATEGORY next to MESSAGE and PRIORITY:
//
//   journalctl SUBSYSTEM=com.lumenwarden.companion CATEGORY=pairing-callback
//
// Where the journal is not reachable when the sink is made (no systemd-journald, as in many
// containers), or refuses a message later, messages go to the fallback sink instead: standard
// error in production.

#include <memory>

#include "core/Log.h"

namespace lw {

class JournalLogSink final : public LogSink {
 public:
  JournalLogSink(std::shared_ptr<LogSink> fallback, LogLevel minimum = LogLevel::info);

  bool isEnabled(LogLevel level) const override { return level >= minimum_; }
  void write(LogLevel level, std::string_view category, std::string_view message) override;

  bool writesToJournal() const { return journalReachable_; }

 private:
  std::shared_ptr<LogSink> fallback_;
  LogLevel minimum_;
  bool journalReachable_;
};

}  // namespace lw
