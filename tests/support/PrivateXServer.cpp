#include "support/PrivateXServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "support/ChildProcess.h"

namespace lw::test {

std::string findXvfb() {
  for (const char* candidate : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

PrivateXServer::PrivateXServer(const std::filesystem::path& logFolder, const std::string& screen) {
  const std::string binary = findXvfb();
  if (binary.empty()) throw std::runtime_error("Xvfb is not installed");
  int display[2];
  if (::pipe2(display, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn({binary, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
               {"PATH=/usr/bin:/bin"}, (logFolder / "xvfb.log").string(), -1, display[1]);
  ::close(display[1]);
  try {
    display_ = ":" + readLine(display[0], 20'000);
  } catch (...) {
    ::close(display[0]);
    terminate(pid_, 2'000);
    throw std::runtime_error("Xvfb did not name its display in time; see " + (logFolder / "xvfb.log").string());
  }
  ::close(display[0]);
}

PrivateXServer::~PrivateXServer() { terminate(pid_, 5'000); }

}  // namespace lw::test
