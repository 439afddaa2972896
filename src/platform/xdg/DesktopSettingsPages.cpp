#include "platform/xdg/DesktopSettingsPages.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "core/async/Task.h"

extern char** environ;

namespace lw {
namespace {

// Whether the colon-separated XDG_CURRENT_DESKTOP names the desktop (case-insensitively), also
// in a variant such as "GNOME-Classic".
bool runsDesktop(std::string_view desktops, std::string_view name) {
  while (!desktops.empty()) {
    const std::size_t colon = desktops.find(':');
    std::string_view entry = desktops.substr(0, colon);
    const bool named = entry.size() >= name.size() &&
                       std::equal(name.begin(), name.end(), entry.begin(), [](char a, char b) {
                         return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                       }) &&
                       (entry.size() == name.size() || entry[name.size()] == '-');
    if (named) return true;
    if (colon == std::string_view::npos) break;
    desktops.remove_prefix(colon + 1);
  }
  return false;
}

// The program's absolute path in one of PATH's absolute folders, when it is an executable file.
std::optional<std::filesystem::path> findOnPath(const EnvironmentLookup& environment, std::string_view program) {
  const char* path = environment("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view folders(path);
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::filesystem::path folder(std::string(folders.substr(0, colon)));
    if (folder.is_absolute()) {
      const std::filesystem::path candidate = folder / program;
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DesktopSettingsProgram> findDesktopSettingsProgram(const EnvironmentLookup& environment) {
  const char* desktop = environment("XDG_CURRENT_DESKTOP");
  if (desktop == nullptr) return std::nullopt;
  struct Known {
    std::string_view desktop;
    std::string_view program;
    std::string_view sound;
    std::string_view notifications;
  };
  constexpr Known kKnown[] = {
      {"GNOME", "gnome-control-center", "sound", "notifications"},
      {"KDE", "systemsettings", "kcm_pulseaudio", "kcm_notifications"},
  };
  for (const Known& known : kKnown) {
    if (!runsDesktop(desktop, known.desktop)) continue;
    if (std::optional<std::filesystem::path> program = findOnPath(environment, known.program)) {
      return DesktopSettingsProgram{*program, std::string(known.sound), std::string(known.notifications)};
    }
  }
  return std::nullopt;
}

std::shared_ptr<DesktopSettingsPageOpener> DesktopSettingsPageOpener::make(asio::any_io_executor executor,
                                                                           std::optional<DesktopSettingsProgram> program) {
  return std::shared_ptr<DesktopSettingsPageOpener>(new DesktopSettingsPageOpener(std::move(executor), std::move(program)));
}

asio::awaitable<void> DesktopSettingsPageOpener::open(SettingsPage page) {
  if (!program_) co_return;
  const std::string program = program_->program.string();
  const std::string& name = page == SettingsPage::sound ? program_->soundPage : program_->notificationsPage;
  std::vector<char*> arguments{const_cast<char*>(program.c_str()), const_cast<char*>(name.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) co_return;

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) {
    // No pidfd (an old kernel): the child is reaped when it has ended by the time we look, and
    // otherwise by init once this process ends.
    ::waitpid(child, nullptr, WNOHANG);
    co_return;
  }
  spawnTask(executor_, reap(child, pidfd));
}

asio::awaitable<void> DesktopSettingsPageOpener::reap(pid_t child, int pidfd) {
  asio::posix::stream_descriptor ended(co_await asio::this_coro::executor, pidfd);
  try {
    co_await ended.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  } catch (const std::system_error&) {
    co_return;  // cancelled at shutdown: init reaps the child once this process has ended
  }
  while (::waitpid(child, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace lw
