#pragma once

// Opens one of the desktop's own settings pages. A desktop that has no such page opens nothing;
// the views then offer no button for it (DesktopSettingsPages).

#include <asio/awaitable.hpp>

namespace lw {

enum class SettingsPage {
  // Microphone and system audio.
  sound,
  notifications,
};

class SettingsPageOpening {
 public:
  virtual ~SettingsPageOpening() = default;
  // Starts the page and returns; it is not waited for.
  virtual asio::awaitable<void> open(SettingsPage page) = 0;
};

}  // namespace lw
