#include "platform/portal/FreedesktopColorScheme.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include <utility>

namespace lw {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

constexpr unsigned kPrefersDark = 1;
constexpr unsigned kPrefersLight = 2;

// "Read" wraps the value in one variant more than "ReadOne" and the signal do.
std::optional<unsigned> schemeOf(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const unsigned scheme = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return scheme;
}

bool paletteIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5; }

}  // namespace

FreedesktopColorScheme::FreedesktopColorScheme(QDBusConnection bus) : bus_(std::move(bus)) {
  lastPrefersDark_ = prefersDark();
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(this);
  if (!bus_.isConnected()) return;
  // The slot's argument types are looked up by name: QDBusVariant's must be known by then.
  qRegisterMetaType<QDBusVariant>("QDBusVariant");
  bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
               SLOT(settingChanged(QString, QString, QDBusVariant)));
  // Asked without waiting: a bus that has to start the portal first must not hold the window up.
  QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  read << kGroup << kKey;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    QDBusPendingReply<QDBusVariant> reply = *call;
    // A value that a signal brought meanwhile is newer than this answer.
    if (!reply.isError() && !portalValue_) take(schemeOf(reply.argumentAt(0)));
    call->deleteLater();
  });
}

FreedesktopColorScheme::~FreedesktopColorScheme() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeEventFilter(this);
}

bool FreedesktopColorScheme::prefersDark() const {
  if (portalValue_ == kPrefersDark) return true;
  if (portalValue_ == kPrefersLight) return false;
  return paletteIsDark();
}

void FreedesktopColorScheme::setChangeHandler(std::function<void()> changed) { changed_ = std::move(changed); }

void FreedesktopColorScheme::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
  if (group != kGroup || key != kKey) return;
  std::optional<unsigned> scheme = schemeOf(value.variant());
  // Every answer counts as known, so that a slow first reading cannot overwrite it.
  take(scheme ? scheme : std::optional<unsigned>(0));
}

bool FreedesktopColorScheme::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() &&
      (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
    take(portalValue_);
  }
  return QObject::eventFilter(watched, event);
}

void FreedesktopColorScheme::take(std::optional<unsigned> value) {
  portalValue_ = value;
  const bool dark = prefersDark();
  if (dark == lastPrefersDark_) return;
  lastPrefersDark_ = dark;
  if (changed_) changed_();
}

}  // namespace lw
