#pragma once

// The production build of the ad-hoc recording runtime, asked for by the effect handler whenever
// the state machine prepares the runtime. Each installation makes a capture assembler and a
// transfer builder of its own over the effect handler's spool, production recording owner,
// deferred transfer owner and session provider, and returns an ad-hoc handler over a new
// runtime; it refuses when one of those is missing or the codec is not accepted for production.
// Core queue only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "capture/CaptureModel.h"
#include "composition/NormalAppEffectHandler.h"
#include "connection/HttpTransport.h"
#include "core/Log.h"
#include "core/Random.h"
#include "core/async/Clock.h"
#include "core/async/Sleeper.h"
#include "core/async/WorkerPool.h"
#include "recording/SystemProductionAdHocCaptureAssembler.h"
#include "upload/RecordingLifecycleRules.h"

namespace lw {

class ProductionRecordingCompositionServices final : public RecordingCompositionServices {
 public:
  struct Dependencies {
    asio::any_io_executor coreQueue;
    // The production ad-hoc codec: m4a, aac-lc, 48 kHz, mono, 64 kbit/s, accepted for production.
    CaptureCodecConfiguration codec;
    // The process's recordings transport, shared with every other recordings client; outlives
    // the services and every runtime they build.
    HttpTransport* recordingsTransport = nullptr;
    // What each installation's own capture assembler is made of (the platform factories with a
    // one-second route poll, the capture clocks, the pools and the sleeper).
    SystemProductionAdHocCaptureAssembler::Dependencies capture;
    // Strands of the worker pool for each built transfer's actors.
    std::function<ActorStrand()> makeStrand;
    // Waits between upload attempts; outlives every handler built.
    std::shared_ptr<Sleeper> sleeper;
    // Manifest dates and the transfers' current time.
    std::shared_ptr<const Clock> clock;
    // Client recording ids, retry jitter and operation keys.
    std::shared_ptr<RandomSource> random;
    // Receives the "ad-hoc-recording" category.
    std::shared_ptr<LogSink> logSink;
    // Hears that a transfer's retry fell due (AuthenticatedClosedRecordingTransferBuilder).
    std::function<void(const std::string& recordingID, RecordingLifecyclePhase phase)> retryDue;
  };

  explicit ProductionRecordingCompositionServices(Dependencies dependencies);

  asio::awaitable<std::shared_ptr<AppEffectHandling>> installAdHocRecordingRuntime(
      std::shared_ptr<NormalAppEffectHandler> handler) override;

 private:
  Dependencies deps_;
};

}  // namespace lw
