/*
 * Serves a manifest from memory while its file is unchanged, and adds a part by joining ready-made
 * text instead of encoding the whole document. read() comes first for a folder: it fills the entry
 * that sizeWith() and append() need, and both throw without one. append() writes the file before
 * it updates the entry, and drops the entry when that fails.
 */
#include "spool/SpoolManifestCache.h"

#include <string_view>
#include <utility>

#include "spool/SpoolLayout.h"
#include "spool/SpoolManifestCoding.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

// Recordings kept at once: the two tracks of a capture commit into one.
constexpr std::size_t kMaximumEntries = 4;

std::string partText(const SpoolPart& part) { return encodeSpoolPart(part).dump(); }

}  // namespace

SpoolManifestCache::FileIdentity SpoolManifestCache::identityOf(const struct stat& status) {
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, nanosecondsOf(status.st_mtim),
                      nanosecondsOf(status.st_ctim)};
}

// The length test comes first, which also keeps every substr() start within `bytes`; past the end
// it would throw.
bool SpoolManifestCache::sameText(const Kept& kept, std::string_view bytes) {
  if (bytes.size() != kept.before.size() + kept.partsText.size() + kept.after.size()) return false;
  return bytes.substr(0, kept.before.size()) == kept.before &&
         bytes.substr(kept.before.size(), kept.partsText.size()) == kept.partsText &&
         bytes.substr(kept.before.size() + kept.partsText.size()) == kept.after;
}

const SpoolManifestCache::Entry& SpoolManifestCache::read(const fs::path& recordingFolder) {
  // Read before the file's times, so the entry does not claim a later moment than the one at which
  // they were seen.
  const std::int64_t takenAt = fileClockNanoseconds();
  struct stat status {};
  const FileDescriptor file = openBoundedRegularFile(recordingFolder / spool_layout::kManifest,
                                                     spool_layout::kManifestReadLimit, status);
  const FileIdentity identity = identityOf(status);
  const auto found = entries_.find(recordingFolder);
  if (found != entries_.end()) {
    Kept& kept = found->second;
    const std::int64_t newest = std::max(identity.modifiedNanoseconds, identity.changedNanoseconds);
    // Equal times prove little if the file was written just before they were noted, as another
    // write could get the same stamp. So the file must already have been older than the window
    // then: with newest 1000 and window W, 1001 + W passes and 1000 + W does not.
    if (kept.identity == identity &&
        newest + kFileTimeRacyWindowNanoseconds < kept.identityTakenNanoseconds) {
      return kept;
    }
  }
  // Reads the descriptor opened above, not the path again, so a file renamed over it meanwhile is
  // not mixed in.
  const std::string bytes = readOpenedFile(file, spool_layout::kManifestReadLimit);
  if (found != entries_.end() && sameText(found->second, bytes)) {
    found->second.identity = identity;
    found->second.identityTakenNanoseconds = takenAt;
    return found->second;
  }

  Kept fresh;
  fresh.manifest = decodeManifest(bytes);
  fresh.index = fresh.manifest.validatedIndex();
  // Encoded anew rather than cut from `bytes`: a file spaced differently decodes the same but
  // fails sameText().
  auto [before, after] = encodeManifestAroundParts(fresh.manifest);
  fresh.before = std::move(before);
  fresh.after = std::move(after);
  for (const auto& part : fresh.manifest.parts) {
    if (!fresh.partsText.empty()) fresh.partsText += ',';
    fresh.partsText += partText(part);
  }
  fresh.identity = identity;
  fresh.identityTakenNanoseconds = takenAt;
  if (found != entries_.end()) {
    found->second = std::move(fresh);
    return found->second;
  }
  // Drops the first entry in path order, which ends the life of references read() gave to it.
  if (entries_.size() >= kMaximumEntries) entries_.erase(entries_.begin());
  return entries_.emplace(recordingFolder, std::move(fresh)).first->second;
}

SpoolManifestCache::Kept& SpoolManifestCache::kept(const fs::path& recordingFolder) {
  const auto found = entries_.find(recordingFolder);
  if (found == entries_.end()) throw SpoolError(SpoolError::Case::invalidManifest);
  return found->second;
}

std::int64_t SpoolManifestCache::sizeWith(const fs::path& recordingFolder, const SpoolPart& part) {
  const Kept& entry = kept(recordingFolder);
  SpoolManifest::validateAppendedPart(part, entry.index);
  // The first part takes no comma: 400 + 0 + 0 + 300 + 90 = 790. A second of the same size gives
  // 400 + 300 + 1 + 300 + 90 = 1091.
  const std::size_t comma = entry.partsText.empty() ? 0 : 1;
  return static_cast<std::int64_t>(entry.before.size() + entry.partsText.size() + comma +
                                   partText(part).size() + entry.after.size());
}

void SpoolManifestCache::append(const fs::path& recordingFolder, const SpoolPart& part,
                                SpoolFaultInjecting* fault) {
  Kept& entry = kept(recordingFolder);
  SpoolManifest::validateAppendedPart(part, entry.index);
  std::string text = partText(part);
  std::string bytes;
  bytes.reserve(entry.before.size() + entry.partsText.size() + 1 + text.size() +
                entry.after.size());
  bytes += entry.before;
  bytes += entry.partsText;
  if (!entry.partsText.empty()) bytes += ',';
  bytes += text;
  bytes += entry.after;
  try {
    writeRecordFile(bytes, recordingFolder / spool_layout::kManifestTemporary,
                    recordingFolder / spool_layout::kManifest, SpoolReplace::always,
                    spool_layout::kManifestReadLimit, fault);
    const std::int64_t takenAt = fileClockNanoseconds();
    struct stat status {};
    const FileDescriptor file = openBoundedRegularFile(recordingFolder / spool_layout::kManifest,
                                                       spool_layout::kManifestReadLimit, status);
    entry.identity = identityOf(status);
    entry.identityTakenNanoseconds = takenAt;
  } catch (...) {
    // Whether the file was replaced is not known: it is read again next time.
    entries_.erase(recordingFolder);
    // The erase destroyed `entry`, so the updates below must not run.
    throw;
  }
  // Manifest, index and text grow together, and only after the write; `before` and `after` stay
  // valid because they hold nothing of the parts.
  entry.manifest.parts.push_back(part);
  entry.index.add(part);
  if (!entry.partsText.empty()) entry.partsText += ',';
  entry.partsText += text;
}

void SpoolManifestCache::forget(const fs::path& recordingFolder) {
  entries_.erase(recordingFolder);
}

}  // namespace lw
