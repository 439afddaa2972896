#pragma once

// Starting a desktop helper program (xdg-open, xdg-mime) without a shell: the arguments reach
// it exactly as given, whatever characters they hold. Every helper gets a time limit, so that
// one that hangs never holds the thread or the task that started it.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace lw {

struct ProgramResult {
  // The exit status; -1 when the program could not be started, did not exit normally, or was
  // stopped at its time limit.
  int exitStatus = -1;
  // What it wrote to standard output, at most the bound given.
  std::string output;
};

// Starts argv[0], looked up in PATH, with standard input and error on /dev/null, and waits for
// it to end, at most `timeLimit`: a program still running then is killed. Blocks: callers on
// the core queue run it on the blocking pool. Only for helpers that start nothing that lives
// on, since such a child would hold the output pipe open (see DetachedProgramLauncher).
ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit,
                         std::size_t maxOutput = 4096);

// How a detached helper fared within its time limit.
enum class DetachedLaunchOutcome {
  notStarted,    // it could not be started
  exitedZero,    // it ended with status 0
  exitedOther,   // it ended otherwise
  stillRunning,  // it was still running at the limit and is left to run
};

// Starts helpers that may outlive the call, such as xdg-open, which on some desktops runs the
// browser and waits for it, or a settings program. They run in a session of their own, their
// standard streams are /dev/null and they inherit no other descriptor, so nothing they start
// holds a pipe or socket of ours; the caller waits for the helper's own exit without a thread,
// and only up to the time limit (zero: not at all). A helper still running then is reaped on the
// caller's executor once it ends.
class DetachedProgramLauncher {
 public:
  explicit DetachedProgramLauncher(std::chrono::milliseconds timeLimit);

  // Waits on the calling task's executor, which holds no thread while it waits.
  asio::awaitable<DetachedLaunchOutcome> launch(std::vector<std::string> argv);

 private:
  std::chrono::milliseconds timeLimit_;
};

}  // namespace lw
