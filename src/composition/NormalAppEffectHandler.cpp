#include "composition/NormalAppEffectHandler.h"

#include <asio/post.hpp>

#include <stdexcept>
#include <utility>

#include "association/ProductionAssociatedCaptureRuntime.h"
#include "connection/HttpTransport.h"
#include "core/Check.h"
#include "recording/AdHocRecordingStarting.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
#include "recording/ProductionRecordingEffectHandler.h"
#include "spool/RecordingRetentionSidecar.h"

namespace lw {

std::shared_ptr<NormalAppEffectHandler> NormalAppEffectHandler::make(Dependencies dependencies) {
  if (!dependencies.pairing || !dependencies.pairingURLs || !dependencies.capture || !dependencies.transfer || !dependencies.notifications ||
      !dependencies.inertAdHoc || !dependencies.fallback || !dependencies.services || !dependencies.clock ||
      !dependencies.sleeper) {
    throw std::invalid_argument("NormalAppEffectHandler: a required service is missing");
  }
  return std::shared_ptr<NormalAppEffectHandler>(new NormalAppEffectHandler(std::move(dependencies)));
}

NormalAppEffectHandler::NormalAppEffectHandler(Dependencies dependencies)
    : deps_(std::move(dependencies)), adHoc_(deps_.inertAdHoc) {
  if (deps_.recoverySpool) {
    spoolCalls_ = std::make_shared<BlockingService<EncryptedSpool>>(deps_.recoverySpool->blocking,
                                                                    deps_.recoverySpool->spool);
  }
}

void NormalAppEffectHandler::sendLater(const ServiceEventSender& send, ServiceEvent event) const {
  asio::post(deps_.coreQueue, [send, event = std::move(event)] { send(event); });
}

namespace {

// One overload per group of effects; the compiler refuses a case that no overload takes.
struct Router {
  NormalAppEffectHandler& self;
  const NormalAppEffectHandler::Dependencies& deps;
  const std::shared_ptr<AppEffectHandling>& adHoc;
  const AppEffect& effect;
  const ServiceEventSender& send;
  const std::function<void(ServiceEvent)>& later;
  const ServiceEventSender& captureRelay;
  const ServiceEventSender& closedRelay;
  const std::function<void()>& prepareOrInvalidate;
  const std::function<void()>& transferRoute;
  const std::function<void()>& ownTask;

  template <class Case>
    requires CaseOf<Case, effect::SaveDeployment, effect::SetStartAtLogin, effect::OpenPermissionSettings,
                    effect::RestoreConnectionFor, effect::BeginPairingFor, effect::DisconnectFor,
                    effect::CancelBootstrapFor, effect::DisconnectLocallyFor, effect::CancelPairingFor,
                    effect::RequestSystemPermissionsFor, effect::SetStartAtLoginFor, effect::SaveDeploymentFor,
                    effect::RetryPairingFor, effect::BeginPairing, effect::RequestSystemPermissions,
                    effect::Disconnect, effect::TerminateApplication, effect::RestoreConnection,
                    effect::RefreshSystemPermissionStatus>
  void operator()(const Case&) const {
    deps.pairing->handle(effect, send);
  }

  template <class Case>
    requires CaseOf<Case, effect::RefreshNotificationAuthorizationForBootstrap,
                    effect::RequestNotificationAuthorization, effect::DeliverRecordingNotification,
                    effect::OpenNotificationSettings>
  void operator()(const Case&) const {
    deps.notifications->handle(effect, send);
  }

  template <class Case>
    requires CaseOf<Case, effect::RequestCaptureClaim, effect::ShowPermissionExplanation, effect::DownloadUpdate,
                    effect::InstallUpdate>
  void operator()(const Case&) const {
    deps.fallback->handle(effect, send);
  }

  // The coordinator's own deadlines: nothing to do if one gets here.
  template <class Case>
    requires CaseOf<Case, effect::ScheduleBootstrapDeadline, effect::SchedulePairingDeadline,
                    effect::CancelPairingDeadline, effect::ScheduleMicrophoneStop, effect::CancelMicrophoneStop>
  void operator()(const Case&) const {}

  template <class Case>
    requires CaseOf<Case, effect::BeginRecording, effect::StopRecording>
  void operator()(const Case&) const {
    deps.capture->handle(effect, captureRelay);
  }

  template <class Case>
    requires CaseOf<Case, effect::BeginAdHocRecording, effect::CancelAdHocRecording>
  void operator()(const Case&) const {
    adHoc->handle(effect, closedRelay);
  }

