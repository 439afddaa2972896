// A desktop without a PipeWire server: the production capturers find no server, both tracks fail
// with that reason, and the recording's start fails with it, so that the failure's log line says
// why (the line itself: FailureLoggingEffectHandlerTest).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture/CaptureClocks.h"
#include "capture/CaptureEffectHandler.h"
#include "capture/CaptureSessionManaging.h"
#include "capture/CaptureSpoolHarness.h"
#include "capture/FakeM4AAudioCoding.h"
#include "capture/ProductionCaptureSession.h"
#include "capture/ProductionManifestCloseFacts.h"
#include "capture/SystemAudioRouteMonitor.h"
#include "capture/SystemCaptureClocks.h"
#include "platform/pipewire/PipeWireAudioRouteSnapshotProvider.h"
#include "platform/pipewire/SystemCaptureSourceFactory.h"
#include "state/ShellEffectHandler.h"
#include "support/SeededRandomSource.h"
#include "support/TempDirectory.h"
#include "support/async/ManualClock.h"
#include "support/async/RunReady.h"

namespace lw::test {
namespace {

// The shell effect handler needs a lifecycle to call; this one does nothing, so a terminate effect
// could not end the test process.
class NoApplicationLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override {}
};

// The environment is shared by the whole process, so the destructor takes the variable away again
// before later tests run.
class CaptureWithoutAnAudioServerTest : public CaptureSpoolHarness {
 protected:
  // No server socket anywhere: an empty runtime folder and no remote named.
  CaptureWithoutAnAudioServerTest() {
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
  }
  ~CaptureWithoutAnAudioServerTest() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  // Members are built before the constructor's body runs, so the folder exists when its path is
  // put in the environment; it is removed only after the destructor's body has unset the variable.
  TempDirectory runtime;
  SeededRandomSource random{11};
  ManualClock clock;
};

TEST_F(CaptureWithoutAnAudioServerTest, BothTracksAndTheStartFailForWantOfASource) {
  ProductionCaptureSession::Dependencies deps;
  // Workers and blocking calls both use the harness's context, so runReady on this thread carries
  // out the work posted to either.
  deps.workers = context.get_executor();
  deps.blocking = context.get_executor();
  // The source factory and the route provider are the production ones; the audio coding below is a
  // fake, as no sound ever reaches it.
  deps.sourceFactory = std::make_shared<SystemCaptureSourceFactory>(context.get_executor(), random);
  deps.routeMonitorFactory = std::make_shared<SystemAudioRouteMonitorFactory>(
      std::make_shared<PipeWireAudioRouteSnapshotProvider>(std::make_shared<PipeWireMicrophonePermissionReader>()),
      clock, SystemAudioRouteMonitorFactory::kProductionInterval, context.get_executor());
  deps.context = ProductionRecordingContext{std::string(kRecordingID)};
  deps.sink = captureSpool;
  deps.privateEncoderFactory =
      ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(context.get_executor(), std::make_shared<FakeM4AAudioCoding>());
  deps.codec = productionCodec();
  deps.finalFactsSink = std::make_shared<ProductionCaptureFinalFactsStore>();
  deps.recordingClock = std::make_shared<SystemCaptureRecordingClock>();
  deps.startClock = std::make_shared<UtcCaptureStartClock>(clock);
  // Borrowed as a plain pointer: the clock is a member of the fixture and outlives the session
  // made in the test body.
  deps.sleeper = &clock;
  auto session = ProductionCaptureSession::make(makeStrand(context.get_executor()), std::move(deps));
  auto handler = CaptureEffectHandler::make(context.get_executor(),
                                            std::make_shared<ProductionCaptureSessionManager>(session),
                                            std::make_shared<ShellEffectHandler>(std::make_shared<NoApplicationLifecycle>()));

  std::vector<ServiceEvent> events;
  handler->handle(effect::BeginRecording{RecordingCandidate{"system-mix"}},
                  [&events](ServiceEvent event) { events.push_back(std::move(event)); });
  // The clock is never advanced, so the failure has to arrive without waiting for any timer or
  // retry.
  runReady(context);

  // The exact list shows that no start was reported before the failure, and that the reason is the
  // missing source and not a general one.
  EXPECT_EQ(events, std::vector<ServiceEvent>{event::RecordingStartFailed{CaptureGapReason::sourceUnavailable}});
}

}  // namespace
}  // namespace lw::test
