#pragma once

// Start at login as an XDG autostart entry: "$XDG_CONFIG_HOME/autostart/<id>.desktop" (or
// "~/.config/autostart/…"), written atomically, whose Exec line starts the running executable.
// An entry that the desktop's own tools switched off (Hidden=true, or
// X-GNOME-Autostart-enabled=false) reads as disabled; registering writes it anew.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/StartAtLoginServicing.h"

namespace lw {

inline constexpr std::string_view kAutostartEntryName = "com.lumenwarden.companion.desktop";

// The folder the entry lives in, from XDG_CONFIG_HOME or HOME; nothing when neither gives an
// absolute path.
std::optional<std::filesystem::path> autostartFolder(const std::function<const char*(const char*)>& environment);

// The executable as one argument of a desktop entry's Exec key (quoted only when it holds a
// reserved character), escaped again as a string value. Nothing for a path with a control
// character, which no Exec line can carry.
std::optional<std::string> execArgument(const std::string& path);

class XdgAutostartEntry final : public StartAtLoginClient {
 public:
  // `folder` absent: the desktop offers no place for the entry, and the status is unavailable.
  XdgAutostartEntry(std::optional<std::filesystem::path> folder, std::filesystem::path executable);

  StartAtLoginStatus status() const override;
  // Throws std::system_error or std::runtime_error when the entry cannot be written.
  void registerAtLogin() override;
  // Removing an absent entry succeeds.
  void unregisterAtLogin() override;

 private:
  std::optional<std::filesystem::path> folder_;
  std::filesystem::path executable_;
};

}  // namespace lw
