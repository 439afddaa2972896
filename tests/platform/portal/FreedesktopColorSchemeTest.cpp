// The desktop's colour scheme from the settings portal, over a real session bus of the test's
// own on which the test serves the portal's Settings interface: the first reading, the changes it
// announces, and the application palette where the portal states nothing or is not there.

#include "platform/portal/FreedesktopColorScheme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusVariant>
#include <QPalette>
#include <QTest>

#include <chrono>
#include <memory>

#include "support/PrivateSessionBus.h"
#include "support/TempDirectory.h"
#include "support/qt/OffscreenQtEnvironment.h"

namespace lw {
namespace {

[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::OffscreenQtEnvironment());

constexpr int kGenerousMs = 20000;

// The portal's Settings interface as xdg-desktop-portal serves it: "Read" answers the value
// wrapped in one variant more, "SettingChanged" announces a change.
class PortalSettings final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  explicit PortalSettings(QObject* parent) : QDBusAbstractAdaptor(parent) {}

  unsigned scheme = 0;

  void announce(unsigned value) {
    scheme = value;
    Q_EMIT SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                          QDBusVariant(QVariant::fromValue(value)));
  }

 public Q_SLOTS:
  QDBusVariant Read(const QString& group, const QString& key) {
    if (group == QStringLiteral("org.freedesktop.appearance") && key == QStringLiteral("color-scheme")) {
      return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
    }
    return QDBusVariant(QVariant());
  }

 Q_SIGNALS:
  void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

class FreedesktopColorSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp.path() / "run");
    bus = std::make_unique<test::PrivateSessionBus>(temp.path(), temp.path() / "run");
    QApplication::setPalette(palette(false));
  }
  void TearDown() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    QApplication::setPalette(palette(false));
  }

  // Serves the portal on the bus until the test ends.
  PortalSettings* servePortal(unsigned scheme) {
    QDBusConnection connection =
        QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("portal"));
    EXPECT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
    portalObject = std::make_unique<QObject>();
    auto* settings = new PortalSettings(portalObject.get());
    settings->scheme = scheme;
    EXPECT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portalObject.get()));
    EXPECT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    return settings;
  }

  QDBusConnection client() {
    return QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("client"));
  }

  static QPalette palette(bool dark) {
    QPalette p;
    p.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(240, 240, 240));
    return p;
  }

  test::TempDirectory temp;
  std::unique_ptr<test::PrivateSessionBus> bus;
  std::unique_ptr<QObject> portalObject;
};

TEST_F(FreedesktopColorSchemeTest, ThePortalsPreferenceIsReadAndFollowed) {
  PortalSettings* portal = servePortal(1);
  FreedesktopColorScheme scheme(client());
  int changes = 0;
  scheme.setChangeHandler([&] { ++changes; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return scheme.portalValue().has_value(); }, kGenerousMs));
  EXPECT_TRUE(scheme.prefersDark());
  EXPECT_EQ(changes, 1);

  portal->announce(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return changes == 2; }, kGenerousMs));
  EXPECT_FALSE(scheme.prefersDark());

  // No preference: the palette decides, and its changes are followed.
  portal->announce(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return scheme.portalValue() == 0u; }, kGenerousMs));
  EXPECT_FALSE(scheme.prefersDark());
  QApplication::setPalette(palette(true));
  EXPECT_TRUE(scheme.prefersDark());
  EXPECT_EQ(changes, 3);

  // A stated preference wins over the palette.
  portal->announce(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return changes == 4; }, kGenerousMs));
  EXPECT_FALSE(scheme.prefersDark());
}

TEST_F(FreedesktopColorSchemeTest, WithoutAPortalThePaletteDecides) {
  FreedesktopColorScheme scheme(client());
  int changes = 0;
  scheme.setChangeHandler([&] { ++changes; });
  EXPECT_FALSE(scheme.prefersDark());
  QApplication::setPalette(palette(true));
  EXPECT_TRUE(scheme.prefersDark());
  EXPECT_EQ(changes, 1);
  // The unanswered reading changes nothing when it fails.
  QTest::qWait(200);
  EXPECT_FALSE(scheme.portalValue());
  EXPECT_TRUE(scheme.prefersDark());

  // Not even a bus: the palette still decides.
  FreedesktopColorScheme unconnected(QDBusConnection(QStringLiteral("nowhere")));
  EXPECT_TRUE(unconnected.prefersDark());
}

}  // namespace
}  // namespace lw

#include "FreedesktopColorSchemeTest.moc"
