#include "upload/ProductionRecordingLifecycle.h"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "core/Crypto.h"
#include "core/Text.h"
#include "core/async/ActorCall.h"
#include "core/async/AnyCompletion.h"
#include "core/async/BlockingService.h"
#include "records/RecordingUploadError.h"
#include "records/RecordingValidators.h"
#include "spool/RecordingFinalizeRequest.h"
#include "spool/SpoolError.h"
#include "upload/RecordingRetryPolicy.h"

namespace lw {
namespace {

using Outcome = RecordingLifecycleOutcome;
using Sidecar = RecordingRetentionSidecar;
using TransferState = RecordingRetentionSidecar::Transfer::State;

constexpr std::string_view kCreateOperation = "create";
constexpr std::string_view kFinalizeOperation = "finalize";

Outcome outcomeOf(RecordingTerminalReason reason) {
  switch (reason) {
    case RecordingTerminalReason::revoked: return Outcome::authenticationRevoked;
    case RecordingTerminalReason::recoveryExpired:
    case RecordingTerminalReason::authorizationUnavailable: return Outcome::authenticationRequired;
    case RecordingTerminalReason::rejected:
    case RecordingTerminalReason::invalidRequest:
    case RecordingTerminalReason::malformedServerResponse:
    case RecordingTerminalReason::cancelled: return Outcome::actionRequired;
  }
  LW_UNREACHABLE("every reason is listed above");
}

// What a read, create or finalize outcome means for the run when it is not accepted.
template <class Variant>
Outcome outcomeOfUnaccepted(const Variant& outcome) {
  if (const auto* terminal = std::get_if<RecordingTerminal>(&outcome)) return outcomeOf(terminal->reason);
  if (std::holds_alternative<RecordingActionRequired>(outcome)) return Outcome::actionRequired;
  return Outcome::retryScheduled;
}

// A sidecar of the transfer with nothing finalized or retained yet.
Sidecar transferSidecar(const std::string& recordingID, std::optional<std::string> serverID, TransferState state,
                        std::int64_t acceptedParts, std::int64_t totalParts, std::optional<std::string> retryAfter) {
  RecordingRetentionSidecar::Transfer transfer{state, acceptedParts, totalParts, std::move(retryAfter)};
  return Sidecar::validated(recordingID, std::move(serverID), std::move(transfer), {}, {});
}

std::optional<RecordingDurableOperationState> entryOf(const std::optional<RecordingDurableOperationLedger>& ledger,
                                                      std::string_view operation) {
  if (!ledger) return std::nullopt;
  return ledger->entry(operation);
}

bool holdsActionCode(const std::optional<RecordingDurableOperationLedger>& ledger) {
  if (!ledger) return false;
  return std::any_of(
      ledger->entries().begin(), ledger->entries().end(),
      [](const RecordingDurableOperationState& entry) { return entry.actionRequiredCode().has_value(); });
}

// How long a part waits when the keyring did not answer (locked, its prompt unanswered, no
// provider): not at all. It waits for the keyring's answer, not for a time, so its retry is due at
// once: the run that the keyring's unlocking starts, or the user's Retry, goes ahead, and the
// back-off of due retries paces the tries meanwhile.
constexpr std::int64_t kKeyringRetryDelayMilliseconds = 0;

enum class StoredPartOpening { openable, unreadable, keyringUnanswered };

// Opens the stored part as an upload attempt does, up to its first chunk: its key, its file and
// its header. Unreadable when it can no longer be read that far; a keyring that did not answer
// says nothing about the part. Other failures of the spool are thrown.
StoredPartOpening openStoredPart(EncryptedSpool& spool, const std::string& recordingID, const SpoolPart& part) {
  try {
    spool.openDecryptedPart(recordingID, part.track, part.sequence);
  } catch (const SpoolError& error) {
    if (isUnreadablePartError(error.errorCase())) return StoredPartOpening::unreadable;
    if (error.errorCase() == SpoolError::Case::keyUnavailable) return StoredPartOpening::keyringUnanswered;
    throw;
  }
  return StoredPartOpening::openable;
}

}  // namespace

struct ProductionRecordingLifecycle::ActiveTransfer {
  std::optional<Outcome> outcome;
  std::vector<AnyCompletion<Outcome>> waiters;
  // Cancels the transfer itself, not a waiter: emitted on the strand at shutdown only.
  asio::cancellation_signal cancel;

