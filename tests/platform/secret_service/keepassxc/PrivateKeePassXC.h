#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/PrivateSessionBus.h"
#include "support/PrivateXServer.h"
#include "support/TempDirectory.h"

typedef struct _GDBusConnection GDBusConnection;

namespace lw::test {

// What the test sets in KeePassXC's settings file.
struct KeePassXCSettings {
  // [FdoSecrets] UnlockBeforeSearch: a search that meets the locked database shows KeePassXC's
  // unlock dialog and waits for it.
  bool unlockBeforeSearch = false;
};

// KeePassXC as the desktop's Secret Service, on a D-Bus session bus and an X display of the test's
// own (Xvfb), in a private HOME and XDG folders. Its database is made with keepassxc-cli: a group
// "Lumenwarden" exposed over the Secret Service through the database's custom data
// FDO_SECRETS_EXPOSED_GROUP, set by an XML export, an edit and an import, as the settings page
// does. KeePassXC asks nothing of the user on its own (no access confirmation, no notification,
// no idle lock). This process is pointed at the bus. Every wait is bounded; KeePassXC, the bus and
// the display are stopped on destruction and die with this process if it dies first.
class PrivateKeePassXC {
 public:
  // What KeePassXC has open once started.
  enum class Opened {
    unlocked,    // the database, with its password (--pw-stdin)
    locked,      // the database, waiting for its password
    noDatabase,  // nothing: its welcome screen
  };
  using Settings = KeePassXCSettings;

  PrivateKeePassXC();
  ~PrivateKeePassXC();
  PrivateKeePassXC(const PrivateKeePassXC&) = delete;
  PrivateKeePassXC& operator=(const PrivateKeePassXC&) = delete;

  // Starts KeePassXC (stopping the one running first) and waits until it serves the bus as asked.
  void start(Opened opened, Settings settings = {});
  void stop();
  bool running();

  // Locks the database through the Secret Service, as a screen locker does: Lock on the
  // collection, whose prompt KeePassXC completes by itself.
  void lockOverSecretService();
  // KeePassXC's own "Lock all databases".
  void lockAllDatabases();
  // Opens the database with its password through KeePassXC's own interface, as
  // `keepassxc --pw-stdin` handed to the running KeePassXC does: unlocked without any Secret
  // Service prompt.
  void unlockThroughKeePassXC();

  // Whether KeePassXC's unlock dialog is on the screen, waited for until `within` is up.
  bool awaitUnlockDialog(std::chrono::milliseconds within);
  bool awaitNoUnlockDialog(std::chrono::milliseconds within);
  // The user types the password into the unlock dialog on the screen and presses Enter.
  void answerUnlockDialog();
  // The user closes the unlock dialog with Escape, if one shows up until `within` is up; false when
  // none did.
  bool closeUnlockDialog(std::chrono::milliseconds within);

  // The Secret Service's answer about the exposed collection.
  std::vector<std::string> collections();
  bool collectionLocked();
  // The collection KeePassXC names after the database file.
  static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/Meetings";

  const std::string& busAddress() const { return busAddress_; }

 private:
  std::vector<std::string> environment() const;
  void makeDatabase();
  void writeSettings(const Settings& settings);
  void awaitCollectionLocked(bool locked, std::chrono::milliseconds within);
  bool xdotool(const std::vector<std::string>& arguments);

  TempDirectory root_;
  std::filesystem::path home_;
  std::filesystem::path database_;
  std::unique_ptr<PrivateXServer> display_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::string busAddress_;
  GDBusConnection* connection_ = nullptr;
  pid_t keepassxc_ = -1;
};

}  // namespace lw::test
