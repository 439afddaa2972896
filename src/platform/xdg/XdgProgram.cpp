#include "platform/xdg/XdgProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/async/Task.h"

extern char** environ;

namespace lw {
namespace {

// Starts argv[0] with standard input and error on /dev/null and standard output on `output`
// (/dev/null when -1). The child keeps no other descriptor of ours; with `ownSession` it leaves
// our session, so that it outlives the application. -1 when it did not start.
pid_t spawnProgram(const std::vector<std::string>& argv, int output, bool ownSession) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Not only close-on-exec ones: whatever a library opened without the flag stays ours too.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, arguments[0], &actions, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : -1;
}

// Whether the process behind `pidfd` has ended; reaps it when it has. `status` gets its exit
// status, -1 when it did not exit normally.
bool reaped(int pidfd, int& status) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
    // Nothing left to wait for (reaped elsewhere): nothing to keep either.
    status = -1;
    return errno != EINTR;
  }
  if (info.si_pid == 0) return false;
  status = info.si_code == CLD_EXITED ? info.si_status : -1;
  return true;
}

// Waits, holding no thread, for a helper left running to end, and reaps it so that no zombie
// stays behind. A wait ended at shutdown leaves it to init.
asio::awaitable<void> reapOnceEnded(std::shared_ptr<asio::posix::stream_descriptor> process) {
  try {
    co_await process->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  } catch (const std::system_error&) {
    co_return;
  }
  int status = -1;
  reaped(process->native_handle(), status);
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit,
                         std::size_t maxOutput) {
  ProgramResult result;
  std::array<int, 2> pipeFds{-1, -1};
  if (::pipe2(pipeFds.data(), O_CLOEXEC) != 0) return result;
  const pid_t child = spawnProgram(argv, pipeFds[1], false);
  ::close(pipeFds[1]);
  if (child < 0) {
    ::close(pipeFds[0]);
    return result;
  }

  // Read to the end even past the bound, so that the child never blocks on a full pipe; but no
  // longer than the limit.
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  bool timedOut = false;
  std::array<char, 1024> buffer{};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd readable{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t count = ::read(pipeFds[0], buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    const std::size_t room = maxOutput - std::min(maxOutput, result.output.size());
    result.output.append(buffer.data(), std::min(room, static_cast<std::size_t>(count)));
  }
  ::close(pipeFds[0]);
  if (timedOut) ::kill(child, SIGKILL);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (!timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

DetachedProgramLauncher::DetachedProgramLauncher(std::chrono::milliseconds timeLimit) : timeLimit_(timeLimit) {}

asio::awaitable<DetachedLaunchOutcome> DetachedProgramLauncher::launch(std::vector<std::string> argv) {
  const std::chrono::milliseconds timeLimit = timeLimit_;  // the launcher may go while this waits
  const pid_t child = spawnProgram(argv, -1, true);
  if (child < 0) co_return DetachedLaunchOutcome::notStarted;
  // Through syscall(): glibc's <sys/pidfd.h> of Debian 12 declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) {
    // Without a descriptor to watch, the helper is reaped now if it has ended, and otherwise by
    // init once this process has gone.
    ::waitpid(child, nullptr, WNOHANG);
    co_return DetachedLaunchOutcome::stillRunning;
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto process = std::make_shared<asio::posix::stream_descriptor>(executor, pidfd);
  asio::steady_timer limit(executor, timeLimit);
  limit.async_wait([process](std::error_code error) {
    if (!error) process->cancel();
  });
  // A process descriptor becomes readable when the process ends.
  std::error_code waited;
  co_await process->async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, waited));
  limit.cancel();
  int status = -1;
  if (!waited && reaped(process->native_handle(), status)) {
    co_return status == 0 ? DetachedLaunchOutcome::exitedZero : DetachedLaunchOutcome::exitedOther;
  }
  spawnTask(executor, reapOnceEnded(std::move(process)));
  co_return DetachedLaunchOutcome::stillRunning;
}

}  // namespace lw
