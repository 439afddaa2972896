#include "support/InMemoryUserDefaults.h"

#include <utility>

namespace lw::test {

std::optional<DefaultsValue> InMemoryUserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool InMemoryUserDefaults::isEmpty() const {
  std::lock_guard lock(mutex_);
  return values_.empty();
}

void InMemoryUserDefaults::store(std::string key, std::optional<DefaultsValue> value) {
  std::lock_guard lock(mutex_);
  if (value) {
    values_.insert_or_assign(std::move(key), std::move(*value));
  } else {
    values_.erase(key);
  }
}

}  // namespace lw::test
