#pragma once

// What every operation of the upload coordinator returns instead of throwing: accepted with the
// server's value, a retry for the caller to schedule under the same identity, an action someone
// must take, or the reason the work ended for good. Also the part the scheduler hands it.

#include <cstdint>
#include <string>
#include <variant>

#include "core/Json.h"
#include "records/RecordingOperationIdentity.h"
#include "records/WireJson.h"
#include "spool/RecordingPartMetadata.h"
#include "upload_api/RecordingStatus.h"
#include "upload_api/ReplayablePartBody.h"

namespace lw {

enum class RecordingTerminalReason {
  revoked,
  recoveryExpired,
  authorizationUnavailable,
  rejected,
  invalidRequest,
  malformedServerResponse,
  cancelled,
};

// The recording a status read is about. `fresh` reads past every cache and reports whether the
// answer may prove that the local backup can go.
struct RecordingReadIdentity {
  std::string clientRecordingID;
  std::string recordingID;
  bool fresh = true;

  bool operator==(const RecordingReadIdentity&) const = default;

  // "clientRecordingID", "recordingID", "fresh".
  records::WireJson toJson() const;
  // All three keys required, others ignored; json::JsonError otherwise.
  static RecordingReadIdentity fromJson(const json::Value& value);
};

template <class Value>
struct RecordingAccepted {
  Value value;
  bool operator==(const RecordingAccepted&) const = default;
};

// Try the work again after `afterMilliseconds` under `identity`. `unknownServerOutcome` is
// false only when the server kept answering "retry later" until the attempts ran out: in every
// other case the server may have acted.
template <class Identity>
struct RecordingRetryScheduled {
  Identity identity;
  std::int64_t afterMilliseconds = 0;
  bool unknownServerOutcome = true;
  bool operator==(const RecordingRetryScheduled&) const = default;
};

struct RecordingActionRequired {
  std::string code;
  bool operator==(const RecordingActionRequired&) const = default;
};

struct RecordingTerminal {
  RecordingTerminalReason reason = RecordingTerminalReason::cancelled;
  bool operator==(const RecordingTerminal&) const = default;
};

template <class Value>
using RecordingOperationOutcome =
    std::variant<RecordingAccepted<Value>, RecordingRetryScheduled<RecordingOperationIdentity>, RecordingActionRequired,
                 RecordingTerminal>;

using RecordingReadOutcome =
    std::variant<RecordingAccepted<RecordingStatusRead>, RecordingRetryScheduled<RecordingReadIdentity>,
                 RecordingActionRequired, RecordingTerminal>;

// One prepared part upload: the server's recording, the part's description, its body (a fresh
// stream per attempt) and the identity whose key every attempt sends.
struct ScheduledRecordingPart {
  std::string recordingID;
  RecordingPartMetadata metadata;
  ReplayablePartBody body;
  RecordingOperationIdentity operation;
};

// "revoked", "recovery_expired", … for logs and test tables.
std::string_view toString(RecordingTerminalReason reason);

}  // namespace lw
