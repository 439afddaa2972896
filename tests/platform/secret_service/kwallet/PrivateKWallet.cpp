/*
 * Runs a private X server, a session bus and kwalletd5 under one temporary folder, then acts as
 * the user in front of them. The constructor brings these up in dependency order and ends by
 * creating the wallet, so a finished object has an unlocked collection. Requests go to kwalletd5
 * as D-Bus calls on the process's session connection, while its windows are answered with
 * xdotool's clicks and keys. Neither a call's reply nor a typed key counts as success: the methods
 * that lock or unlock poll the collection's Locked property until it has the wanted value, and
 * throw when time runs out.
 */
#include "PrivateKWallet.h"

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/secret_service/AwaitWindow.h"
#include "support/ChildProcess.h"

namespace lw::test {

namespace {

using namespace std::chrono_literals;

constexpr int kToolTimeoutMs = 30'000;
// Bounds the stop of kwalletd5, and is also the margin given to gdbus beyond its own timeout.
constexpr int kStopTimeoutMs = 5'000;
constexpr int kCallTimeoutMs = 10'000;
constexpr std::chrono::seconds kStartTimeout{30};
// Typed twice when the wallet is made and once at each attempt to unlock it, so both places must
// keep using the same constant.
constexpr const char* kPassword = "lumenwarden-test-wallet";
// kCollection in the header ends in this label with its space written as _20: "Default keyring"
// becomes "Default_20keyring". Change the two together, or the Locked queries ask for a path that
// does not exist.
constexpr const char* kWallet = "Default keyring";
// The wizard and the password dialogs: kwalletd5's windows on the screen. They are told by their
// class, their title being in _NET_WM_NAME only, which xdotool's search does not read.
constexpr const char* kDialogClass = "^kwalletd5$";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

// Returns a reference the caller must release with g_variant_unref, and throws instead of
// returning null. Floating `parameters` are consumed by the call. A reply of another type than
// `reply` is an error too; a null `reply` accepts any type.
GVariant* call(GDBusConnection* connection, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* reply) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(connection, name, path, interface, method, parameters, reply,
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (answer == nullptr) {
    // Copied before g_clear_error frees the text it comes from.
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error(std::string("kwalletd5 refused ") + method + ": " + message);
  }
  return answer;
}

}  // namespace

PrivateKWallet::PrivateKWallet() {
  namespace fs = std::filesystem;
  home_ = root_.path() / "home";
  // XDG_RUNTIME_DIR has to be accessible to its owner alone, hence the explicit permissions, which
  // do not depend on the umask.
  for (const fs::path& folder :
       {home_, root_.path() / "run", home_ / ".config", home_ / ".local/share", home_ / ".cache"}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
  }
  // The display and the bus address must be set before the first spawn below: environment()
  // dereferences display_ and copies busAddress_.
  display_ = std::make_unique<PrivateXServer>(root_.path());
  bus_ = std::make_unique<PrivateSessionBus>(root_.path(), root_.path() / "run");
  busAddress_ = bus_->address();

  // libsecret reaches the Secret Service over this process's session bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
  GError* error = nullptr;
  // GLib shares one session connection within the process and takes its address from the
  // environment when it makes it, so the setenv above has to come first.
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection_ == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot connect to the private bus: " + message);
  }
  // GLib ends the process when its session bus goes away; here that happens on purpose.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);

  // The temporary stream is flushed and closed at the end of this statement, so the settings are
  // complete on disk before kwalletd5 starts and reads them.
  std::ofstream(home_ / ".config/kwalletrc") << "[Wallet]\n"
                                                "Enabled=true\n"
                                                "First Use=false\n"
                                                "Use One Wallet=true\n"
                                                // Only the test closes the wallet.
                                                "Close When Idle=false\n"
                                                "Close on Screensaver=false\n"
                                                "Leave Open=true\n"
                                                "Launch Manager=false\n"
                                                "\n[org.freedesktop.secrets]\n"
                                                "apiEnabled=true\n";
  const std::string log = (root_.path() / "kwalletd5.log").string();
  kwalletd_ = spawn({"/usr/bin/kwalletd5"}, environment(), log);
  const pid_t wait = spawn({"/usr/bin/gdbus", "wait", "--session", "--timeout",
                            std::to_string(kStartTimeout.count()), "org.freedesktop.secrets"},
                           environment(), log);
  // 30 s become 30000 ms, plus 5000: reap allows 35000 ms, so gdbus reaches its own timeout first
  // and reports it by its exit status.
  const int status = reap(wait, static_cast<int>(std::chrono::milliseconds(kStartTimeout).count()) + kStopTimeoutMs);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("kwalletd5 did not appear on the bus; see " + log);
  }
  makeWallet();
}

