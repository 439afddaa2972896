#include "app/shell/CommandLine.h"

namespace lw {

std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments, std::string& error) {
  CommandLine line;
  bool optionsEnded = false;
  for (const std::string& argument : arguments) {
    if (!optionsEnded && argument == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && argument == "--test-host") {
      line.testHost = true;
    } else if (!optionsEnded && (argument == "--help" || argument == "-h")) {
      line.help = true;
    } else if (!optionsEnded && !argument.empty() && argument.front() == '-') {
      error = "unknown option: " + argument;
      return std::nullopt;
    } else if (!argument.empty()) {
      line.urls.push_back(argument);
    }
  }
  return line;
}

}  // namespace lw
