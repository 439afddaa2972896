#pragma once

// Whether a tray host shows status items, followed while the application runs: at login the
// application often starts before the desktop's panel, and a panel may restart or go. The
// StatusNotifier watcher's name on the session bus tells at once when a D-Bus tray host comes or
// goes; an XEmbed tray (the owner of the display's tray selection) has no signal that Qt passes
// on, so the answer is also asked for again at a steady interval, which costs one look-up.
//
// GUI thread only.

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QDBusServiceWatcher;

namespace lw {

class TrayHostWatch final : public QObject {
 public:
  // `available` answers the question now; `changed` hears each new answer after the first.
  TrayHostWatch(const QDBusConnection& bus, std::function<bool()> available, std::function<void(bool)> changed,
                std::chrono::milliseconds interval);
  ~TrayHostWatch() override;

  bool available() const { return available_; }

 private:
  void check();

  std::function<bool()> probe_;
  std::function<void(bool)> changed_;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  QTimer timer_;
  bool available_ = false;
};

// The name a D-Bus tray host's watcher takes on the session bus.
inline constexpr const char* kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";

}  // namespace lw