// kwalletd5 goes first, while the bus and display it uses still run. The connection outlives the
// bus, which is harmless because exit-on-close was turned off.
PrivateKWallet::~PrivateKWallet() {
  terminate(kwalletd_, kStopTimeoutMs);
  bus_.reset();
  display_.reset();
  if (connection_ != nullptr) g_object_unref(connection_);
}

// Shared by kwalletd5, gdbus and xdotool, so that they meet on the same bus and display.
std::vector<std::string> PrivateKWallet::environment() const {
  const std::string home = home_.string();
  return {
      "PATH=/usr/bin:/bin",
      "HOME=" + home,
      "XDG_RUNTIME_DIR=" + (root_.path() / "run").string(),
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
      "DISPLAY=" + display_->display(),
      "QT_QPA_PLATFORM=xcb",
      // Nothing answers for accessibility on this bus.
      "QT_ACCESSIBILITY=0",
      "NO_AT_BRIDGE=1",
  };
}

void PrivateKWallet::makeWallet() {
  // The default collection, as libsecret asks for it when there is none: KWallet makes the wallet
  // by its wizard, under the prompt.
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(kWallet));
  GVariant* answer =
      call(connection_, "org.freedesktop.secrets", kServicePath, "org.freedesktop.Secret.Service", "CreateCollection",
           g_variant_new("(a{sv}s)", &properties, "default"), G_VARIANT_TYPE("(oo)"));
  // `prompt` points into `answer`, which therefore stays referenced until the prompt has been
  // called.
  const gchar* prompt = nullptr;
  g_variant_get(answer, "(&o&o)", nullptr, &prompt);
  // The Secret Service returns the path "/" when no prompt is needed.
  if (std::string_view(prompt) != "/") {
    g_variant_unref(call(connection_, "org.freedesktop.secrets", prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                         g_variant_new("(s)", ""), nullptr));
  }
  g_variant_unref(answer);

  if (!awaitDialog(20s)) throw std::runtime_error("KWallet showed no wizard for the new wallet");
  // The wizard's first page: "Classic, blowfish encrypted file", then Finish, clicked where they
  // are. Not Enter: the password dialog that opens would take it too, and make a wallet without a
  // password.
  if (!xdotool({"search", "--onlyvisible", "--classname", kDialogClass, "windowfocus", "--sync", "%1", "mousemove",
                "--window", "%1", "108", "167", "click", "1", "sleep", "0.3", "mousemove", "--window", "%1", "362",
                "336", "click", "1"})) {
    throw std::runtime_error("xdotool could not answer KWallet's wizard");
  }
  // Then the new wallet's password, twice.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // A round that types in vain takes at least 5.5 s, the 500 ms pause and the 5 s wait, so at most
  // six such rounds begin within the 30 s.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    const std::string dialog = newestDialog();
    if (dialog.empty()) continue;
    // xdotool types every argument after "type": each typing is a command of its own.
    xdotool({"windowfocus", "--sync", dialog, "sleep", "0.3", "key", "ctrl+a"});
    xdotool({"type", "--delay", "10", kPassword});
    // Tab moves to the repeat field; ctrl+a selects what an earlier round left there, so that
    // typing replaces it and does not append.
    xdotool({"key", "Tab", "ctrl+a"});
    xdotool({"type", "--delay", "10", kPassword});
    xdotool({"key", "Return"});
    // A timeout here means the keys did not take effect yet, and the next round types again.
    try {
      awaitCollectionLocked(false, 5s);
      return;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("KWallet did not make its wallet; see " + (root_.path() / "kwalletd5.log").string());
}

std::string PrivateKWallet::newestDialog() {
  const auto found = root_.path() / "dialogs.txt";
  // Keeps the ids of an earlier search from being read as this one's.
  std::filesystem::remove(found);
  // xdotool's search fails when no window matches, which is the ordinary "no dialog" case and not
  // an error.
  if (!run({"/usr/bin/xdotool", "search", "--onlyvisible", "--classname", kDialogClass}, environment(), found.string(),
           kToolTimeoutMs)) {
    return {};
  }
  // The wizard stays on the screen behind the password dialog it opens: the newest window is the
  // one in front.
  std::ifstream in(found);
  unsigned long newest = 0;
  for (std::string line; std::getline(in, line);) {
    // Lines that are not purely digits are skipped, since std::stoul would throw on text. Ids are
    // compared as numbers: of 999 and 1000 the second wins, which a comparison of strings would
    // get wrong.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) newest = std::max(newest, std::stoul(line));
  }
  return newest == 0 ? std::string() : std::to_string(newest);
}

// The output goes to a log, so callers learn just success or failure; newestDialog runs the tool
// itself because it needs the ids.
bool PrivateKWallet::xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"/usr/bin/xdotool"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run(command, environment(), (root_.path() / "xdotool.log").string(), kToolTimeoutMs);
}

