#pragma once

// The user defaults as the core queue uses them. Reads answer from memory at once; each change
// (one key, or several applied together) updates memory and is handed to the defaults file
// through its BlockingService, which writes it as one atomic write on the blocking pool after the
// changes made before it. The core queue never waits for the disk.
//
// Nothing is dropped: what is still queued at shutdown is written when the blocking pool is
// joined, and a write that fails is logged by the file, whose next write — at the next change —
// stores everything it holds.
//
// Reads are thread-safe; changes come from the sequence that owns it (the core queue), which
// debug and sanitizer builds check.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/JsonFileUserDefaults.h"
#include "core/UserDefaults.h"
#include "core/async/BlockingService.h"

namespace lw {

class WriteBehindUserDefaults final : public UserDefaults {
 public:
  // Starts from what the file holds; `blocking` is the blocking pool's executor.
  WriteBehindUserDefaults(asio::any_io_executor blocking, std::shared_ptr<JsonFileUserDefaults> file);

  std::optional<DefaultsValue> object(std::string_view key) const override;
  bool isEmpty() const override;

  // For a caller that must know its change reached the disk (a setting the user just saved):
  // memory changes at once as with apply(); the result comes once the file has written this
  // change, after every change made before it, and is false when that write failed. The
  // changes must be checked ones (DefaultsChanges checks what it is given).
  asio::awaitable<bool> applyAndWait(DefaultsChanges changes);

 protected:
  void store(DefaultsChanges changes) override;

 private:
  mutable std::mutex mutex_;
  DefaultsValues values_;
  BlockingService<JsonFileUserDefaults> file_;
};

}  // namespace lw
