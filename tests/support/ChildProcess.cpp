/*
 * Starts child programs with fork and execve and collects them within a time limit. run and
 * terminate both end in reap, which waits on a pidfd and then takes the exit status, so a pid must
 * not be used again after either.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace lw::test {

pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const std::string& logPath, int stdinFd, int extraFd) {
  std::vector<char*> argv, envp;
  // The arrays borrow the callers' strings and are filled before the fork, so the child needs no
  // allocation.
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Close-on-exec drops the originals in the child, while the copies made by dup2 stay open.
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so the child leaves
    // by itself.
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

int reap(pid_t pid, int timeoutMs) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process ends; 0 means the time ran out first.
    if (::poll(&entry, 1, timeoutMs) == 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
  } else {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // Collects the child, killed or not, and starts again when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void terminate(pid_t pid, int timeoutMs) {
  // kill would take 0 or a negative pid as a whole group of processes.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  reap(pid, timeoutMs);
}

bool run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
         const std::string& logPath, int timeoutMs) {
  int status = reap(spawn(arguments, environment, logPath), timeoutMs);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readLine(int fd, int timeoutMs) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (line.empty() || line.back() != '\n') {
    // The limit covers the whole line, so each byte gets only the time that is left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("no line in time");
    }
    // Reading single bytes leaves whatever follows the newline in the descriptor for the next
    // reader.
    char c = 0;
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("the writer ended before its line");
    line += c;
  }
  line.pop_back();
  return line;
}

}  // namespace lw::test
