/*
 * Plays the desktop side of the keyring daemon's prompt exchange over D-Bus. A BeginPrompting call
 * is answered with PromptReady on the caller's callback object, which leads the daemon to send
 * PerformPrompt. That call is counted, then left pending or refused, and StopPrompting is counted
 * as a withdrawal. The handler and the waiting test share only atomic counters.
 */
#include "UnansweredKeyringPrompter.h"

#include <gio/gio.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace lw::test {

namespace {

constexpr const char* kPrompterPath = "/org/gnome/keyring/Prompter";
constexpr const char* kPrompterInterface = "org.gnome.keyring.internal.Prompter";

constexpr const char* kPrompterIntrospection = R"(<node>
  <interface name='org.gnome.keyring.internal.Prompter'>
    <method name='BeginPrompting'><arg type='o' direction='in'/></method>
    <method name='PerformPrompt'>
      <arg type='o' direction='in'/><arg type='s' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='s' direction='in'/>
    </method>
    <method name='StopPrompting'><arg type='o' direction='in'/></method>
  </interface>
</node>)";

void onPrompterCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* prompter = static_cast<UnansweredKeyringPrompter*>(data);
  const std::string_view name = method;
  // All three methods declare no out arguments, so a null value is the whole reply. The prompt's
  // outcome travels separately, in PromptReady.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "BeginPrompting") {
    // Ready: the daemon goes on to ask for its prompt.
    const gchar* callback = nullptr;
    g_variant_get(parameters, "(&o)", &callback);
    g_dbus_connection_call(connection, sender, callback, "org.gnome.keyring.internal.Prompter.Callback", "PromptReady",
                           g_variant_new("(s@a{sv}s)", "", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), ""),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    return;
  }
  // The password prompt is up now; nobody types, or the user cancels it.
  if (name == "PerformPrompt") {
    // Counted before any refusal is sent, so a daemon reacting to the refusal finds the prompt
    // already in the count.
    prompter->countShown();
    if (prompter->declines()) {
      const gchar* callback = nullptr;
      g_variant_get(parameters, "(&o&s@a{sv}&s)", &callback, nullptr, nullptr, nullptr);
      // The first argument carries the answer: "no" here, empty in the readiness message above. No
      // reply is awaited.
      g_dbus_connection_call(connection, sender, callback, "org.gnome.keyring.internal.Prompter.Callback",
                             "PromptReady",
                             g_variant_new("(s@a{sv}s)", "no", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), ""),
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
  }
  if (name == "StopPrompting") prompter->countWithdrawn();
}

constexpr GDBusInterfaceVTable kPrompterVTable{onPrompterCall, nullptr, nullptr, {}};

}  // namespace

// The server gets `this` during construction, so the user and both counters must be declared, and
// so initialised, before it.
UnansweredKeyringPrompter::UnansweredKeyringPrompter(const std::string& busAddress, User user)
    : user_(user),
      server_(busAddress, "org.gnome.keyring.SystemPrompter", kPrompterIntrospection, {{kPrompterPath, kPrompterInterface}},
              &kPrompterVTable, this) {}

// Polls for about 5 seconds at most (500 rounds of 10 ms). The count is cumulative and withdrawals
// don't lower it, so a second prompt needs `count` 2.
bool UnansweredKeyringPrompter::awaitShown(int count) const {
  for (int round = 0; round < 500 && shown_.load() < count; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return shown_.load() >= count;
}

}  // namespace lw::test
