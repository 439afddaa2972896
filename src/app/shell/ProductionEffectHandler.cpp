#include "app/shell/ProductionEffectHandler.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "capture/MicrophoneActivityMonitor.h"
#include "capture/SystemCaptureClocks.h"
#include "composition/AutomaticTransferRetries.h"
#include "composition/NormalAppEffectHandler.h"
#include "composition/ProductionComposition.h"
#include "platform/curl/CurlHttpTransport.h"
#include "platform/dbus/FreedesktopNotificationService.h"
#include "platform/ffmpeg/FfmpegLog.h"
#include "platform/ffmpeg/FfmpegM4AAudioFileCoder.h"
#include "platform/pipewire/PipeWireAudioRouteSnapshotProvider.h"
#include "platform/pipewire/PipeWireMicrophoneActivityObservationSource.h"
#include "platform/pipewire/PipeWireMicrophonePermissionProvider.h"
#include "platform/pipewire/SystemCaptureSourceFactory.h"
#include "platform/xdg/DesktopSettingsPages.h"
#include "platform/xdg/XdgAutostartEntry.h"
#include "platform/xdg/XdgDesktopIntegration.h"

namespace lw {
namespace {

// A launcher that finds no browser fails at once; one that is still running after this has
// started one (and may wait for it to close).
constexpr std::chrono::seconds kBrowserLaunchLimit{5};

std::filesystem::path runningExecutable() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("lumenwarden-companion") : executable;
}

// What the composition borrows from and what the microphone monitor's strand needs, kept together.
struct ProductionHolding {
  ProductionComposition composition;
  std::shared_ptr<MicrophoneActivityMonitor> monitor;
};

}  // namespace

void shareProcessServices(ProductionEnvironment& env, const ProcessServices& services) {
  env.coreQueue = services.coreQueue;
  env.workers = services.workers;
  env.blocking = services.blocking;
  env.captureSpool = services.captureSpool;
  env.capture = services.capture;
  env.spoolLocks = services.spoolLocks;
  env.callbackDiagnostics = services.callbackDiagnostics;
  env.lifecycle = services.lifecycle;
  env.keychain = services.keychain;
  env.defaults = services.defaults;
  env.clock = services.clock;
  env.sleeper = services.sleeper;
  env.random = services.random;
  env.logSink = services.logSink;
  env.recordingsFolder = services.recordingsFolder;
}

ProductionEnvironment productionEnvironment(const ProcessServices& services) {
  const std::filesystem::path executable = runningExecutable();
  std::optional<std::filesystem::path> desktopEntry = applicationDesktopEntryPath(services.environment);
  if (!desktopEntry) throw std::runtime_error("no data folder for the application's desktop entry");

  ProductionEnvironment env;
  shareProcessServices(env, services);
  env.pairingTransport = std::make_shared<CurlHttpTransport>(services.logSink);
  env.recordingsTransport = std::make_shared<CurlHttpTransport>(services.logSink);
  env.claimsTransport = std::make_shared<CurlHttpTransport>(services.logSink);
  env.captureSources = std::make_shared<SystemCaptureSourceFactory>(services.blocking, *services.random);
  env.routeSnapshots =
      std::make_shared<PipeWireAudioRouteSnapshotProvider>(std::make_shared<PipeWireMicrophonePermissionReader>());
  routeFfmpegLog(services.logSink);
  {
    auto coder = std::make_shared<FfmpegM4AAudioFileCoder>();
    env.m4aCoder = coder;
    env.partRemuxer = coder;
  }
  env.captureRecordingClock = std::make_shared<SystemCaptureRecordingClock>();
  env.captureTimebase = SystemCaptureRecordingClock::kTimebase;
  env.captureStartClock = std::make_shared<SystemCaptureStartClock>(*services.clock);
  env.microphonePermission = std::make_shared<PipeWireMicrophonePermissionProvider>(services.blocking);
  env.startAtLoginClient = std::make_shared<XdgAutostartEntry>(autostartFolder(services.environment), executable);
  env.settingsPages =
      DesktopSettingsPageOpener::make(findDesktopSettingsProgram(services.environment));
  env.notificationService =
      std::make_shared<FreedesktopNotificationService>(services.coreQueue, services.blocking, *services.localization,
                                                       FreedesktopNotificationOptions{}, env.settingsPages);
  env.browser = std::make_shared<XdgDefaultBrowserLauncher>(kBrowserLaunchLimit);
  env.callbackSchemeRegistry =
      std::make_shared<XdgCustomSchemeApplicationRegistry>(services.blocking, executable, services.environment);
  env.applicationDesktopEntry = *desktopEntry;
  env.host = PairingHostDescription::system();
  return env;
}

EffectHandling composeProductionEffectHandling(ProductionEnvironment environment, const ProcessServices& services) {
  auto holding = std::make_shared<ProductionHolding>();
  holding->composition = makeProduction(std::move(environment));
  // Microphone activity from PipeWire's registry, without this process's own streams.
  ActorStrand strand = makeStrand(services.workers);
  holding->monitor = MicrophoneActivityMonitor::make(
      PipeWireMicrophoneActivityObservationSource::make(strand), static_cast<std::int32_t>(::getpid()),
      MicrophoneActivityMonitor::kProductionRefreshInterval, *services.sleeper, *services.clock, strand);
  return EffectHandling{
      .handler = holding->composition.router,
      .microphoneActivityMonitor = holding->monitor,
      .keepAlive = holding,
      .spoolPolicy = kProductionSpoolPolicy,
      .leftoverAudioReader = std::make_shared<FfmpegM4AAudioFileCoder>(),
      .attachCoordinator =
          [retries = holding->composition.transferRetries](std::weak_ptr<AppCoordinator> coordinator) {
            retries->attach(std::move(coordinator));
          },
      .partRemuxer = std::make_shared<FfmpegM4AAudioFileCoder>(),
  };
}

EffectHandling makeProductionEffectHandling(const ProcessServices& services) {
  return composeProductionEffectHandling(productionEnvironment(services), services);
}

}  // namespace lw
