#pragma once

// Builds the capture session of one production recording: the system mix of every process but
// this one, production storage in the spool, the production codec, and the recording's own
// final-facts store. One builder per recording: the store is the recording's.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "capture/AudioCapturers.h"
#include "capture/CaptureClocks.h"
#include "capture/CaptureSessionManaging.h"
#include "capture/CaptureTiming.h"
#include "capture/ProductionManifestCloseFacts.h"
#include "capture/ProductionSpoolM4ASegmentEncoder.h"
#include "capture/SystemAudioRouteMonitor.h"
#include "core/async/Sleeper.h"
#include "core/async/WorkerPool.h"
#include "spool/ProductionSpoolSegmentSink.h"

namespace lw {

class ProductionCaptureSessionBuilding {
 public:
  virtual ~ProductionCaptureSessionBuilding() = default;
  // The recording's session, with no run yet.
  virtual asio::awaitable<std::shared_ptr<CaptureSessionManaging>> makeSession(ProductionRecordingContext context) = 0;
};

// The platform's parts of a session: the capturers, the route monitor of each run (a
// SystemAudioRouteMonitorFactory sampling once a second in production) and the encoder behind
// each part.
struct SystemProductionCaptureComposition {
  std::shared_ptr<CaptureSourceFactory> sourceFactory;
  std::shared_ptr<AudioRouteMonitorFactory> routeMonitorFactory;
  ProductionSpoolM4ASegmentEncoder::PrivateEncoderFactory encoderFactory;
};

class SystemProductionCaptureSessionBuilder final : public ProductionCaptureSessionBuilding {
 public:
  struct Dependencies {
    SystemProductionCaptureComposition composition;
    std::shared_ptr<ProductionSpoolSegmentSink> spool;
    CaptureCodecConfiguration codec;
    std::shared_ptr<ProductionManifestCloseFactsReceiving> finalFactsSink;
    // The host clock and its timebase (SystemCaptureRecordingClock in production), and the start
    // clock (SystemCaptureStartClock).
    std::shared_ptr<const CaptureRecordingClock> recordingClock;
    CaptureTiming::Timebase timingTimebase;
    std::shared_ptr<const CaptureStartClock> startClock;
    // The worker pool the session's actor and the run's strands live on.
    std::function<ActorStrand()> makeStrand;
    asio::any_io_executor workers;
    // The blocking pool that runs the spool's calls.
    asio::any_io_executor blocking;
    // Outlives every session built.
    Sleeper* sleeper = nullptr;
  };

  explicit SystemProductionCaptureSessionBuilder(Dependencies dependencies);

  asio::awaitable<std::shared_ptr<CaptureSessionManaging>> makeSession(ProductionRecordingContext context) override;

  const Dependencies& dependencies() const { return deps_; }

 private:
  Dependencies deps_;
};

}  // namespace lw
