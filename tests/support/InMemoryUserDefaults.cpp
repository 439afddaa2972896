/*
 * Reads and changes one map under one mutex, so that a reader never sees a set of changes half
 * applied.
 */
#include "support/InMemoryUserDefaults.h"

#include <utility>

namespace lw::test {

std::optional<DefaultsValue> InMemoryUserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return findDefaultsValue(values_, key);
}

bool InMemoryUserDefaults::isEmpty() const {
  std::lock_guard lock(mutex_);
  return values_.empty();
}

void InMemoryUserDefaults::store(DefaultsChanges changes) {
  std::lock_guard lock(mutex_);
  applyDefaultsChanges(values_, changes);
}

}  // namespace lw::test
