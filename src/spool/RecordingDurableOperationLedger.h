#pragma once

// "transfer-operation.json": for each server operation of a recording that was started and not
// yet cleared, the idempotency identity it sends on every attempt — also across restarts — with
// the earliest time of its next attempt and the server's action code when it needs someone to
// act. The spool reads and writes the file; these values only check, look up and replace.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Json.h"
#include "core/Random.h"
#include "records/RecordingOperationIdentity.h"
#include "records/WireJson.h"

namespace lw {

// One ledger entry. Its identity is kept as it was made: its own rules are checked where an
// identity is made, not again here.
class RecordingDurableOperationState {
 public:
  // Throws RecordingUploadError::invalidRequest when `retryNotBefore` is not an RFC 3339 UTC
  // timestamp or `actionRequiredCode` not 1…128 bytes of A-Z a-z 0-9 . _ -.
  static RecordingDurableOperationState validated(RecordingOperationIdentity identity,
                                                  std::optional<std::string> retryNotBefore,
                                                  std::optional<std::string> actionRequiredCode);

  const RecordingOperationIdentity& identity() const { return identity_; }
  const std::optional<std::string>& retryNotBefore() const { return retryNotBefore_; }
  const std::optional<std::string>& actionRequiredCode() const { return actionRequiredCode_; }

  bool operator==(const RecordingDurableOperationState&) const = default;

  // "identity" always; "retryNotBefore" and "actionRequiredCode" only when present.
  records::WireJson toJson() const;
  // Unknown keys are ignored and null optional values read as absent; missing or mistyped
  // values are json::JsonError; then `validated`.
  static RecordingDurableOperationState fromJson(const json::Value& value);

 private:
  RecordingDurableOperationState(RecordingOperationIdentity identity,
                                 std::optional<std::string> retryNotBefore,
                                 std::optional<std::string> actionRequiredCode);

  RecordingOperationIdentity identity_;
  std::optional<std::string> retryNotBefore_;
  std::optional<std::string> actionRequiredCode_;
};

// The entries in the order they were last written. Operation names are unique.
class RecordingDurableOperationLedger {
 public:
  static constexpr std::size_t kMaximumEntries = 4096;

  // The empty ledger.
  RecordingDurableOperationLedger() = default;

  // Throws RecordingUploadError::invalidRequest for more than kMaximumEntries entries or an
  // operation name that appears twice.
  static RecordingDurableOperationLedger validated(
      std::vector<RecordingDurableOperationState> entries);

  const std::vector<RecordingDurableOperationState>& entries() const { return entries_; }

  // The entry of that operation name, or nullopt.
  std::optional<RecordingDurableOperationState> entry(std::string_view operation) const;

  // The identity the operation runs under: the one the ledger keeps for it, unchanged, so that a
  // repeat sends the same key across runs and restarts; else a new one whose key is an upper-case
  // UUID from `random`, not stored here. Throws RecordingUploadError::invalidRequest when a new
  // identity breaks its rules.
  static RecordingOperationIdentity identity(std::string clientRecordingID, std::string operation,
                                             const std::optional<RecordingDurableOperationLedger>& ledger,
                                             RandomSource& random);

  // A new ledger: the other entries in their order, then `entry`, which replaces the whole old
  // entry of its operation (a retry time or code not carried again is gone). Throws
  // invalidRequest when the result would exceed kMaximumEntries.
  RecordingDurableOperationLedger upserting(RecordingDurableOperationState entry) const;

  bool operator==(const RecordingDurableOperationLedger&) const = default;

  // {"entries": […]}, an empty ledger as an empty array.
  records::WireJson toJson() const;
  // The ledger form. Unknown keys are ignored; missing or mistyped values are json::JsonError;
  // an entry or the list breaking its rules is invalidRequest.
  static RecordingDurableOperationLedger fromJson(const json::Value& value);
  // A stored file: the ledger form, else the older single-entry form (one entry object at the
  // top level) as a one-entry ledger. When both fail, the second attempt's error is thrown.
  static RecordingDurableOperationLedger fromStoredJson(const json::Value& value);

 private:
  explicit RecordingDurableOperationLedger(std::vector<RecordingDurableOperationState> entries)
      : entries_(std::move(entries)) {}

  std::vector<RecordingDurableOperationState> entries_;
};

}  // namespace lw