  void finish(Outcome result) {
    outcome = result;
    std::vector<AnyCompletion<Outcome>> waiting = std::move(waiters);
    for (AnyCompletion<Outcome>& waiter : waiting) waiter.complete(result);
  }
};

namespace {

// The transfer's outcome, at once when it has ended. The wait is not tied to the caller's
// cancellation: the transfer runs on, and so does its report.
template <class Active>
struct InitiateTransferWait {
  template <class Handler>
  void operator()(Handler handler) const {
    AnyCompletion<Outcome> completion(std::move(handler));
    if (active->outcome) {
      completion.complete(*active->outcome);
      return;
    }
    active->waiters.push_back(std::move(completion));
  }
  std::shared_ptr<Active> active;
};

template <class Active>
asio::awaitable<Outcome> transferOutcome(std::shared_ptr<Active> active) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      InitiateTransferWait<Active>{std::move(active)}, asio::use_awaitable);
}

}  // namespace

ProductionRecordingLifecycle::ProductionRecordingLifecycle(ActorStrand strand, asio::any_io_executor blocking,
                                                           std::shared_ptr<EncryptedSpool> spool,
                                                           std::shared_ptr<RecordingUploadCoordinator> upload,
                                                           std::shared_ptr<RecordingPartUploadScheduler> scheduler,
                                                           std::shared_ptr<const Clock> clock,
                                                           std::shared_ptr<RandomSource> random)
    : strand_(std::move(strand)),
      blocking_(blocking),
      spool_(spool),
      spoolCalls_(strand_, std::move(blocking), std::move(spool)),
      upload_(std::move(upload)),
      scheduler_(std::move(scheduler)),
      clock_(std::move(clock)),
      random_(std::move(random)) {}

template <class Function>
asio::awaitable<std::invoke_result_t<Function&, EncryptedSpool&>> ProductionRecordingLifecycle::spoolRun(
    Function function) {
  return spoolCalls_.call(std::move(function));
}

template <class Method, class... Args>
asio::awaitable<std::invoke_result_t<Method, EncryptedSpool&, Args&...>> ProductionRecordingLifecycle::spoolCall(
    Method method, Args... args) {
  using Result = std::invoke_result_t<Method, EncryptedSpool&, Args&...>;
  // Built in statements of their own: a closure in a co_await expression is what g++ 12
  // destroys twice.
  auto function = [method, ... args = std::move(args)](EncryptedSpool& spool) mutable -> Result {
    return (spool.*method)(args...);
  };
  auto call = spoolRun(std::move(function));
  if constexpr (std::is_void_v<Result>) {
    co_await std::move(call);
  } else {
    co_return co_await std::move(call);
  }
}

asio::awaitable<Outcome> ProductionRecordingLifecycle::run(std::string recordingID, Uuid /*operationID*/,
                                                           std::int64_t serverMaximumConcurrentUploads, Phase phase) {
  if (serverMaximumConcurrentUploads < 1) co_return Outcome::actionRequired;
  std::shared_ptr<ProductionRecordingLifecycle> self = shared_from_this();
  co_return co_await callActor(strand_,
                               self->runOnStrand(std::move(recordingID), serverMaximumConcurrentUploads, phase));
}

asio::awaitable<Outcome> ProductionRecordingLifecycle::runOnStrand(std::string recordingID, std::int64_t limit,
                                                                   Phase phase) {
  while (true) {
    if (shutDown_) co_return Outcome::actionRequired;
    if (auto same = activeTransfers_.find(TransferKey{recordingID, phase}); same != activeTransfers_.end()) {
      co_return co_await transferOutcome(same->second);
    }
    if (auto other = activeRecordingTransfers_.find(recordingID); other != activeRecordingTransfers_.end()) {
      // The other phase of this recording runs: this one follows it, on its own.
      co_await transferOutcome(other->second);
      continue;
    }
    auto active = std::make_shared<ActiveTransfer>();
    activeTransfers_.emplace(TransferKey{recordingID, phase}, active);
    activeRecordingTransfers_.emplace(recordingID, active);
    asio::co_spawn(strand_, transferTask(weak_from_this(), recordingID, limit, phase, active),
                   asio::bind_cancellation_slot(active->cancel.slot(), asio::detached));
    co_return co_await transferOutcome(active);
  }
}

