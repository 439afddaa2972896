#pragma once

// Starting a desktop helper program (xdg-open, xdg-mime) without a shell: the arguments reach
// it exactly as given, whatever characters they hold.

#include <cstddef>
#include <string>
#include <vector>

namespace lw {

struct ProgramResult {
  // The exit status; -1 when the program could not be started or did not exit normally.
  int exitStatus = -1;
  // What it wrote to standard output, at most the bound given.
  std::string output;
};

// Starts argv[0], looked up in PATH, with standard input and error on /dev/null, and waits for
// it to end. Blocks: callers on the core queue run it on the blocking pool.
ProgramResult runProgram(const std::vector<std::string>& argv, std::size_t maxOutput = 4096);

}  // namespace lw
