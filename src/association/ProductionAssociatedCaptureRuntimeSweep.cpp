// Short associated recordings waiting in the spool. The local copy may only go once the server
// has let go of the recording's capture claim, or the deployment would wait for evidence that
// never comes: each one's claim is cancelled with the key stored when it was created, under the
// device session of its own device and deployment, and only then does the spool delete it.

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "association/ProductionAssociatedCaptureRuntime.h"

namespace lw {

asio::awaitable<void> ProductionAssociatedCaptureRuntime::processPendingWork(ServiceEventSender send) {
  LW_DCHECK(sequence_.isCurrent(), "the associated runtime runs on the core queue only");
  std::vector<std::string> ids;
  try {
    ids = co_await spoolCalls_.call([](EncryptedSpool& spool) { return spool.shortRecordingCandidates(); });
  } catch (const std::exception&) {
    co_return;
  }
  for (const std::string& id : ids) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    bool removed = false;
    try {
      removed = co_await reconcilePendingRecording(id);
    } catch (const std::exception&) {
      // Neither reported nor retried here: the next wake-up of the retention loop tries again.
      continue;
    }
    if (removed) send(event::QueuedRecordingDiscarded{id});
  }
}

asio::awaitable<bool> ProductionAssociatedCaptureRuntime::reconcilePendingRecording(std::string clientRecordingID) {
  // Each spool call is built in a statement of its own: g++ 12 destroys a closure twice when it is
  // a temporary of a full-expression that awaits.
  const auto readCandidate = [clientRecordingID](EncryptedSpool& spool) {
    return spool.shortRecordingCandidate(clientRecordingID);
  };
  const std::optional<ShortRecordingCandidate> candidate = co_await spoolCalls_.call(readCandidate);
  if (!candidate) {
    // Its deletion has begun already, or it no longer qualifies: the spool decides alone.
    const auto discardIfShort = [clientRecordingID, now = deps_.clock->wallNow()](EncryptedSpool& spool) {
      return spool.discardIfShortRecording(clientRecordingID, now);
    };
    co_return co_await spoolCalls_.call(discardIfShort);
  }
  const SpoolManifest& manifest = candidate->manifest;
  if (!manifest.serverRecordingID) throw AssociatedCaptureClaimError::unknownOutcome();
  const std::string serverRecordingID = *manifest.serverRecordingID;
  const std::optional<ActiveDeviceSession> held = co_await cachedSession();
  if (!held) throw AssociatedCaptureClaimError::unknownOutcome();
  const std::optional<std::uint64_t> generation = co_await deps_.sessions->activeGeneration();
  if (!generation) throw AssociatedCaptureClaimError::unknownOutcome();
  // A recording made under another pairing is left alone.
  if (held->deviceID != manifest.deviceID || held->deploymentID.rawValue != manifest.deploymentID) {
    throw AssociatedCaptureClaimError::unknownOutcome();
  }
  stopHeartbeat(serverRecordingID);
  const CaptureClaimOperationIdentity identity = CaptureClaimOperationIdentity::validated(
      CaptureClaimOperationIdentity::Purpose::cancel, candidate->cancellationKey);
  const std::shared_ptr<AssociatedCaptureClaimAPI> api = deps_.api;
  ClaimOperation<CaptureClaimCancellation> operation = [api, serverRecordingID,
                                                        identity](const ActiveDeviceSession& session) {
    return api->cancel(session.deployment, session.accessToken, serverRecordingID, identity);
  };
  const CaptureClaimCancellation answer = co_await performClaimRequest(*held, *generation, std::move(operation));
  if (answer.recordingID != serverRecordingID) throw AssociatedCaptureClaimError::unknownOutcome();
  co_await ensureSessionCurrent(*held, *generation, std::nullopt);
  const auto discard = [clientRecordingID, serverRecordingID, cancellationKey = candidate->cancellationKey,
                        now = deps_.clock->wallNow()](EncryptedSpool& spool) {
    spool.discardShortRecording(clientRecordingID, serverRecordingID, cancellationKey, now);
  };
  co_await spoolCalls_.call(discard);
  co_return true;
}

}  // namespace lw
