#pragma once

// The file primitives every spool read and write goes through. They refuse symbolic links and
// unexpected file types, hold the spool to owner-only modes (folders 0700, files 0600), read whole
// files only up to a cap per kind of file, create new files exclusively and flush them, and
// publish a finished temporary file by rename and a flush of its folder.
//
// All calls block; the store runs them under its lock. Failures are SpoolError cases, or the
// platform's own std::system_error where a read, write, sync or close fails.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Crypto.h"
#include "spool/PlaintextPartBuffer.h"
#include "spool/SpoolManifest.h"

namespace lw {

// The stations of a crash-safe write, in order.
enum class SpoolWriteStep {
  staleTemporaryRemoved,
  temporaryCreated,
  temporaryHalfWritten,
  temporaryWritten,
  temporarySynced,
  temporaryClosed,
  renamed,
  folderSynced,
  // A recording's folder was made: its creation has not written a file yet.
  folderCreated,
};

// The stations of a part commit that no write marks: there the commit only removes a file.
enum class SpoolCommitStep {
  transactionWritten,
  reservationRemoved,
  plaintextRemoved,
};

// The stations of a deletion: what it has just removed.
enum class SpoolRemovalStep { fileRemoved, folderRemoved, keyDeleted };

// A hook that writes pass at every step. Production passes none; tests install one to fail a write
// (SpoolError::faultInjected) or to stop the process there.
class SpoolFaultInjecting {
 public:
  virtual ~SpoolFaultInjecting() = default;
  virtual void reached(SpoolWriteStep step) = 0;
  virtual void reachedCommitStep(SpoolCommitStep) {}
  virtual void reachedRemovalStep(SpoolRemovalStep) {}
};

class NoSpoolFault final : public SpoolFaultInjecting {
 public:
  void reached(SpoolWriteStep) override {}
};

// What a primitive has just made durable or changed in a folder, in the order it happened: a test
// hook that checks each operation against the order that survives a power loss. `path` is the
// file synced, the rename's target, the entry removed or created, or the folder synced; `source`
// is the name a rename moved.
enum class SpoolDurableStep { fileSynced, renamed, unlinked, created, folderSynced };
struct SpoolDurableEvent {
  SpoolDurableStep step;
  std::filesystem::path path;
  std::filesystem::path source;
  friend bool operator==(const SpoolDurableEvent&, const SpoolDurableEvent&) = default;
};
class SpoolDurabilityRecording {
 public:
  virtual ~SpoolDurabilityRecording() = default;
  virtual void record(const SpoolDurableEvent& event) = 0;
};
// Installs the process's recorder (none in production); returns the one it replaces.
SpoolDurabilityRecording* setSpoolDurabilityRecorder(SpoolDurabilityRecording* recorder);
// Reports a step to the recorder, if one is installed.
void noteDurableStep(SpoolDurableStep step, const std::filesystem::path& path,
                     const std::filesystem::path& source = {});

enum class SpoolFileType { regularFile, directory, symbolicLink };

// Whether a folder's or file's permission bits must be exactly the private ones.
enum class SpoolModeCheck { privateMode, anyMode };

// Whether a commit may replace an existing final file: never, always, or exactly when one is
// there as the commit starts (the sidecars, which are created once and then replaced).
enum class SpoolReplace { never, always, ifExisting };

struct SpoolFileContents {
  std::vector<std::uint8_t> bytes;
  std::string sha256;  // lower-case hex
};

// A part's plaintext audio, wiped when it goes, and its digest, taken as it was read.
struct SpoolPlaintextContents {
  PlaintextPartBuffer buffer;

  std::span<const std::uint8_t> bytes() const { return buffer.bytes(); }
  const std::string& sha256() const { return buffer.sha256(); }  // lower-case hex
};

struct SpoolFileHash {
  std::int64_t byteCount = 0;
  std::string sha256;  // lower-case hex
};

// Owns an open file descriptor and closes it when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the result; the destructor then has nothing left to do.
  int close();

