#include "app/shell/TrayHostWatch.h"

#include <QDBusServiceWatcher>
#include <QString>

#include <utility>

namespace lw {

TrayHostWatch::TrayHostWatch(const QDBusConnection& bus, std::function<bool()> available,
                             std::function<void(bool)> changed, std::chrono::milliseconds interval)
    : probe_(std::move(available)), changed_(std::move(changed)), available_(probe_()) {
  if (bus.isConnected()) {
    watcher_ = std::make_unique<QDBusServiceWatcher>(
        QString::fromLatin1(kStatusNotifierWatcherName), bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
    // The watcher's host registers a moment after the name appears: look now and again shortly.
    connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, [this] {
      check();
      QTimer::singleShot(std::chrono::milliseconds(500), this, [this] { check(); });
    });
    connect(watcher_.get(), &QDBusServiceWatcher::serviceUnregistered, this, [this] { check(); });
  }
  timer_.setInterval(interval);
  connect(&timer_, &QTimer::timeout, this, [this] { check(); });
  timer_.start();
}

TrayHostWatch::~TrayHostWatch() = default;

void TrayHostWatch::check() {
  const bool now = probe_();
  if (now == available_) return;
  available_ = now;
  if (changed_) changed_(now);
}

}  // namespace lw
