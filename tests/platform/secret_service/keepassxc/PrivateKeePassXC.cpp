/*
 * Drives a real KeePassXC process as a test fixture: child processes do the work, and the results
 * are read back over D-Bus or from the X display. Construction sets up folders, display, bus, this
 * process's bus connection and finally the database file, in that order, because each step uses
 * what the ones before it left in the members. After that, start() writes the settings, spawns the
 * program and polls until the collection is in the requested state. The methods that change the
 * lock state send a request and then go through the same polling, since a reply alone does not
 * prove the new state. Dialogs are found and answered with xdotool, and failures surface as
 * std::runtime_error.
 */
#include "PrivateKeePassXC.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/Text.h"
#include "platform/secret_service/AwaitWindow.h"
#include "support/ChildProcess.h"

namespace lw::test {

namespace {

using namespace std::chrono_literals;

constexpr int kToolTimeoutMs = 30'000;
constexpr int kStopTimeoutMs = 5'000;
constexpr int kCallTimeoutMs = 10'000;
// KeePassXC answers nothing on the bus while it derives the database's key; under a loaded
// machine that takes a while.
constexpr std::chrono::seconds kStartTimeout{30};
constexpr const char* kPassword = "lumenwarden-test-vault";
constexpr const char* kGroup = "Lumenwarden";
// A regular expression for xdotool's --name search; the anchors keep it from matching windows
// whose title merely contains this text.
constexpr const char* kDialogTitle = "^Unlock Database - KeePassXC$";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

// A file that cannot be opened gives an empty string, not an error; makeDatabase() notices that
// when it finds no XML in the text.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a keepassxc-cli command with `input` on its standard input (the password, once or twice),
// its output going to `output`. -q keeps the password prompts out of that output.
void keepassxcCli(const std::vector<std::string>& arguments, const std::string& input,
                  const std::vector<std::string>& environment, const std::filesystem::path& output) {
  int pipeFds[2];
  // Close-on-exec keeps the child from inheriting the write end under its own number. If it held a
  // copy, it would never see the end of its input, even after this process closes its end.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> command = {"/usr/bin/keepassxc-cli"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const pid_t cli = spawn(command, environment, output.string(), pipeFds[0]);
  ::close(pipeFds[0]);
  // The input is one or two short lines, which fit in the pipe's buffer, so this write does not
  // wait for the tool to start reading.
  const bool written = ::write(pipeFds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(pipeFds[1]);
  // The tool is reaped before `written` is looked at, so a failed write does not leave an unreaped
  // child behind.
  const int status = reap(cli, kToolTimeoutMs);
  if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("keepassxc-cli " + arguments.front() + " failed; see " + output.string());
  }
}

// The group's UUID as KeePassXC's custom data names it: the dashed form. The XML export writes
// it in base64.
std::string groupUuid(const std::string& xml, std::string_view group) {
  // Finds the first element with this name and then searches backwards for the nearest <UUID>, as
  // the export writes a group's UUID ahead of its name. The group name is put into the search text
  // as it is, so one with characters that XML escapes would not be found.
  const std::string name = "<Name>" + std::string(group) + "</Name>";
  const std::size_t named = xml.find(name);
  // A failed search passes npos on through the next two lines, so the single check below covers a
  // missing name, a missing <UUID> and a missing end tag.
  const std::size_t open = named == std::string::npos ? named : xml.rfind("<UUID>", named);
  const std::size_t close = open == std::string::npos ? open : xml.find("</UUID>", open);
  if (close == std::string::npos || close > named) throw std::runtime_error("the export has no group " + std::string(group));
  // 6 is the length of "<UUID>"; what is decoded is only the text between the tags.
  const auto bytes = text::base64Decode(std::string_view(xml).substr(open + 6, close - open - 6));
  if (!bytes || bytes->size() != 16) throw std::runtime_error("the group's UUID is not 16 bytes");
  const std::string hex = text::hexString(*bytes);
  // 16 bytes give 32 hex digits, cut 8-4-4-4-12: 00112233445566778899aabbccddeeff becomes
  // 00112233-4455-6677-8899-aabbccddeeff.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Adds an item to the custom data of the database's Meta, which the export may or may not have.
std::string withMetaCustomData(std::string xml, std::string_view key, std::string_view value) {
  // The end of Meta is the limit for the matches below: a hit past it belongs to a group or an
  // entry and is ignored.
  const std::size_t metaEnd = xml.find("</Meta>");
  if (metaEnd == std::string::npos) throw std::runtime_error("the export has no Meta");
  const std::string item =
      "<Item><Key>" + std::string(key) + "</Key><Value>" + std::string(value) + "</Value></Item>";
  const std::size_t meta = xml.find("<Meta>");
  const std::size_t empty = xml.find("<CustomData/>", meta);
  const std::size_t opened = xml.find("<CustomData>", meta);
  // Meta's own custom data, not that of a group or an entry further down.
  if (empty != std::string::npos && empty < metaEnd && (opened == std::string::npos || empty < opened)) {
    // An empty element has no inside to insert into, so it is replaced by an opened pair holding
    // the item.
    xml.replace(empty, std::string_view("<CustomData/>").size(), "<CustomData>" + item + "</CustomData>");
  } else if (opened != std::string::npos && opened < metaEnd) {
    // Goes in directly after the opening tag, ahead of the items already there, which are kept.
    xml.insert(opened + std::string_view("<CustomData>").size(), item);
  } else {
    // Meta has no custom data at all: a new element becomes its last child.
    xml.insert(metaEnd, "<CustomData>" + item + "</CustomData>");
  }
  return xml;
}

// A call to KeePassXC that must succeed.
GVariant* call(GDBusConnection* connection, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* reply) {
  // The answer belongs to the caller, who must unref it. Floating `parameters` are consumed by the
  // call, and a null `reply` accepts an answer of any type.
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(connection, name, path, interface, method, parameters, reply,
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (answer == nullptr) {
    // The message is copied before g_clear_error frees the error that holds it.
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error(std::string("KeePassXC refused ") + method + ": " + message);
  }
  return answer;
}

// Properties.Get wraps its result in a variant; this returns the value inside, as a reference the
// caller must unref. The property's type is not checked here.
GVariant* secretsProperty(GDBusConnection* connection, const char* path, const char* interface,
                          const char* property) {
  GVariant* answer = call(connection, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"));
  GVariant* value = nullptr;
  // "v" hands out a reference of its own, so the value outlives the answer released on the next
  // line.
  g_variant_get(answer, "(v)", &value);
  g_variant_unref(answer);
  return value;
}

}  // namespace

PrivateKeePassXC::PrivateKeePassXC() {
  namespace fs = std::filesystem;
  home_ = root_.path() / "home";
  for (const fs::path& folder : {home_, root_.path() / "run", home_ / ".config/keepassxc", home_ / ".local/share",
                                 home_ / ".cache"}) {
    fs::create_directories(folder);
    // The run folder serves as XDG_RUNTIME_DIR, which must be accessible to its owner alone.
    fs::permissions(folder, fs::perms::owner_all);
  }
  display_ = std::make_unique<PrivateXServer>(root_.path());
  bus_ = std::make_unique<PrivateSessionBus>(root_.path(), root_.path() / "run");
  busAddress_ = bus_->address();

  // libsecret reaches the Secret Service over this process's session bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
  GError* error = nullptr;
  // GLib keeps one shared session connection per process and reads the address when it first makes
  // it, so the variable has to be set before this call.
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection_ == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot connect to the private bus: " + message);
  }
  // GLib ends the process when its session bus goes away; here that happens on purpose.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);

  // Comes last because the tools it runs get environment(), which reads the display and the bus
  // address.
  makeDatabase();
}

// KeePassXC is stopped while its bus and display still exist. The connection may outlast the bus
// because exit-on-close was turned off, and root_, declared first, is destroyed after the other
// members, so the folder outlives everything that uses it.
PrivateKeePassXC::~PrivateKeePassXC() {
  stop();
  bus_.reset();
  display_.reset();
  if (connection_ != nullptr) g_object_unref(connection_);
}

// Dereferences display_, so it can be called only once the constructor has created the display.
std::vector<std::string> PrivateKeePassXC::environment() const {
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

void PrivateKeePassXC::makeDatabase() {
  // Commands that set a password read it twice, the second time as confirmation; commands that
  // only open the database read it once.
  const std::string twice = std::string(kPassword) + "\n" + kPassword + "\n";
  const std::string once = std::string(kPassword) + "\n";
  const auto made = root_.path() / "made.kdbx";
  const auto log = root_.path() / "keepassxc-cli.log";
  // A short key derivation keeps each unlocking quick; the test's database protects nothing.
  keepassxcCli({"db-create", "-q", "--set-password", "--decryption-time", "100", made.string()}, twice,
               environment(), log);
  keepassxcCli({"mkdir", "-q", made.string(), kGroup}, once, environment(), log);
  const auto exported = root_.path() / "made.xml";
  // The exported document is the tool's output, so it is sent to a file of its own and not to the
  // shared log.
  keepassxcCli({"export", "-q", "--format", "xml", made.string()}, once, environment(), exported);

  std::string xml = readFile(exported);
  // Keeps only the span from the XML declaration to the last closing root tag, so other text in
  // the captured output does not reach the import. With "note", the document and "rest" in the
  // file, just the document stays, plus a newline.
  const std::size_t begin = xml.find("<?xml");
  const std::size_t end = xml.rfind("</KeePassFile>");
  if (begin == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("keepassxc-cli export wrote no database; see " + exported.string());
  }
  xml = xml.substr(begin, end + std::string_view("</KeePassFile>").size() - begin) + "\n";
  xml = withMetaCustomData(xml, "FDO_SECRETS_EXPOSED_GROUP", groupUuid(xml, kGroup));
  const auto edited = root_.path() / "exposed.xml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // import below reads it.
  std::ofstream(edited) << xml;

  // The collection is named after the database's file.
  database_ = root_.path() / "Meetings.kdbx";
  // Writes a new database from the edited XML. Its file name without the extension must match the
  // last part of kCollection, or the waits would look for a collection that is never listed.
  keepassxcCli({"import", "-q", "--set-password", "--decryption-time", "100", edited.string(), database_.string()},
               twice, environment(), log);
}

// Replaces the whole file, so nothing from an earlier start carries over. It must run before the
// process is spawned to count for that start.
void PrivateKeePassXC::writeSettings(const Settings& settings) {
  std::ofstream(home_ / ".config/keepassxc/keepassxc.ini")
      << "[General]\n"
         "ConfigVersion=2\n"
         // Each start is a KeePassXC of its own, with only what it is given.
         "SingleInstance=false\n"
         "RememberLastDatabases=false\n"
         "OpenPreviousDatabasesOnStartup=false\n"
         // Items stored over the bus are on disk at once, and locking asks nothing about saving.
         "AutoSaveAfterEveryChange=true\n"
         "\n[GUI]\n"
         "CheckForUpdates=false\n"
         "ShowTrayIcon=false\n"
         "MinimizeOnStartup=false\n"
         "\n[Security]\n"
         // Only the test locks the database.
         "LockDatabaseIdle=false\n"
         "LockDatabaseScreenLock=false\n"
         "LockDatabaseMinimize=false\n"
         "\n[FdoSecrets]\n"
         "Enabled=true\n"
         "ShowNotification=false\n"
         "ConfirmAccessItem=false\n"
         "ConfirmDeleteItem=false\n"
      << "UnlockBeforeSearch=" << (settings.unlockBeforeSearch ? "true" : "false") << "\n";
}

void PrivateKeePassXC::start(Opened opened, Settings settings) {
  // The old process goes first: it owns the bus name, and the wait below would otherwise be
  // satisfied by it.
  stop();
  writeSettings(settings);
  const std::string log = (root_.path() / "keepassxc.log").string();
  std::vector<std::string> arguments = {"/usr/bin/keepassxc"};
  // Stays at -1 when no password is to be handed over; only the unlocked case opens a pipe.
  int password[2] = {-1, -1};
  if (opened == Opened::unlocked) {
    arguments.emplace_back("--pw-stdin");
    if (::pipe2(password, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  if (opened != Opened::noDatabase) arguments.push_back(database_.string());
  // Stored at once, so that if a later step throws, stop() or the destructor can still end the
  // process.
  keepassxc_ = spawn(arguments, environment(), log, password[0]);
  if (opened == Opened::unlocked) {
    ::close(password[0]);
    const std::string line = std::string(kPassword) + "\n";
    const bool written = ::write(password[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(password[1]);
    if (!written) throw std::runtime_error("keepassxc did not take its password");
  }

  // gdbus returns as soon as the name has an owner, or fails after its own timeout of 30 seconds.
  const pid_t wait = spawn({"/usr/bin/gdbus", "wait", "--session", "--timeout",
                            std::to_string(kStartTimeout.count()), "org.freedesktop.secrets"},
                           environment(), log);
  // The limit here is 30,000 + 5,000 = 35,000 ms, longer than gdbus's own, so a KeePassXC that
  // never appears normally ends as a failed gdbus and not as one cut short.
  const int status = reap(wait, static_cast<int>(std::chrono::milliseconds(kStartTimeout).count()) + kStopTimeoutMs);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("keepassxc did not appear on the bus; see " + log);
  }
  // It takes the name before it has opened the database.
  if (opened != Opened::noDatabase) awaitCollectionLocked(opened == Opened::locked, kStartTimeout);
}

void PrivateKeePassXC::stop() {
  // Makes repeated calls harmless and keeps -1, which kill() would take as every process, from
  // being used as a pid.
  if (keepassxc_ <= 0) return;
  terminate(keepassxc_, kStopTimeoutMs);
  keepassxc_ = -1;
}

bool PrivateKeePassXC::running() {
  if (keepassxc_ <= 0) return false;
  int status = 0;
  // With WNOHANG, 0 means the child is still alive. Any other result means it has been reaped or
  // is no longer a child, so the pid is forgotten: the system may reuse it, and stop() must not
  // signal a stranger.
  if (::waitpid(keepassxc_, &status, WNOHANG) == 0) return true;
  keepassxc_ = -1;
  return false;
}

std::vector<std::string> PrivateKeePassXC::collections() {
  GVariant* value = secretsProperty(connection_, kServicePath, "org.freedesktop.Secret.Service", "Collections");
  std::vector<std::string> paths;
  gsize count = 0;
  // Only the array is newly allocated; the strings belong to `value`. They are therefore copied
  // before it is released, and the array is freed with g_free alone.
  const gchar** objects = g_variant_get_objv(value, &count);
  for (gsize i = 0; i < count; ++i) paths.emplace_back(objects[i]);
  g_free(objects);
  g_variant_unref(value);
  return paths;
}

// Throws if the collection's object is not on the bus; awaitCollectionLocked() takes that as "not
// yet" and asks again.
bool PrivateKeePassXC::collectionLocked() {
  GVariant* value = secretsProperty(connection_, kCollection, "org.freedesktop.Secret.Collection", "Locked");
  const bool locked = g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  return locked;
}

// Polls every 50 ms until the collection is listed and its Locked property equals `locked`. The
// deadline is tested between rounds only, so a slow bus call, itself limited to kCallTimeoutMs,
// can carry the wait past `within`.
void PrivateKeePassXC::awaitCollectionLocked(bool locked, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // Holds the latest reason for not being done, which ends up in the exception's text.
  std::string last = "never listed";
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      const auto listed = collections();
      if (std::find(listed.begin(), listed.end(), kCollection) != listed.end()) {
        if (collectionLocked() == locked) return;
        // The state just seen, which is the opposite of the one wanted: waiting for locked, this
        // records "unlocked".
        last = locked ? "unlocked" : "locked";
      }
    } catch (const std::runtime_error& error) {
      // Listed a moment before its object is there.
      last = error.what();
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error(std::string("the collection did not become ") + (locked ? "locked" : "unlocked") +
                           " in time: " + last);
}

void PrivateKeePassXC::lockOverSecretService() {
  const char* collections[] = {kCollection};
  // The reply holds the objects locked at once and a prompt's path, where "/" means that no prompt
  // is needed.
  GVariant* answer = call(connection_, "org.freedesktop.secrets", kServicePath, "org.freedesktop.Secret.Service",
                          "Lock", g_variant_new("(@ao)", g_variant_new_objv(collections, 1)), G_VARIANT_TYPE("(aoo)"));
  const gchar* prompt = nullptr;
  // "&o" borrows the path from `answer`, so `answer` must stay alive until the prompt has been
  // called.
  g_variant_get(answer, "(@ao&o)", nullptr, &prompt);
  // KeePassXC locks by a prompt, which shows nothing and completes as soon as it is run.
  if (std::string_view(prompt) != "/") {
    g_variant_unref(call(connection_, "org.freedesktop.secrets", prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                         g_variant_new("(s)", ""), nullptr));
  }
  g_variant_unref(answer);
  // Prompt returns without waiting for the prompt's outcome, so the state is polled.
  awaitCollectionLocked(true, 10s);
}

void PrivateKeePassXC::lockAllDatabases() {
  g_variant_unref(call(connection_, "org.keepassxc.KeePassXC.MainWindow", "/keepassxc",
                       "org.keepassxc.KeePassXC.MainWindow", "lockAllDatabases", nullptr, nullptr));
  awaitCollectionLocked(true, 10s);
}

void PrivateKeePassXC::unlockThroughKeePassXC() {
  // Passes the same file that start() opens, so the collection waited for below is the one this
  // unlocks.
  g_variant_unref(call(connection_, "org.keepassxc.KeePassXC.MainWindow", "/keepassxc",
                       "org.keepassxc.KeePassXC.MainWindow", "openDatabase",
                       g_variant_new("(ss)", database_.c_str(), kPassword), nullptr));
  awaitCollectionLocked(false, kStartTimeout);
}

// Returns whether the command succeeded. A search without a match fails, which is how the dialog
// waits learn that no such window is visible.
bool PrivateKeePassXC::xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"/usr/bin/xdotool"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run(command, environment(), (root_.path() / "xdotool.log").string(), kToolTimeoutMs);
}

bool PrivateKeePassXC::awaitUnlockDialog(std::chrono::milliseconds within) {
  return awaitWindow([&] { return xdotool({"search", "--onlyvisible", "--name", kDialogTitle}); }, true, within);
}

bool PrivateKeePassXC::awaitNoUnlockDialog(std::chrono::milliseconds within) {
  // The same search as in awaitUnlockDialog(), but waiting for it to fail.
  return awaitWindow([&] { return xdotool({"search", "--onlyvisible", "--name", kDialogTitle}); }, false, within);
}

void PrivateKeePassXC::answerUnlockDialog() {
  if (!awaitUnlockDialog(10s)) throw std::runtime_error("no unlock dialog to answer");
  // Keys pressed before the new dialog has the keyboard's focus go nowhere: the password is typed
  // again, over what the field holds, until the database opens.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // A failed round takes at least the 5 seconds of its wait, so 30 seconds allow at most six
  // rounds.
  while (std::chrono::steady_clock::now() < deadline) {
    // One chained command: the search's first window becomes %1, gets the focus, and then receives
    // the keys. Ctrl+A selects what an earlier round left, so the typing replaces it and does not
    // add to it.
    xdotool({"search", "--onlyvisible", "--name", kDialogTitle, "windowfocus", "--sync", "%1", "key", "ctrl+a", "type",
             "--delay", "10", kPassword});
    xdotool({"key", "Return"});
    try {
      // The collection's state decides whether the round worked, not xdotool's result; an
      // exception here only means another try.
      awaitCollectionLocked(false, 5s);
      return;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("the password typed into the unlock dialog did not open the database");
}

bool PrivateKeePassXC::closeUnlockDialog(std::chrono::milliseconds within) {
  // No dialog within the time is an ordinary result and gives false; one that appears but will not
  // close is an error and throws below.
  if (!awaitUnlockDialog(within)) return false;
  // An Escape pressed before the new dialog has the keyboard's focus goes nowhere: pressed again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    xdotool({"search", "--onlyvisible", "--name", kDialogTitle, "windowfocus", "--sync", "%1", "key", "Escape"});
    // Returns as soon as the dialog is gone. Otherwise each of the 20 attempts waits up to 500 ms,
    // about 10 seconds in all besides the time xdotool takes.
    if (awaitNoUnlockDialog(500ms)) return true;
  }
  throw std::runtime_error("the unlock dialog stayed up after Escape");
}

}  // namespace lw::test
