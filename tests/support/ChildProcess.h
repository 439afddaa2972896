#pragma once

// Starting and stopping the daemons and tools that integration tests run.

#include <sys/types.h>

#include <string>
#include <vector>

namespace lw::test {

// Starts a program with exactly `environment`; its standard input reads `stdinFd` (or
// /dev/null), its output goes to `logPath`, and `extraFd` stays open as fd 3 when given. The
// child gets SIGKILL if this process dies, so that no daemon outlives a crashed test.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const std::string& logPath, int stdinFd = -1, int extraFd = -1);

// Waits at most timeoutMs for the child to end; kills it if it does not. Returns its status.
int reap(pid_t pid, int timeoutMs);

// SIGTERM, then reap within timeoutMs.
void terminate(pid_t pid, int timeoutMs);

// Runs a program to its end within timeoutMs (killed after that); true when it exited with 0.
bool run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
         const std::string& logPath, int timeoutMs);

// Reads one line from `fd` within timeoutMs; throws std::runtime_error otherwise.
std::string readLine(int fd, int timeoutMs);

}  // namespace lw::test
