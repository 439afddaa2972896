#pragma once

// Owns at most one production recording at a time and carries it from its preparation to the
// hand-over of the closed recording: the recording's capture handler runs the capture, and once
// capture has stopped the recording's closer closes the manifest, the transfer handler learns of
// the recording, and closedRecordingReadyForUpload is reported. Core queue only. Every event and
// task result is matched against the generation the recording was prepared with.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/CaptureModel.h"
#include "capture/ProductionManifestCloser.h"
#include "capture/SystemProductionCaptureSessionBuilder.h"
#include "core/SequenceChecker.h"
#include "recording/LocalRecordingRuntimeUnavailableReason.h"
#include "state/AppEffectHandling.h"
#include "state/ShellEffectHandler.h"
#include "upload/ClosedRecordingTransferHandling.h"

namespace lw {

enum class LifecyclePhase { ready, starting, capturing, stopping, closing, closeRecovery, transferReady };

// How the manifest close of a locally stopped recording ended.
enum class LocalEvidenceCloseOutcome { closed, unknown };

using LocalEvidenceCloseCompletion = std::function<void(LocalEvidenceCloseOutcome)>;
using RecordingPreparationRejection = std::function<void(LocalRecordingRuntimeUnavailableReason)>;

class ProductionRecordingEffectHandler final : public AppEffectHandling,
                                               public std::enable_shared_from_this<ProductionRecordingEffectHandler> {
 public:
  struct ActiveRecording {
    ProductionRecordingContext context;
    std::int64_t generation = 0;
    std::shared_ptr<AppEffectHandling> capture;
    std::shared_ptr<ProductionManifestClosing> closer;
    LifecyclePhase phase = LifecyclePhase::ready;
    // An owner gave the recording up for itself: its events and a failed close go unreported.
    bool cancellationRequested = false;
    LocalEvidenceCloseCompletion localEvidenceCloseCompletion;
  };

  // `lifecycle` backs the fallback of each recording's capture handler.
  static std::shared_ptr<ProductionRecordingEffectHandler> make(
      asio::any_io_executor coreQueue, std::shared_ptr<ClosedRecordingTransferHandling> transfer,
      std::shared_ptr<AppEffectHandling> fallback, std::shared_ptr<ApplicationLifecycleAdapting> lifecycle);
  ProductionRecordingEffectHandler(const ProductionRecordingEffectHandler&) = delete;
  ProductionRecordingEffectHandler& operator=(const ProductionRecordingEffectHandler&) = delete;
  ~ProductionRecordingEffectHandler() override;

  void handle(const AppEffect& effect, const ServiceEventSender& send) override;

  // Makes the recording's capture session and the recording active in `ready`. Answers false,
  // after telling `rejection` why, while another recording is active or prepared, or when this
  // preparation was cancelled or replaced meanwhile. A session that cannot be built throws.
  asio::awaitable<bool> prepareRecording(ProductionRecordingContext context,
                                         std::shared_ptr<ProductionCaptureSessionBuilding> builder,
                                         std::shared_ptr<ProductionManifestClosing> closer,
                                         RecordingPreparationRejection rejection);

  // The operations below act only on the active recording of `generation`.
  // Stops the capture and reports to no one.
  void stopRecording(std::int64_t generation);
  // Starts or retries the manifest close.
  void closeRecording(std::int64_t generation, const ServiceEventSender& send);
  // Marks the recording given up by its owner and installs the completion told how its close
  // ended.
  void requestLocalEvidenceClose(std::int64_t generation, LocalEvidenceCloseCompletion completion);

  // Two ways for an owner to give its recording up: cancel leaves a recording that is stopping or
  // closing alone; abandon also retries a failed close.
  void cancelRecording();
  void abandonRecording();

  const std::optional<ActiveRecording>& active() const { return active_; }
  bool isPreparing() const { return preparing_.has_value(); }
  // The client recording id of the pending preparation, if any.
  std::optional<std::string> preparingRecordingID() const {
    return preparing_ ? std::optional(preparing_->context.clientRecordingID) : std::nullopt;
  }
  // Advanced by each accepted preparation and each abandoned one.
  std::int64_t generation() const { return generation_; }
  // Advanced by each accepted preparation: answers to transfer effects forwarded before it are
  // stale.
  std::int64_t legacyTransferGeneration() const { return legacyTransferGeneration_; }

 private:
  struct PreparingRecording {
    ProductionRecordingContext context;
    std::int64_t generation = 0;
  };

  ProductionRecordingEffectHandler(asio::any_io_executor coreQueue,
                                   std::shared_ptr<ClosedRecordingTransferHandling> transfer,
                                   std::shared_ptr<AppEffectHandling> fallback,
                                   std::shared_ptr<ApplicationLifecycleAdapting> lifecycle);

  bool isActive(std::int64_t generation) const { return active_ && active_->generation == generation; }
  void beginRecording(const AppEffect& effect, const ServiceEventSender& send);
  // What the capture handler reports for the recording of `generation`, while this handler lives.
  ServiceEventSender captureRelay(std::int64_t generation, const ServiceEventSender& send);
  void stopRecordingEffect(const AppEffect& effect, const ServiceEventSender& send);
  void relayLegacyTransfer(const AppEffect& effect, const ServiceEventSender& send);
  void stopCapture(std::int64_t generation, const ServiceEventSender& send);
  void observeCaptureEvent(const ServiceEvent& event, std::int64_t generation, const ServiceEventSender& send);
  void release(std::int64_t generation);
  void supersedePreparation();
  void applyCloseOutcome(const DurableManifestCloseOutcome& outcome, std::int64_t generation,
                         const ServiceEventSender& send);

  static asio::awaitable<bool> prepare(std::weak_ptr<ProductionRecordingEffectHandler> weakSelf,
                                       ProductionRecordingContext context,
                                       std::shared_ptr<ProductionCaptureSessionBuilding> builder,
                                       std::shared_ptr<ProductionManifestClosing> closer,
                                       RecordingPreparationRejection rejection);
  static asio::awaitable<void> closeTask(std::weak_ptr<ProductionRecordingEffectHandler> weakSelf,
                                         std::shared_ptr<ProductionManifestClosing> closer,
                                         std::string clientRecordingID, std::int64_t generation,
                                         std::shared_ptr<bool> cancelled, ServiceEventSender send);

  SequenceChecker sequence_;
  asio::any_io_executor coreQueue_;
  const std::shared_ptr<ClosedRecordingTransferHandling> transfer_;
  const std::shared_ptr<AppEffectHandling> fallback_;
  const std::shared_ptr<ApplicationLifecycleAdapting> lifecycle_;
  std::optional<ActiveRecording> active_;
  std::optional<PreparingRecording> preparing_;
  std::int64_t generation_ = 0;
  std::int64_t legacyTransferGeneration_ = 0;
  // Set while the manifest close runs: the close is single-flight. Cancelling marks it, so the
  // close's outcome is dropped while the closer itself finishes its work.
  std::shared_ptr<bool> closeTask_;
};

}  // namespace lw
