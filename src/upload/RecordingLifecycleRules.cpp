#include "upload/RecordingLifecycleRules.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "core/Check.h"
#include "core/Text.h"
#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"
#include "spool/RecordingFinalizeRequest.h"

namespace lw {
namespace {

using PartIdentity = std::pair<SpoolTrack, std::int64_t>;

constexpr std::array<std::string_view, 5> kFinalizedStatuses = {"finalized", "processing", "ready", "partial",
                                                                "action_required"};

bool allPartsAccepted(const SpoolManifest& manifest) {
  return std::all_of(manifest.parts.begin(), manifest.parts.end(),
                     [](const SpoolPart& part) { return part.status == SpoolPartStatus::accepted; });
}

}  // namespace

std::string_view toString(RecordingLifecycleOutcome outcome) {
  switch (outcome) {
    case RecordingLifecycleOutcome::partsAccepted: return "parts_accepted";
    case RecordingLifecycleOutcome::finalizedBackupRetained: return "finalized_backup_retained";
    case RecordingLifecycleOutcome::retryScheduled: return "retry_scheduled";
    case RecordingLifecycleOutcome::awaitingKeychain: return "awaiting_keychain";
    case RecordingLifecycleOutcome::actionRequired: return "action_required";
    case RecordingLifecycleOutcome::authenticationRevoked: return "authentication_revoked";
    case RecordingLifecycleOutcome::authenticationRequired: return "authentication_required";
    case RecordingLifecycleOutcome::staleOperationIgnored: return "stale_operation_ignored";
  }
  LW_UNREACHABLE("every outcome is listed above");
}

bool isRetryNotYetDue(const std::optional<RecordingDurableOperationState>& entry, WallDate now) {
  if (!entry || !entry->retryNotBefore()) return false;
  const std::optional<WallDate> notBefore = records::parseRFC3339UTCTimestamp(*entry->retryNotBefore());
  return notBefore && *notBefore > now;
}

std::string retryAfterTimestamp(std::int64_t delayMilliseconds, WallDate now) {
  return text::formatRfc3339Seconds(now + std::chrono::milliseconds(std::max<std::int64_t>(delayMilliseconds, 0)));
}

std::vector<SpoolAcknowledgement> spoolAcknowledgements(const RecordingStatus& status) {
  std::vector<SpoolAcknowledgement> acknowledgements;
  for (const RecordingPartAcknowledgement& accepted : status.acceptedParts) {
    if (accepted.recordingID != status.recordingID) throw RecordingUploadError::malformedResponse();
    acknowledgements.push_back({accepted.track, accepted.sequence, accepted.plaintextSHA256, accepted.acceptedAt});
  }
  return acknowledgements;
}

bool acceptedPartsMatchManifest(const RecordingStatus& status, const SpoolManifest& manifest) {
  if (status.acceptedParts.size() != manifest.parts.size()) return false;
  std::map<PartIdentity, const SpoolPart*> parts;
  for (const SpoolPart& part : manifest.parts) {
    if (!parts.emplace(PartIdentity{part.track, part.sequence}, &part).second) return false;
  }
  std::set<PartIdentity> seen;
  for (const RecordingPartAcknowledgement& accepted : status.acceptedParts) {
    if (accepted.recordingID != status.recordingID) return false;
    const PartIdentity identity{accepted.track, accepted.sequence};
    if (!seen.insert(identity).second) return false;
    const auto part = parts.find(identity);
    if (part == parts.end() || part->second->plaintextSHA256 != accepted.plaintextSHA256) return false;
  }
  return true;
}

std::int64_t acceptedPartCount(const SpoolManifest& manifest) {
  return std::count_if(manifest.parts.begin(), manifest.parts.end(),
                       [](const SpoolPart& part) { return part.status == SpoolPartStatus::accepted; });
}

bool isRetainedFinalizationRecorded(const RecordingRetentionSidecar& sidecar, const SpoolManifest& manifest) {
  if (sidecar.clientRecordingID() != manifest.clientRecordingID) return false;
  if (sidecar.serverRecordingID() != manifest.serverRecordingID) return false;
  if (manifest.finalization.state != SpoolFinalizationState::finalized) return false;
  if (sidecar.finalization().canonicalFinalizeSHA256 != canonicalFinalizeDigest(manifest)) return false;
  const RecordingRetentionSidecar::Transfer& transfer = sidecar.transfer();
  if (transfer.state != RecordingRetentionSidecar::Transfer::State::finalizedBackupRetained) return false;
  const auto partCount = static_cast<std::int64_t>(manifest.parts.size());
  if (transfer.acceptedPartCount != partCount || transfer.totalPartCount != partCount) return false;
  if (!allPartsAccepted(manifest)) return false;
  const RecordingRetentionSidecar::Retention& retention = sidecar.retention();
  if (retention.state != RecordingRetentionSidecar::Retention::State::retained) return false;
  if (!retention.finalizedAt || retention.finalizedAt != manifest.finalization.finalizedAt) return false;
  return isExactRetentionPeriod(retention.finalizedAt, retention.retainUntil);
}

bool statusProvesFinalization(const RecordingStatus& status, const SpoolManifest& manifest,
                              std::string_view recordingID, std::string_view localDigest) {
  return manifest.serverRecordingID == status.recordingID && status.clientRecordingID == recordingID &&
         records::isOneOf(status.status, kFinalizedStatuses) && status.uploadState == "finalized" &&
         status.canonicalFinalizeSHA256 == localDigest &&
         isExactRetentionPeriod(status.finalizedAt, status.localBackupRetainUntil) &&
         acceptedPartsMatchManifest(status, manifest);
}

bool statusShowsUploadOpen(const RecordingStatus& status) {
  if (status.uploadState) return *status.uploadState == "created" || *status.uploadState == "accepting_parts";
  return status.status == "created" || status.status == "recording" || status.status == "uploading";
}

}  // namespace lw
