#include "platform/dbus/FreedesktopNotificationService.h"

#include <systemd/sd-bus.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <system_error>

#include "core/async/BlockingService.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

void check(int result, const char* what) {
  if (result < 0) throw std::system_error(-result, std::generic_category(), what);
}

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Frees the error's texts; they name the bus's refusal and never carry our data.
class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &error_; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

Bus openBus(const FreedesktopNotificationOptions& options) {
  sd_bus* raw = nullptr;
  if (options.busAddress.empty()) {
    check(sd_bus_open_user(&raw), "open session bus");
  } else {
    check(sd_bus_new(&raw), "new bus");
    Bus pending(raw);
    check(sd_bus_set_address(raw, options.busAddress.c_str()), "bus address");
    check(sd_bus_set_bus_client(raw, 1), "bus client");
    check(sd_bus_start(raw), "connect to bus");
    raw = pending.release();
  }
  Bus bus(raw);
  check(sd_bus_set_method_call_timeout(raw, static_cast<std::uint64_t>(options.callTimeout.count()) * 1000),
        "bus timeout");
  return bus;
}

bool nameHasOwner(sd_bus* bus) {
  BusError error;
  sd_bus_message* reply = nullptr;
  check(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", error.get(), &reply, "s", kNotificationsName),
        "NameHasOwner");
  Message owned(reply);
  int has = 0;
  check(sd_bus_message_read(reply, "b", &has), "read NameHasOwner");
  return has != 0;
}

bool nameIsActivatable(sd_bus* bus) {
  BusError error;
  sd_bus_message* reply = nullptr;
  check(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", error.get(), &reply, ""),
        "ListActivatableNames");
  Message owned(reply);
  check(sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "s"), "read names");
  bool found = false;
  const char* name = nullptr;
  int result = 0;
  while ((result = sd_bus_message_read(reply, "s", &name)) > 0) {
    if (std::string_view(name) == kNotificationsName) found = true;
  }
  check(result, "read name");
  return found;
}

}  // namespace

NotificationAuthorizationState readFreedesktopNotificationAuthorization(const FreedesktopNotificationOptions& options) {
  try {
    Bus bus = openBus(options);
    return nameHasOwner(bus.get()) || nameIsActivatable(bus.get()) ? NotificationAuthorizationState::authorized
                                                                   : NotificationAuthorizationState::unavailable;
  } catch (const std::system_error&) {
    return NotificationAuthorizationState::unavailable;
  }
}

void sendFreedesktopNotification(const FreedesktopNotificationOptions& options,
                                 const RecordingNotificationContent& content) {
  Bus bus = openBus(options);
  sd_bus_message* raw = nullptr;
  check(sd_bus_message_new_method_call(bus.get(), &raw, kNotificationsName, kNotificationsPath, kNotificationsName,
                                       "Notify"),
        "new Notify");
  Message call(raw);
  // app_name, replaces_id, app_icon, summary, body, actions.
  check(sd_bus_message_append(raw, "susss", options.applicationName.c_str(), std::uint32_t{0}, "",
                              content.title.c_str(), content.body.c_str()),
        "append Notify");
  check(sd_bus_message_append_strv(raw, nullptr), "append actions");
  check(sd_bus_message_open_container(raw, SD_BUS_TYPE_ARRAY, "{sv}"), "open hints");
  check(sd_bus_message_append(raw, "{sv}", "desktop-entry", "s", options.desktopEntry.c_str()), "desktop-entry");
  if (content.playsSound) {
    check(sd_bus_message_append(raw, "{sv}", "sound-name", "s", "message-new-instant"), "sound-name");
  } else {
    check(sd_bus_message_append(raw, "{sv}", "suppress-sound", "b", 1), "suppress-sound");
  }
  check(sd_bus_message_close_container(raw), "close hints");
  check(sd_bus_message_append(raw, "i", std::int32_t{-1}), "append timeout");
  BusError error;
  sd_bus_message* reply = nullptr;
  check(sd_bus_call(bus.get(), raw, 0, error.get(), &reply), "Notify");
  Message owned(reply);
}

FreedesktopNotificationService::FreedesktopNotificationService(asio::any_io_executor mainExecutor,
                                                               asio::any_io_executor blocking,
                                                               const AppLocalization& localization,
                                                               FreedesktopNotificationOptions options,
                                                               std::shared_ptr<SettingsPageOpening> settings)
    : mainExecutor_(std::move(mainExecutor)),
      blocking_(std::move(blocking)),
      localization_(localization),
      options_(std::move(options)),
      settings_(std::move(settings)) {}

asio::awaitable<NotificationAuthorizationState> FreedesktopNotificationService::authorizationState() {
  // Built in a statement of its own: g++ 12 destroys a temporary with members twice when it
  // stands in a full-expression with co_await.
  auto read = [options = options_] { return readFreedesktopNotificationAuthorization(options); };
  co_return co_await runBlocking(blocking_, std::move(read));
}

asio::awaitable<NotificationAuthorizationState> FreedesktopNotificationService::requestAuthorization() {
  co_return co_await authorizationState();
}

asio::awaitable<void> FreedesktopNotificationService::openSettings() {
  if (settings_) co_await settings_->open(SettingsPage::notifications);
}

asio::awaitable<void> FreedesktopNotificationService::deliver(RecordingNotificationKind kind, bool playsSound) {
  if (co_await authorizationState() != NotificationAuthorizationState::authorized) co_return;
  // The language in force is read where it lives.
  co_await asio::post(mainExecutor_, asio::use_awaitable);
  RecordingNotificationContent content =
      makeRecordingNotificationContent(kind, playsSound, localization_.effectiveLanguage(), localization_);
  auto send = [options = options_, content = std::move(content)] {
    try {
      sendFreedesktopNotification(options, content);
    } catch (const std::system_error&) {
      // A refused notification is dropped: nothing waits for it.
    }
  };
  co_await runBlocking(blocking_, std::move(send));
}

}  // namespace lw