void ProductionRecordingLifecycle::shutdown() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->shutDown_ = true;
    for (const auto& [key, active] : self->activeTransfers_) active->cancel.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> ProductionRecordingLifecycle::transferTask(std::weak_ptr<ProductionRecordingLifecycle> weakSelf,
                                                                 std::string recordingID, std::int64_t limit,
                                                                 Phase phase, std::shared_ptr<ActiveTransfer> active) {
  Outcome outcome = Outcome::actionRequired;
  if (std::shared_ptr<ProductionRecordingLifecycle> self = weakSelf.lock()) {
    outcome = co_await self->transfer(recordingID, limit, phase);
    self->activeTransfers_.erase(TransferKey{recordingID, phase});
    self->activeRecordingTransfers_.erase(recordingID);
  }
  active->finish(outcome);
}

asio::awaitable<Outcome> ProductionRecordingLifecycle::transfer(std::string recordingID, std::int64_t limit,
                                                                Phase phase) {
  // Every local step that fails — a spool call, a record or identity its rules refuse — ends the
  // run here; what the steps before it wrote stays.
  bool keyringUnanswered = false;
  try {
    co_return co_await transferChain(std::move(recordingID), limit, phase);
  } catch (const SpoolError& error) {
    // A step that needed a key the keyring did not give: the run is only put off.
    keyringUnanswered = error.errorCase() == SpoolError::Case::keyUnavailable;
  } catch (...) {
  }
  co_return keyringUnanswered ? Outcome::retryScheduled : Outcome::actionRequired;
}

