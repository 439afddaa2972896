#include "PrivateSecretService.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace lw::test {

namespace {

constexpr int kStartTimeoutMs = 10'000;
constexpr int kStopTimeoutMs = 5'000;
constexpr const char* kKeyringPassword = "lumenwarden-test-keyring";

// Starts a program with exactly `environment`; its standard input reads `stdinFd` (or
// /dev/null), its output goes to `logPath`, and `extraFd` stays open as fd 3 when given. The
// child gets SIGKILL if this process dies, so that no daemon outlives a crashed test.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const std::string& logPath, int stdinFd = -1, int extraFd = -1) {
  std::vector<char*> argv, envp;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(stdinFd >= 0 ? stdinFd : null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (extraFd >= 0) ::dup2(extraFd, 3);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
  ::close(null);
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Waits at most timeoutMs for the child to end; kills it if it does not. Returns its status.
int reap(pid_t pid, int timeoutMs) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) == 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
  } else {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string readLine(int fd, int timeoutMs) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("dbus-daemon did not print its address in time");
    }
    char c = 0;
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("dbus-daemon ended before it was ready");
    line += c;
  }
  line.pop_back();
  return line;
}

}  // namespace

PrivateSecretService::PrivateSecretService() {
  namespace fs = std::filesystem;
  for (const char* sub : {"home", "run", "home/.config", "home/.local/share", "home/.cache"}) {
    fs::create_directories(root_.path() / sub);
    fs::permissions(root_.path() / sub, fs::perms::owner_all);
  }
  // Only what the test starts lives on this bus: no service files, so nothing is activated.
  std::string config = (root_.path() / "bus.conf").string();
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type>\n"
      << "<listen>unix:path=" << (root_.path() / "run" / "bus").string() << "</listen>\n"
      << "<auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";

  int address[2];
  if (::pipe2(address, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                "--print-address=3"},
               {"PATH=/usr/bin:/bin"}, (root_.path() / "bus.log").string(), -1, address[1]);
  ::close(address[1]);
  try {
    busAddress_ = readLine(address[0], kStartTimeoutMs);
  } catch (...) {
    ::close(address[0]);
    reap(bus_, 0);
    throw;
  }
  ::close(address[0]);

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
  if (bus_ > 0) {
    ::kill(bus_, SIGTERM);
    reap(bus_, kStopTimeoutMs);
  }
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

void PrivateSecretService::stopKeyring() {
  if (keyring_ <= 0) return;
  ::kill(keyring_, SIGTERM);
  reap(keyring_, kStopTimeoutMs);
  keyring_ = -1;
}

}  // namespace lw::test
