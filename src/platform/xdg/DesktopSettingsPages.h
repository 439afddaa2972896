#pragma once

// The desktop's own settings pages for sound and notifications: GNOME's control center
// ("gnome-control-center sound|notifications") or KDE's system settings ("systemsettings
// kcm_pulseaudio|kcm_notifications"), whichever belongs to the running desktop (by
// XDG_CURRENT_DESKTOP) and is installed (found on PATH). Other desktops have none that could be
// opened for one purpose.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/SettingsPageOpening.h"
#include "platform/xdg/XdgFiles.h"

namespace lw {

struct DesktopSettingsProgram {
  std::filesystem::path program;
  std::string soundPage;
  std::string notificationsPage;
  bool operator==(const DesktopSettingsProgram&) const = default;
};

std::optional<DesktopSettingsProgram> findDesktopSettingsProgram(const EnvironmentLookup& environment);

// Starts the program on the page without a shell, in a session of its own so that it outlives
// the application; it is not waited for, and reaped on `executor` when it ends. Without a
// program it opens nothing.
class DesktopSettingsPageOpener final : public SettingsPageOpening,
                                        public std::enable_shared_from_this<DesktopSettingsPageOpener> {
 public:
  static std::shared_ptr<DesktopSettingsPageOpener> make(asio::any_io_executor executor,
                                                         std::optional<DesktopSettingsProgram> program);

  asio::awaitable<void> open(SettingsPage page) override;

  const std::optional<DesktopSettingsProgram>& program() const { return program_; }

 private:
  DesktopSettingsPageOpener(asio::any_io_executor executor, std::optional<DesktopSettingsProgram> program)
      : executor_(std::move(executor)), program_(std::move(program)) {}

  static asio::awaitable<void> reap(pid_t child, int pidfd);

  const asio::any_io_executor executor_;
  const std::optional<DesktopSettingsProgram> program_;
};

}  // namespace lw
