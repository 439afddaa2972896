#pragma once

// The idempotency identity of one server operation on one recording: the "Idempotency-Key" it
// sends on every attempt, unchanged across retries and restarts.

#include <string>

#include "core/Json.h"
#include "records/WireJson.h"

namespace lw {

struct RecordingOperationIdentity {
  std::string clientRecordingID;
  // "create", "finalize", "reprocess", "reupload_authorization", or a part key.
  std::string operation;
  std::string idempotencyKey;

  bool operator==(const RecordingOperationIdentity&) const = default;

  // Checks the id, then the key, then the operation name; throws
  // RecordingUploadError::invalidRequest on the first failure.
  static RecordingOperationIdentity validated(std::string clientRecordingID, std::string operation,
                                              std::string idempotencyKey);

  // The stored form, the one record with camelCase keys: "clientRecordingID", "operation",
  // "idempotencyKey".
  records::WireJson toJson() const;
  // Reads the three strings, ignores other keys and validates nothing: what was stored is kept
  // as it is. Errors are json::JsonError.
  static RecordingOperationIdentity fromJson(const json::Value& value);
};

}  // namespace lw
