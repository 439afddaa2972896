#pragma once

// An X server of a test's own: Xvfb on a display number it picks itself, stopped when this goes
// out of scope.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace lw::test {

// The Xvfb program, or "" when it is not installed.
std::string findXvfb();

class PrivateXServer {
 public:
  // Xvfb's output goes to "xvfb.log" in `logFolder`. Throws std::runtime_error when Xvfb is not
  // installed or names no display in time.
  explicit PrivateXServer(const std::filesystem::path& logFolder, const std::string& screen = "1280x1024x24");
  ~PrivateXServer();

  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":<number>", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace lw::test
