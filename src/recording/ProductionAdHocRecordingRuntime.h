#pragma once

// The runtime behind the ad-hoc recording handler: records the system mix locally, whether or
// not the device is paired. A start reads the broker's cached device session (never refreshing
// it), makes the recording's client id, lets the production recording owner prepare the capture
// stack, creates the recording in the spool — with the device's ids, or the unpaired
// placeholders that the spool binds to a deployment later — and begins the capture. The run's
// events decide whether the start is confirmed or failed; once confirmed, they are relayed.
//
// Core queue only. `operation` is the one guard against overlapping starts. The start task and
// the relays hold the runtime weakly and re-check the attempt after every wait; a withdrawn or
// replaced attempt ends without an event. A run generation keeps the events of an earlier run
// from reaching a later one.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/CaptureModel.h"
#include "connection/ActiveDeviceSession.h"
#include "connection/DeviceSessionProviding.h"
#include "core/Log.h"
#include "core/Random.h"
#include "core/SequenceChecker.h"
#include "core/async/BlockingService.h"
#include "core/async/Clock.h"
#include "recording/AdHocRecordingStarting.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
#include "recording/ProductionRecordingEffectHandler.h"
#include "recording/SystemProductionAdHocCaptureAssembler.h"
#include "spool/EncryptedSpool.h"

namespace lw {

class ProductionAdHocRecordingRuntime final : public AdHocRecordingStarting,
                                              public std::enable_shared_from_this<ProductionAdHocRecordingRuntime> {
 public:
  struct Dependencies {
    asio::any_io_executor coreQueue;
    // The one production recording owner.
    std::shared_ptr<ProductionRecordingEffectHandler> recording;
    std::shared_ptr<DeferredClosedRecordingTransferOwner> transfer;
    std::shared_ptr<DeviceSessionProviding> sessions;
    // Where recordings are created; also the capture's part sink and the closer's store.
    std::shared_ptr<EncryptedSpool> spool;
    // The blocking pool the runtime's spool calls run on.
    asio::any_io_executor blocking;
    std::shared_ptr<ProductionAdHocCaptureAssembling> captureAssembler;
    CaptureCodecConfiguration codec;
    std::shared_ptr<AuthenticatedClosedRecordingTransferBuilding> transferBuilder;
    // The manifest's creation date.
    std::shared_ptr<const Clock> clock;
    // Client recording ids.
    std::shared_ptr<RandomSource> random;
    // Receives the "ad-hoc-recording" category.
    std::shared_ptr<LogSink> logSink;
  };

  // The start in progress and the current run; the state machine of the runtime.
  struct Fields {
    bool keepAnyLength = true;
    std::optional<Uuid> operation;
    std::optional<ProductionRecordingContext> pendingContext;
    std::optional<std::uint64_t> activeRunGeneration;
    std::optional<std::string> activeRecordingID;
    std::uint64_t nextRunGeneration = 0;
    bool startWasConfirmed = false;
  };

  // The one candidate an ad-hoc recording captures.
  static constexpr const char* kSystemMixCandidate = "system-mix";

  static std::shared_ptr<ProductionAdHocRecordingRuntime> make(Dependencies dependencies);
  ProductionAdHocRecordingRuntime(const ProductionAdHocRecordingRuntime&) = delete;
  ProductionAdHocRecordingRuntime& operator=(const ProductionAdHocRecordingRuntime&) = delete;

  void start(const effect::BeginAdHocRecording& effect, std::function<void(ServiceEvent)> completion) override;
  bool owns(const std::string& clientRecordingID) override;
  void cancel(const effect::CancelAdHocRecording& effect) override;
  void setKeepAnyLength(bool keepAnyLength) override;

  // What each event of the run of `generation`, begun for `attempt`, goes through before it
  // reaches `send`: it confirms or fails the start, and once confirmed it is passed on.
  void relayRunEvent(const Uuid& attempt, std::uint64_t generation, const ServiceEventSender& send,
                     const ServiceEvent& event);

  const Fields& fields() const { return fields_; }
  // Puts the runtime into a state that only a start over a real capture would reach.
  Fields& fieldsForTesting() { return fields_; }
  const Dependencies& dependencies() const { return deps_; }

  // The manifest a new ad-hoc recording starts with: the session's ids, or the placeholders
  // without one.
  static SpoolManifest initialManifest(const std::string& clientRecordingID,
                                       const std::optional<ActiveDeviceSession>& session,
                                       const CaptureCodecConfiguration& codec, WallDate now);

 private:
  explicit ProductionAdHocRecordingRuntime(Dependencies dependencies);

  bool isCurrent(const Uuid& attempt) const { return fields_.operation == attempt; }
  void refuseLater(const Uuid& attempt, LocalRecordingRuntimeUnavailableReason reason, const ServiceEventSender& send);
  void failStart(const Uuid& attempt, LocalRecordingStartFailure failure, const ServiceEventSender& send);
  // Gives up the owner's recording only when it is this runtime's recording `clientRecordingID`:
  // the owner may hold another runtime's recording, or a later attempt's preparation.
  void abandonOwnRecording(const std::optional<std::string>& clientRecordingID);

  static asio::awaitable<void> startTask(std::weak_ptr<ProductionAdHocRecordingRuntime> weakSelf, Uuid attempt,
                                         ServiceEventSender send);

  SequenceChecker sequence_;
  const Dependencies deps_;
  Logger logger_;
  BlockingService<EncryptedSpool> spoolCalls_;
  Fields fields_;
};

}  // namespace lw
