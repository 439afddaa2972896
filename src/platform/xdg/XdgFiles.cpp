/*
 * Finds the user's data folder and replaces small files in one step. New content goes to a
 * temporary file in the target's own folder, since a rename cannot cross file systems, and is
 * synced before it takes the name.
 */
#include "platform/xdg/XdgFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace lw {
namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the loop goes on with the remainder.
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::optional<std::filesystem::path> xdgDataHome(const EnvironmentLookup& environment) {
  if (const char* data = environment("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::filesystem::path(data);
  }
  if (const char* home = environment("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

void writeFileAtomically(const std::filesystem::path& folder, std::string_view name, std::string_view content,
                         mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::system_error(error, "create folder");

  const std::filesystem::path target = folder / name;
  std::string temporary = (folder / ("." + std::string(name) + ".XXXXXX")).string();
  // mkostemp fills in the X's within the string, so `temporary` then holds the real name for the
  // rename or the unlink.
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) throwErrno("create temporary file");
  try {
    // mkostemp creates the file with mode 0600; fchmod sets the wanted mode without applying the
    // umask.
    if (::fchmod(file.get(), mode) != 0) throwErrno("set file mode");
    writeAll(file.get(), content);
    if (::fsync(file.get()) != 0) throwErrno("sync file");
    // Released before closing, so that UniqueFd does not close the same number again when this
    // throws.
    if (::close(file.release()) != 0) throwErrno("close file");
    if (::rename(temporary.c_str(), target.c_str()) != 0) throwErrno("rename file");
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file already has its name here: a throw means that the rename may not survive a crash,
  // not that the old file is back.
  if (directory.get() < 0 || ::fsync(directory.get()) != 0) throwErrno("sync folder");
}

}  // namespace lw
