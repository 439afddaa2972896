#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace lw::test {

// A D-Bus session bus of the test's own, listening in `runtimeDir`: nothing is activatable on
// it, so only what the test starts lives there. Stopped on destruction.
class PrivateSessionBus {
 public:
  // `root` holds the bus's configuration and log.
  PrivateSessionBus(const std::filesystem::path& root, const std::filesystem::path& runtimeDir);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t bus_ = -1;
};

}  // namespace lw::test
