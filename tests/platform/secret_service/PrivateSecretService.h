#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/PrivateSessionBus.h"
#include "support/TempDirectory.h"

typedef struct _GDBusConnection GDBusConnection;

namespace lw::test {

// A Secret Service of the test's own: a private D-Bus session bus (nothing activatable on it)
// and a gnome-keyring-daemon with its login keyring unlocked, in a private HOME and
// XDG_RUNTIME_DIR. This process is pointed at the bus. Every wait is bounded; the daemons are
// stopped on destruction and die with this process if it dies first.
class PrivateSecretService {
 public:
  PrivateSecretService();
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // Stops the keyring daemon, leaving the bus without a Secret Service.
  void stopKeyring();
  // Starts it again over the same keyring files, unlocked.
  void startKeyring();
  // Stops the keyring daemon where it stands (SIGSTOP): it stays on the bus, and what is asked of
  // it waits without an answer until it is resumed (SIGCONT).
  void pauseKeyring();
  void resumeKeyring();

  // Locks the login keyring as a screen locker does, through the Secret Service's own Lock call.
  void lockLoginKeyring();
  // Unlocks it with its password through the daemon's own interface for that, as a login or
  // another application does: no prompt is asked for.
  void unlockLoginKeyringWithoutPrompt();
  // Whether the keyring daemon still runs (it was not stopped, and did not end by itself).
  bool keyringRunning();

  const std::string& busAddress() const { return busAddress_; }

 private:
  TempDirectory root_;
  std::string busAddress_;
  std::unique_ptr<PrivateSessionBus> bus_;
  pid_t keyring_ = -1;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace lw::test