asio::awaitable<Outcome> ProductionRecordingLifecycle::transferChain(std::string recordingID, std::int64_t limit,
                                                                     Phase phase) {
  const std::string id = recordingID;
  // A recording stopped while its key was pending is closed once the keyring stores the key: that
  // is waited for as any other key (keyUnavailable puts the run off), never taken for an open one.
  co_await spoolCall(&EncryptedSpool::completeStopAwaitingKey, std::string_view(id));
  SpoolManifest manifest = co_await spoolCall(&EncryptedSpool::loadManifest, id);
  if (!manifest.endedAt) co_return Outcome::actionRequired;
  const WallDate now = clock_->wallNow();
  const bool discarded = co_await spoolCall(&EncryptedSpool::discardIfShortRecording, id, now);
  if (discarded) co_return Outcome::actionRequired;
  if (manifest.deviceID == kUnpairedDeviceID && manifest.deploymentID == kUnpairedDeploymentID) {
    co_return Outcome::actionRequired;
  }
  const std::optional<RecordingDurableOperationLedger> ledger =
      co_await spoolCall(&EncryptedSpool::loadOperationLedger, id);
  if (holdsActionCode(ledger)) co_return Outcome::actionRequired;
  const std::optional<Sidecar> sidecar = co_await spoolCall(&EncryptedSpool::loadRetentionSidecar, id);
  if (sidecar && sidecar->finalization().state == Sidecar::Finalization::State::confirmed) {
    co_return isRetainedFinalizationRecorded(*sidecar, manifest) ? Outcome::finalizedBackupRetained
                                                                 : Outcome::actionRequired;
  }

  // The server's status of a recording it already holds, to take the work up from.
  std::optional<RecordingStatus> known;
  if (sidecar && sidecar->finalization().state == Sidecar::Finalization::State::unknownOutcome &&
      sidecar->serverRecordingID()) {
    // A finalize went out and its answer never came: the server's status tells what became of it.
    const RecordingOperationIdentity identity =
        RecordingDurableOperationLedger::identity(id, std::string(kFinalizeOperation), ledger, *random_);
    if (isRetryNotYetDue(entryOf(ledger, kFinalizeOperation), clock_->wallNow())) co_return Outcome::retryScheduled;
    const RecordingReadOutcome read = co_await upload_->read(id, *sidecar->serverRecordingID(), true);
    const auto* accepted = std::get_if<RecordingAccepted<RecordingStatusRead>>(&read);
    if (!accepted) co_return outcomeOfUnaccepted(read);
    if (!statusShowsUploadOpen(accepted->value.status)) {
      bool confirmed = false;
      try {
        confirmed = co_await confirmOnStrand(accepted->value.status, manifest, id, identity);
      } catch (...) {
        confirmed = false;
      }
      co_return confirmed ? Outcome::finalizedBackupRetained : Outcome::actionRequired;
    }
    // The server never finalized it: the work goes on as for any recording the server holds, and
    // the finalize is sent again under the same identity, so that one that did land is replayed.
    known = accepted->value.status;
  } else if (manifest.serverRecordingID) {
    const RecordingReadOutcome read = co_await upload_->read(id, *manifest.serverRecordingID, true);
    const auto* accepted = std::get_if<RecordingAccepted<RecordingStatusRead>>(&read);
    if (!accepted) co_return outcomeOfUnaccepted(read);
    known = accepted->value.status;
  }

  std::string serverID;
  if (known) {
    if (known->clientRecordingID != id || !manifest.serverRecordingID ||
        known->recordingID != *manifest.serverRecordingID) {
      co_return Outcome::actionRequired;
    }
    std::vector<SpoolAcknowledgement> acknowledgements = spoolAcknowledgements(*known);
    co_await spoolCall(&EncryptedSpool::recordAcceptedParts, id, acknowledgements);
    serverID = *manifest.serverRecordingID;
  } else {
    if (manifest.association) co_return Outcome::actionRequired;
    if (!manifest.startedAt || !manifest.startTimeZone) co_return Outcome::actionRequired;
    RecordingCreateRequest request;
    request.observedTarget =
        RecordingObservedTarget::validated(manifest.observedTarget.classification, manifest.observedTarget.bundleID);
    if (!records::isBoundedIdentifier(id) || !records::isRFC3339UTCTimestamp(*manifest.startedAt)) {
      co_return Outcome::actionRequired;
    }
    request.clientRecordingID = id;
    request.startedAt = *manifest.startedAt;
    request.startTimeZone = *manifest.startTimeZone;
    const RecordingOperationIdentity identity =
        RecordingDurableOperationLedger::identity(id, std::string(kCreateOperation), ledger, *random_);
    if (isRetryNotYetDue(entryOf(ledger, kCreateOperation), clock_->wallNow())) co_return Outcome::retryScheduled;
    const Sidecar before = transferSidecar(id, std::nullopt, TransferState::localOnly, 0,
                                           static_cast<std::int64_t>(manifest.parts.size()), std::nullopt);
    co_await spoolCall(&EncryptedSpool::saveRetentionSidecar, before, id);
    const RecordingDurableOperationState entry = RecordingDurableOperationState::validated(identity, {}, {});
    co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, entry, id);

    const RecordingOperationOutcome<RecordingStatus> created = co_await upload_->createRecording(request, identity);
    if (const auto* retry = std::get_if<RecordingRetryScheduled<RecordingOperationIdentity>>(&created)) {
      const std::string retryAt = retryAfterTimestamp(retry->afterMilliseconds, clock_->wallNow());
      co_await spoolCall(&EncryptedSpool::saveRetentionSidecar, before, id);
      const RecordingDurableOperationState retryEntry =
          RecordingDurableOperationState::validated(retry->identity, retryAt, {});
      co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, retryEntry, id);
      co_return Outcome::retryScheduled;
    }
    const auto* accepted = std::get_if<RecordingAccepted<RecordingStatus>>(&created);
    if (!accepted) co_return outcomeOfUnaccepted(created);
    const RecordingStatus& status = accepted->value;
    if (status.clientRecordingID != id) co_return Outcome::actionRequired;
    std::vector<SpoolAcknowledgement> acknowledgements = spoolAcknowledgements(status);
    serverID = status.recordingID;
    co_await spoolCall(&EncryptedSpool::setServerRecordingID, id, serverID);
    co_await spoolCall(&EncryptedSpool::recordAcceptedParts, id, acknowledgements);
  }
  co_return co_await partStep(id, serverID, limit, phase, ledger);
}

