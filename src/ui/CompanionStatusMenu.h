#pragma once

// The status-bar menu: rebuilt from a fresh compact menu projection each time it is about to
// open, never while open; the recording line ticks once a second while the menu stays open; a
// click on a row that the state no longer offers does nothing. Qt stays inside the .cpp: this
// header only names the menu.

#include <functional>
#include <memory>

#include "core/Time.h"
#include "state/AppState.h"
#include "state/CompactMenuProjection.h"

class QMenu;

namespace lw {

class AppLocalization;

class CompanionStatusMenu {
 public:
  // A copy of the state as last published; the menu keeps none of its own.
  using CurrentState = std::function<AppState()>;
  using Now = std::function<WallDate()>;
  // Carries out a clicked row (send its intent, open a window, quit).
  using Perform = std::function<void(const CompactMenuProjection::Row&)>;

  // GUI thread only. The localization outlives the menu.
  CompanionStatusMenu(const AppLocalization& localization, CurrentState currentState, Now now, Perform perform);
  ~CompanionStatusMenu();
  CompanionStatusMenu(const CompanionStatusMenu&) = delete;
  CompanionStatusMenu& operator=(const CompanionStatusMenu&) = delete;

  QMenu* menu() const;

  // The menu's own steps, wired to its show and hide signals; public so that the owner and the
  // tests can drive them.
  void menuNeedsUpdate();
  void menuWillOpen();
  void menuDidClose();
  // At termination: tracking ends and the timer stops.
  void stopTracking();
  // The timer's tick.
  void refreshRecordingLine();

  bool isTracking() const;
  bool isRefreshTimerActive() const;

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};

}  // namespace lw
