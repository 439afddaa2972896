#pragma once

// Takes the ad-hoc recording effects and keeps track of which attempt is being prepared and
// which one runs; refuses a begin while either is set. The work of an attempt is its starter's.
// Core queue only.

#include <asio/any_io_executor.hpp>

#include <memory>
#include <optional>

#include "core/Log.h"
#include "core/SequenceChecker.h"
#include "core/Uuid.h"
#include "recording/AdHocRecordingStarting.h"
#include "recording/LocalRecordingRuntimeUnavailableReason.h"
#include "state/AppEffectHandling.h"

namespace lw {

class AdHocRecordingEffectHandler final : public AppEffectHandling,
                                          public AdHocRecordingLifecycleObserving,
                                          public std::enable_shared_from_this<AdHocRecordingEffectHandler> {
 public:
  // Without a starter the handler is inert: every begin is refused. `logger` is the ad-hoc
  // recording logger (makeAdHocRecordingLogger).
  static std::shared_ptr<AdHocRecordingEffectHandler> make(asio::any_io_executor coreQueue,
                                                           std::shared_ptr<AppEffectHandling> fallback,
                                                           std::shared_ptr<AdHocRecordingStarting> starter,
                                                           Logger logger);

  void handle(const AppEffect& effect, const ServiceEventSender& send) override;
  // Only the readiness of the running attempt's recording matters: it ends the attempt.
  void observe(const ServiceEvent& event) override;

  const std::optional<Uuid>& preparationOperation() const { return preparationOperation_; }
  const std::optional<Uuid>& activeRunOperation() const { return activeRunOperation_; }

 private:
  AdHocRecordingEffectHandler(asio::any_io_executor coreQueue, std::shared_ptr<AppEffectHandling> fallback,
                              std::shared_ptr<AdHocRecordingStarting> starter, Logger logger);

  void begin(const effect::BeginAdHocRecording& effect, const ServiceEventSender& send);
  void refuse(const Uuid& operation, LocalRecordingRuntimeUnavailableReason reason, const ServiceEventSender& send);
  void complete(const Uuid& operation, const ServiceEvent& event, const ServiceEventSender& send);

  SequenceChecker sequence_;
  asio::any_io_executor coreQueue_;
  const std::shared_ptr<AppEffectHandling> fallback_;
  const std::shared_ptr<AdHocRecordingStarting> starter_;
  Logger logger_;
  // At most one of the two is set.
  std::optional<Uuid> preparationOperation_;
  std::optional<Uuid> activeRunOperation_;
};

}  // namespace lw