asio::awaitable<Outcome> ProductionRecordingLifecycle::partStep(std::string recordingID, std::string serverID,
                                                                std::int64_t limit, Phase phase,
                                                                std::optional<RecordingDurableOperationLedger> ledger) {
  const std::string id = recordingID;
  SpoolManifest manifest = co_await spoolCall(&EncryptedSpool::loadManifest, id);
  std::vector<SpoolPart> missing;
  std::copy_if(manifest.parts.begin(), manifest.parts.end(), std::back_inserter(missing),
               [](const SpoolPart& part) { return part.status == SpoolPartStatus::closed; });
  if (missing.empty()) {
    SpoolManifest reloaded = co_await spoolCall(&EncryptedSpool::loadManifest, id);
    co_return co_await finalizeStep(id, phase, serverID, ledger, std::move(reloaded));
  }
  const auto totalParts = static_cast<std::int64_t>(manifest.parts.size());

  std::vector<ScheduledRecordingPart> scheduled;
  // What tells, after the batch, that a part stopped reading back as recorded during its upload.
  struct PartReadCheck {
    RecordingOperationIdentity identity;
    SpoolTrack track;
    std::int64_t sequence;
    std::function<bool()> isUnreadable;
    std::function<bool()> isKeyUnavailable;
  };
  std::vector<PartReadCheck> readChecks;
  bool deferred = false;
  for (const SpoolPart& part : missing) {
    if (!manifest.codec) co_return Outcome::actionRequired;
    RecordingPartMetadata metadata = RecordingPartMetadata::fromSpoolPart(part, manifest.codec);
    const std::string operation = partIdempotencyKey(part.track, part.sequence, part.plaintextSHA256);
    const RecordingOperationIdentity identity =
        RecordingDurableOperationLedger::identity(id, operation, ledger, *random_);
    if (isRetryNotYetDue(entryOf(ledger, operation), clock_->wallNow())) {
      deferred = true;
      continue;
    }
    const Sidecar uploading =
        transferSidecar(id, serverID, TransferState::uploading, acceptedPartCount(manifest), totalParts, std::nullopt);
    co_await spoolCall(&EncryptedSpool::saveRetentionSidecar, uploading, id);
    const RecordingDurableOperationState entry = RecordingDurableOperationState::validated(identity, {}, {});
    co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, entry, id);
    const SpoolTrack track = part.track;
    const std::int64_t sequence = part.sequence;
    const SpoolPart stored = co_await spoolCall(&EncryptedSpool::partForUpload, id, track, sequence);
    if (stored.byteSize > records::kMaxWireInteger) co_return Outcome::actionRequired;
    // A part whose key is gone or whose file no longer matches its record would fail every upload,
    // and be retried without end: it is found here, and someone must look at it. Opening it costs
    // no decryption; a chunk that no longer decrypts shows while the part is sent.
    auto opening = spoolRun([id, stored](EncryptedSpool& spool) { return openStoredPart(spool, id, stored); });
    const StoredPartOpening opened = co_await std::move(opening);
    if (opened == StoredPartOpening::keyringUnanswered) {
      // A retry like a network outage's, never an action: the keyring answers again once it is
      // unlocked. Nothing of this run went out yet.
      const std::string retryAt = retryAfterTimestamp(kKeyringRetryDelayMilliseconds, clock_->wallNow());
      const Sidecar waiting = transferSidecar(id, serverID, TransferState::retryScheduled, acceptedPartCount(manifest),
                                              totalParts, retryAt);
      co_await spoolCall(&EncryptedSpool::saveRetentionSidecar, waiting, id);
      const RecordingDurableOperationState retryEntry = RecordingDurableOperationState::validated(identity, retryAt, {});
      co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, retryEntry, id);
      co_return Outcome::retryScheduled;
    }
    if (opened == StoredPartOpening::unreadable) {
      const RecordingDurableOperationState unreadable =
          RecordingDurableOperationState::validated(identity, {}, std::string(kUnreadableLocalPartCode));
      co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, unreadable, id);
      co_return Outcome::actionRequired;
    }
    ReplayablePartBody body = makeReplayablePartBody(blocking_, spool_, id, stored);
    readChecks.push_back(PartReadCheck{identity, track, sequence, body.isUnreadable, body.isKeyUnavailable});
    ScheduledRecordingPart scheduledPart{serverID, std::move(metadata), std::move(body), identity};
    scheduled.push_back(std::move(scheduledPart));
  }

  const std::vector<ScheduledRecordingPartOutcome> results = co_await scheduler_->upload(std::move(scheduled), limit);

  std::optional<RecordingRetryScheduled<RecordingOperationIdentity>> firstRetry;
  std::optional<std::string> firstCode;
  bool cancelled = false;
  for (const ScheduledRecordingPartOutcome& result : results) {
    // A part whose key the keyring did not give when its attempt opened it failed for that alone:
    // it waits like a part the network did not take, whatever the attempt's outcome says.
    const auto check = std::find_if(readChecks.begin(), readChecks.end(), [&](const PartReadCheck& part) {
      return part.track == result.metadata.track && part.sequence == result.metadata.sequence;
    });
    if (!std::holds_alternative<RecordingAccepted<RecordingPartAcknowledgement>>(result.outcome) &&
        check != readChecks.end() && check->isKeyUnavailable && check->isKeyUnavailable()) {
      if (!firstRetry) {
        firstRetry = RecordingRetryScheduled<RecordingOperationIdentity>{check->identity, kKeyringRetryDelayMilliseconds};
      }
      continue;
    }
    if (const auto* accepted = std::get_if<RecordingAccepted<RecordingPartAcknowledgement>>(&result.outcome)) {
      const RecordingPartAcknowledgement& ack = accepted->value;
      const SpoolAcknowledgement acknowledgement{ack.track, ack.sequence, ack.plaintextSHA256, ack.acceptedAt};
      // Each acceptance is on disk before the next result is looked at; the stored list
      // replaces the accepted set, so it is the whole list each time.
      const SpoolManifest current = co_await spoolCall(&EncryptedSpool::loadManifest, id);
      std::vector<SpoolAcknowledgement> all = current.acceptedParts.value_or(std::vector<SpoolAcknowledgement>{});
      all.push_back(acknowledgement);
      co_await spoolCall(&EncryptedSpool::recordAcceptedParts, id, all);
    } else if (const auto* retry = std::get_if<RecordingRetryScheduled<RecordingOperationIdentity>>(&result.outcome)) {
      if (!firstRetry) firstRetry = *retry;
    } else if (const auto* action = std::get_if<RecordingActionRequired>(&result.outcome)) {
      if (!firstCode) firstCode = action->code;
    } else {
      const RecordingTerminalReason reason = std::get<RecordingTerminal>(result.outcome).reason;
      if (reason == RecordingTerminalReason::revoked) co_return Outcome::authenticationRevoked;
      if (reason == RecordingTerminalReason::recoveryExpired ||
          reason == RecordingTerminalReason::authorizationUnavailable) {
        co_return Outcome::authenticationRequired;
      }
      // A cancelled upload says nothing about the part: it is tried again by a later run.
      if (reason == RecordingTerminalReason::cancelled) {
        cancelled = true;
      } else if (!firstCode) {
        firstCode = std::string(kUploadTerminalCode);
      }
    }
  }

  // A part that stopped decrypting, or proved not to be its recorded plaintext, while it was sent
  // fails the same way on every retry: someone must look at it, as when it cannot be opened.
  for (const PartReadCheck& part : readChecks) {
    if (!part.isUnreadable || !part.isUnreadable()) continue;
    const RecordingDurableOperationState unreadable =
        RecordingDurableOperationState::validated(part.identity, {}, std::string(kUnreadableLocalPartCode));
    co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, unreadable, id);
    co_return Outcome::actionRequired;
  }

  SpoolManifest after = co_await spoolCall(&EncryptedSpool::loadManifest, id);
  if (firstCode) {
    const Sidecar held = transferSidecar(id, serverID, TransferState::retryScheduled, acceptedPartCount(after),
                                         totalParts, retryAfterTimestamp(0, clock_->wallNow()));
    const RecordingOperationIdentity identity =
        firstRetry ? firstRetry->identity
                   : RecordingDurableOperationLedger::identity(id, std::string(kFinalizeOperation), ledger, *random_);
    co_await spoolCall(&EncryptedSpool::saveRetentionSidecar, held, id);
    const RecordingDurableOperationState entry =
        RecordingDurableOperationState::validated(identity, held.transfer().retryAfter, firstCode);
    co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, entry, id);
    co_return Outcome::actionRequired;
  }
  if (firstRetry) {
    const std::string retryAt = retryAfterTimestamp(firstRetry->afterMilliseconds, clock_->wallNow());
    const Sidecar waiting =
        transferSidecar(id, serverID, TransferState::retryScheduled, acceptedPartCount(after), totalParts, retryAt);
    co_await spoolCall(&EncryptedSpool::saveRetentionSidecar, waiting, id);
    const RecordingDurableOperationState entry =
        RecordingDurableOperationState::validated(firstRetry->identity, retryAt, {});
    co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, entry, id);
    co_return Outcome::retryScheduled;
  }
  if (cancelled) co_return Outcome::actionRequired;
  if (deferred) co_return Outcome::retryScheduled;
  SpoolManifest reloaded = co_await spoolCall(&EncryptedSpool::loadManifest, id);
  co_return co_await finalizeStep(id, phase, serverID, ledger, std::move(reloaded));
}

