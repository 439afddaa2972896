#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Log.h"

namespace lw::test {

// A log sink that keeps every message, for tests that check what was logged.
class RecordingLogSink final : public LogSink {
 public:
  struct Entry {
    LogLevel level;
    std::string category;
    std::string message;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  explicit RecordingLogSink(LogLevel minimum = LogLevel::debug) : minimum_(minimum) {}

  bool isEnabled(LogLevel level) const override { return level >= minimum_; }
  void write(LogLevel level, std::string_view category, std::string_view message) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({level, std::string(category), std::string(message)});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  LogLevel minimum_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace lw::test
