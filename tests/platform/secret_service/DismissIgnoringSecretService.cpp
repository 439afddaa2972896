#include "DismissIgnoringSecretService.h"

#include <gio/gio.h>

#include <chrono>
#include <string_view>
#include <thread>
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

}  // namespace

DismissIgnoringSecretService::DismissIgnoringSecretService(const std::string& busAddress)
    : server_(busAddress, "org.freedesktop.secrets", kIntrospection,
              {{kServicePath, "org.freedesktop.Secret.Service"},
               {kItemPath, "org.freedesktop.Secret.Item"},
               {kPromptPath, "org.freedesktop.Secret.Prompt"},
               {kSessionPath, "org.freedesktop.Secret.Session"}},
              &kVTable, this) {}

int DismissIgnoringSecretService::awaitDismissals(int count) const {
  // A cancelled call sends its Dismiss without waiting for it: it may still be on its way.
  for (int round = 0; round < 500 && dismissals_.load() < count; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return dismissals_.load();
}

}  // namespace lw::test
