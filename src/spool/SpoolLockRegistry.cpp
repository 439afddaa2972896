#include "spool/SpoolLockRegistry.h"

#include <system_error>

namespace lw {

namespace fs = std::filesystem;

namespace {

// Two spellings of one root ("a/../b", a trailing "/", a relative path) share a key.
fs::path lockKey(const fs::path& root) {
  std::error_code error;
  fs::path key = fs::weakly_canonical(fs::absolute(root, error), error);
  if (error) key = fs::absolute(root, error).lexically_normal();
  if (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
  return key;
}

}  // namespace

std::shared_ptr<SpoolRootState> SpoolLockRegistry::stateFor(const fs::path& root) {
  const fs::path key = lockKey(root);
  const std::lock_guard guard(mutex_);
  std::erase_if(states_, [](const auto& entry) { return entry.second.expired(); });
  if (auto existing = states_[key].lock()) return existing;
  auto state = std::make_shared<SpoolRootState>();
  state->quitting = quitting_;
  states_[key] = state;
  return state;
}

std::shared_ptr<std::mutex> SpoolLockRegistry::lockFor(const fs::path& root) {
  auto state = stateFor(root);
  return std::shared_ptr<std::mutex>(state, &state->mutex);
}

}  // namespace lw
