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

// KWallet (kwalletd5) as the desktop's Secret Service, on a D-Bus session bus and an X display of
// the test's own (Xvfb), in a private HOME and XDG folders: its Secret Service interface enabled in
// kwalletrc, and its default wallet made the way a user makes it, through KWallet's own wizard on
// the display (a classic wallet with a password) when the Secret Service is first asked for a
// default collection. This process is pointed at the bus. Every wait is bounded; kwalletd5, the
// bus and the display are stopped on destruction and die with this process if it dies first.
class PrivateKWallet {
 public:
  PrivateKWallet();
  ~PrivateKWallet();
  PrivateKWallet(const PrivateKWallet&) = delete;
  PrivateKWallet& operator=(const PrivateKWallet&) = delete;

  // Closes the wallet through the Secret Service, as a screen locker does.
  void lockOverSecretService();
  // Closes every wallet through KWallet's own interface, as its tray menu does.
  void closeAllWallets();
  // The user types the wallet's password into the dialog KWallet shows (one that is up, or one
  // asked for through the Secret Service) and presses Enter.
  void unlockAsTheUser();
  // The user cancels the password dialog with Escape, if one shows up until `within` is up; false
  // when none did.
  bool cancelPasswordDialog(std::chrono::milliseconds within);

  bool collectionLocked();
  static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/Default_20keyring";

 private:
  std::vector<std::string> environment() const;
  void makeWallet();
  bool awaitDialog(std::chrono::milliseconds within);
  // The X window id of kwalletd5's dialog in front, or "" when none is on the screen.
  std::string newestDialog();
  bool awaitNoDialog(std::chrono::milliseconds within);
  void awaitCollectionLocked(bool locked, std::chrono::milliseconds within);
  bool xdotool(const std::vector<std::string>& arguments);

  TempDirectory root_;
  std::filesystem::path home_;
  std::unique_ptr<PrivateXServer> display_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::string busAddress_;
  GDBusConnection* connection_ = nullptr;
  pid_t kwalletd_ = -1;
};

}  // namespace lw::test
