#include "support/PrivateSessionBus.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/ChildProcess.h"

namespace lw::test {
namespace {

constexpr int kStartTimeoutMs = 10'000;
constexpr int kStopTimeoutMs = 5'000;

}  // namespace

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& root, const std::filesystem::path& runtimeDir) {
  std::string config = (root / "bus.conf").string();
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type>\n"
      << "<listen>unix:path=" << (runtimeDir / "bus").string() << "</listen>\n"
      << "<auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";

  int address[2];
  if (::pipe2(address, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=3"},
               {"PATH=/usr/bin:/bin"}, (root / "bus.log").string(), -1, address[1]);
  ::close(address[1]);
  try {
    address_ = readLine(address[0], kStartTimeoutMs);
  } catch (...) {
    ::close(address[0]);
    reap(bus_, 0);
    throw std::runtime_error("dbus-daemon did not print its address in time");
  }
  ::close(address[0]);
}

PrivateSessionBus::~PrivateSessionBus() { terminate(bus_, kStopTimeoutMs); }

}  // namespace lw::test
