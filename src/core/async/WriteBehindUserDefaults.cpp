#include "core/async/WriteBehindUserDefaults.h"

#include <stdexcept>
#include <utility>

namespace lw {

namespace {

std::shared_ptr<JsonFileUserDefaults> required(std::shared_ptr<JsonFileUserDefaults> file) {
  if (!file) throw std::invalid_argument("WriteBehindUserDefaults: no file");
  return file;
}

}  // namespace

WriteBehindUserDefaults::WriteBehindUserDefaults(asio::any_io_executor blocking,
                                                 std::shared_ptr<JsonFileUserDefaults> file)
    : values_(required(file)->values()), file_(std::move(blocking), std::move(file)) {}

std::optional<DefaultsValue> WriteBehindUserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return findDefaultsValue(values_, key);
}

bool WriteBehindUserDefaults::isEmpty() const {
  std::lock_guard lock(mutex_);
  return values_.empty();
}

void WriteBehindUserDefaults::store(DefaultsChanges changes) {
  {
    std::lock_guard lock(mutex_);
    if (!applyDefaultsChanges(values_, changes)) return;
  }
  // The file applies the same changes to what it holds, so that a failed write loses nothing.
  file_.post([changes = std::move(changes)](JsonFileUserDefaults& file) { file.apply(changes); });
}

asio::awaitable<bool> WriteBehindUserDefaults::applyAndWait(DefaultsChanges changes) {
  {
    std::lock_guard lock(mutex_);
    if (!applyDefaultsChanges(values_, changes)) co_return true;
  }
  // Named first: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto commit = [changes = std::move(changes)](JsonFileUserDefaults& file) { return file.commit(changes); };
  const bool written = co_await file_.call(std::move(commit));
  co_return written;
}

}  // namespace lw
