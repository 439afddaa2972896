#pragma once

// Whether the desktop asks applications to be dark, and word when that changes, so that the
// "system" appearance and the tray icon follow the desktop while the application runs. GUI
// thread only.

#include <functional>

namespace lw {

class DesktopColorScheme {
 public:
  virtual ~DesktopColorScheme() = default;
  virtual bool prefersDark() const = 0;
  // `changed` is called after each change of prefersDark(); a later call replaces it.
  virtual void setChangeHandler(std::function<void()> changed) = 0;
};

}  // namespace lw