asio::awaitable<Outcome> ProductionRecordingLifecycle::finalizeStep(
    std::string recordingID, Phase phase, std::string serverID, std::optional<RecordingDurableOperationLedger> ledger,
    SpoolManifest manifest) {
  const std::string id = recordingID;
  const bool allAccepted = std::all_of(manifest.parts.begin(), manifest.parts.end(),
                                       [](const SpoolPart& part) { return part.status == SpoolPartStatus::accepted; });
  if (!allAccepted) co_return Outcome::retryScheduled;
  if (phase == Phase::uploadMissingParts) co_return Outcome::partsAccepted;

  const RecordingFinalizeRequest request = RecordingFinalizeRequest::fromManifest(manifest);
  const RecordingOperationIdentity identity =
      RecordingDurableOperationLedger::identity(id, std::string(kFinalizeOperation), ledger, *random_);
  if (isRetryNotYetDue(entryOf(ledger, kFinalizeOperation), clock_->wallNow())) co_return Outcome::retryScheduled;
  const auto partCount = static_cast<std::int64_t>(manifest.parts.size());
  const Sidecar before = transferSidecar(id, serverID, TransferState::uploading, partCount, partCount, std::nullopt);
  co_await spoolCall(&EncryptedSpool::saveRetentionSidecar, before, id);
  const RecordingDurableOperationState entry = RecordingDurableOperationState::validated(identity, {}, {});
  co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, entry, id);

  const RecordingOperationOutcome<RecordingStatus> outcome = co_await upload_->finalize(serverID, request, identity);
  if (const auto* accepted = std::get_if<RecordingAccepted<RecordingStatus>>(&outcome)) {
    bool confirmed = false;
    try {
      confirmed = co_await confirmOnStrand(accepted->value, manifest, id, identity);
    } catch (...) {
      confirmed = false;
    }
    co_return confirmed ? Outcome::finalizedBackupRetained : Outcome::actionRequired;
  }
  if (const auto* retry = std::get_if<RecordingRetryScheduled<RecordingOperationIdentity>>(&outcome)) {
    // Whether the server acted is not known: a later run asks its status before anything else.
    const std::string retryAt = retryAfterTimestamp(retry->afterMilliseconds, clock_->wallNow());
    RecordingRetentionSidecar::Transfer transfer{TransferState::retryScheduled, partCount, partCount, retryAt};
    RecordingRetentionSidecar::Finalization finalization{RecordingRetentionSidecar::Finalization::State::unknownOutcome,
                                                         request.finalizeSHA256};
    const Sidecar waiting = Sidecar::validated(id, serverID, std::move(transfer), std::move(finalization), {});
    co_await spoolCall(&EncryptedSpool::saveRetentionSidecar, waiting, id);
    const RecordingDurableOperationState retryEntry =
        RecordingDurableOperationState::validated(retry->identity, retryAt, {});
    co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, retryEntry, id);
    co_return Outcome::retryScheduled;
  }
  if (const auto* action = std::get_if<RecordingActionRequired>(&outcome)) {
    RecordingRetentionSidecar::Transfer transfer{TransferState::finalizationActionRequired, partCount, partCount,
                                                 std::nullopt};
    RecordingRetentionSidecar::Finalization finalization{RecordingRetentionSidecar::Finalization::State::actionRequired,
                                                         request.finalizeSHA256};
    const Sidecar held = Sidecar::validated(id, serverID, std::move(transfer), std::move(finalization), {});
    co_await spoolCall(&EncryptedSpool::saveRetentionSidecar, held, id);
    // A code the ledger refuses is not recorded there; the sidecar holds the action.
    const RecordingDurableOperationState actionEntry =
        RecordingDurableOperationState::validated(identity, {}, action->code);
    co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, actionEntry, id);
    co_return Outcome::actionRequired;
  }
  co_return outcomeOf(std::get<RecordingTerminal>(outcome).reason);
}

