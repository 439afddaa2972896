// The short-recording rule: a closed recording of less than a minute goes unless the user keeps
// recordings of any length, as long as nothing of it has reached the server's side of the
// transfer. Associated ones are only offered as candidates, since their server recording must be
// cancelled first. And the binding of a recording made before pairing.

#include <algorithm>

#include "core/Text.h"
#include "records/RecordingValidators.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolLayout.h"
#include "spool/SpoolValueRules.h"

namespace lw {

namespace fs = std::filesystem;

namespace {

// Whole seconds below which a recording counts as short.
constexpr std::int64_t kShortRecordingSeconds = 60;

[[noreturn]] void fail(SpoolError::Case code) { throw SpoolError(code); }

// Both ids must be the placeholders. A manifest with only one of them counts as bound.
bool isUnbound(const SpoolManifest& manifest) {
  return manifest.deviceID == kUnpairedDeviceID && manifest.deploymentID == kUnpairedDeploymentID;
}

// Looser than isUnbound on purpose of use: either placeholder, in either position, disqualifies an
// id as a binding target.
bool isPlaceholder(std::string_view id) {
  return id == kUnpairedDeviceID || id == kUnpairedDeploymentID;
}

// A recording without a known duration is not short, so the rule leaves it alone. 59 seconds is
// short, 60 is not.
bool isShort(const SpoolManifest& manifest) {
  const auto seconds = manifest.mediaDurationSeconds();
  return seconds && *seconds < kShortRecordingSeconds;
}

// Nothing of the recording has been acknowledged, finalized or handed to the transfer.
bool isUntransferred(const SpoolManifest& manifest, const fs::path& folder) {
  // An absent list and an empty list of accepted parts mean the same. For the two sidecar files
  // their existence alone decides; their content is not read.
  return !(manifest.acceptedParts && !manifest.acceptedParts->empty()) &&
         manifest.finalization.state == SpoolFinalizationState::notRequested &&
         !pathEntryExists(folder / spool_layout::kRetentionState) &&
         !pathEntryExists(folder / spool_layout::kTransferOperation);
}

// The evidence id separates deletions begun by this rule from those begun for another reason. No
// marker gives false.
bool isShortRecordingMarker(const std::optional<FailedDeletionMarker>& marker) {
  return marker && marker->evidenceID == kShortRecordingEvidenceID;
}

}  // namespace

bool EncryptedSpool::discardIfShortRecording(std::string_view recordingID, WallDate now) {
  return withRecordingKeys([&](const OperationLock& guard) {
    return discardIfShortRecordingLocked(guard, recordingID, now);
  });
}

// Returns true when the recording was deleted and false when it stays. Records that contradict
// each other throw instead of giving false.
bool EncryptedSpool::discardIfShortRecordingLocked(const OperationLock& guard,
                                                   std::string_view recordingID, WallDate now) {
  // Checked before the folder is opened, because a deletion that was interrupted may already have
  // removed some of what the steps below read.
  if (isShortRecordingMarker(loadFailedDeletionMarkerLocked(guard, recordingID))) {
    completeFailedRecordingDeletionLocked(guard, recordingID);
    return true;
  }
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const SpoolManifest manifest = readManifest(folder);
  const auto policy = loadLocalRecordingPolicyLocked(guard, recordingID);
  const bool closed = manifest.endedAt.has_value();
  // A short associated recording throws instead of returning false, so the caller cannot mistake
  // it for one that may be kept.
  if (policy && !policy->keepAnyLength && closed && manifest.association && isShort(manifest)) {
    fail(SpoolError::Case::cleanupFailed);
  }
  // A bound recording without a policy is left alone, while an unbound one must have a policy that
  // says it began unbound. Past this point policy is set, which the next condition relies on when
  // it dereferences it.
  if (!isUnbound(manifest)) {
    if (!policy) return false;
  } else if (!policy || !policy->originallyUnbound) {
    fail(SpoolError::Case::invalidManifest);
  }
  // Every condition must allow the deletion. A closed, unassociated recording of 45 seconds with
  // no server id goes, but the same one with a transfer operation file beside its manifest stays.
  if (policy->keepAnyLength || !closed || manifest.association || manifest.serverRecordingID ||
      !isUntransferred(manifest, folder) || !isShort(manifest)) {
    return false;
  }
  // Beginning under this evidence id is what lets the first check of this method recognise the
  // deletion and finish it on a later call.
  beginFailedRecordingDeletionLocked(guard, recordingID, now, kShortRecordingEvidenceID);
  completeFailedRecordingDeletionLocked(guard, recordingID);
  return true;
}

// Interrupted deletions are finished before the names are listed, so the sweep works from the root
// as they leave it.
void EncryptedSpool::sweepShortRecordings(WallDate now) {
  resumeFailedRecordingDeletions();
  const std::vector<std::string> names = rootEntryNames();
  // One recording at a time: keys are read and deleted between them, never under the lock.
  for (const auto& name : names) {
    try {
      withRecordingKeys([&](const OperationLock& guard) {
        // This return leaves only the lambda: markers, other root records and stray entries are
        // skipped and the loop goes on.
        if (!isValidSpoolIdentifier(name) ||
            !pathHasFileType(root() / name, SpoolFileType::directory)) {
          return;
        }
        // A short associated recording throws here and is swallowed below, so the sweep leaves it
        // for shortRecordingCandidates to offer.
        discardIfShortRecordingLocked(guard, name, now);
      });
    } catch (const std::exception&) {
      // One recording the rule cannot judge does not stop the sweep; the scan reports it.
    }
  }
}

std::optional<ShortRecordingCandidate> EncryptedSpool::shortRecordingCandidate(
    std::string_view recordingID) {
  return withRecordingKeys([&](const OperationLock& guard) {
    return shortRecordingCandidateLocked(guard, recordingID);
  });
}

// Changes nothing on disk. Where the direct discard refuses an association or a server id, a
// candidate must have both, and the other conditions are the same: closed, short, untransferred
// and not kept by policy.
std::optional<ShortRecordingCandidate> EncryptedSpool::shortRecordingCandidateLocked(
    const OperationLock& guard, std::string_view recordingID) {
  if (isShortRecordingMarker(loadFailedDeletionMarkerLocked(guard, recordingID)))
    return std::nullopt;
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  const SpoolManifest manifest = readManifest(folder);
  const auto policy = loadLocalRecordingPolicyLocked(guard, recordingID);
  if (!policy || policy->keepAnyLength || !manifest.endedAt || !manifest.association ||
      !manifest.serverRecordingID || !isUntransferred(manifest, folder) || !isShort(manifest)) {
    return std::nullopt;
  }
  // By now the recording qualifies, so a missing or invalid cancellation key is an error, not a
  // reason to answer that there is no candidate.
  const auto& key = policy->associatedCancellationKey;
  if (!key || !records::isValidIdempotencyKey(*key)) fail(SpoolError::Case::invalidManifest);
  // Left until last because it verifies each listed part against its file, which costs far more
  // than the tests above.
  validateRecordingLayoutLocked(guard, openRecordingDirectoryLocked(guard, recordingID), manifest);
  return ShortRecordingCandidate{manifest, *key};
}

std::vector<std::string> EncryptedSpool::shortRecordingCandidates() {
  const std::vector<std::string> names = rootEntryNames();
  std::vector<std::string> ids;
  for (const auto& name : names) {
    try {
      withRecordingKeys([&](const OperationLock& guard) {
        // A recording with a short-recording marker is offered through its marker entry, since
        // shortRecordingCandidateLocked returns nothing for its folder.
        if (const auto id =
                spool_layout::rootRecordID(name, spool_layout::kFailedDeletionMarkerPrefix)) {
          // An interrupted deletion is offered again, so that it is finished. A finished one is
          // not: its marker stays for good, and offering it would report it discarded on every
          // pass.
          const auto marker = loadFailedDeletionMarkerLocked(guard, *id);
          if (isShortRecordingMarker(marker) && !marker->complete) ids.push_back(*id);
        } else if (isValidSpoolIdentifier(name) &&
                   pathHasFileType(root() / name, SpoolFileType::directory) &&
                   shortRecordingCandidateLocked(guard, name)) {
          ids.push_back(name);
        }
      });
    } catch (const std::exception&) {
      // A recording that cannot be judged is not offered.
    }
  }
  // unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void EncryptedSpool::discardShortRecording(std::string_view recordingID,
                                           std::string_view serverRecordingID,
                                           std::string_view cancellationKey, WallDate now) {
  withRecordingKeys([&](const OperationLock& guard) {
    discardShortRecordingLocked(guard, recordingID, serverRecordingID, cancellationKey, now);
  });
}

// The caller passes back the server id and cancellation key it was offered. Both are compared with
// the state found now, under the lock, so an offer that has gone stale deletes nothing.
void EncryptedSpool::discardShortRecordingLocked(const OperationLock& guard,
                                                 std::string_view recordingID,
                                                 std::string_view serverRecordingID,
                                                 std::string_view cancellationKey, WallDate now) {
  // A repeated call must be caught here: once the marker exists, shortRecordingCandidateLocked
  // returns nothing and the call would be refused below. The ids passed in are not compared on
  // this path.
  if (const auto marker = loadFailedDeletionMarkerLocked(guard, recordingID);
      isShortRecordingMarker(marker) && marker->localDeletionConfirmed == true) {
    completeFailedRecordingDeletionLocked(guard, recordingID);
    return;
  }
  std::optional<ShortRecordingCandidate> candidate;
  try {
    candidate = shortRecordingCandidateLocked(guard, recordingID);
  } catch (const std::exception&) {
    // Whatever stopped the judgement, the caller sees the same case as for a recording that does
    // not qualify.
    fail(SpoolError::Case::invalidManifest);
  }
  // Beyond a matching offer, the recording must be idle: a retained source in use or an issued
  // part blocks the deletion.
  if (!candidate || candidate->manifest.serverRecordingID != serverRecordingID ||
      candidate->cancellationKey != cancellationKey ||
      shared_->retainedSourceInUse.contains(recordingID) ||
      hasIssuedPartLocked(guard, recordingID)) {
    fail(SpoolError::Case::invalidManifest);
  }
  // The marker is saved before the deletion runs, so an interrupted one leaves a record from which
  // it can be taken up again.
  saveFailedDeletionMarkerLocked(
      guard, FailedDeletionMarker{std::string(recordingID), text::formatRfc3339Seconds(now),
                                  std::string(kShortRecordingEvidenceID), false, true, false});
  completeFailedRecordingDeletionLocked(guard, recordingID);
}

SpoolManifest EncryptedSpool::bindUnpairedRecording(std::string_view recordingID,
                                                    std::string_view deviceID,
                                                    std::string_view deploymentID, WallDate now) {
  return withRecordingKeys([&](const OperationLock& guard) {
    return bindUnpairedRecordingLocked(guard, recordingID, deviceID, deploymentID, now);
  });
}

// Gives an unbound recording its device and deployment ids. Repeating the call with the same pair
// returns the stored manifest, while a different pair is refused.
SpoolManifest EncryptedSpool::bindUnpairedRecordingLocked(const OperationLock& guard,
                                                          std::string_view recordingID,
                                                          std::string_view deviceID,
                                                          std::string_view deploymentID,
                                                          WallDate now) {
  // Placeholders are refused as targets, since binding to them would leave the manifest looking
  // unbound.
  if (!isValidSpoolIdentifier(deviceID) || !isValidSpoolIdentifier(deploymentID) ||
      isPlaceholder(deviceID) || isPlaceholder(deploymentID)) {
    fail(SpoolError::Case::invalidManifest);
  }
  if (!isValidSpoolIdentifier(recordingID)) fail(SpoolError::Case::invalidIdentifier);
  // A marker of any kind blocks the binding, even one that cannot be read: this branch always ends
  // in a throw, also after it has finished a deletion.
  if (pathEntryExists(root() / spool_layout::failedDeletionMarkerName(recordingID))) {
    // A short recording this binding began to delete below (its key had to go first, outside the
    // lock) is finished.
    std::optional<FailedDeletionMarker> marker;
    try {
      marker = loadFailedDeletionMarkerLocked(guard, recordingID);
    } catch (const SpoolError&) {
    }
    if (isShortRecordingMarker(marker) && !marker->complete &&
        marker->localDeletionConfirmed == true) {
      completeFailedRecordingDeletionLocked(guard, recordingID);
    }
    fail(SpoolError::Case::invalidManifest);
  }
  const fs::path folder = openRecordingDirectoryLocked(guard, recordingID);
  SpoolManifest manifest = readManifest(folder);
  // The layout and the stored parts are proved before the manifest is rewritten, so a damaged
  // recording is not given a new identity.
  validateRecordingLayoutLocked(guard, folder, manifest);
  const auto policy = loadLocalRecordingPolicyLocked(guard, recordingID);
  if (!manifest.endedAt) fail(SpoolError::Case::invalidManifest);
  if (!isUnbound(manifest)) {
    if (manifest.deviceID == deviceID && manifest.deploymentID == deploymentID) return manifest;
    fail(SpoolError::Case::invalidManifest);
  }
  // Anything that ties the recording to a server, a transfer or a reader still using it rules out
  // the change of ids.
  if (!policy || !policy->originallyUnbound || manifest.association || manifest.serverRecordingID ||
      !isUntransferred(manifest, folder) || manifest.finalization.localManifestSHA256 ||
      hasIssuedPartLocked(guard, recordingID) ||
      shared_->retainedSourceInUse.contains(recordingID)) {
    fail(SpoolError::Case::invalidManifest);
  }
  // A short recording made before pairing is not worth binding: the rule deletes it now.
  if (discardIfShortRecordingLocked(guard, recordingID, now))
    fail(SpoolError::Case::invalidManifest);
  // Only the copy in memory changes until writeManifest succeeds; if that throws, no manifest is
  // returned. The policy is not rewritten here, so it still says the recording began unbound.
  manifest.deviceID = std::string(deviceID);
  manifest.deploymentID = std::string(deploymentID);
  writeManifest(manifest, folder, fault());
  return manifest;
}

}  // namespace lw
