#pragma once

// Turns beginRecording and stopRecording into capture runs of one session, and what the session
// reports about a run into service events. Core queue only. Each accepted begin takes a new
// generation; whatever a task learns after an await is applied only while its generation and
// run are still the current ones, so an old request never touches a newer run. A stop does not
// abort a begin's task: its session calls finish, so that a run it prepared is still stopped,
// and its generation checks keep it from installing or reporting anything.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/CaptureSessionManaging.h"
#include "core/SequenceChecker.h"
#include "core/async/Task.h"
#include "state/AppEffectHandling.h"

namespace lw {

class CaptureEffectHandler final : public AppEffectHandling, public std::enable_shared_from_this<CaptureEffectHandler> {
 public:
  // `coreQueue` runs every task of the handler.
  static std::shared_ptr<CaptureEffectHandler> make(asio::any_io_executor coreQueue,
                                                    std::shared_ptr<CaptureSessionManaging> captureSession,
                                                    std::shared_ptr<AppEffectHandling> fallback);
  CaptureEffectHandler(const CaptureEffectHandler&) = delete;
  CaptureEffectHandler& operator=(const CaptureEffectHandler&) = delete;
  ~CaptureEffectHandler() override;

  // The send given with beginRecording carries everything its run reports; the one given with
  // stopRecording carries that stop's result. Every other effect goes to the fallback.
  void handle(const AppEffect& effect, const ServiceEventSender& send) override;

  const std::shared_ptr<CaptureSessionManaging>& captureSession() const { return captureSession_; }
  const std::shared_ptr<AppEffectHandling>& fallback() const { return fallback_; }

 private:
  // The reader of the active run's events. Cancelling marks it too: the end of a stream that a
  // cancellation ended is not an end the run reported.
  struct Observation {
    TaskHandle task;
    std::shared_ptr<bool> cancelled;
  };

  CaptureEffectHandler(asio::any_io_executor coreQueue, std::shared_ptr<CaptureSessionManaging> captureSession,
                       std::shared_ptr<AppEffectHandling> fallback);

  void beginRecording(const std::string& candidateID, const ServiceEventSender& send);
  void stopRecording(const ServiceEventSender& send);
  void clearActiveRun(CaptureRunID run);
  void cancelObservation();
  void installRun(PreparedCaptureRun run, std::int64_t generation, const ServiceEventSender& send);
  void deliver(const CaptureSessionEvent& event, CaptureRunID run, std::int64_t generation,
               const ServiceEventSender& send);
  void streamEnded(CaptureRunID run, std::int64_t generation, const ServiceEventSender& send);

  // A prepared run whose begin was stopped, or that finds another run installed, or whose
  // handler is gone.
  static bool isStale(const std::weak_ptr<CaptureEffectHandler>& weakSelf, std::int64_t generation);
  static asio::awaitable<void> beginTask(std::weak_ptr<CaptureEffectHandler> weakSelf,
                                         std::shared_ptr<CaptureSessionManaging> session, std::int64_t generation,
                                         std::string candidateID, ServiceEventSender send);
  // `trackFailure`: for a run stopped before its start was confirmed, why its first failed track
  // failed, which the failed start then reports.
  static asio::awaitable<void> stopTask(std::shared_ptr<CaptureEffectHandler> self, CaptureRunID run,
                                        std::int64_t generation, bool wasStarted,
                                        std::optional<CaptureGapReason> trackFailure, ServiceEventSender send);
  static asio::awaitable<void> observationTask(std::weak_ptr<CaptureEffectHandler> weakSelf,
                                               AsyncStream<CaptureSessionEvent> events, CaptureRunID run,
                                               std::int64_t generation, std::shared_ptr<bool> cancelled,
                                               ServiceEventSender send);

  SequenceChecker sequence_;
  asio::any_io_executor coreQueue_;
  const std::shared_ptr<CaptureSessionManaging> captureSession_;
  const std::shared_ptr<AppEffectHandling> fallback_;
  std::optional<CaptureRunID> activeRun_;
  std::optional<Observation> observation_;
  std::int64_t generation_ = 0;
  std::optional<std::int64_t> pendingGeneration_;
  std::optional<std::int64_t> activeGeneration_;
  std::optional<std::int64_t> startedGeneration_;
  std::set<std::int64_t> cancelledPendingGenerations_;
  // Track-health events held back until the start of the run is confirmed.
  std::vector<ServiceEvent> bufferedHealthEvents_;
};

}  // namespace lw