  template <class Case>
    requires CaseOf<Case, effect::FinalizeRecording, effect::UploadProtectedWork>
  void operator()(const Case&) const {
    self.forwardClosedRecordingEffect(effect, send);
  }

  template <class Case>
    requires CaseOf<Case, effect::UploadClosedRecording, effect::FinalizeClosedRecording>
  void operator()(const Case& e) const {
    if (deps.transferAskedFor) deps.transferAskedFor(e.recordingID);
    transferRoute();
  }

  template <class Case>
    requires CaseOf<Case, effect::PrepareAdHocRecordingRuntime, effect::InvalidateAdHocRecordingRuntime>
  void operator()(const Case&) const {
    prepareOrInvalidate();
  }

  template <class Case>
    requires CaseOf<Case, effect::DeleteConfirmedLocalBackup, effect::DeleteFailedRecording,
                    effect::RetryUploadAfterPendingDeletion, effect::RequestRecordingReprocess,
                    effect::ReuploadRetainedRecording>
  void operator()(const Case&) const {
    ownTask();
  }

  void operator()(const effect::RefreshNotificationAuthorization&) const {
    self.restartRetentionSweep(send);
    deps.notifications->handle(effect, send);
  }

  void operator()(const effect::ResolveAssociatedMeetingContext& e) const {
    if (!deps.associatedRuntime) return later(event::AssociatedMeetingContextFailedFor{e.operation, true});
    deps.associatedRuntime->resolveMeetingContext(e.operation, send);
  }
  void operator()(const effect::BeginAssociatedRecording& e) const {
    if (!deps.associatedRuntime) return later(event::AssociatedRecordingPreparationFailedFor{e.operation, true});
    deps.associatedRuntime->setKeepAnyLength(e.keepAnyLength);
    deps.associatedRuntime->beginAssociatedRecording(e.plan, e.operation, closedRelay);
  }
  void operator()(const effect::RetryAssociatedRecording& e) const {
    if (!deps.associatedRuntime) return later(event::AssociatedCreateOutcomeUnknownFor{e.operation});
    deps.associatedRuntime->setKeepAnyLength(e.keepAnyLength);
    deps.associatedRuntime->retryAssociatedRecording(e.plan, e.operation, closedRelay);
  }
  void operator()(const effect::StopAssociatedHeartbeat& e) const {
    if (deps.associatedRuntime) deps.associatedRuntime->stopHeartbeat(e.recordingID);
  }
  void operator()(const effect::CancelAssociatedRecording& e) const {
    if (!deps.associatedRuntime) {
      return later(event::AssociatedCancellationFailedFor{e.recordingID, e.operation, true});
    }
    deps.associatedRuntime->cancelAssociatedRecording(e.recordingID, e.operation, send);
  }
  void operator()(const effect::CancelAssociatedRecordingStart& e) const {
    if (deps.associatedRuntime) deps.associatedRuntime->cancelAssociatedRecordingStart(e.operation);
  }
  void operator()(const effect::StopAssociatedRecordingLocally& e) const {
    if (!deps.associatedRuntime) return later(event::UnknownExternalOutcome{UnknownOperation::recordingStop});
    deps.associatedRuntime->stopAssociatedRecordingLocally(e.recordingID, send);
  }
  void operator()(const effect::RetryLateAssociatedCreateReconciliation&) const {
    if (!deps.associatedRuntime) return later(event::AssociatedLateCreateReconciliationFailed{true});
    // Posted, so that the answer never comes from inside handle().
    asio::post(deps.coreQueue, [runtime = std::weak_ptr(deps.associatedRuntime), send = send] {
      if (const auto strong = runtime.lock()) strong->reconcileLateCreate(send);
    });
  }
};

}  // namespace

void NormalAppEffectHandler::handle(const AppEffect& effect, const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the effect handler runs on the core queue only");
  const std::function<void(ServiceEvent)> later = [this, &send](ServiceEvent event) {
    sendLater(send, std::move(event));
  };
  const ServiceEventSender capture = captureRelay(send);
  const ServiceEventSender closed = closedRecordingRelay(send);
  const std::function<void()> prepareOrInvalidate = [&] {
    if (const auto* prepare = effect.getIf<effect::PrepareAdHocRecordingRuntime>()) {
      prepareAdHocRecordingRuntime(prepare->operation, send);
      return;
    }
    if (deps_.associatedRuntime) deps_.associatedRuntime->invalidate();
    invalidateAdHocRecordingRuntime();
  };
  const std::function<void()> transferRoute = [&] { routeClosedRecordingTransfer(effect, send); };
  const std::function<void()> ownTask = [&] { startOwnTask(effect, send); };
  effect.visit(Router{*this, deps_, adHoc_, effect, send, later, capture, closed, prepareOrInvalidate,
                      transferRoute, ownTask});
}

void NormalAppEffectHandler::shutdown() {
  LW_DCHECK(sequence_.isCurrent(), "the effect handler runs on the core queue only");
  deps_.pairing->shutdown();
  shutDown_ = true;
  if (adHocRuntimePreparationTask_) adHocRuntimePreparationTask_->cancel();
  adHocRuntimePreparationTask_.reset();
  if (retentionSweepTask_) retentionSweepTask_->cancel();
  retentionSweepTask_.reset();
  // The transfers end where they are: their runs are cancelled, and whatever still asks for the
  // network after that is refused before anything is sent.
  deps_.transfer->shutdown();
  for (const std::shared_ptr<HttpTransport>& transport : deps_.transports) transport->close();
}

void NormalAppEffectHandler::handleExternalURL(const std::string& url, const ServiceEventSender& send) {
  deps_.pairingURLs->handleExternalURL(url, send);
}

void NormalAppEffectHandler::routeClosedRecordingTransfer(const AppEffect& effect, const ServiceEventSender& send) {
  if (!recoveryHandOver_ && deps_.deferredTransferOwner && deps_.recoverySpool && deps_.recoveryTransferBuilder) {
    // Built on first use: its callbacks hold the handler weakly, which the constructor cannot.
    const std::weak_ptr<NormalAppEffectHandler> weakSelf = weak_from_this();
    recoveryHandOver_ = std::make_shared<ClosedRecordingRecoveryHandOver>(ClosedRecordingRecoveryHandOver::Dependencies{
        .spool = deps_.recoverySpool->spool,
        .blocking = deps_.recoverySpool->blocking,
        .sessions = deps_.sessionProvider,
        .transferOwner = deps_.deferredTransferOwner,
        .builder = deps_.recoveryTransferBuilder,
        .fallback = deps_.fallback,
        .clock = deps_.clock,
        .shortRecordingRule = deps_.associatedRuntime
                                  ? std::function<asio::awaitable<bool>(std::string)>(
                                        [runtime = deps_.associatedRuntime](std::string recordingID) {
                                          return runtime->reconcilePendingRecording(std::move(recordingID));
                                        })
                                  : nullptr,
        .afterDiscard =
            [weakSelf](const ServiceEventSender& send) {
              if (const auto self = weakSelf.lock()) self->refreshProtectedWork(send);
            },
        .forward =
            [weakSelf](const AppEffect& effect, const ServiceEventSender& send) {
              if (const auto self = weakSelf.lock()) self->forwardClosedRecordingEffect(effect, send);
            },
    });
  }
  if (recoveryHandOver_) {
    spawnTask(deps_.coreQueue, recoverClosedRecording(recoveryHandOver_, effect, send));
    return;
  }
  forwardClosedRecordingEffect(effect, send);
}

void NormalAppEffectHandler::forwardClosedRecordingEffect(const AppEffect& effect, const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the effect handler runs on the core queue only");
  if (deps_.productionRecordingOwner) {
    deps_.productionRecordingOwner->handle(effect, transferRelay(send));
  } else {
    deps_.transfer->handle(effect, transferRelay(send));
  }
}

ServiceEventSender NormalAppEffectHandler::transferRelay(const ServiceEventSender& send) {
  return [weakSelf = weak_from_this(), send](ServiceEvent event) {
    // The state machine hears of a finalization before anything that follows from it.
    send(event);
    if (const auto self = weakSelf.lock()) self->relayTransferEvent(event, send);
  };
}

void NormalAppEffectHandler::relayTransferEvent(const ServiceEvent& event, const ServiceEventSender& send) {
  const auto* finalized = event.getIf<event::FinalizationSucceededFor>();
  if (!finalized) return;
  if (spoolCalls_) {
    spawnTask(deps_.coreQueue, reportAutomaticCleanupAfterFinalization(spoolCalls_, finalized->recordingID, send));
  }
  restartRetentionSweep(send);
  refreshProtectedWork(send);
}

asio::awaitable<void> NormalAppEffectHandler::recoverClosedRecording(
    std::shared_ptr<ClosedRecordingRecoveryHandOver> handOver, AppEffect effect, ServiceEventSender send) {
  co_await handOver->run(std::move(effect), std::move(send));
}

asio::awaitable<void> NormalAppEffectHandler::reportAutomaticCleanupAfterFinalization(
    std::shared_ptr<BlockingService<EncryptedSpool>> spool, std::string recordingID, ServiceEventSender send) {
  std::optional<RecordingRetentionSidecar> sidecar;
  try {
    const auto load = [recordingID](EncryptedSpool& spool) { return spool.loadRetentionSidecar(recordingID); };
    sidecar = co_await spool->call(load);
  } catch (const std::exception&) {
    co_return;  // an unreadable sidecar reports nothing
  }
  if (sidecar && sidecar->retention().state == RecordingRetentionSidecar::Retention::State::removed) {
    send(event::AutomaticBackupCleanupSucceeded{recordingID});
  }
}

// Relays.

ServiceEventSender NormalAppEffectHandler::captureRelay(const ServiceEventSender& send) {
  return [weakSelf = weak_from_this(), send](ServiceEvent event) {
    if (const auto self = weakSelf.lock()) self->relayCaptureEvent(std::move(event), send);
  };
}

ServiceEventSender NormalAppEffectHandler::closedRecordingRelay(const ServiceEventSender& send) {
  return [weakSelf = weak_from_this(), send](ServiceEvent event) {
    if (const auto self = weakSelf.lock()) self->relayClosedRecordingEvent(std::move(event), send);
  };
}

void NormalAppEffectHandler::relayCaptureEvent(ServiceEvent event, const ServiceEventSender& send) {
  // Each step may release the handler's last owner elsewhere; look it up again before the next.
  const std::weak_ptr<NormalAppEffectHandler> weakSelf = weak_from_this();
  if (auto* observer = dynamic_cast<AdHocRecordingLifecycleObserving*>(adHoc_.get())) {
    const auto keep = adHoc_;
    observer->observe(event);
  }
  if (weakSelf.expired()) return;
  if (deps_.associatedRuntime) deps_.associatedRuntime->observe(event);
  if (weakSelf.expired()) return;
  relayClosedRecordingEvent(std::move(event), send);
}

void NormalAppEffectHandler::relayClosedRecordingEvent(ServiceEvent event, const ServiceEventSender& send) {
  const auto* ready = event.getIf<event::ClosedRecordingReadyForUpload>();
  if (!ready || !spoolCalls_) {
    send(event);
    return;
  }
  std::string recordingID = ready->recordingID;
  spawnTask(deps_.coreQueue,
            applyClosedRecordingPolicy(weak_from_this(), std::move(recordingID), std::move(event), send));
}

asio::awaitable<void> NormalAppEffectHandler::applyClosedRecordingPolicy(std::weak_ptr<NormalAppEffectHandler> weakSelf,
                                                                         std::string recordingID, ServiceEvent event,
                                                                         ServiceEventSender send) {
  auto self = weakSelf.lock();
  if (!self) co_return;
  bool discarded = false;
  try {
    if (const auto runtime = self->deps_.associatedRuntime) {
      discarded = co_await runtime->reconcilePendingRecording(recordingID);
    } else {
      const WallDate now = self->deps_.clock->wallNow();
      const auto discardIfShort = [recordingID, now](EncryptedSpool& spool) {
        return spool.discardIfShortRecording(recordingID, now);
      };
      discarded = co_await self->spoolCalls_->call(discardIfShort);
    }
  } catch (const std::exception&) {
    send(event::ClosedRecordingPolicyFailed{recordingID});
    self->refreshProtectedWork(send);
    co_return;
  }
  if (discarded) {
    send(event::ClosedRecordingDiscarded{recordingID});
  } else {
    send(event);
  }
  self->refreshProtectedWork(send);
}

void NormalAppEffectHandler::refreshProtectedWork(const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the effect handler runs on the core queue only");
  if (!deps_.recoverySpool) return;
  if (!protectedWorkReporter_) {
    auto provider = std::make_shared<EncryptedSpoolRecoveryProvider>(
        BlockingService<EncryptedSpool>(deps_.recoverySpool->blocking, deps_.recoverySpool->spool), deps_.clock);
    protectedWorkReporter_ = std::make_shared<SpoolProtectedWorkReporter>(deps_.coreQueue, std::move(provider));
  }
  protectedWorkReporter_->refresh(send);
}

}  // namespace lw
