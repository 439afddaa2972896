#pragma once

// What the tests of whole local recordings build their capture from: the production codec, the
// capture composition of an assembler over synthetic tones on virtual time and a stand-in audio
// coder, all on the test's one context, and the device-session broker's cache.

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "capture/FakeM4AAudioCoding.h"
#include "capture/SyntheticAudioCapturer.h"
#include "connection/DeviceSessionProviding.h"
#include "recording/SystemProductionAdHocCaptureAssembler.h"
#include "support/async/ManualClock.h"

namespace lw::test {

inline const CaptureCodecConfiguration kProductionCaptureCodec{
    "m4a", "aac-lc", 48'000, 1, 64'000, CaptureCodecConfiguration::Decision::acceptedForProduction};

// An assembler's dependencies over `sources` and `coder`; every clock, strand and pool is the
// test's. The capture's host clock is `clock`'s continuous one, which must not read zero.
inline SystemProductionAdHocCaptureAssembler::Dependencies syntheticCaptureComposition(
    asio::io_context& context, const std::shared_ptr<ManualClock>& clock,
    std::shared_ptr<SyntheticCaptureSourceFactory> sources, std::shared_ptr<FakeM4AAudioCoding> coder) {
  SystemProductionAdHocCaptureAssembler::Dependencies deps;
  SystemProductionCaptureSessionBuilder::Dependencies& session = deps.session;
  session.composition.sourceFactory = std::move(sources);
  session.composition.routeMonitorFactory = std::make_shared<SystemAudioRouteMonitorFactory>(
      std::make_shared<SyntheticAudioRouteSnapshotProvider>(), *clock,
      SystemAudioRouteMonitorFactory::kProductionInterval, context.get_executor());
  session.composition.encoderFactory =
      ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), std::move(coder));
  session.recordingClock = std::make_shared<SyntheticCaptureRecordingClock>(*clock);
  session.timingTimebase = CaptureTiming::Timebase{1, 1};
  session.startClock = std::make_shared<UtcCaptureStartClock>(*clock);
  session.makeStrand = [executor = context.get_executor()] { return makeStrand(executor); };
  session.workers = context.get_executor();
  session.blocking = context.get_executor();
  session.sleeper = clock.get();
  deps.closingClock = clock;
  return deps;
}

// The broker's cached session, which the test sets: none until the device is paired. A session
// with a fresh token is asked for only by uploads; it is the cached one.
class CachedDeviceSessions final : public DeviceSessionProviding {
 public:
  std::optional<ActiveDeviceSession> cached;
  int asks = 0;

  asio::awaitable<ActiveDeviceSession> session(double, std::optional<std::string>) override {
    ++asks;
    if (!cached) throw std::runtime_error("not paired");
    co_return *cached;
  }
  asio::awaitable<std::optional<ActiveDeviceSession>> currentSession() override { co_return cached; }
  asio::awaitable<std::optional<std::uint64_t>> activeGeneration() override {
    co_return cached ? std::optional<std::uint64_t>(1) : std::nullopt;
  }
  asio::awaitable<void> discardSession(ActiveDeviceSession, std::uint64_t) override { co_return; }
};

}  // namespace lw::test
