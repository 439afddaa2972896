#include "BusServer.h"

#include <gio/gio.h>

#include <chrono>
#include <stdexcept>

namespace lw::test {

namespace {

// Quits the loop from inside it, so that a quit asked before the loop runs is not lost.
void quitWithin(GMainContext* context, GMainLoop* loop) {
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
}

}  // namespace

BusServer::BusServer(const std::string& busAddress, const char* name, const char* introspection,
                     std::vector<Object> objects, const GDBusInterfaceVTable* vtable, void* owner)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this, busAddress, served = std::string(name), description = std::string(introspection),
                         objects = std::move(objects), vtable, owner] {
    serve(busAddress, served, description, objects, vtable, owner);
  });
  std::unique_lock lock(mutex_);
  const bool started = ready_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
  if (!started || !failure_.empty()) {
    const std::string failure = failure_;
    lock.unlock();
    quitWithin(context_, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error(std::string("the stand-in for ") + name + " did not start: " + failure);
  }
}

BusServer::~BusServer() {
  quitWithin(context_, loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusServer::serve(const std::string& busAddress, const std::string& name, const std::string& introspection,
                      const std::vector<Object>& objects, const GDBusInterfaceVTable* vtable, void* owner) {
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection.c_str(), &error);
  std::vector<guint> registrations;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  bool serving = connection != nullptr && node != nullptr;
  for (const Object& object : objects) {
    if (!serving) break;
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, object.interface);
    const guint id = g_dbus_connection_register_object(connection, object.path, info, vtable, owner, nullptr, &error);
    if (id != 0) registrations.push_back(id);
    serving = id != 0;
  }
  if (serving) {
    // Do not queue: the name is ours now, or the test is wrong about who serves it.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr,
        &error);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    serving = result == 1;
  }
  {
    const std::lock_guard lock(mutex_);
    if (!serving) failure_ = error != nullptr ? error->message : "the name is taken";
    started_ = true;
  }
  ready_.notify_all();
  g_clear_error(&error);
  if (serving) g_main_loop_run(loop_);

  if (connection != nullptr) {
    for (const guint id : registrations) g_dbus_connection_unregister_object(connection, id);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  if (node != nullptr) g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context_);
}

}  // namespace lw::test
