/*
 * Turns a fixed format and its arguments into one log line. Logger::emit() asks the sink whether
 * the level is wanted, renders the message and hands it over; StderrLogSink adds the subsystem,
 * category and level and writes the line to its descriptor. Control characters are escaped on the
 * way, so a message stays on one line.
 */
#include "core/Log.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/Check.h"

namespace lw {

std::string_view toString(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  LW_UNREACHABLE("every case is listed");
}

// The match is exact: "debug" is recognised, "Debug" falls back to info.
LogLevel logLevelFromSetting(const char* setting) {
  if (setting == nullptr) return LogLevel::info;
  for (LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::error, LogLevel::fault}) {
    if (toString(level) == setting) return level;
  }
  return LogLevel::info;
}

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // As a signed char, UTF-8 bytes from 0x80 up would be negative and pass the test below 0x20;
    // unsigned, they are copied unchanged. A newline, 0x0a, becomes "\x0a".
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string renderLogMessage(std::string_view format,
                             std::initializer_list<std::string_view> args) {
  static constexpr std::string_view kDirective = "%{public}s";
  std::string out;
  out.reserve(format.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && format.substr(i, 2) == "%%") {
      out += '%';
      ++i;
    } else if (format[i] == '%' && format.substr(i, kDirective.size()) == kDirective) {
      // Arguments are not scanned for directives, so "%{public}s" inside one is printed as it is.
      if (next != args.end()) appendEscaped(out, *next++);
      // The directive has 10 characters: 9 are skipped here and the loop's ++i skips the last.
      i += kDirective.size() - 1;
    } else {
      out += format[i];
    }
  }
  return out;
}

// The sink must not be null, since emit() calls it without a check.
Logger::Logger(std::shared_ptr<LogSink> sink, std::string category)
    : sink_(std::move(sink)), category_(std::move(category)) {}

void Logger::emit(LogLevel level, std::string_view format,
                  std::initializer_list<std::string_view> args) const {
  if (!sink_->isEnabled(level)) return;
  sink_->write(level, category_, renderLogMessage(format, args));
}

StderrLogSink::StderrLogSink(LogLevel minimum, int fd) : minimum_(minimum), fd_(fd) {}

void StderrLogSink::write(LogLevel level, std::string_view category, std::string_view message) {
  if (!isEnabled(level)) return;
  std::string line;
  line.reserve(kLogSubsystem.size() + category.size() + message.size() + 16);
  line += kLogSubsystem;
  line += '[';
  appendEscaped(line, category);
  line += "] ";
  line += toString(level);
  line += ": ";
  // Escaping an already rendered message again changes nothing, because backslashes are left
  // alone.
  appendEscaped(line, message);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report a failed log write
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace lw
