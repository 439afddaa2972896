/*
 * Runs the notification service against a real message bus private to each test, with a fake
 * server that joins and leaves that bus as the test needs. The fixture supplies the bus, the event
 * loop, the localization and a recorder of opened settings pages, and builds services from them.
 * Each asynchronous call is completed on the fixture's context before the next step, so a test can
 * change the language or the server between calls. The tests then check the authorization states
 * returned, the notifications the server kept, or the pages opened.
 */
#include "platform/dbus/FreedesktopNotificationService.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/FakeNotificationServer.h"
#include "support/InMemoryUserDefaults.h"
#include "support/PrivateSessionBus.h"
#include "support/RecordingSettingsPages.h"
#include "support/TempDirectory.h"
#include "support/async/Complete.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

class FreedesktopNotificationServiceTest : public ::testing::Test {
 protected:
  FreedesktopNotificationServiceTest() {
    // The bus is given this directory, so it has to be created first; that is why the bus is made
    // in the constructor's body.
    std::filesystem::create_directories(temp.path() / "run");
    bus = std::make_unique<test::PrivateSessionBus>(temp.path(), temp.path() / "run");
  }

  FreedesktopNotificationOptions options() const {
    FreedesktopNotificationOptions options;
    options.busAddress = bus->address();
    return options;
  }

  std::unique_ptr<FreedesktopNotificationService> makeService() {
    // Both executors belong to the fixture's one context, so work posted to either runs only while
    // a test drives that context.
    return std::make_unique<FreedesktopNotificationService>(context.get_executor(), context.get_executor(),
                                                            *localization, options(), pages);
  }

  // Declared before the bus, so it is destroyed after it and the directory outlives the bus that
  // uses it.
  test::TempDirectory temp;
  std::shared_ptr<test::RecordingSettingsPages> pages = std::make_shared<test::RecordingSettingsPages>();
  std::unique_ptr<test::PrivateSessionBus> bus;
  asio::io_context context;
  // With no preference stored, en-US is the only language offered; the defaults live in memory, so
  // a preference set by one test does not reach another.
  std::unique_ptr<AppLocalization> localization = std::make_unique<AppLocalization>(
      std::make_shared<test::InMemoryUserDefaults>(), std::vector<std::string>{"en-US"},
      LocalizationTables::load(LW_RESOURCES_DIR));
};

TEST_F(FreedesktopNotificationServiceTest, AuthorizationFollowsTheServersPresence) {
  auto service = makeService();
  EXPECT_EQ(test::complete(context, service->authorizationState()), NotificationAuthorizationState::unavailable);
  EXPECT_EQ(test::complete(context, service->requestAuthorization()), NotificationAuthorizationState::unavailable);
  {
    // The block bounds the server's life: its end takes the server off the bus, and the same
    // service must then report unavailable again.
    test::FakeNotificationServer server(bus->address());
    EXPECT_EQ(test::complete(context, service->authorizationState()), NotificationAuthorizationState::authorized);
    EXPECT_EQ(test::complete(context, service->requestAuthorization()), NotificationAuthorizationState::authorized);
  }
  EXPECT_EQ(test::complete(context, service->authorizationState()), NotificationAuthorizationState::unavailable);
}

TEST_F(FreedesktopNotificationServiceTest, NotificationsAreDeliveredInTheLanguageInForce) {
  test::FakeNotificationServer server(bus->address());
  auto service = makeService();
  // Set after the service was built, so a language fixed at construction would fail the checks
  // below.
  localization->setPreference(AppLanguagePreference::swissGerman);
  test::complete(context, service->deliver(RecordingNotificationKind::uploadFailed, true));
  localization->setPreference(AppLanguagePreference::french);
  test::complete(context, service->deliver(RecordingNotificationKind::started, false));

  std::vector<test::ReceivedNotification> received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].applicationName, "Lumenwarden Companion");
  EXPECT_EQ(received[0].summary,
            localization->string("notification.recording.title", AppLanguagePreference::swissGerman));
  EXPECT_EQ(received[0].body, "Eine Aufnahme konnte nicht hochgeladen werden.");
  // Delivered with true, the notification names a sound and has no suppress-sound hint; the
  // second, delivered with false, has the reverse.
  EXPECT_EQ(received[0].hints.at("sound-name"), "message-new-instant");
  EXPECT_FALSE(received[0].hints.contains("suppress-sound"));
  EXPECT_EQ(received[0].hints.at("desktop-entry"), "com.lumenwarden.companion");

  EXPECT_EQ(received[1].body, "Enregistrement démarré.");
  EXPECT_EQ(received[1].hints.at("suppress-sound"), "true");
  EXPECT_FALSE(received[1].hints.contains("sound-name"));
}

TEST_F(FreedesktopNotificationServiceTest, WithoutAServerOrABusNothingIsPostedAndNothingFails) {
  auto service = makeService();
  test::complete(context, service->deliver(RecordingNotificationKind::stopped, true));
  test::complete(context, service->openSettings());
  EXPECT_EQ(pages->opened, std::vector<SettingsPage>{SettingsPage::notifications});

  // The bus itself is missing here, whereas above it ran without a server: no socket was made at
  // this path.
  FreedesktopNotificationOptions gone = options();
  gone.busAddress = "unix:path=" + (temp.path() / "run" / "no-bus").string();
  FreedesktopNotificationService unreachable(context.get_executor(), context.get_executor(), *localization, gone,
                                             nullptr);
  EXPECT_EQ(test::complete(context, unreachable.authorizationState()), NotificationAuthorizationState::unavailable);
  test::complete(context, unreachable.deliver(RecordingNotificationKind::stopped, true));

  // A server that appears later gets only what is sent from then on.
  test::FakeNotificationServer server(bus->address());
  test::complete(context, service->deliver(RecordingNotificationKind::pairingSucceeded, false));
  // Had the earlier "stopped" notification been queued for a later server, this would be two.
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].summary, "Lumenwarden Companion connected");
}

}  // namespace
}  // namespace lw
