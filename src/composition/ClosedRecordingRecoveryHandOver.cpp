#include "composition/ClosedRecordingRecoveryHandOver.h"

#include <optional>
#include <vector>

#include "connection/DeviceSessionProviding.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
#include "upload/RecordingLifecycleRules.h"

namespace lw {
namespace {

// Recovered work that may be uploaded as it lies.
bool admitsHandOver(const RecoveryItem& item) {
  const bool state = item.state == RecoveryState::recoverablePartial || item.state == RecoveryState::protected_;
  const bool reason = item.reason == RecoveryReason::healthy || item.reason == RecoveryReason::staleTransaction ||
                      item.reason == RecoveryReason::stalePrivateSource;
  return state && reason;
}

// The refusal code the first item of the recording gives, whatever its state.
std::string refusalCode(const std::vector<RecoveryItem>& items, const std::string& recordingID) {
  for (const RecoveryItem& item : items) {
    if (item.recordingID != recordingID) continue;
    switch (item.reason) {
      case RecoveryReason::missingKey: return "recovery_missing_key";
      case RecoveryReason::corruptManifest: return "recovery_corrupt_manifest";
      case RecoveryReason::corruptPart: return "recovery_corrupt_part";
      case RecoveryReason::unsafeLayout: return "recovery_unsafe_layout";
      default: return "recovery_blocked";
    }
  }
  return "recovery_blocked";
}

}  // namespace

ClosedRecordingRecoveryHandOver::ClosedRecordingRecoveryHandOver(Dependencies dependencies)
    : deps_(std::move(dependencies)), spool_(deps_.blocking, deps_.spool) {}

asio::awaitable<void> ClosedRecordingRecoveryHandOver::run(AppEffect effect, ServiceEventSender send) {
  const bool upload = effect.is<effect::UploadClosedRecording>();
  std::string recordingID;
  if (const auto* request = effect.getIf<effect::UploadClosedRecording>()) recordingID = request->recordingID;
  if (const auto* request = effect.getIf<effect::FinalizeClosedRecording>()) recordingID = request->recordingID;

  // An upload is answered with the reason; a finalization goes to the fallback, which fails it.
  const auto refuseWith = [&](const std::string& code) {
    if (upload) {
      send(event::UploadPreflightFailedFor{recordingID, code});
    } else {
      deps_.fallback->handle(effect, send);
    }
  };
  const auto needAuthentication = [&] {
    if (upload) {
      send(event::UploadAuthenticationRequiredFor{recordingID});
    } else {
      send(event::FinalizationAuthenticationRequiredFor{recordingID});
    }
  };

  // A recording stopped while its key was pending is closed once the keyring stores the key. Until
  // then its upload waits as for any key the keyring holds back: a retry, taken up again when the
  // keychain may answer, never a refusal.
  bool keyringUnanswered = false;
  try {
    const auto complete = [recordingID](EncryptedSpool& spool) { spool.completeStopAwaitingKey(recordingID); };
    co_await spool_.call(complete);
  } catch (const SpoolError& error) {
    keyringUnanswered = error.errorCase() == SpoolError::Case::keyUnavailable;
  } catch (const std::exception&) {
  }
  if (keyringUnanswered) {
    if (upload) {
      send(event::UploadFailedFor{recordingID, std::string(toString(RecordingLifecycleOutcome::retryScheduled))});
    } else {
      send(event::FinalizationFailedFor{recordingID, std::string(toString(RecordingLifecycleOutcome::retryScheduled))});
    }
    co_return;
  }

  std::vector<RecoveryItem> items;
  bool scanned = true;
  try {
    const auto scan = [](EncryptedSpool& spool) { return spool.scanForRecovery(); };
    items = co_await spool_.call(scan);
  } catch (const std::exception&) {
    scanned = false;
  }
  if (!scanned) {
    refuseWith("recovery_blocked");
    co_return;
  }
  bool admitted = false;
  for (const RecoveryItem& item : items) admitted = admitted || (item.recordingID == recordingID && admitsHandOver(item));
  if (!admitted) {
    refuseWith(refusalCode(items, recordingID));
    co_return;
  }

  std::optional<SpoolManifest> manifest;
  try {
    const auto load = [recordingID](EncryptedSpool& spool) { return spool.loadManifest(recordingID); };
    manifest = co_await spool_.call(load);
  } catch (const std::exception&) {
    manifest.reset();
  }
  if (!manifest || !manifest->endedAt) {
    refuseWith(refusalCode(items, recordingID));
    co_return;
  }

  bool discarded = false;
  bool ruleFailed = false;
  try {
    if (deps_.shortRecordingRule) {
      discarded = co_await deps_.shortRecordingRule(recordingID);
    } else {
      const WallDate now = deps_.clock->wallNow();
      const auto discardIfShort = [recordingID, now](EncryptedSpool& spool) {
        return spool.discardIfShortRecording(recordingID, now);
      };
      discarded = co_await spool_.call(discardIfShort);
    }
  } catch (const std::exception&) {
    ruleFailed = true;
  }
  if (ruleFailed) {
    send(event::UploadPreflightFailedFor{recordingID, "local_cleanup_failed"});
    co_return;
  }
  if (discarded) {
    send(event::QueuedRecordingDiscarded{recordingID});
    if (deps_.afterDiscard) deps_.afterDiscard(send);
    co_return;
  }
  if (const auto seconds = manifest->mediaDurationSeconds()) {
    send(event::ClosedRecordingDurationKnown{recordingID, *seconds});
  }

  // The cached session only: a hand-over starts no token refresh.
  std::optional<ActiveDeviceSession> session;
  if (deps_.sessions) session = co_await deps_.sessions->currentSession();
  if (!session || session->protocolVersion != ActiveDeviceSession::kUsableProtocolVersion) {
    needAuthentication();
    co_return;
  }

  // A recording made before pairing carries both placeholders and joins this session's device.
  if (manifest->deviceID == kUnpairedDeviceID && manifest->deploymentID == kUnpairedDeploymentID) {
    bool bound = true;
    try {
      const auto bind = [recordingID, deviceID = session->deviceID, deploymentID = session->deploymentID.rawValue,
                         now = deps_.clock->wallNow()](EncryptedSpool& spool) {
        return spool.bindUnpairedRecording(recordingID, deviceID, deploymentID, now);
      };
      manifest = co_await spool_.call(bind);
    } catch (const std::exception&) {
      bound = false;
    }
    if (!bound) {
      send(event::UploadPreflightFailedFor{recordingID, "recording_identity_mismatch"});
      co_return;
    }
  }
  if (manifest->deviceID != session->deviceID || manifest->deploymentID != session->deploymentID.rawValue) {
    refuseWith("recording_identity_mismatch");
    co_return;
  }

  const ExpectedTransferIdentity expected{manifest->deviceID, DeploymentID{manifest->deploymentID}};
  const bool installed =
      co_await installCurrentSessionTransferHandler(deps_.sessions, deps_.transferOwner, deps_.builder, expected);
  if (!installed) {
    needAuthentication();
    co_return;
  }
  // Every recording handed over uploads one part at a time, whatever it was closed with: the
  // handler keeps the first limit it is given for a recording.
  deps_.transferOwner->configure(recordingID, 1);
  deps_.forward(effect, send);
}

}  // namespace lw
