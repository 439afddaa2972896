#pragma once

// The desktop's own settings pages for sound and notifications: GNOME's control center
// ("gnome-control-center sound|notifications") or KDE's system settings ("systemsettings
// kcm_pulseaudio|kcm_notifications"), whichever belongs to the running desktop (by
// XDG_CURRENT_DESKTOP) and is installed (found on PATH). Other desktops have none that could be
// opened for one purpose.

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/SettingsPageOpening.h"
#include "platform/xdg/XdgFiles.h"
#include "platform/xdg/XdgProgram.h"

namespace lw {

struct DesktopSettingsProgram {
  std::filesystem::path program;
  std::string soundPage;
  std::string notificationsPage;
  bool operator==(const DesktopSettingsProgram&) const = default;
};

std::optional<DesktopSettingsProgram> findDesktopSettingsProgram(const EnvironmentLookup& environment);

// Starts the program on the page as a detached helper that outlives the application; it is not
// waited for, and is reaped on the executor that opened the page once it ends. Without a program
// it opens nothing.
class DesktopSettingsPageOpener final : public SettingsPageOpening {
 public:
  static std::shared_ptr<DesktopSettingsPageOpener> make(std::optional<DesktopSettingsProgram> program);

  asio::awaitable<void> open(SettingsPage page) override;

  const std::optional<DesktopSettingsProgram>& program() const { return program_; }

 private:
  explicit DesktopSettingsPageOpener(std::optional<DesktopSettingsProgram> program)
      : program_(std::move(program)), launcher_(std::chrono::milliseconds(0)) {}

  const std::optional<DesktopSettingsProgram> program_;
  DetachedProgramLauncher launcher_;
};

}  // namespace lw
