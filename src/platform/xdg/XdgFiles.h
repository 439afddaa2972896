#pragma once

// What the desktop-integration files share: the XDG base folders, and one way to put a small
// file in place so that a crash leaves the old file or the new one, never half of one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace lw {

using EnvironmentLookup = std::function<const char*(const char*)>;

// $XDG_DATA_HOME, else ~/.local/share; nothing when neither gives an absolute path.
std::optional<std::filesystem::path> xdgDataHome(const EnvironmentLookup& environment);

// Writes `content` to folder/name: a temporary file beside it (mode `mode`), synced, renamed over
// the name, then the folder synced. Creates the folder when missing. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& folder, std::string_view name, std::string_view content,
                         mode_t mode);

}  // namespace lw