 private:
  int fd_;
};

// While a scope exists on a thread (an operation holds the spool's lock), every primitive given a
// path below `root` reaches it from the root's descriptor, one component at a time, never through a
// link and only through folders the user owns: a folder replaced by a link after it was checked is
// refused, not followed. The root is opened on first use and proven then: a folder the user owns,
// below ancestors that only root or the user may change (a folder others may write must be sticky,
// like /tmp, and the folder below it then belongs to root or the user). Paths outside every scope
// are reached by path, with no link followed at their last component.
class SpoolRootScope {
 public:
  explicit SpoolRootScope(std::filesystem::path root);
  ~SpoolRootScope();
  SpoolRootScope(const SpoolRootScope&) = delete;
  SpoolRootScope& operator=(const SpoolRootScope&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Writes every byte, going on after interruptions; a failed write is the platform's error.
void writeAll(int fd, std::span<const std::uint8_t> bytes);

// lstat shows a directory (never a link) the user owns, with mode 0700 unless anyMode; else
// unsafeLayout. The root of the running scope must also have been proven.
void requireSafeDirectory(const std::filesystem::path& folder,
                          SpoolModeCheck modeCheck = SpoolModeCheck::privateMode);
// lstat shows a regular file (never a link), with mode 0600 unless anyMode; else unsafeLayout.
void requireSafeRegularFile(const std::filesystem::path& file,
                            SpoolModeCheck modeCheck = SpoolModeCheck::privateMode);
// lstat succeeds and shows that type; false when the path cannot be examined.
bool pathHasFileType(const std::filesystem::path& path, SpoolFileType type);
// Anything at all at the path, a dangling link included.
bool pathEntryExists(const std::filesystem::path& path);

// The entry names of an open folder ("." and ".." left out), in listing order; `folder` stays open.
// A listing error is the platform's std::system_error.
std::vector<std::string> listOpenFolder(int folder);
// As listOpenFolder, each name with the inode number the listing gives for it.
struct SpoolFolderEntry {
  std::string name;
  ino_t inode = 0;
};
std::vector<SpoolFolderEntry> listOpenFolderInodes(int folder);
// The folder's entry names ("." and ".." left out) in listing order, without following a link in
// the folder's place. A listing error is the platform's std::system_error.
std::vector<std::string> listFolderEntries(const std::filesystem::path& folder);

// The whole file and its digest. Absent, a link or not openable: unsafeLayout. Not a regular file,
// larger than the cap or growing past it while read: partTooLarge. A FIFO, socket or device is
// refused before it is opened, so a read never blocks on one.
SpoolFileContents readBoundedRegularFile(const std::filesystem::path& file, std::int64_t cap);
// As readBoundedRegularFile, into memory that is wiped when it goes: a part's plaintext is read
// and hashed once, as it is read, and then sealed from exactly these bytes.
SpoolPlaintextContents readBoundedPlaintextFile(const std::filesystem::path& file, std::int64_t cap);
// File times against the wall clock they are taken from, for memory that is trusted only while a
// file or folder keeps its times: a write within the same tick of the file system's clock (coarse
// on some kernels, a second or two on some file systems) can leave them as they were, so times
// closer than the window to the moment they were read prove nothing.
inline constexpr std::int64_t kFileTimeRacyWindowNanoseconds = 2'000'000'000;
std::int64_t fileClockNanoseconds();
std::int64_t nanosecondsOf(const struct timespec& time);
// The newest of a status's change and modification times.
std::int64_t newestFileTime(const struct stat& status);

// Opens a file as readBoundedRegularFile does (a link, a folder or anything irregular refused, no
// more than `cap` bytes) and gives its status as of the open.
FileDescriptor openBoundedRegularFile(const std::filesystem::path& file, std::int64_t cap,
                                      struct stat& status);
// The bytes of a file opened so, read from its start: partTooLarge beyond `cap`.
std::string readOpenedFile(const FileDescriptor& file, std::int64_t cap);
// As readBoundedRegularFile, keeping no more than one 64 KiB piece in memory.
SpoolFileHash hashBoundedRegularFile(const std::filesystem::path& file, std::int64_t cap);

// Creates the file exclusively (no link followed, mode 0600), writes, fsyncs and closes it. An
// existing entry of any kind is unsafeLayout; a failed write leaves the partial file in place.
void writeNewFile(std::span<const std::uint8_t> bytes, const std::filesystem::path& file,
                  SpoolFaultInjecting* fault = nullptr);
// Moves a finished temporary file onto its final name in the same folder and flushes the folder.
// An entry that may not be replaced, or that is not a regular file: unsafeLayout; a final name that
// appears while a non-replacing commit runs: duplicatePart.
void commitFile(const std::filesystem::path& temporary, const std::filesystem::path& final,
                const std::filesystem::path& folder, SpoolReplace replace,
                SpoolFaultInjecting* fault = nullptr);

// Opens a spool file with `flags` (O_NOFOLLOW and O_CLOEXEC are added), reached as every
// primitive reaches it. A failure is unsafeLayout.
FileDescriptor openSpoolFile(const std::filesystem::path& file, int flags, unsigned mode = 0);
// A new regular file in `folder` that has no name yet (mode 0600, opened for writing): what is
// written to it stays invisible, and goes with the descriptor, until nameUnnamedSpoolFile links it.
// Invalid where the file system makes no such files.
FileDescriptor createUnnamedSpoolFile(const std::filesystem::path& folder);
// Links the unnamed file as `file`, in the folder it was made in, never replacing an entry; false
// where it cannot be linked (the caller then writes the file by name).
bool nameUnnamedSpoolFile(const FileDescriptor& unnamed, const std::filesystem::path& file);
// Creates one folder with exactly mode 0700, whatever the umask, and makes its entry in the parent
// durable. A failure is the platform's std::system_error.
void createPrivateDirectory(const std::filesystem::path& folder);

// Flushes a folder, so the names created in it or removed from it survive a power loss. A failure
// is unsafeLayout.
void syncFolder(const std::filesystem::path& folder);
// Flushes what was written to a regular file by whichever descriptor. A failure is unsafeLayout.
void syncFile(const std::filesystem::path& file);

// Removes a temporary file a crash left behind: only a regular file; anything else there is
// unsafeLayout.
void removeStaleTemporaryFile(const std::filesystem::path& temporary);
// Unlinks a regular file (never a link). Absent: done, unless it must exist; else unsafeLayout.
enum class SpoolPresence { optional, required };
void removeRegularFile(const std::filesystem::path& file, SpoolPresence presence);
// Removes an empty folder (never a link), reached as every primitive reaches it, and flushes its
// parent. A failure is the platform's std::system_error.
void removeEmptyFolder(const std::filesystem::path& folder);
// Removes a folder and everything below it without following any link: a link inside is removed
// as a link. The folder itself must be a real directory (unsafeLayout); a failed removal is
// cleanupFailed.
void removeDirectoryTree(const std::filesystem::path& folder);

// The crash-safe write of one record file: stale temporary removed, new temporary written and
// flushed, moved onto the final name, folder flushed. More bytes than `readLimit` are refused with
// partTooLarge before anything is touched, so what is stored stays readable.
void writeRecordFile(std::string_view bytes, const std::filesystem::path& temporary,
                     const std::filesystem::path& final, SpoolReplace replace,
                     std::int64_t readLimit, SpoolFaultInjecting* fault = nullptr);

// "manifest.json" of a recording folder: validated before anything is written, replaced through
// ".p11-manifest.tmp".
void writeManifest(const SpoolManifest& manifest, const std::filesystem::path& recordingFolder,
                   SpoolFaultInjecting* fault = nullptr);
SpoolManifest readManifest(const std::filesystem::path& recordingFolder);

}  // namespace lw
