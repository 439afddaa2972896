#pragma once

// Logging with fixed formats and public arguments only.
//
// A message is a string literal whose only directive is "%{public}s", checked while compiling,
// plus one PublicString per directive. Nothing else can be passed: a caller has to wrap every
// argument on purpose, which keeps tokens, keys and codes out of the log by construction.
//
//   Logger log(sink, "ad-hoc-recording");
//   log.error("Local recording runtime unavailable: %{public}s", PublicString(reason));

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace lw {

// The subsystem every message is filed under.
inline constexpr std::string_view kLogSubsystem = "com.lumenwarden.companion";

enum class LogLevel { debug, info, notice, error, fault };

std::string_view toString(LogLevel level);

// The least level the application writes, from the setting LW_LOG_LEVEL: one of the names
// toString gives ("debug" shows everything); info when the setting is absent or names no level.
LogLevel logLevelFromSetting(const char* setting);

// A string argument its caller has checked holds nothing secret.
class PublicString {
 public:
  constexpr explicit PublicString(std::string_view text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A format string literal with exactly ArgCount "%{public}s" directives; "%%" is a literal "%".
// Any other "%" is refused while compiling.
template <std::size_t ArgCount>
class LogFormat {
 public:
  template <std::size_t N>
  consteval LogFormat(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit on purpose
    if (countDirectives(text_) != ArgCount) {
      throw "a log format needs one %{public}s per argument and no other directive";
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  static constexpr std::string_view kDirective = "%{public}s";
  static consteval std::size_t countDirectives(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') continue;
      if (text.substr(i, 2) == "%%") {
        ++i;
      } else if (text.substr(i, kDirective.size()) == kDirective) {
        ++count;
        i += kDirective.size() - 1;
      } else {
        throw "only %{public}s and %% may appear in a log format";
      }
    }
    return count;
  }

  std::string_view text_;
};

// Where rendered messages go: the system journal in production. Implementations are thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool isEnabled(LogLevel level) const = 0;
  virtual void write(LogLevel level, std::string_view category, std::string_view message) = 0;
};

// Substitutes the arguments into the format. Control characters in arguments are written as
// "\xNN" so that an argument cannot forge a line of its own.
std::string renderLogMessage(std::string_view format, std::initializer_list<std::string_view> args);

// A logger for one category ("ad-hoc-recording", "pairing-callback").
class Logger {
 public:
  Logger(std::shared_ptr<LogSink> sink, std::string category);

  const std::string& category() const { return category_; }
  bool isEnabled(LogLevel level) const { return sink_->isEnabled(level); }

  template <typename... Args>
    requires(std::same_as<Args, PublicString> && ...)
  void debug(LogFormat<sizeof...(Args)> format, Args... args) const {
    emit(LogLevel::debug, format.text(), {args.text()...});
  }
  template <typename... Args>
    requires(std::same_as<Args, PublicString> && ...)
  void info(LogFormat<sizeof...(Args)> format, Args... args) const {
    emit(LogLevel::info, format.text(), {args.text()...});
  }
  template <typename... Args>
    requires(std::same_as<Args, PublicString> && ...)
  void notice(LogFormat<sizeof...(Args)> format, Args... args) const {
    emit(LogLevel::notice, format.text(), {args.text()...});
  }
  template <typename... Args>
    requires(std::same_as<Args, PublicString> && ...)
  void error(LogFormat<sizeof...(Args)> format, Args... args) const {
    emit(LogLevel::error, format.text(), {args.text()...});
  }
  template <typename... Args>
    requires(std::same_as<Args, PublicString> && ...)
  void fault(LogFormat<sizeof...(Args)> format, Args... args) const {
    emit(LogLevel::fault, format.text(), {args.text()...});
  }

 private:
  void emit(LogLevel level, std::string_view format,
            std::initializer_list<std::string_view> args) const;

  std::shared_ptr<LogSink> sink_;
  std::string category_;
};

// Writes "com.lumenwarden.companion[category] level: message" lines to a file descriptor
// (standard error by default); one write per line, so lines of several threads never mix.
class StderrLogSink final : public LogSink {
 public:
  explicit StderrLogSink(LogLevel minimum = LogLevel::info, int fd = 2);
  bool isEnabled(LogLevel level) const override { return level >= minimum_; }
  void write(LogLevel level, std::string_view category, std::string_view message) override;

 private:
  LogLevel minimum_;
  int fd_;
};

}  // namespace lw
