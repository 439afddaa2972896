/*
 * Keeps a map of scalar settings in memory and mirrors it to one JSON file. Construction reads the
 * file once through load(); after that, reads are answered from values_, and a change reported by
 * applyDefaultsChanges() makes persist() rewrite the whole file. Both directions open the folder
 * first and name files relative to its descriptor, so one operation stays within one folder. They
 * also share fileUnread_: load() sets it when something on disk could not be taken in, and
 * persist() then moves that file aside before writing a new one. This state is touched with mutex_
 * held.
 */
#include "core/JsonFileUserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace lw {

namespace {

using Json = nlohmann::json;
using Values = DefaultsValues;

// Owns at most one descriptor; a negative number means none, so the result of a failed open can be
// wrapped first and tested through get(). Copying is deleted because a second owner would close
// the same number again, perhaps after it was reused.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    // fd_ is emptied before the close, so the destructor does not close the number again even when
    // this close fails.
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The names are static strings such as "ENOENT", so the view inside PublicString stays valid after
// the return.
PublicString errnoName(int error) {
  const char* name = ::strerrorname_np(error);
  return PublicString(name != nullptr ? name : "unknown error");
}

// Reads our own format only: one flat object of scalars, no duplicate keys, integers within
// int64. Stops at the first thing it does not accept, so hostile nesting costs nothing.
class DefaultsReader final : public nlohmann::json_sax<Json> {
 public:
  Values values;

  bool null() override { return false; }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override {
    return put(static_cast<std::int64_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    // The parser reports non-negative integers here: 9223372036854775807 is kept,
    // 9223372036854775808 is refused rather than wrapped to a negative value.
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    return put(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return std::isfinite(value) && put(static_cast<double>(value));
  }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t&) override { return false; }
  // The first object sets started_; a nested one finds it set and ends the parse.
  bool start_object(std::size_t) override { return std::exchange(started_, true) == false; }
  bool key(string_t& key) override {
    if (key.empty() || values.contains(key)) return false;
    key_ = std::move(key);
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Pairs the value with the name that key() left in key_, then clears it for the next member.
  bool put(DefaultsValue value) {
    if (!started_ || !key_) return false;  // a scalar at the top level
    values.emplace(std::move(*key_), std::move(value));
    key_.reset();
    return true;
  }

  bool started_ = false;
  std::optional<std::string> key_;
};

// Gives the whole map or nothing: members read before an error are dropped with the reader. The
// last argument of sax_parse makes text after the object an error too.
std::optional<Values> parseDefaults(const std::string& text) {
  DefaultsReader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const Json::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(reader.values);
}

// Each alternative is assigned as its own type, so the double 1.0 is written as "1.0" and comes
// back through number_float. Starting from object() makes an empty map "{}", which parseDefaults()
// accepts, instead of null, which it refuses.
std::string serialize(const Values& values) {
  Json document = Json::object();
  for (const auto& [key, value] : values) {
    std::visit([&document, &key](const auto& v) { document[key] = v; }, value);
  }
  return document.dump(2) + "\n";
}

// write() may take only a part: when 4 of 10 bytes are accepted, the loop goes on with the
// remaining 6.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Creates each missing folder of `path` with mode 0700.
bool createFolders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    // For "/a/b" this tries "/", "/a" and "/a/b" in turn; folders that exist answer EEXIST and are
    // kept as they are.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path folder, std::string fileName,
                                           Logger logger, WriteStepObserver stepDone)
    : folder_(std::move(folder)),
      fileName_(std::move(fileName)),
      logger_(std::move(logger)),
      stepDone_(std::move(stepDone)) {
  std::lock_guard lock(mutex_);
  load();
}

std::optional<DefaultsValue> JsonFileUserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return findDefaultsValue(values_, key);
}

bool JsonFileUserDefaults::isEmpty() const {
  std::lock_guard lock(mutex_);
  return values_.empty();
}

DefaultsValues JsonFileUserDefaults::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

// mutex_ stays held through the disk write, so readers wait for it. A failure is only logged; the
// new values remain in values_ for the next persist().
void JsonFileUserDefaults::store(DefaultsChanges changes) {
  std::lock_guard lock(mutex_);
  if (applyDefaultsChanges(values_, changes)) (void)persist();
}

bool JsonFileUserDefaults::commit(const DefaultsChanges& changes) {
  std::lock_guard lock(mutex_);
  if (!applyDefaultsChanges(values_, changes)) return true;
  return persist();
}

// The caller owns the returned descriptor and has to close it.
int JsonFileUserDefaults::openFolder(bool create, bool* missing) {
  if (missing != nullptr) *missing = false;
  if (create && !createFolders(folder_)) {
    logger_.error("User defaults folder could not be created: %{public}s", errnoName(errno));
    return -1;
  }
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    // A missing folder is normal before the first write, so it is reported through `missing` and
    // not logged.
    if (error == ENOENT) {
      if (missing != nullptr) *missing = true;
      return -1;
    }
    logger_.error("User defaults folder refused: %{public}s", errnoName(error));
    return -1;
  }
  struct stat status {};
  // Owner and mode are checked on the open descriptor, not the path, so they belong to the folder
  // that is used afterwards.
  if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid()) {
    ::close(fd);
    logger_.error("User defaults folder refused: %{public}s", PublicString("not the user's own"));
    return -1;
  }
  // The mask drops the file type and keeps the permission and special bits: 0755 is changed, 0700
  // is left alone. A failed change is logged but does not refuse the folder.
  if ((status.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    logger_.error("User defaults folder mode not tightened: %{public}s", errnoName(errno));
  }
  return fd;
}

