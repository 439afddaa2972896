#pragma once

// The manifests that commits read and rewrote last, kept so that a commit into a long recording
// neither decodes nor re-encodes the parts already listed. Memory is trusted only while the file
// is still the one it came from: same device, inode, size and change and modification times, and,
// while those times are too recent to tell a later write apart, the same bytes. A manifest
// changed by anyone else is read again, never overwritten from memory. Not thread-safe: the
// spool's lock guards it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "spool/SpoolFiles.h"
#include "spool/SpoolManifest.h"

namespace lw {

class SpoolManifestCache {
 public:
  // The manifest of a recording folder, as readManifest gives it, with the index of its parts.
  struct Entry {
    SpoolManifest manifest;
    SpoolPartIndex index;
  };

  // The manifest in `recordingFolder`; throws what readManifest throws.
  const Entry& read(const std::filesystem::path& recordingFolder);
  // The size of the manifest's text once `part` is appended; refuses as writeManifest would.
  // The folder must have been read.
  std::int64_t sizeWith(const std::filesystem::path& recordingFolder, const SpoolPart& part);
  // Appends `part` and writes the manifest as writeManifest does; the folder must have been read.
  void append(const std::filesystem::path& recordingFolder, const SpoolPart& part,
              SpoolFaultInjecting* fault);
  void forget(const std::filesystem::path& recordingFolder);

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  struct Kept : Entry {
    FileIdentity identity;
    // The wall-clock time just before the identity was taken.
    std::int64_t identityTakenNanoseconds = 0;
    // The text, cut around the parts; `partsText` is the parts' own texts joined by commas.
    std::string before;
    std::string partsText;
    std::string after;
  };

  static FileIdentity identityOf(const struct stat& status);
  static bool sameText(const Kept& kept, std::string_view bytes);
  Kept& kept(const std::filesystem::path& recordingFolder);

  std::map<std::filesystem::path, Kept> entries_;
};

}  // namespace lw