asio::awaitable<bool> ProductionRecordingLifecycle::confirmFinalization(RecordingStatus status, SpoolManifest manifest,
                                                                        std::string recordingID,
                                                                        RecordingOperationIdentity identity) {
  std::shared_ptr<ProductionRecordingLifecycle> self = shared_from_this();
  co_return co_await callActor(strand_, self->confirmOnStrand(std::move(status), std::move(manifest),
                                                              std::move(recordingID), std::move(identity)));
}

asio::awaitable<bool> ProductionRecordingLifecycle::confirmOnStrand(RecordingStatus status, SpoolManifest manifest,
                                                                    std::string recordingID,
                                                                    RecordingOperationIdentity identity) {
  const std::string id = recordingID;
  const std::string localDigest = canonicalFinalizeSHA256(RecordingFinalizeRequest::fromManifest(manifest));
  if (!statusProvesFinalization(status, manifest, id, localDigest)) co_return false;

  std::vector<SpoolAcknowledgement> acknowledgements = spoolAcknowledgements(status);
  co_await spoolCall(&EncryptedSpool::recordAcceptedParts, id, acknowledgements);
  const SpoolManifest reloaded = co_await spoolCall(&EncryptedSpool::loadManifest, id);
  if (acceptedPartCount(reloaded) != static_cast<std::int64_t>(reloaded.parts.size())) co_return false;
  const std::string serverID = status.recordingID;
  const std::string finalizedAt = *status.finalizedAt;
  co_await spoolCall(&EncryptedSpool::markManifestFinalized, id, serverID, finalizedAt);
  const auto partCount = static_cast<std::int64_t>(reloaded.parts.size());
  RecordingRetentionSidecar::Transfer transfer{TransferState::finalizedBackupRetained, partCount, partCount,
                                               std::nullopt};
  RecordingRetentionSidecar::Finalization finalization{RecordingRetentionSidecar::Finalization::State::confirmed,
                                                       localDigest};
  RecordingRetentionSidecar::Retention retention;
  retention.state = RecordingRetentionSidecar::Retention::State::retained;
  retention.finalizedAt = status.finalizedAt;
  retention.retainUntil = status.localBackupRetainUntil;
  const Sidecar confirmed =
      Sidecar::validated(id, serverID, std::move(transfer), std::move(finalization), std::move(retention));
  co_await spoolCall(&EncryptedSpool::saveRetentionSidecar, confirmed, id);
  const RecordingDurableOperationState settled = RecordingDurableOperationState::validated(identity, {}, {});
  co_await spoolCall(&EncryptedSpool::upsertOperationLedgerEntry, settled, id);

  // The backup goes at once only on a fresh read that the server answered without letting it be
  // stored; whatever fails here leaves it for a later cleanup.
  const RecordingReadOutcome read = co_await upload_->read(id, serverID, true);
  const auto* fresh = std::get_if<RecordingAccepted<RecordingStatusRead>>(&read);
  if (!fresh) co_return true;
  const RecordingStatusRead proof = fresh->value;
  bool prepared = false;
  try {
    const WallDate preparedAt = clock_->wallNow();
    co_await spoolCall(&EncryptedSpool::prepareAutomaticCleanup, id, proof, preparedAt);
    prepared = true;
  } catch (...) {
  }
  if (prepared) {
    try {
      const WallDate removedAt = clock_->wallNow();
      co_await spoolCall(&EncryptedSpool::removeRetainedBackup, id, removedAt);
    } catch (...) {
    }
  }
  co_return true;
}

}  // namespace lw
