#include "platform/xdg/XdgAutostartEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/xdg/XdgFiles.h"

namespace lw {
namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::string trimmed(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::optional<std::filesystem::path> autostartFolder(const std::function<const char*(const char*)>& environment) {
  if (const char* config = environment("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "autostart";
  }
  if (const char* home = environment("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "autostart";
  }
  return std::nullopt;
}

std::optional<std::string> execArgument(const std::string& path) {
  if (path.empty() || std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  // Quotes only where the Desktop Entry rules ask for them: xdg-open's generic mode takes the
  // Exec line's first word as it stands, quotes and all, and cannot run a quoted path.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quoted = path.find_first_of(kReserved) != std::string::npos;
  // Inside the quotes, '"', '`', '$' and '\' take a backslash; "%" is written "%%" so that no
  // field code is read. Then the whole value is a string value, whose own escape doubles every
  // backslash once more.
  std::string argument = quoted ? "\"" : "";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quoted) argument += '"';
  std::string value;
  for (char c : argument) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

XdgAutostartEntry::XdgAutostartEntry(std::optional<std::filesystem::path> folder, std::filesystem::path executable)
    : folder_(std::move(folder)), executable_(std::move(executable)) {}

StartAtLoginStatus XdgAutostartEntry::status() const {
  if (!folder_) return StartAtLoginStatus::unavailable;
  std::filesystem::path entry = *folder_ / kAutostartEntryName;
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? StartAtLoginStatus::disabled : StartAtLoginStatus::unavailable;
  }
  // Only a regular file of ours counts; whatever else stands there is not an entry we wrote.
  if (!S_ISREG(info.st_mode)) return StartAtLoginStatus::unavailable;
  std::ifstream in(entry);
  if (!in) return StartAtLoginStatus::unavailable;
  bool inEntryGroup = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      inEntryGroup = text == "[Desktop Entry]";
      continue;
    }
    if (!inEntryGroup) continue;
    std::size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trimmed(std::string_view(text).substr(0, equals));
    std::string value = trimmed(std::string_view(text).substr(equals + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return StartAtLoginStatus::disabled;
    }
  }
  return StartAtLoginStatus::enabled;
}

void XdgAutostartEntry::registerAtLogin() {
  if (!folder_) throw std::runtime_error("no folder for autostart entries");
  std::optional<std::string> exec = execArgument(executable_.string());
  if (!exec) throw std::runtime_error("the executable's path cannot stand in an Exec line");
  std::ostringstream content;
  content << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Lumenwarden Companion\n"
          << "Exec=" << *exec << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";

  writeFileAtomically(*folder_, kAutostartEntryName, content.str(), 0644);
}

void XdgAutostartEntry::unregisterAtLogin() {
  if (!folder_) throw std::runtime_error("no folder for autostart entries");
  std::filesystem::path target = *folder_ / kAutostartEntryName;
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) throwErrno("remove autostart entry");
}

}  // namespace lw
