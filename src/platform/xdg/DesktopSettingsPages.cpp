#include "platform/xdg/DesktopSettingsPages.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw {
namespace {

// Whether the colon-separated XDG_CURRENT_DESKTOP names the desktop (case-insensitively), also
// in a variant such as "GNOME-Classic".
bool runsDesktop(std::string_view desktops, std::string_view name) {
  while (!desktops.empty()) {
    const std::size_t colon = desktops.find(':');
    std::string_view entry = desktops.substr(0, colon);
    const bool named = entry.size() >= name.size() &&
                       std::equal(name.begin(), name.end(), entry.begin(), [](char a, char b) {
                         return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                       }) &&
                       (entry.size() == name.size() || entry[name.size()] == '-');
    if (named) return true;
    if (colon == std::string_view::npos) break;
    desktops.remove_prefix(colon + 1);
  }
  return false;
}

// The program's absolute path in one of PATH's absolute folders, when it is an executable file.
std::optional<std::filesystem::path> findOnPath(const EnvironmentLookup& environment, std::string_view program) {
  const char* path = environment("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view folders(path);
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::filesystem::path folder(std::string(folders.substr(0, colon)));
    if (folder.is_absolute()) {
      const std::filesystem::path candidate = folder / program;
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DesktopSettingsProgram> findDesktopSettingsProgram(const EnvironmentLookup& environment) {
  const char* desktop = environment("XDG_CURRENT_DESKTOP");
  if (desktop == nullptr) return std::nullopt;
  struct Known {
    std::string_view desktop;
    std::string_view program;
    std::string_view sound;
    std::string_view notifications;
  };
  constexpr Known kKnown[] = {
      {"GNOME", "gnome-control-center", "sound", "notifications"},
      {"KDE", "systemsettings", "kcm_pulseaudio", "kcm_notifications"},
  };
  for (const Known& known : kKnown) {
    if (!runsDesktop(desktop, known.desktop)) continue;
    if (std::optional<std::filesystem::path> program = findOnPath(environment, known.program)) {
      return DesktopSettingsProgram{*program, std::string(known.sound), std::string(known.notifications)};
    }
  }
  return std::nullopt;
}

std::shared_ptr<DesktopSettingsPageOpener> DesktopSettingsPageOpener::make(std::optional<DesktopSettingsProgram> program) {
  return std::shared_ptr<DesktopSettingsPageOpener>(new DesktopSettingsPageOpener(std::move(program)));
}

asio::awaitable<void> DesktopSettingsPageOpener::open(SettingsPage page) {
  if (!program_) co_return;
  const std::string& name = page == SettingsPage::sound ? program_->soundPage : program_->notificationsPage;
  // Built apart from the co_await: g++ 12 cannot take a braced list inside one.
  std::vector<std::string> argv{program_->program.string(), name};
  co_await launcher_.launch(std::move(argv));
}

}  // namespace lw
