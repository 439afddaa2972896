#pragma once

// The desktop's light or dark preference through the settings portal: "color-scheme" of
// "org.freedesktop.appearance" (1 prefers dark, 2 prefers light, 0 no preference), read at start
// and followed through the portal's SettingChanged signal. Without a portal, or while it states
// no preference, the application palette decides (the desktop's Qt platform theme keeps it in
// step with the desktop), and its changes are followed. GUI thread only.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

#include <functional>
#include <optional>

#include "ui/DesktopColorScheme.h"

namespace lw {

class FreedesktopColorScheme final : public QObject, public DesktopColorScheme {
  Q_OBJECT

 public:
  // `bus`: the session bus, where the portal lives; a bus that is not connected leaves the
  // palette to decide.
  explicit FreedesktopColorScheme(QDBusConnection bus);
  ~FreedesktopColorScheme() override;

  bool prefersDark() const override;
  void setChangeHandler(std::function<void()> changed) override;

  // The portal's value as last read or announced; nothing before its answer, or without one.
  std::optional<unsigned> portalValue() const { return portalValue_; }

 private Q_SLOTS:
  void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void take(std::optional<unsigned> value);

  QDBusConnection bus_;
  std::optional<unsigned> portalValue_;
  bool lastPrefersDark_ = false;
  std::function<void()> changed_;
};

}  // namespace lw
