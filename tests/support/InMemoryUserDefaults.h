/*
 * Implements the reads and the protected store of UserDefaults over a map that starts empty with
 * each object.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/UserDefaults.h"

namespace lw::test {

// User defaults held in memory only.
class InMemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<DefaultsValue> object(std::string_view key) const override;
  bool isEmpty() const override;

 protected:
  void store(DefaultsChanges changes) override;

 private:
  // Mutable because the const reads lock it too.
  mutable std::mutex mutex_;
  DefaultsValues values_;
};

}  // namespace lw::test
