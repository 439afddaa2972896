#include "spool/RecordingDurableOperationLedger.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"

namespace lw {

RecordingDurableOperationState::RecordingDurableOperationState(
    RecordingOperationIdentity identity, std::optional<std::string> retryNotBefore,
    std::optional<std::string> actionRequiredCode)
    : identity_(std::move(identity)),
      retryNotBefore_(std::move(retryNotBefore)),
      actionRequiredCode_(std::move(actionRequiredCode)) {}

RecordingDurableOperationState RecordingDurableOperationState::validated(
    RecordingOperationIdentity identity, std::optional<std::string> retryNotBefore,
    std::optional<std::string> actionRequiredCode) {
  if ((retryNotBefore && !records::isRFC3339UTCTimestamp(*retryNotBefore)) ||
      (actionRequiredCode && !records::isBoundedToken(*actionRequiredCode, 1, 128))) {
    throw RecordingUploadError::invalidRequest();
  }
  return RecordingDurableOperationState(std::move(identity), std::move(retryNotBefore),
                                        std::move(actionRequiredCode));
}

records::WireJson RecordingDurableOperationState::toJson() const {
  records::WireJson json = records::WireJson::object();
  json["identity"] = identity_.toJson();
  records::putIfPresent(json, "retryNotBefore", retryNotBefore_);
  records::putIfPresent(json, "actionRequiredCode", actionRequiredCode_);
  return json;
}

RecordingDurableOperationState RecordingDurableOperationState::fromJson(const json::Value& value) {
  const json::ObjectReader reader(value);
  RecordingOperationIdentity identity =
      RecordingOperationIdentity::fromJson(reader.object("identity"));
  return validated(std::move(identity), reader.optionalString("retryNotBefore"),
                   reader.optionalString("actionRequiredCode"));
}

RecordingDurableOperationLedger RecordingDurableOperationLedger::validated(
    std::vector<RecordingDurableOperationState> entries) {
  if (entries.size() > kMaximumEntries) {
    throw RecordingUploadError::invalidRequest();
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const RecordingDurableOperationState& entry : entries) {
    if (!seen.insert(entry.identity().operation).second) {
      throw RecordingUploadError::invalidRequest();
    }
  }
  return RecordingDurableOperationLedger(std::move(entries));
}

std::optional<RecordingDurableOperationState> RecordingDurableOperationLedger::entry(
    std::string_view operation) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
    return entry.identity().operation == operation;
  });
  if (found == entries_.end()) {
    return std::nullopt;
  }
  return *found;
}

RecordingDurableOperationLedger RecordingDurableOperationLedger::upserting(
    RecordingDurableOperationState entry) const {
  std::vector<RecordingDurableOperationState> entries;
  entries.reserve(entries_.size() + 1);
  std::copy_if(
      entries_.begin(), entries_.end(), std::back_inserter(entries),
      [&](const auto& kept) { return kept.identity().operation != entry.identity().operation; });
  entries.push_back(std::move(entry));
  return validated(std::move(entries));
}

records::WireJson RecordingDurableOperationLedger::toJson() const {
  records::WireJson list = records::WireJson::array();
  for (const RecordingDurableOperationState& entry : entries_) {
    list.push_back(entry.toJson());
  }
  records::WireJson json = records::WireJson::object();
  json["entries"] = std::move(list);
  return json;
}

RecordingDurableOperationLedger RecordingDurableOperationLedger::fromJson(
    const json::Value& value) {
  const json::ObjectReader reader(value);
  std::vector<RecordingDurableOperationState> entries;
  for (const json::Value& entry : reader.array("entries")) {
    entries.push_back(RecordingDurableOperationState::fromJson(entry));
  }
  return validated(std::move(entries));
}

RecordingDurableOperationLedger RecordingDurableOperationLedger::fromStoredJson(
    const json::Value& value) {
  try {
    return fromJson(value);
  } catch (const RecordingUploadError&) {
  } catch (const json::JsonError&) {
  }
  std::vector<RecordingDurableOperationState> single;
  single.push_back(RecordingDurableOperationState::fromJson(value));
  return validated(std::move(single));
}

RecordingOperationIdentity RecordingDurableOperationLedger::identity(
    std::string clientRecordingID, std::string operation, const std::optional<RecordingDurableOperationLedger>& ledger,
    RandomSource& random) {
  if (ledger) {
    if (std::optional<RecordingDurableOperationState> kept = ledger->entry(operation)) return kept->identity();
  }
  return RecordingOperationIdentity::validated(std::move(clientRecordingID), std::move(operation),
                                               random.uuid().uppercaseString());
}

}  // namespace lw
