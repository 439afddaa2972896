/*
 * Stands in for the desktop's notification service on a given bus and keeps what it is sent for
 * the test to look at. The constructor connects, registers the object, takes the well-known name
 * and only then starts a thread that handles the bus. Calls arrive there through the method table,
 * and a notification is unpacked and stored under a lock, from where the test thread reads copies.
 * After construction the bus belongs to that thread until it is joined.
 */
#include "platform/dbus/FakeNotificationServer.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <stdexcept>

namespace lw::test {
namespace {

void check(int result, const char* what) {
  if (result < 0) throw std::runtime_error(std::string("fake notification server: ") + what);
}

int readHints(sd_bus_message* message, std::map<std::string, std::string>& hints) {
  int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  // Positive for an entry, zero at the array's end and negative on error, hence the second check
  // after the loop.
  while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(message, "s", &key)) < 0) return r;
    char type = 0;
    const char* contents = nullptr;
    // Looks at the variant's content type without moving on. Strings and booleans are kept, the
    // latter as "true" or "false". Others must still be skipped, or the entry could not be left.
    if ((r = sd_bus_message_peek_type(message, &type, &contents)) < 0) return r;
    if (contents != nullptr && std::string_view(contents) == "s") {
      const char* value = nullptr;
      if ((r = sd_bus_message_read(message, "v", "s", &value)) < 0) return r;
      hints[key] = value;
    } else if (contents != nullptr && std::string_view(contents) == "b") {
      int value = 0;
      if ((r = sd_bus_message_read(message, "v", "b", &value)) < 0) return r;
      hints[key] = value != 0 ? "true" : "false";
    } else {
      if ((r = sd_bus_message_skip(message, "v")) < 0) return r;
    }
    if ((r = sd_bus_message_exit_container(message)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

int notify(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* server = static_cast<FakeNotificationServer*>(userdata);
  ReceivedNotification notification;
  const char* app = nullptr;
  std::uint32_t replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  // Arguments can only be read in the order of the signature, so the unused actions are skipped
  // before the hints. The strings belong to the message and are copied into the notification
  // below.
  int r = sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0) return r;
  if ((r = sd_bus_message_skip(message, "as")) < 0) return r;
  if ((r = readHints(message, notification.hints)) < 0) return r;
  std::int32_t timeout = 0;
  if ((r = sd_bus_message_read(message, "i", &timeout)) < 0) return r;
  notification.applicationName = app;
  notification.summary = summary;
  notification.body = body;
  // Stored before the reply goes out, so a caller that has its reply finds the notification in
  // received(). The id in the reply is 1 each time.
  server->add(std::move(notification));
  return sd_bus_reply_method_return(message, "u", std::uint32_t{1});
}

int capabilities(sd_bus_message* message, void*, sd_bus_error*) {
  const char* list[] = {"body", "sound", nullptr};
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(message, &reply);
  if (r < 0) return r;
  r = sd_bus_message_append_strv(reply, const_cast<char**>(list));
  // With a null bus, the reply goes out on the bus the message belongs to. The reference is
  // dropped whether or not sending worked.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int information(sd_bus_message* message, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(message, "ssss", "fake", "lumenwarden-test", "1", "1.2");
}

// The signatures must agree with what the handlers read and reply: sd-bus checks calls against
// them before a handler runs.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", information, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeNotificationServer::FakeNotificationServer(const std::string& busAddress) {
  sd_bus* bus = nullptr;
  check(sd_bus_new(&bus), "new");
  bus_ = bus;
  check(sd_bus_set_address(bus, busAddress.c_str()), "address");
  check(sd_bus_set_bus_client(bus, 1), "client");
  check(sd_bus_start(bus), "start");
  sd_bus_slot* slot = nullptr;
  // Registered before the name is taken, so whoever finds the name also finds the methods. `this`
  // comes back as the handlers' userdata.
  check(sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 kVtable, this),
        "vtable");
  slot_ = slot;
  // Owned before the constructor returns: the test's first question already finds the server.
  check(sd_bus_request_name(bus, "org.freedesktop.Notifications", 0), "name");
  thread_ = std::thread([this] { serve(); });
}

FakeNotificationServer::~FakeNotificationServer() {
  stop_ = true;
  // A bus connection must not be used from two threads at once, so the slot and bus are released
  // only after the join.
  if (thread_.joinable()) thread_.join();
  sd_bus_slot_unref(static_cast<sd_bus_slot*>(slot_));
  sd_bus_flush_close_unref(static_cast<sd_bus*>(bus_));
}

void FakeNotificationServer::serve() {
  auto* bus = static_cast<sd_bus*>(bus_);
  while (!stop_) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    // More may be queued, so the wait is reached only when nothing is left to process.
    if (r > 0) continue;
    // Bounded, so that the destructor's stop is seen.
    if (sd_bus_wait(bus, 50'000) < 0) return;
  }
}

void FakeNotificationServer::add(ReceivedNotification notification) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(notification));
}

std::vector<ReceivedNotification> FakeNotificationServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace lw::test
