#pragma once

// Notifications through the desktop's notification server (org.freedesktop.Notifications on the
// session bus). The desktop has no per-application authorization: the application may post
// whenever a server owns the name or the bus can start one, and the state is unavailable
// otherwise (no server, no session bus). Every bus call runs on the blocking pool over a
// connection of its own, bounded by a timeout.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "app/NotificationAuthorizationServicing.h"
#include "app/SettingsPageOpening.h"

namespace lw {

class AppLocalization;

struct FreedesktopNotificationOptions {
  // The session bus address; empty for the user's own session bus.
  std::string busAddress;
  std::string applicationName = "Lumenwarden Companion";
  // The desktop entry the server may take the icon and settings from.
  std::string desktopEntry = "com.lumenwarden.companion";
  std::chrono::milliseconds callTimeout{5000};
};

// Sends one notification; throws std::system_error when the bus or the server refuses it.
void sendFreedesktopNotification(const FreedesktopNotificationOptions& options,
                                 const RecordingNotificationContent& content);
// Whether a server owns the name or the bus can start one; unavailable without a bus.
NotificationAuthorizationState readFreedesktopNotificationAuthorization(const FreedesktopNotificationOptions& options);

class FreedesktopNotificationService final : public NotificationAuthorizationServicing {
 public:
  // The localization is read on the core queue only; it outlives the service. `settings` opens
  // the desktop's notification page; null opens nothing.
  FreedesktopNotificationService(asio::any_io_executor mainExecutor, asio::any_io_executor blocking,
                                 const AppLocalization& localization, FreedesktopNotificationOptions options,
                                 std::shared_ptr<SettingsPageOpening> settings);

  asio::awaitable<NotificationAuthorizationState> authorizationState() override;
  // The desktop never asks the user: the answer is the state as it is.
  asio::awaitable<NotificationAuthorizationState> requestAuthorization() override;
  // The desktop's own notification settings, where it has a page for them.
  asio::awaitable<void> openSettings() override;
  asio::awaitable<void> deliver(RecordingNotificationKind kind, bool playsSound) override;

 private:
  const asio::any_io_executor mainExecutor_;
  const asio::any_io_executor blocking_;
  const AppLocalization& localization_;
  const FreedesktopNotificationOptions options_;
  const std::shared_ptr<SettingsPageOpening> settings_;
};

}  // namespace lw
