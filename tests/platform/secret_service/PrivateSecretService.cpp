#include "PrivateSecretService.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "support/ChildProcess.h"

namespace lw::test {

namespace {

constexpr int kStartTimeoutMs = 10'000;
constexpr int kStopTimeoutMs = 5'000;
constexpr const char* kKeyringPassword = "lumenwarden-test-keyring";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

// A call to the keyring daemon that must succeed.
GVariant* callKeyring(GDBusConnection* connection, const char* interface, const char* method, GVariant* parameters,
                      const GVariantType* reply) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                 interface, method, parameters, reply, G_DBUS_CALL_FLAGS_NONE, 10'000,
                                                 nullptr, &error);
  if (answer == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error(std::string("the keyring daemon refused ") + method + ": " + message);
  }
  return answer;
}

}  // namespace

PrivateSecretService::PrivateSecretService() {
  namespace fs = std::filesystem;
  for (const char* sub : {"home", "run", "home/.config", "home/.local/share", "home/.cache"}) {
    fs::create_directories(root_.path() / sub);
    fs::permissions(root_.path() / sub, fs::perms::owner_all);
  }
  bus_ = std::make_unique<PrivateSessionBus>(root_.path(), root_.path() / "run");
  busAddress_ = bus_->address();

  // libsecret reaches the Secret Service over this process's session bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
  GError* error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection_ == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot connect to the private bus: " + message);
  }
  // GLib ends the process when its session bus goes away; here that happens on purpose.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);

  startKeyring();
}

PrivateSecretService::~PrivateSecretService() {
  stopKeyring();
  bus_.reset();
  if (connection_ != nullptr) g_object_unref(connection_);
}

void PrivateSecretService::startKeyring() {
  const std::string home = (root_.path() / "home").string();
  const std::string log = (root_.path() / "keyring.log").string();
  const std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home,
      "XDG_RUNTIME_DIR=" + (root_.path() / "run").string(),
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
  };
  // --unlock reads the login keyring's password from standard input (and creates the keyring
  // with it the first time).
  int password[2];
  if (::pipe2(password, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  keyring_ =
      spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
            environment, log, password[0]);
  ::close(password[0]);
  std::string_view text = kKeyringPassword;
  bool written =
      ::write(password[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(password[1]);
  if (!written) throw std::runtime_error("gnome-keyring-daemon did not take its password");

  pid_t wait = spawn({"/usr/bin/gdbus", "wait", "--session", "--timeout",
                      std::to_string(kStartTimeoutMs / 1000), "org.freedesktop.secrets"},
                     environment, log);
  int status = reap(wait, kStartTimeoutMs + kStopTimeoutMs);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("gnome-keyring-daemon did not appear on the bus; see " + log);
  }
}

void PrivateSecretService::lockLoginKeyring() {
  const char* collections[] = {kLoginCollection};
  g_variant_unref(callKeyring(connection_, "org.freedesktop.Secret.Service", "Lock",
                              g_variant_new("(@ao)", g_variant_new_objv(collections, 1)), G_VARIANT_TYPE("(aoo)")));
}

void PrivateSecretService::unlockLoginKeyringWithoutPrompt() {
  // A plain session: the password goes over the test's own bus.
  GVariant* opened = callKeyring(connection_, "org.freedesktop.Secret.Service", "OpenSession",
                                 g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", nullptr, &session);
  const std::string_view password = kKeyringPassword;
  GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
                                   "text/plain");
  GVariant* unlocked = callKeyring(connection_, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                   "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLoginCollection, secret),
                                   nullptr);
  g_variant_unref(unlocked);
  g_variant_unref(opened);
}

bool PrivateSecretService::keyringRunning() {
  if (keyring_ <= 0) return false;
  int status = 0;
  if (::waitpid(keyring_, &status, WNOHANG) == 0) return true;
  keyring_ = -1;
  return false;
}

void PrivateSecretService::pauseKeyring() {
  if (keyring_ > 0) ::kill(keyring_, SIGSTOP);
}

void PrivateSecretService::resumeKeyring() {
  if (keyring_ > 0) ::kill(keyring_, SIGCONT);
}

void PrivateSecretService::stopKeyring() {
  if (keyring_ <= 0) return;
  resumeKeyring();  // a paused daemon would not see its termination
  terminate(keyring_, kStopTimeoutMs);
  keyring_ = -1;
}

}  // namespace lw::test
