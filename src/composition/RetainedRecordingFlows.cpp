#include "composition/RetainedRecordingFlows.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "connection/DesktopCompanionAPI.h"
#include "connection/DeviceSessionProviding.h"
#include "core/async/Clock.h"
#include "records/RecordingValidators.h"
#include "spool/EncryptedSpool.h"
#include "spool/RecordingDurableOperationLedger.h"
#include "spool/RecordingFinalizeRequest.h"
#include "upload/RecordingUploadCoordinator.h"
#include "upload_api/RecordingReupload.h"

namespace lw {
namespace {

constexpr const char* kAuthenticationRequired = "authentication_required";
constexpr const char* kRecordingIdentityMismatch = "recording_identity_mismatch";
constexpr const char* kLocalSourceMismatch = "local_source_mismatch";
constexpr const char* kStatusUnavailable = "status_unavailable";
constexpr const char* kSourceReuploadRequired = "source_reupload_required";
constexpr const char* kLocalCleanupFailed = "local_cleanup_failed";
constexpr const char* kRequestOutcomeUnknown = "request_outcome_unknown";

constexpr const char* kReprocessOperation = "reprocess";
constexpr const char* kReuploadAuthorizationOperation = "reupload_authorization";
constexpr const char* kReuploadPrefix = "reupload_";

// Part bodies are sent with a Content-Length the wire can carry exactly.
constexpr std::int64_t kLargestPartBytes = (std::int64_t{1} << 53) - 1;

using Retention = RecordingRetentionSidecar::Retention;

asio::awaitable<bool> isCancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The status of a fresh read of exactly this recording, or none.
const RecordingStatus* acceptedStatusOf(const RecordingReadOutcome& outcome, const std::string& recordingID,
                                        const std::string& serverRecordingID) {
  const auto* accepted = std::get_if<RecordingAccepted<RecordingStatusRead>>(&outcome);
  if (!accepted) return nullptr;
  const RecordingStatus& status = accepted->value.status;
  if (status.clientRecordingID != recordingID || status.recordingID != serverRecordingID) return nullptr;
  return &status;
}

// The digest the server recomputes from the manifest; none when no finalize request can be built.
std::optional<std::string> localCanonicalDigest(const SpoolManifest& manifest) {
  try {
    return canonicalFinalizeDigest(manifest);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isWatchedProcessingState(const std::optional<std::string>& state) {
  return state == "queued" || state == "processing";
}

}  // namespace

std::shared_ptr<RetainedRecordingFlows> RetainedRecordingFlows::make(Dependencies dependencies) {
  return std::shared_ptr<RetainedRecordingFlows>(new RetainedRecordingFlows(std::move(dependencies)));
}

RetainedRecordingFlows::RetainedRecordingFlows(Dependencies dependencies)
    : deps_(std::move(dependencies)), spool_(deps_.blocking, deps_.spool) {
  if (!deps_.sessions || !deps_.desktopAPI || !deps_.recordingsAPI || !deps_.makeStrand || !deps_.sleeper ||
      !deps_.random || !deps_.clock) {
    throw std::invalid_argument("RetainedRecordingFlows: missing dependency");
  }
}

// Shared steps.

asio::awaitable<std::optional<RetainedRecordingFlows::CapturedSession>> RetainedRecordingFlows::captureSession() {
  // The cached session only: these flows never refresh a token themselves.
  std::optional<ActiveDeviceSession> session;
  std::optional<std::uint64_t> generation;
  try {
    session = co_await deps_.sessions->currentSession();
    if (!session || session->protocolVersion != 2) co_return std::nullopt;
    generation = co_await deps_.sessions->activeGeneration();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!generation) co_return std::nullopt;
  co_return CapturedSession{*session, *generation};
}

asio::awaitable<std::vector<std::string>> RetainedRecordingFlows::capabilitiesOf(ActiveDeviceSession session) {
  Discovery discovery;
  try {
    discovery = co_await deps_.desktopAPI->discover(session.deployment);
  } catch (const std::exception&) {
    co_return std::vector<std::string>{};
  }
  // A discovery that answers for another deployment offers nothing to this session.
  if (discovery.deploymentID != session.deploymentID) co_return std::vector<std::string>{};
  co_return discovery.capabilities;
}

asio::awaitable<bool> RetainedRecordingFlows::passesDiscovery(ActiveDeviceSession session, std::string capability) {
  const std::vector<std::string> capabilities = co_await capabilitiesOf(std::move(session));
  co_return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

std::shared_ptr<RecordingUploadCoordinator> RetainedRecordingFlows::makeCoordinator(
    const ActiveDeviceSession& session) const {
  RandomWordSource jitter = [random = deps_.random] { return random->nextWord(); };
  // None when the session's token could never authorize a request.
  return RecordingUploadCoordinator::make(deps_.makeStrand(), deps_.recordingsAPI, session, deps_.sessions,
                                          *deps_.sleeper, std::move(jitter));
}

asio::awaitable<bool> RetainedRecordingFlows::sessionUnchanged(CapturedSession captured) {
  std::optional<ActiveDeviceSession> session;
  try {
    const std::optional<std::uint64_t> generation = co_await deps_.sessions->activeGeneration();
    if (generation != captured.generation) co_return false;
    session = co_await deps_.sessions->currentSession();
  } catch (const std::exception&) {
    co_return false;
  }
  co_return session && session->protocolVersion == 2 && session->hasSameIdentity(captured.session);
}

asio::awaitable<std::optional<RecordingOperationIdentity>> RetainedRecordingFlows::durableIdentity(
    std::string recordingID, std::string operation) {
  try {
    const auto load = [recordingID](EncryptedSpool& s) { return s.loadOperationLedger(recordingID); };
    const std::optional<RecordingDurableOperationLedger> ledger = co_await spool_.call(load);
    if (ledger) {
      if (const auto entry = ledger->entry(operation)) co_return entry->identity();
    }
    // Stored before the request goes out, so that a repeat, also after a restart, sends this key.
    const RecordingOperationIdentity identity =
        RecordingDurableOperationLedger::identity(recordingID, operation, std::nullopt, *deps_.random);
    const RecordingDurableOperationState entry =
        RecordingDurableOperationState::validated(identity, std::nullopt, std::nullopt);
    const auto upsert = [entry, recordingID](EncryptedSpool& s) { s.upsertOperationLedgerEntry(entry, recordingID); };
    co_await spool_.call(upsert);
    co_return identity;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<bool> RetainedRecordingFlows::removeLedgerEntry(std::string recordingID, std::string operation) {
  try {
    const auto remove = [operation, recordingID](EncryptedSpool& s) {
      s.removeOperationLedgerEntry(operation, recordingID);
    };
    co_await spool_.call(remove);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return true;
}

// Reprocess.

asio::awaitable<void> RetainedRecordingFlows::requestRecordingReprocess(std::string recordingID,
                                                                        ServiceEventSender send) {
  const Failure failure = co_await reprocess(recordingID);
  if (failure) {
    send(event::ReprocessRequestFailed{recordingID, *failure});
  } else {
    send(event::ReprocessRequested{recordingID});
  }
}

asio::awaitable<RetainedRecordingFlows::Failure> RetainedRecordingFlows::reprocess(std::string recordingID) {
  std::optional<RecordingRetentionSidecar> sidecar;
  try {
    const auto load = [recordingID](EncryptedSpool& s) { return s.loadRetentionSidecar(recordingID); };
    sidecar = co_await spool_.call(load);
  } catch (const std::exception&) {
    co_return kAuthenticationRequired;
  }
  if (!sidecar) co_return kAuthenticationRequired;
  const Retention retention = sidecar->retention();
  const bool retained = retention.state == Retention::State::retained;
  if ((!retained && retention.state != Retention::State::removed) ||
      sidecar->finalization().state != RecordingRetentionSidecar::Finalization::State::confirmed ||
      !sidecar->serverRecordingID()) {
    co_return kAuthenticationRequired;
  }
  const std::string serverRecordingID = *sidecar->serverRecordingID();
  const std::optional<std::string> sidecarDigest = sidecar->finalization().canonicalFinalizeSHA256;

  const std::optional<CapturedSession> captured = co_await captureSession();
  if (!captured) co_return kAuthenticationRequired;
  const ActiveDeviceSession& session = captured->session;
  if (!co_await passesDiscovery(session, "reprocessing")) co_return kAuthenticationRequired;
  const std::shared_ptr<RecordingUploadCoordinator> coordinator = makeCoordinator(session);
  if (!coordinator) co_return kAuthenticationRequired;

  if (retained) {
    SpoolManifest manifest;
    try {
      const auto load = [recordingID](EncryptedSpool& s) { return s.loadManifest(recordingID); };
      manifest = co_await spool_.call(load);
    } catch (const std::exception&) {
      co_return kLocalSourceMismatch;
    }
    if (manifest.finalization.state != SpoolFinalizationState::finalized || manifest.deviceID != session.deviceID ||
        manifest.deploymentID != session.deploymentID.rawValue || localCanonicalDigest(manifest) != sidecarDigest) {
      co_return kLocalSourceMismatch;
    }
  } else {
    // The audio is gone: the receipt left behind is the only proof of whose recording it was.
    const auto& receipt = retention.receipt;
    if (!receipt || receipt->deviceID != session.deviceID || receipt->deploymentID != session.deploymentID.rawValue) {
      co_return kRecordingIdentityMismatch;
    }
  }

  const RecordingReadOutcome read = co_await coordinator->read(recordingID, serverRecordingID, true);
  const RecordingStatus* status = acceptedStatusOf(read, recordingID, serverRecordingID);
  if (!status || status->uploadState != "finalized" || status->canonicalFinalizeSHA256 != sidecarDigest ||
      status->finalizedAt != retention.finalizedAt || status->localBackupRetainUntil != retention.retainUntil) {
    co_return kStatusUnavailable;
  }
  const std::optional<std::string> sourceAvailability = status->sourceAvailability;
  if (!co_await sessionUnchanged(*captured)) co_return kStatusUnavailable;
  if (sourceAvailability != "available") co_return kSourceReuploadRequired;

  const std::optional<RecordingOperationIdentity> identity = co_await durableIdentity(recordingID, kReprocessOperation);
  if (!identity) co_return kLocalCleanupFailed;

  const RecordingOperationOutcome<RecordingReprocessResponse> outcome =
      co_await coordinator->reprocess(*identity, serverRecordingID);
  if (const auto* accepted = std::get_if<RecordingAccepted<RecordingReprocessResponse>>(&outcome)) {
    const RecordingReprocessResponse& response = accepted->value;
    try {
      response.attempt.validate();
    } catch (const std::exception&) {
      co_return kLocalCleanupFailed;
    }
    if (response.recordingID != serverRecordingID || !records::isRFC3339UTCTimestamp(response.serverObservedAt)) {
      co_return kLocalCleanupFailed;
    }
    if (!co_await removeLedgerEntry(recordingID, kReprocessOperation)) co_return kLocalCleanupFailed;
    co_return std::nullopt;
  }
  if (std::holds_alternative<RecordingRetryScheduled<RecordingOperationIdentity>>(outcome)) {
    // The server may have acted: the entry stays so that the next request repeats this key.
    co_return kRequestOutcomeUnknown;
  }
  if (const auto* action = std::get_if<RecordingActionRequired>(&outcome)) {
    // After a re-upload the next reprocess is a new request.
    if (action->code == kSourceReuploadRequired && !co_await removeLedgerEntry(recordingID, kReprocessOperation)) {
      co_return kLocalCleanupFailed;
    }
    co_return action->code;
  }
  co_return kAuthenticationRequired;
}

// Re-upload.

asio::awaitable<void> RetainedRecordingFlows::reuploadRetainedRecording(std::string recordingID,
                                                                        ServiceEventSender send) {
  bool sourceInUse = false;
  const Failure failure = co_await reupload(recordingID, &sourceInUse);
  if (failure) {
    send(event::ReuploadFailed{recordingID, *failure});
  } else {
    send(event::ReuploadCompleted{recordingID});
  }
  if (!sourceInUse) co_return;
  // The mark is released after the outcome, without the flow waiting for it; a release that
  // fails leaves nothing the next launch does not start without.
  spool_.post([recordingID](EncryptedSpool& s) noexcept {
    try {
      s.endRetainedSourceUse(recordingID);
    } catch (const std::exception&) {
    }
  });
}

asio::awaitable<RetainedRecordingFlows::Failure> RetainedRecordingFlows::reupload(std::string recordingID,
                                                                                  bool* sourceInUse) {
  std::optional<RecordingRetentionSidecar> sidecar;
  SpoolManifest manifest;
  try {
    const auto loadSidecar = [recordingID](EncryptedSpool& s) { return s.loadRetentionSidecar(recordingID); };
    sidecar = co_await spool_.call(loadSidecar);
    if (!sidecar || sidecar->retention().state != Retention::State::retained ||
        sidecar->finalization().state != RecordingRetentionSidecar::Finalization::State::confirmed ||
        !sidecar->serverRecordingID()) {
      co_return kAuthenticationRequired;
    }
    const auto loadManifest = [recordingID](EncryptedSpool& s) { return s.loadManifest(recordingID); };
    manifest = co_await spool_.call(loadManifest);
  } catch (const std::exception&) {
    co_return kAuthenticationRequired;
  }
  const std::string serverRecordingID = *sidecar->serverRecordingID();
  // Unlike reprocess, a re-upload needs the digest the server finalized on record.
  const std::optional<std::string> localDigest = localCanonicalDigest(manifest);
  if (manifest.finalization.state != SpoolFinalizationState::finalized || !localDigest ||
      sidecar->finalization().canonicalFinalizeSHA256 != localDigest) {
    co_return kAuthenticationRequired;
  }

  const std::optional<CapturedSession> captured = co_await captureSession();
  if (!captured) co_return kAuthenticationRequired;
  if (!co_await passesDiscovery(captured->session, "reupload")) co_return kAuthenticationRequired;
  const std::shared_ptr<RecordingUploadCoordinator> coordinator = makeCoordinator(captured->session);
  if (!coordinator) co_return kAuthenticationRequired;

  const RecordingReadOutcome read = co_await coordinator->read(recordingID, serverRecordingID, true);
  const RecordingStatus* status = acceptedStatusOf(read, recordingID, serverRecordingID);
  if (!status || status->canonicalFinalizeSHA256 != localDigest) co_return kStatusUnavailable;
  const std::optional<std::string> sourceAvailability = status->sourceAvailability;
  const std::optional<std::string> processingState = status->processingState;
  if (!co_await sessionUnchanged(*captured)) co_return kStatusUnavailable;

  if (sourceAvailability == "available") {
    // An earlier re-upload got as far as its authorization: the server holds the source again.
    std::optional<RecordingDurableOperationLedger> ledger;
    try {
      const auto load = [recordingID](EncryptedSpool& s) { return s.loadOperationLedger(recordingID); };
      ledger = co_await spool_.call(load);
    } catch (const std::exception&) {
      co_return kLocalCleanupFailed;
    }
    if (!ledger || !ledger->entry(kReuploadAuthorizationOperation)) co_return kStatusUnavailable;
    if (!co_await removeLedgerEntry(recordingID, kReuploadAuthorizationOperation)) co_return kLocalCleanupFailed;
    co_return std::nullopt;
  }
  if (sourceAvailability != "unavailable" || processingState != kSourceReuploadRequired) co_return kStatusUnavailable;

  // Retention cleanup cannot take the source while the mark is set; a second re-upload of the
  // recording is refused here.
  try {
    const auto begin = [recordingID](EncryptedSpool& s) { s.beginRetainedSourceUse(recordingID); };
    co_await spool_.call(begin);
  } catch (const std::exception&) {
    co_return kLocalSourceMismatch;
  }
  *sourceInUse = true;

  const std::optional<RecordingOperationIdentity> authorizationIdentity =
      co_await durableIdentity(recordingID, kReuploadAuthorizationOperation);
  if (!authorizationIdentity) co_return kLocalSourceMismatch;
  const RecordingOperationOutcome<RecordingReuploadAuthorization> outcome =
      co_await coordinator->requestReuploadAuthorization(*authorizationIdentity, serverRecordingID, *localDigest);
  if (std::holds_alternative<RecordingRetryScheduled<RecordingOperationIdentity>>(outcome)) {
    co_return kRequestOutcomeUnknown;
  }
  if (const auto* action = std::get_if<RecordingActionRequired>(&outcome)) {
    // The server will not honour this authorization again: the next run asks under a new key.
    if ((action->code == "reupload_not_authorized" || action->code == "reupload_authorization_expired") &&
        !co_await removeLedgerEntry(recordingID, kReuploadAuthorizationOperation)) {
      co_return kLocalSourceMismatch;
    }
    co_return action->code;
  }
  if (std::holds_alternative<RecordingTerminal>(outcome)) co_return kAuthenticationRequired;
  const RecordingReuploadAuthorization authorization =
      std::get<RecordingAccepted<RecordingReuploadAuthorization>>(outcome).value;

  std::vector<SpoolPart> localParts;
  try {
    authorization.validate(serverRecordingID, *localDigest);
    localParts = reuploadRequiredParts(manifest, authorization);
  } catch (const std::exception&) {
    co_return kLocalSourceMismatch;
  }

  for (std::size_t index = 0; index < localParts.size(); ++index) {
    if (co_await isCancelled()) co_return kLocalSourceMismatch;
    // A refresh, re-pairing or disconnect stops the re-upload rather than sending under another
    // session.
    if (!co_await sessionUnchanged(*captured)) co_return kLocalSourceMismatch;
    const RecordingPartMetadata& required = authorization.requiredParts[index];
    const SpoolPart& local = localParts[index];
    SpoolPart stored;
    try {
      const SpoolTrack track = local.track;
      const std::int64_t sequence = local.sequence;
      const auto find = [recordingID, track, sequence](EncryptedSpool& s) {
        return s.partForUpload(recordingID, track, sequence);
      };
      stored = co_await spool_.call(find);
    } catch (const std::exception&) {
      co_return kLocalSourceMismatch;
    }
    if (stored.byteSize < 0 || stored.byteSize > kLargestPartBytes) co_return kLocalSourceMismatch;

    std::string operation;
    try {
      operation = reuploadPartIdempotencyKey(authorization.reuploadAuthorizationID, required);
    } catch (const std::exception&) {
      co_return kLocalSourceMismatch;
    }
    const std::optional<RecordingOperationIdentity> identity = co_await durableIdentity(recordingID, operation);
    if (!identity) co_return kLocalSourceMismatch;
    if (identity->clientRecordingID != recordingID || !identity->operation.starts_with(kReuploadPrefix)) {
      co_return kAuthenticationRequired;
    }

    // Every attempt opens the part anew on the blocking pool and decrypts it as it is sent; the
    // plaintext never lands on disk.
    ReplayablePartBody body = makeReplayablePartBody(deps_.blocking, deps_.spool, recordingID, stored);
    const RecordingOperationOutcome<RecordingPartAcknowledgement> partOutcome = co_await coordinator->reuploadPart(
        *identity, serverRecordingID, required, std::move(body), authorization.reuploadSecret);
    if (std::holds_alternative<RecordingAccepted<RecordingPartAcknowledgement>>(partOutcome)) {
      if (!co_await removeLedgerEntry(recordingID, operation)) co_return kLocalSourceMismatch;
      continue;
    }
    if (std::holds_alternative<RecordingRetryScheduled<RecordingOperationIdentity>>(partOutcome)) {
      co_return kRequestOutcomeUnknown;
    }
    if (const auto* action = std::get_if<RecordingActionRequired>(&partOutcome)) co_return action->code;
    co_return kAuthenticationRequired;
  }

  const RecordingReadOutcome confirmation = co_await coordinator->read(recordingID, serverRecordingID, true);
  const RecordingStatus* confirmed = acceptedStatusOf(confirmation, recordingID, serverRecordingID);
  if (!confirmed || confirmed->canonicalFinalizeSHA256 != localDigest || confirmed->sourceAvailability != "available") {
    co_return kRequestOutcomeUnknown;
  }
  if (!co_await removeLedgerEntry(recordingID, kReuploadAuthorizationOperation)) co_return kLocalSourceMismatch;
  co_return std::nullopt;
}

// Processing watch.

asio::awaitable<std::optional<RecordingRetentionSidecar>> RetainedRecordingFlows::watchedSidecar(
    std::string recordingID) {
  try {
    const auto load = [recordingID](EncryptedSpool& s) { return s.loadRetentionSidecar(recordingID); };
    co_return co_await spool_.call(load);
  } catch (const std::exception&) {
    // An unreadable record is passed over like a missing one.
    co_return std::nullopt;
  }
}

asio::awaitable<bool> RetainedRecordingFlows::belongsToSession(std::string recordingID,
                                                              const RecordingRetentionSidecar& sidecar,
                                                              const ActiveDeviceSession& session) {
  if (sidecar.retention().state == Retention::State::retained) {
    try {
      const auto load = [recordingID](EncryptedSpool& s) { return s.loadManifest(recordingID); };
      const SpoolManifest manifest = co_await spool_.call(load);
      co_return manifest.deviceID == session.deviceID && manifest.deploymentID == session.deploymentID.rawValue;
    } catch (const std::exception&) {
      co_return false;
    }
  }
  const auto& receipt = sidecar.retention().receipt;
  co_return receipt && receipt->deviceID == session.deviceID && receipt->deploymentID == session.deploymentID.rawValue;
}

asio::awaitable<std::vector<ProcessingWatch>> RetainedRecordingFlows::refreshRetainedRecordingStatuses(
    ServiceEventSender send) {
  std::vector<ProcessingWatch> watches;
  const std::optional<CapturedSession> captured = co_await captureSession();
  if (!captured) co_return watches;
  const ActiveDeviceSession& session = captured->session;
  const std::shared_ptr<RecordingUploadCoordinator> coordinator = makeCoordinator(session);
  if (!coordinator) co_return watches;

  std::vector<RecoveryItem> items;
  try {
    items = co_await spool_.call([](EncryptedSpool& s) { return s.scanForRecovery(); });
  } catch (const std::exception&) {
    co_return watches;
  }
  const std::vector<std::string> capabilities = co_await capabilitiesOf(session);
  const auto offers = [&capabilities](const char* capability) {
    return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
  };
  const bool canReprocess = offers("reprocessing");
  const bool canReupload = offers("reupload");

  for (const RecoveryItem& item : items) {
    if (co_await isCancelled()) break;
    if (!item.recordingID || (item.state != RecoveryState::recoverablePartial &&
                               item.state != RecoveryState::protected_ && item.state != RecoveryState::removedReceipt)) {
      continue;
    }
    const std::string recordingID = *item.recordingID;
    const std::optional<RecordingRetentionSidecar> sidecar = co_await watchedSidecar(recordingID);
    if (!sidecar || !sidecar->serverRecordingID()) continue;
    const Retention::State state = sidecar->retention().state;
    if (state != Retention::State::retained && state != Retention::State::removed) continue;
    if (!co_await sessionUnchanged(*captured)) continue;
    if (!co_await belongsToSession(recordingID, *sidecar, session)) continue;
    const std::string serverRecordingID = *sidecar->serverRecordingID();
    if (!records::isBoundedIdentifier(recordingID) || !records::isBoundedIdentifier(serverRecordingID)) continue;

    const RecordingReadOutcome read = co_await coordinator->read(recordingID, serverRecordingID, true);
    const auto* accepted = std::get_if<RecordingAccepted<RecordingStatusRead>>(&read);
    if (!accepted) continue;
    if (!co_await sessionUnchanged(*captured)) continue;
    const std::optional<std::string> digest = sidecar->finalization().canonicalFinalizeSHA256;
    const RecordingStatus* status = acceptedStatusOf(read, recordingID, serverRecordingID);
    if (!status || status->canonicalFinalizeSHA256 != digest) continue;

    send(event::RetainedRecordingServerStatus{recordingID, status->processingState, status->sourceAvailability,
                                              canReprocess, canReupload});
    if (isWatchedProcessingState(status->processingState)) {
      watches.push_back({recordingID, serverRecordingID, digest.value_or(""), canReprocess, canReupload});
    }
    if (state != Retention::State::retained) continue;
    try {
      const RecordingStatusRead statusRead = accepted->value;
      const WallDate preparedAt = deps_.clock->wallNow();
      const auto prepare = [recordingID, statusRead, preparedAt](EncryptedSpool& s) {
        s.prepareAutomaticCleanup(recordingID, statusRead, preparedAt);
      };
      co_await spool_.call(prepare);
      const WallDate removedAt = deps_.clock->wallNow();
      const auto remove = [recordingID, removedAt](EncryptedSpool& s) { s.removeRetainedBackup(recordingID, removedAt); };
      co_await spool_.call(remove);
    } catch (const std::exception&) {
      // The backup stays for a later pass.
      continue;
    }
    send(event::AutomaticBackupCleanupSucceeded{recordingID});
  }
  co_return watches;
}

asio::awaitable<ProcessingPollResult> RetainedRecordingFlows::pollProcessingWatches(std::vector<ProcessingWatch> watches,
                                                                                    ServiceEventSender send) {
  const std::optional<CapturedSession> captured = co_await captureSession();
  if (!captured) co_return ProcessingPollResult{std::move(watches), false};
  const ActiveDeviceSession& session = captured->session;
  const std::shared_ptr<RecordingUploadCoordinator> coordinator = makeCoordinator(session);
  if (!coordinator) co_return ProcessingPollResult{std::move(watches), false};

  ProcessingPollResult result;
  for (const ProcessingWatch& watch : watches) {
    if (co_await isCancelled()) break;
    const std::string recordingID = watch.clientID;
    const std::optional<RecordingRetentionSidecar> sidecar = co_await watchedSidecar(recordingID);
    if (!sidecar) continue;
    const Retention::State state = sidecar->retention().state;
    if (state != Retention::State::retained && state != Retention::State::removed) continue;
    if (sidecar->serverRecordingID() != watch.serverID ||
        sidecar->finalization().canonicalFinalizeSHA256 != std::optional<std::string>(watch.digest)) {
      continue;
    }
    if (!co_await belongsToSession(recordingID, *sidecar, session)) continue;

    // Ids that could never name a recording are not sent; the watch waits for the next full pass.
    std::optional<RecordingReadOutcome> read;
    if (records::isBoundedIdentifier(recordingID) && records::isBoundedIdentifier(watch.serverID)) {
      read = co_await coordinator->read(recordingID, watch.serverID, true);
    }
    if (co_await isCancelled() || !co_await sessionUnchanged(*captured)) co_return ProcessingPollResult{};

    const RecordingStatus* status = read ? acceptedStatusOf(*read, recordingID, watch.serverID) : nullptr;
    if (!status || status->canonicalFinalizeSHA256 != std::optional<std::string>(watch.digest)) {
      result.remaining.push_back(watch);
      continue;
    }
    send(event::RetainedRecordingServerStatus{recordingID, status->processingState, status->sourceAvailability,
                                              watch.canReprocess, watch.canReupload});
    result.changed = true;
    if (isWatchedProcessingState(status->processingState)) result.remaining.push_back(watch);
  }
  co_return result;
}

}  // namespace lw
