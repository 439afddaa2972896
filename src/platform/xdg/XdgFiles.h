#pragma once

// What the desktop-integration files share: the XDG base folders, and one way to put a small
// file in place so that a crash leaves the old file or the new one, never half of one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace lw {

// Holds a file descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// $XDG_DATA_HOME, else ~/.local/share; nothing when neither gives an absolute path.
std::optional<std::filesystem::path> xdgDataHome(const EnvironmentLookup& environment);

// Writes `content` to folder/name: a temporary file beside it (mode `mode`), synced, renamed over
// the name, then the folder synced. Creates the folder when missing. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& folder, std::string_view name, std::string_view content,
                         mode_t mode);

}  // namespace lw
