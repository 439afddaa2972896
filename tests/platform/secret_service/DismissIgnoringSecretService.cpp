#include "DismissIgnoringSecretService.h"

#include <gio/gio.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace lw::test {

namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kItemPath = "/org/freedesktop/secrets/collection/login/1";
constexpr const char* kPromptPath = "/org/freedesktop/secrets/prompt/p1";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";

constexpr const char* kIntrospection = R"(<node>
  <interface name='org.freedesktop.Secret.Service'>
    <method name='OpenSession'>
      <arg type='s' direction='in'/><arg type='v' direction='in'/>
      <arg type='v' direction='out'/><arg type='o' direction='out'/>
    </method>
    <method name='SearchItems'>
      <arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/><arg type='ao' direction='out'/>
    </method>
    <method name='Unlock'>
      <arg type='ao' direction='in'/><arg type='ao' direction='out'/><arg type='o' direction='out'/>
    </method>
    <property name='Collections' type='ao' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Item'>
    <method name='Delete'><arg type='o' direction='out'/></method>
    <property name='Locked' type='b' access='read'/>
    <property name='Attributes' type='a{ss}' access='read'/>
    <property name='Label' type='s' access='read'/>
    <property name='Created' type='t' access='read'/>
    <property name='Modified' type='t' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Prompt'>
    <method name='Prompt'><arg type='s' direction='in'/></method>
    <method name='Dismiss'/>
    <signal name='Completed'><arg type='b'/><arg type='v'/></signal>
  </interface>
  <interface name='org.freedesktop.Secret.Session'>
    <method name='Close'/>
  </interface>
</node>)";

GVariant* objectPaths(const std::vector<const char*>& paths) {
  return g_variant_new_objv(paths.data(), static_cast<gssize>(paths.size()));
}

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* service = static_cast<DismissIgnoringSecretService*>(data);
  const std::string_view name = method;
  if (std::string_view(interface) == "org.freedesktop.Secret.Service") {
    if (name == "OpenSession") {
      const gchar* algorithm = nullptr;
      g_variant_get_child(parameters, 0, "&s", &algorithm);
      if (std::string_view(algorithm) != "plain") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   "plain only");
        return;
      }
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")),
                                                          kSessionPath));
      return;
    }
    if (name == "SearchItems") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ao@ao)", objectPaths({}), objectPaths({kItemPath})));
      return;
    }
    if (name == "Unlock") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aoo)", objectPaths({}), kPromptPath));
      return;
    }
  }
  if (std::string_view(interface) == "org.freedesktop.Secret.Prompt") {
    // Neither answer completes the prompt: no Completed signal is ever sent.
    if (name == "Prompt") service->countPrompt();
    if (name == "Dismiss") service->countDismissal();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::string_view(interface) == "org.freedesktop.Secret.Session" && name == "Close") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", "not here");
}

GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* property,
                        GError**, gpointer) {
  const std::string_view name = property;
  if (std::string_view(interface) == "org.freedesktop.Secret.Service") return objectPaths({kCollectionPath});
  if (name == "Locked") return g_variant_new_boolean(TRUE);
  if (name == "Attributes") return g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0);
  if (name == "Label") return g_variant_new_string("stand-in item");
  return g_variant_new_uint64(0);
}

constexpr GDBusInterfaceVTable kVTable{onMethodCall, onGetProperty, nullptr, {}};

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

DismissIgnoringSecretService::DismissIgnoringSecretService(const std::string& busAddress)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this, busAddress] { serve(busAddress); });
  std::unique_lock lock(mutex_);
  const bool started = ready_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
  if (!started || !failure_.empty()) {
    lock.unlock();
    quitWithin(context_, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error("the stand-in Secret Service did not start: " + failure_);
  }
}

DismissIgnoringSecretService::~DismissIgnoringSecretService() {
  quitWithin(context_, loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

int DismissIgnoringSecretService::awaitDismissals(int count) const {
  // A cancelled call sends its Dismiss without waiting for it: it may still be on its way.
  for (int round = 0; round < 500 && dismissals_.load() < count; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return dismissals_.load();
}

void DismissIgnoringSecretService::serve(const std::string& busAddress) {
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  std::vector<guint> registrations;
  const auto registerAt = [&](const char* path, const char* interface) {
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, interface);
    const guint id = g_dbus_connection_register_object(connection_, path, info, &kVTable, this, nullptr, &error);
    if (id != 0) registrations.push_back(id);
    return id != 0;
  };
  connection_ = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  bool serving = connection_ != nullptr && registerAt(kServicePath, "org.freedesktop.Secret.Service") &&
                 registerAt(kItemPath, "org.freedesktop.Secret.Item") &&
                 registerAt(kPromptPath, "org.freedesktop.Secret.Prompt") &&
                 registerAt(kSessionPath, "org.freedesktop.Secret.Session");
  if (serving) {
    // Do not queue: the name is ours now, or the test is wrong about who serves it.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5'000,
        nullptr, &error);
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

  if (connection_ != nullptr) {
    for (const guint id : registrations) g_dbus_connection_unregister_object(connection_, id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (node != nullptr) g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context_);
}

}  // namespace lw::test
