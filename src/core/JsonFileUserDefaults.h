#pragma once

// User defaults kept in one JSON file: an object whose members are booleans, integers, doubles
// ("1.0" stays a double) and strings.
//
// In production the folder is "$XDG_CONFIG_HOME/com.lumenwarden.companion" (XDG_CONFIG_HOME
// defaults to "~/.config"); the code that composes the application names the file in it.
//
// Its calls block on the disk: the core queue reaches it through WriteBehindUserDefaults.
//
// The folder is created with mode 0700 and tightened to 0700 when it is looser; the file has mode
// 0600. Every change — one key or several applied together — rewrites the whole file atomically,
// once: exclusive create of a temporary name, write, fsync, rename over the file, fsync of the
// folder. Nothing follows a symbolic link.
//
// Losing nothing comes first. An existing file that cannot be used (a symbolic link, not a
// regular file, larger than kMaxFileBytes, unreadable, not our JSON) reads as empty, and before
// the first write it is renamed aside to "<file>.damaged-<n>", never overwritten. A folder that is
// a symbolic link, not a folder or not the user's own is left alone: reads are empty and writes
// stay in memory; should it become usable later, its file was never read and is renamed aside
// the same way before the first write. A write that fails keeps the value in memory and logs the
// failure; the next successful write stores everything.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/Log.h"
#include "core/UserDefaults.h"

namespace lw {

// The folder's name inside the user's configuration folder.
inline constexpr std::string_view kUserDefaultsFolderName = "com.lumenwarden.companion";

// The steps of one write, in order: where a crash may strike.
enum class DefaultsWriteStep { temporaryCreated, contentWritten, contentSynced, renamed, folderSynced };

class JsonFileUserDefaults final : public UserDefaults {
 public:
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
  // Told each step of every write as it is done; tests stop the process there.
  using WriteStepObserver = std::function<void(DefaultsWriteStep)>;

  // Reads the file at once; never throws for what it finds on disk.
  JsonFileUserDefaults(std::filesystem::path folder, std::string fileName, Logger logger,
                       WriteStepObserver stepDone = {});

  std::optional<DefaultsValue> object(std::string_view key) const override;
  bool isEmpty() const override;
  // Every stored value.
  DefaultsValues values() const;
  // Applies the changes like apply() and tells whether the file now holds them: false when the
  // write failed (logged; the values stay in memory for the next write). Nothing to write is
  // success.
  bool commit(const DefaultsChanges& changes);

 protected:
  void store(DefaultsChanges changes) override;

 private:
  void load();
  // Writes values_ to disk, or logs why it could not; true when the file and its folder entry
  // reached the disk.
  bool persist();
  // Opens the folder, creating it when asked; -1 when it is missing or refused (checked anew
  // each time, so that a repaired folder is used again). `missing` tells the two apart.
  int openFolder(bool create, bool* missing = nullptr);
  bool setUnreadFileAside(int folderFd);
  void reached(DefaultsWriteStep step) const;

  const std::filesystem::path folder_;
  const std::string fileName_;
  const Logger logger_;
  const WriteStepObserver stepDone_;

  mutable std::mutex mutex_;
  DefaultsValues values_;
  // A file that may be on disk was not read (unusable, or its folder refused) and is still at
  // its place.
  bool fileUnread_ = false;
  std::uint64_t temporaryCounter_ = 0;
};

}  // namespace lw
