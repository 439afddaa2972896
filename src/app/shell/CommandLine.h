#pragma once

// What the application is started with: "--test-host" marks a test run of the application,
// which keeps no installation defaults; every other argument is a URL handed to the
// application (the desktop starts the callback scheme's handler with one).

#include <optional>
#include <string>
#include <vector>

namespace lw {

struct CommandLine {
  bool testHost = false;
  bool help = false;
  std::vector<std::string> urls;
};

// Nothing, with `error` set, for an option it does not know.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments, std::string& error);

inline constexpr const char* kCommandLineUsage =
    "usage: lumenwarden-companion [--test-host] [URL...]\n"
    "  --test-host  a test run: no installation defaults are kept\n"
    "  URL          a sign-in callback; handed to the running instance when there is one\n";

}  // namespace lw
