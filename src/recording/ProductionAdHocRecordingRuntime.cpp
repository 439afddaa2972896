#include "recording/ProductionAdHocRecordingRuntime.h"

#include <asio/post.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/Check.h"
#include "core/Text.h"
#include "spool/SpoolError.h"
#include "spool/SpoolPrivateRecords.h"
#include "upload_api/RecordingCreateRequest.h"

namespace lw {

std::shared_ptr<ProductionAdHocRecordingRuntime> ProductionAdHocRecordingRuntime::make(Dependencies dependencies) {
  if (!dependencies.recording || !dependencies.transfer || !dependencies.sessions || !dependencies.spool ||
      !dependencies.captureAssembler || !dependencies.transferBuilder || !dependencies.clock ||
      !dependencies.random || !dependencies.logSink) {
    throw std::invalid_argument("ProductionAdHocRecordingRuntime: missing dependency");
  }
  return std::shared_ptr<ProductionAdHocRecordingRuntime>(new ProductionAdHocRecordingRuntime(std::move(dependencies)));
}

ProductionAdHocRecordingRuntime::ProductionAdHocRecordingRuntime(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      logger_(makeAdHocRecordingLogger(deps_.logSink)),
      spoolCalls_(deps_.blocking, deps_.spool) {}

void ProductionAdHocRecordingRuntime::setKeepAnyLength(bool keepAnyLength) {
  LW_DCHECK(sequence_.isCurrent(), "the ad-hoc runtime runs on the core queue only");
  fields_.keepAnyLength = keepAnyLength;
}

void ProductionAdHocRecordingRuntime::start(const effect::BeginAdHocRecording& effect,
                                            std::function<void(ServiceEvent)> completion) {
  LW_DCHECK(sequence_.isCurrent(), "the ad-hoc runtime runs on the core queue only");
  using Reason = LocalRecordingRuntimeUnavailableReason;
  const Uuid attempt = effect.operation;
  if (fields_.operation) return refuseLater(attempt, Reason::runtimeOperationPending, completion);
  if (deps_.codec.decision != CaptureCodecConfiguration::Decision::acceptedForProduction) {
    return refuseLater(attempt, Reason::codecNotAccepted, completion);
  }
  fields_.operation = attempt;
  spawnTask(deps_.coreQueue, startTask(weak_from_this(), attempt, std::move(completion)));
}

void ProductionAdHocRecordingRuntime::refuseLater(const Uuid& attempt, LocalRecordingRuntimeUnavailableReason reason,
                                                  const ServiceEventSender& send) {
  logRuntimeUnavailable(logger_, reason);
  // Reaches the state machine after start() returned; the runtime's state stays as it was.
  asio::post(deps_.coreQueue, [attempt, send] {
    send(ServiceEvent{event::AdHocRecordingPreparationFailedFor{attempt, LocalRecordingStartFailure::runtimeUnavailable}});
  });
}

asio::awaitable<void> ProductionAdHocRecordingRuntime::startTask(std::weak_ptr<ProductionAdHocRecordingRuntime> weakSelf,
                                                                 Uuid attempt, ServiceEventSender send) {
  std::shared_ptr<DeviceSessionProviding> sessions;
  {
    const auto self = weakSelf.lock();
    if (!self || !self->isCurrent(attempt)) co_return;
    sessions = self->deps_.sessions;
  }

  // The cached session only: an ad-hoc recording never waits for the network, and without a
  // usable session it is recorded under the placeholders.
  std::optional<ActiveDeviceSession> session = co_await sessions->currentSession();
  if (session && session->protocolVersion != ActiveDeviceSession::kUsableProtocolVersion) session.reset();

  std::string clientRecordingID;
  bool keepAnyLength = true;
  std::optional<asio::awaitable<bool>> preparation;
  {
    const auto self = weakSelf.lock();
    if (!self || !self->isCurrent(attempt)) co_return;
    keepAnyLength = self->fields_.keepAnyLength;
    clientRecordingID = self->deps_.random->uuid().lowercaseString();
    self->fields_.pendingContext = ProductionRecordingContext{clientRecordingID};
    self->fields_.activeRecordingID = clientRecordingID;
    RecordingPreparationRejection rejection = [logger = self->logger_](LocalRecordingRuntimeUnavailableReason reason) {
      logRuntimeUnavailable(logger, reason);
    };
    // Built apart from its co_await: g++ 12 destroys temporaries of a co_await expression twice.
    preparation.emplace(prepareAssembledRecording(self->deps_.recording, self->deps_.captureAssembler,
                                                  self->deps_.spool, self->deps_.codec,
                                                  ProductionRecordingContext{clientRecordingID}, std::move(rejection)));
  }

  bool accepted = false;
  try {
    accepted = co_await std::move(*preparation);
  } catch (const std::exception&) {
    // A session that cannot be built leaves the owner without this recording.
    accepted = false;
  }
  std::optional<asio::awaitable<void>> creation;
  {
    const auto self = weakSelf.lock();
    if (!self) co_return;
    if (!accepted) {
      if (self->isCurrent(attempt)) self->fields_.pendingContext.reset();
      self->failStart(attempt, LocalRecordingStartFailure::runtimeUnavailable, send);
      co_return;
    }
    if (!self->isCurrent(attempt)) {
      self->abandonOwnRecording(clientRecordingID);
      co_return;
    }
    const SpoolManifest manifest =
        initialManifest(clientRecordingID, session, self->deps_.codec, self->deps_.clock->wallNow());
    creation.emplace(self->spoolCalls_.call([manifest, keepAnyLength](EncryptedSpool& spool) {
      spool.createAdHocRecording(manifest, keepAnyLength);
    }));
  }
  bool created = true;
  std::string refusal = "unknown";
  try {
    co_await std::move(*creation);
  } catch (const SpoolError& error) {
    created = false;
    refusal = std::string(toString(error.errorCase()));
  } catch (const std::exception&) {
    created = false;
  }

  const auto self = weakSelf.lock();
  if (!self) co_return;
  if (!created) {
    self->logger_.error("The recording storage did not take the new recording %{public}s: %{public}s",
                        PublicString(clientRecordingID), PublicString(refusal));
    self->abandonOwnRecording(clientRecordingID);
    if (self->isCurrent(attempt)) self->fields_.pendingContext.reset();
    self->failStart(attempt, LocalRecordingStartFailure::storageUnavailable, send);
    co_return;
  }
  if (!self->isCurrent(attempt)) {
    // The recording stays in the spool; the owner's preparation of it is given up.
    self->abandonOwnRecording(clientRecordingID);
    co_return;
  }

  Fields& fields = self->fields_;
  fields.nextRunGeneration += 1;  // unsigned: wraps
  fields.activeRunGeneration = fields.nextRunGeneration;
  fields.startWasConfirmed = false;
  const std::uint64_t generation = fields.nextRunGeneration;
  ServiceEventSender relay = [weakSelf, attempt, generation, send](ServiceEvent event) {
    if (const auto runtime = weakSelf.lock()) runtime->relayRunEvent(attempt, generation, send, event);
  };
  self->deps_.recording->handle(effect::BeginRecording{RecordingCandidate{kSystemMixCandidate}}, relay);
}

void ProductionAdHocRecordingRuntime::failStart(const Uuid& attempt, LocalRecordingStartFailure failure,
                                                const ServiceEventSender& send) {
  if (!isCurrent(attempt)) return;
  fields_.operation.reset();
  fields_.activeRunGeneration.reset();
  fields_.activeRecordingID.reset();
  fields_.pendingContext.reset();
  fields_.startWasConfirmed = false;
  send(ServiceEvent{event::AdHocRecordingPreparationFailedFor{attempt, failure}});
}

void ProductionAdHocRecordingRuntime::abandonOwnRecording(const std::optional<std::string>& clientRecordingID) {
  if (!clientRecordingID) return;
  const auto& active = deps_.recording->active();
  const bool ownsActive = active && active->context.clientRecordingID == *clientRecordingID;
  if (ownsActive || deps_.recording->preparingRecordingID() == clientRecordingID) deps_.recording->abandonRecording();
}

void ProductionAdHocRecordingRuntime::relayRunEvent(const Uuid& attempt, std::uint64_t generation,
                                                    const ServiceEventSender& send, const ServiceEvent& event) {
  LW_DCHECK(sequence_.isCurrent(), "the ad-hoc runtime runs on the core queue only");
  if (fields_.activeRunGeneration != generation) return;

  if (fields_.startWasConfirmed) {
    if (event.is<event::RecordingStarted>() || event.is<event::RecordingStartFailed>()) return;
    if (const auto* ready = event.getIf<event::ClosedRecordingReadyForUpload>()) {
      if (fields_.activeRecordingID != ready->recordingID) return;
      fields_.activeRecordingID.reset();
      fields_.activeRunGeneration.reset();
    }
    send(event);
    return;
  }

  // Not confirmed yet: track health waits for the start, and whatever else ends the start.
  if (event.is<event::TrackDegraded>() || event.is<event::TrackFailed>()) return;
  if (event.is<event::SystemAudioCaptureStarted>()) {
    send(event);
    return;
  }
  if (!isCurrent(attempt)) return;
  if (event.is<event::RecordingStarted>()) {
    fields_.operation.reset();
    fields_.pendingContext.reset();
    fields_.startWasConfirmed = true;
    send(ServiceEvent{event::AdHocRecordingStartedFor{attempt}});
    return;
  }
  fields_.operation.reset();
  fields_.activeRunGeneration.reset();
  if (event.is<event::RecordingStartFailed>()) {
    // The owner resets a recording whose capture did not start itself.
    fields_.pendingContext.reset();
    send(ServiceEvent{event::AdHocRecordingPreparationFailedFor{attempt, LocalRecordingStartFailure::captureUnavailable}});
    return;
  }
  abandonOwnRecording(fields_.activeRecordingID);
  fields_.pendingContext.reset();
  send(ServiceEvent{event::AdHocRecordingPreparationFailedFor{attempt, LocalRecordingStartFailure::unknown}});
}

bool ProductionAdHocRecordingRuntime::owns(const std::string& clientRecordingID) {
  LW_DCHECK(sequence_.isCurrent(), "the ad-hoc runtime runs on the core queue only");
  if (!fields_.startWasConfirmed || fields_.activeRecordingID != clientRecordingID) return false;
  fields_.activeRecordingID.reset();
  fields_.activeRunGeneration.reset();
  fields_.startWasConfirmed = false;
  return true;
}

void ProductionAdHocRecordingRuntime::cancel(const effect::CancelAdHocRecording& effect) {
  LW_DCHECK(sequence_.isCurrent(), "the ad-hoc runtime runs on the core queue only");
  // A confirmed run is no longer the operation: it is stopped like any production recording.
  if (!isCurrent(effect.operation)) return;
  const std::optional<ProductionRecordingContext> pending = fields_.pendingContext;
  fields_.operation.reset();
  fields_.activeRunGeneration.reset();
  fields_.activeRecordingID.reset();
  fields_.startWasConfirmed = false;
  if (pending) abandonOwnRecording(pending->clientRecordingID);
  fields_.pendingContext.reset();
}

SpoolManifest ProductionAdHocRecordingRuntime::initialManifest(const std::string& clientRecordingID,
                                                               const std::optional<ActiveDeviceSession>& session,
                                                               const CaptureCodecConfiguration& codec, WallDate now) {
  SpoolManifest manifest;
  manifest.formatVersion = 2;
  manifest.protocolVersion = 2;
  manifest.clientRecordingID = clientRecordingID;
  manifest.deviceID = session ? session->deviceID : std::string(kUnpairedDeviceID);
  manifest.deploymentID = session ? session->deploymentID.rawValue : std::string(kUnpairedDeploymentID);
  manifest.createdAt = text::formatRfc3339Seconds(now);
  manifest.observedTarget =
      SpoolObservedTarget{std::string(RecordingObservedTarget::kPlatform), "unknown", std::nullopt, manifest.createdAt};
  manifest.associationWasPresent = false;
  manifest.codec = SpoolCodec{codec.container, codec.codec, codec.outputSampleRate, codec.channels, codec.bitrate};
  return manifest;
}

}  // namespace lw
