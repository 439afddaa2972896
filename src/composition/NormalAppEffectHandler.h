#pragma once

// The one effect handler the coordinator talks to. It owns no service's logic: it decides which
// service takes each effect, answers for services the process does not have, relays the
// recording owner's events to the ad-hoc and associated runtimes, and runs the few tasks of its
// own — the ad-hoc runtime preparation, the retention sweep and the local deletions. Core queue
// only; every answer it makes itself is sent from a task, after handle() returned.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composition/ClosedRecordingRecoveryHandOver.h"
#include "composition/RetainedRecordingFlows.h"
#include "core/SequenceChecker.h"
#include "core/async/BlockingService.h"
#include "core/async/Clock.h"
#include "core/async/Sleeper.h"
#include "core/async/Task.h"
#include "spool/AppLaunchSpoolRecovery.h"
#include "spool/EncryptedSpool.h"
#include "state/AppEffectHandling.h"
#include "state/ExternalURLHandling.h"

namespace lw {

class HttpTransport;

class DeviceSessionProviding;
class DeferredClosedRecordingTransferOwner;
class AuthenticatedClosedRecordingTransferBuilding;
class ProductionRecordingEffectHandler;
class ProductionAssociatedCaptureRuntime;
class NormalAppEffectHandler;

// What the composition root supplies: the build of an ad-hoc runtime.
class RecordingCompositionServices {
 public:
  virtual ~RecordingCompositionServices() = default;
  // Builds an ad-hoc handler over a new runtime; null when none can be built. The handler
  // installs it only if the preparation is still current when the build is done.
  virtual asio::awaitable<std::shared_ptr<AppEffectHandling>> installAdHocRecordingRuntime(
      std::shared_ptr<NormalAppEffectHandler> handler) = 0;
};

class NormalAppEffectHandler final : public AppEffectHandling,
                                     public ExternalURLHandling,
                                     public std::enable_shared_from_this<NormalAppEffectHandler> {
 public:
  // The shared spool and the blocking pool its calls run on.
  struct SharedSpool {
    std::shared_ptr<EncryptedSpool> spool;
    asio::any_io_executor blocking;
  };

  struct Dependencies {
    asio::any_io_executor coreQueue;
    // The pairing handler, once for its effects and once for the URLs handed to the application
    // (the same object: PairingEffectHandler is both).
    std::shared_ptr<AppEffectHandling> pairing;
    std::shared_ptr<ExternalURLHandling> pairingURLs;
    std::shared_ptr<AppEffectHandling> capture;
    std::shared_ptr<AppEffectHandling> transfer;
    std::shared_ptr<AppEffectHandling> notifications;
    // The ad-hoc handler without a starter; it refuses every start.
    std::shared_ptr<AppEffectHandling> inertAdHoc;
    std::shared_ptr<AppEffectHandling> fallback;
    std::shared_ptr<RecordingCompositionServices> services;
    // The reprocess and re-upload flows and the retention sweep's passes (RetainedRecordingFlows
    // in the process); run only with a spool and a session provider.
    std::shared_ptr<RetainedRecordingFlowing> retainedFlows;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<Sleeper> sleeper;
    // Optional services: empty where the process has none.
    std::shared_ptr<DeviceSessionProviding> sessionProvider;
    std::shared_ptr<DeferredClosedRecordingTransferOwner> deferredTransferOwner;
    std::optional<SharedSpool> recoverySpool;
    std::shared_ptr<AuthenticatedClosedRecordingTransferBuilding> recoveryTransferBuilder;
    std::shared_ptr<ProductionRecordingEffectHandler> productionRecordingOwner;
    std::shared_ptr<ProductionAssociatedCaptureRuntime> associatedRuntime;
    // Told of every closed recording's upload or finalization the state machine asks for, before
    // it is routed; empty where nothing listens.
    std::function<void(const std::string&)> transferAskedFor;
    // Closed at shutdown: the quit ends what is in flight and sends nothing new, so the pools
    // that ran the transfers are not held by the network.
    std::vector<std::shared_ptr<HttpTransport>> transports;
  };

  static std::shared_ptr<NormalAppEffectHandler> make(Dependencies dependencies);
  NormalAppEffectHandler(const NormalAppEffectHandler&) = delete;
  NormalAppEffectHandler& operator=(const NormalAppEffectHandler&) = delete;

  void handle(const AppEffect& effect, const ServiceEventSender& send) override;
  void shutdown() override;
  void handleExternalURL(const std::string& url, const ServiceEventSender& send) override;

  // A refresh of the protected-work report over the recovery spool; newer refreshes win.
  void refreshProtectedWork(const ServiceEventSender& send);
  // Passes a closed-recording effect to the recording owner, or without one to the transfer;
  // their answers come back through the transfer relay.
  void forwardClosedRecordingEffect(const AppEffect& effect, const ServiceEventSender& send);
  // Cancels the running sweep and, with a spool and a session provider, starts a new one that
  // begins with a full pass.
  void restartRetentionSweep(const ServiceEventSender& send);

  const std::shared_ptr<AppEffectHandling>& adHoc() const { return adHoc_; }
  const std::shared_ptr<ProductionAssociatedCaptureRuntime>& associatedRuntime() const {
    return deps_.associatedRuntime;
  }
  const Dependencies& dependencies() const { return deps_; }
  bool retentionSweepRunning() const { return retentionSweepTask_.has_value(); }

 private:
  explicit NormalAppEffectHandler(Dependencies dependencies);

  void prepareAdHocRecordingRuntime(Uuid operation, const ServiceEventSender& send);
  void invalidateAdHocRecordingRuntime();
  enum class RetainedFlow { reprocess, reupload };
  void startRetainedRecordingFlow(RetainedFlow flow, const std::string& recordingID, const ServiceEventSender& send);
  void startOwnTask(const AppEffect& effect, const ServiceEventSender& send);
  void routeClosedRecordingTransfer(const AppEffect& effect, const ServiceEventSender& send);
  void relayCaptureEvent(ServiceEvent event, const ServiceEventSender& send);
  void relayClosedRecordingEvent(ServiceEvent event, const ServiceEventSender& send);
  ServiceEventSender captureRelay(const ServiceEventSender& send);
  ServiceEventSender closedRecordingRelay(const ServiceEventSender& send);
  ServiceEventSender transferRelay(const ServiceEventSender& send);
  void relayTransferEvent(const ServiceEvent& event, const ServiceEventSender& send);
  void sendLater(const ServiceEventSender& send, ServiceEvent event) const;

  static asio::awaitable<void> prepareAdHocRuntimeTask(std::weak_ptr<NormalAppEffectHandler> weakSelf,
                                                       std::uint64_t epoch, Uuid operation, ServiceEventSender send);
  static asio::awaitable<void> runRetentionSweep(std::weak_ptr<NormalAppEffectHandler> weakSelf,
                                                 std::shared_ptr<RetainedRecordingFlowing> flows,
                                                 std::shared_ptr<const Clock> clock, std::shared_ptr<Sleeper> sleeper,
                                                 ServiceEventSender send);
  static asio::awaitable<void> applyClosedRecordingPolicy(std::weak_ptr<NormalAppEffectHandler> weakSelf,
                                                          std::string recordingID, ServiceEvent event,
                                                          ServiceEventSender send);
  static asio::awaitable<void> recoverClosedRecording(std::shared_ptr<ClosedRecordingRecoveryHandOver> handOver,
                                                      AppEffect effect, ServiceEventSender send);
  static asio::awaitable<void> reportAutomaticCleanupAfterFinalization(
      std::shared_ptr<BlockingService<EncryptedSpool>> spool, std::string recordingID, ServiceEventSender send);
  static asio::awaitable<void> deleteConfirmedLocalBackup(std::shared_ptr<NormalAppEffectHandler> self,
                                                          std::string recordingID, Uuid confirmation,
                                                          ServiceEventSender send);
  static asio::awaitable<void> deleteFailedRecording(std::shared_ptr<NormalAppEffectHandler> self,
                                                     std::string recordingID, Uuid confirmation,
                                                     ServiceEventSender send);
  static asio::awaitable<void> retainedRecordingFlow(std::weak_ptr<NormalAppEffectHandler> weakSelf,
                                                     RetainedFlow flow, std::string recordingID,
                                                     ServiceEventSender send);
  static asio::awaitable<void> retryUploadAfterPendingDeletion(std::weak_ptr<NormalAppEffectHandler> weakSelf,
                                                               std::shared_ptr<BlockingService<EncryptedSpool>> spool,
                                                               std::string recordingID, ServiceEventSender send);

  SequenceChecker sequence_;
  const Dependencies deps_;
  std::shared_ptr<BlockingService<EncryptedSpool>> spoolCalls_;
  // Present when the owner, the spool and the builder are: every closed recording then passes it.
  std::shared_ptr<ClosedRecordingRecoveryHandOver> recoveryHandOver_;
  std::shared_ptr<AppEffectHandling> adHoc_;
  std::optional<TaskHandle> adHocRuntimePreparationTask_;
  std::uint64_t adHocRuntimePreparationEpoch_ = 0;
  std::optional<TaskHandle> retentionSweepTask_;
  bool shutDown_ = false;
  std::shared_ptr<SpoolProtectedWorkReporter> protectedWorkReporter_;
  // Per recording, the senders of the reprocess requests: the first one's run is under way.
  std::map<std::string, std::deque<ServiceEventSender>> reprocessQueues_;
};

}  // namespace lw