// The search's success is the answer: it succeeds when at least one visible window matches.
bool PrivateKWallet::awaitDialog(std::chrono::milliseconds within) {
  return awaitWindow([&] { return xdotool({"search", "--onlyvisible", "--classname", kDialogClass}); }, true, within);
}

bool PrivateKWallet::awaitNoDialog(std::chrono::milliseconds within) {
  return awaitWindow([&] { return xdotool({"search", "--onlyvisible", "--classname", kDialogClass}); }, false, within);
}

bool PrivateKWallet::collectionLocked() {
  GVariant* answer = call(connection_, "org.freedesktop.secrets", kCollection, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"));
  GVariant* value = nullptr;
  // "(v)" hands out a new reference to the inner value, so it is released separately from
  // `answer`.
  g_variant_get(answer, "(v)", &value);
  const bool locked = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  g_variant_unref(answer);
  return locked;
}

// A failed query counts as "not yet", since the collection does not exist until the wallet is
// made; its message is kept for the final error. The deadline is checked between queries, so one
// begun just before it can overrun `within` by up to kCallTimeoutMs.
void PrivateKWallet::awaitCollectionLocked(bool locked, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string last = "never asked";
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (collectionLocked() == locked) return;
      // The state differs from the wanted one, so it is the opposite of `locked`.
      last = locked ? "unlocked" : "locked";
    } catch (const std::runtime_error& error) {
      last = error.what();
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error(std::string("the wallet did not become ") + (locked ? "locked" : "unlocked") +
                           " in time: " + last);
}

void PrivateKWallet::lockOverSecretService() {
  const char* collections[] = {kCollection};
  // The reply's list and prompt are not looked at; the Locked property decides whether the call
  // worked.
  GVariant* answer = call(connection_, "org.freedesktop.secrets", kServicePath, "org.freedesktop.Secret.Service",
                          "Lock", g_variant_new("(@ao)", g_variant_new_objv(collections, 1)), G_VARIANT_TYPE("(aoo)"));
  g_variant_unref(answer);
  awaitCollectionLocked(true, 10s);
}

void PrivateKWallet::closeAllWallets() {
  // Goes to KWallet's own bus name, but the wait below still asks the Secret Service, whose view
  // of the wallet is what matters here.
  g_variant_unref(call(connection_, "org.kde.kwalletd5", "/modules/kwalletd5", "org.kde.KWallet", "closeAllWallets",
                       nullptr, nullptr));
  awaitCollectionLocked(true, 10s);
}

void PrivateKWallet::unlockAsTheUser() {
  if (!collectionLocked()) return;
  // Nothing shown: the wallet is asked for through the Secret Service, as another application
  // does. (A wallet opened through KWallet's own interface stays locked for the Secret Service.)
  if (!awaitDialog(500ms)) {
    const char* collections[] = {kCollection};
    GVariant* answer = call(connection_, "org.freedesktop.secrets", kServicePath, "org.freedesktop.Secret.Service",
                            "Unlock", g_variant_new("(@ao)", g_variant_new_objv(collections, 1)),
                            G_VARIANT_TYPE("(aoo)"));
    const gchar* prompt = nullptr;
    g_variant_get(answer, "(@ao&o)", nullptr, &prompt);
    if (std::string_view(prompt) != "/") {
      g_variant_unref(call(connection_, "org.freedesktop.secrets", prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                           g_variant_new("(s)", ""), nullptr));
    }
    g_variant_unref(answer);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Time spent waiting here counts against the 30 s above.
    if (!awaitDialog(5s)) continue;
    // Keys pressed before the dialog has the keyboard's focus go nowhere: typed again over what
    // the field holds until the wallet opens.
    const std::string dialog = newestDialog();
    // The dialog can vanish between the two searches.
    if (dialog.empty()) continue;
    xdotool({"windowfocus", "--sync", dialog, "sleep", "0.3", "key", "ctrl+a"});
    xdotool({"type", "--delay", "10", kPassword});
    xdotool({"key", "Return"});
    try {
      awaitCollectionLocked(false, 5s);
      return;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("the password typed into KWallet's dialog did not open the wallet");
}

// Returning false means no dialog came up; one that came up but will not close throws instead.
bool PrivateKWallet::cancelPasswordDialog(std::chrono::milliseconds within) {
  if (!awaitDialog(within)) return false;
  // Escape is sent again because a key pressed before the dialog has focus is lost. Twenty rounds
  // of up to 500 ms allow about 10 s, besides the time xdotool takes.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string dialog = newestDialog();
    if (!dialog.empty()) xdotool({"windowfocus", "--sync", dialog, "key", "Escape"});
    if (awaitNoDialog(500ms)) return true;
  }
  throw std::runtime_error("KWallet's password dialog stayed up after Escape");
}

}  // namespace lw::test