void JsonFileUserDefaults::load() {
  bool missing = false;
  FileDescriptor folder(openFolder(false, &missing));
  if (folder.get() < 0) {
    // A folder we could not open may still hold a file: it must not be written over unseen.
    fileUnread_ = !missing;
    return;
  }
  // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer; with it the open
  // returns and the S_ISREG test below refuses it.
  FileDescriptor file(
      ::openat(folder.get(), fileName_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return;
    fileUnread_ = true;
    logger_.error("User defaults file unusable: %{public}s", errnoName(errno));
    return;
  }
  struct stat status {};
  const char* problem = nullptr;
  std::string text;
  if (::fstat(file.get(), &status) != 0) {
    problem = "not readable";
  } else if (!S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<std::uint64_t>(status.st_size) > kMaxFileBytes) {
    problem = "too large";
  } else {
    // The file may grow after fstat(), so the buffer has one byte more than the limit: reading
    // 1048577 bytes proves that the file is too large.
    text.resize(kMaxFileBytes + 1);
    std::size_t used = 0;
    while (used < text.size()) {
      ssize_t got = ::read(file.get(), text.data() + used, text.size() - used);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        problem = "not readable";
        break;
      }
      if (got == 0) break;
      used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    if (problem == nullptr && used > kMaxFileBytes) problem = "too large";
  }
  std::optional<Values> values;
  if (problem == nullptr) {
    values = parseDefaults(text);
    if (!values) problem = "not valid defaults JSON";
  }
  if (problem != nullptr) {
    fileUnread_ = true;
    logger_.error("User defaults file unusable: %{public}s", PublicString(problem));
    return;
  }
  values_ = std::move(*values);
}

// Tries numbered names until one is free: with ".damaged-1" and ".damaged-2" taken, the file
// becomes ".damaged-3". RENAME_NOREPLACE turns a taken name into EEXIST, so earlier copies
// survive. On failure fileUnread_ stays set and the next persist() tries again.
bool JsonFileUserDefaults::setUnreadFileAside(int folderFd) {
  static constexpr int kMaxAsideNames = 1000;
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    std::string aside = fileName_ + ".damaged-" + std::to_string(n);
    if (::renameat2(folderFd, fileName_.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      logger_.notice("User defaults file kept aside as %{public}s", PublicString(aside));
      fileUnread_ = false;
      return true;
    }
    if (errno == ENOENT) {  // gone meanwhile: nothing left to keep
      fileUnread_ = false;
      return true;
    }
    if (errno != EEXIST) break;
  }
  logger_.error("User defaults file could not be kept aside: %{public}s", errnoName(errno));
  return false;
}

bool JsonFileUserDefaults::persist() {
  std::string text = serialize(values_);
  if (text.size() > kMaxFileBytes) {
    // Larger files would be refused when read back.
    logger_.error("User defaults not written: %{public}s", PublicString("too large"));
    return false;
  }
  FileDescriptor folder(openFolder(true));
  if (folder.get() < 0) {
    logger_.error("User defaults not written: %{public}s", PublicString("no usable folder"));
    return false;
  }
  // This has to come before the final rename, which would replace the unread file.
  if (fileUnread_ && !setUnreadFileAside(folder.get())) return false;

  std::string temporary;
  int fd = -1;
  // O_EXCL refuses a name left over from an earlier run; the counter then gives the next attempt a
  // new one. Errors other than EEXIST end the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = "." + fileName_ + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(++temporaryCounter_);
    fd = ::openat(folder.get(), temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  FileDescriptor file(fd);
  if (file.get() < 0) {
    logger_.error("User defaults not written: %{public}s", errnoName(errno));
    return false;
  }
  reached(DefaultsWriteStep::temporaryCreated);
  // The umask can remove bits from the mode given to openat(), so fchmod() sets exactly 0600.
  bool written = writeAll(file.get(), text) && ::fchmod(file.get(), 0600) == 0;
  if (written) reached(DefaultsWriteStep::contentWritten);
  // The content must be synced before the rename, or a crash could leave the real name on
  // incomplete data.
  written = written && ::fsync(file.get()) == 0;
  // Saved here because the close and the unlinkat below can overwrite errno. It is used only when
  // a step failed.
  int error = errno;
  if (written) reached(DefaultsWriteStep::contentSynced);
  if (!file.close() && written) {
    written = false;
    error = errno;
  }
  if (written &&
      ::renameat(folder.get(), temporary.c_str(), folder.get(), fileName_.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    logger_.error("User defaults not written: %{public}s", errnoName(error));
    return false;
  }
  reached(DefaultsWriteStep::renamed);
  // The new file is already in place, but until the folder is synced a power loss may undo the
  // rename, so a failure here still returns false.
  if (::fsync(folder.get()) != 0) {
    logger_.error("User defaults folder not synced: %{public}s", errnoName(errno));
    return false;
  }
  reached(DefaultsWriteStep::folderSynced);
  return true;
}

// Runs with mutex_ held, so an observer must not call back into this object.
void JsonFileUserDefaults::reached(DefaultsWriteStep step) const {
  if (stepDone_) stepDone_(step);
}

}  // namespace lw
