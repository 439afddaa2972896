#pragma once

// The composition root: builds, once at start-up, every service behind the effect router and the
// router itself, fully wired. The entry point makes what the process shares (pools, transports,
// keychain, defaults, clocks, the platform's adapters) and hands it in; everything else is made
// here, in a fixed order, and held behind its interface. Core queue only; it starts no task and
// touches no file, keychain item or network, so it cannot fail on the system's account.

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>

#include "app/NotificationAuthorizationServicing.h"
#include "app/PermissionServicing.h"
#include "app/SettingsPageOpening.h"
#include "app/StartAtLoginServicing.h"
#include "capture/AudioCapturers.h"
#include "capture/CaptureClocks.h"
#include "capture/CaptureModel.h"
#include "capture/CaptureTiming.h"
#include "capture/DiagnosticMicrophonePermission.h"
#include "capture/M4AAudioFileCoding.h"
#include "capture/SystemAudioRouteMonitor.h"
#include "connection/HttpTransport.h"
#include "connection/PairingCallbackDiagnostics.h"
#include "connection/PairingMaterial.h"
#include "connection/WebAuthenticationSession.h"
#include "core/Keychain.h"
#include "core/Log.h"
#include "core/async/Clock.h"
#include "core/async/Sleeper.h"
#include "core/async/WriteBehindUserDefaults.h"
#include "spool/SpoolLockRegistry.h"
#include "spool/SpoolPolicy.h"
#include "spool/SpoolProviders.h"
#include "state/ShellEffectHandler.h"

namespace lw {

class AutomaticTransferRetries;
class SpoolPartRemuxing;
class NormalAppEffectHandler;
class PairingEffectHandler;
class DeviceSessionBroker;
class EncryptedSpool;

// The codec of every production recording: AAC-LC in M4A, 48 kHz mono at 64 kbit/s.
inline const CaptureCodecConfiguration kProductionCaptureCodec{
    "m4a", "aac-lc", 48'000, 1, 64'000, CaptureCodecConfiguration::Decision::acceptedForProduction};

// The recordings folder's capacity policy: 1 GiB quota, warning at 128 MiB left, 64 MiB kept free
// on the volume, 8 MiB per part.
inline constexpr SpoolPolicy kProductionSpoolPolicy{1'073'741'824, 134'217'728, 67'108'864, 8'388'608};

// What the entry point makes once and the composition shares. Every field is required.
struct ProductionEnvironment {
  // The pools: the core queue every handler lives on, the worker pool whose strands the actors
  // own, the blocking pool that runs disk, keychain and defaults calls, and capture's own pool
  // for its part reservations, commits and close, which no keychain or network call shares: a
  // keyring waiting for its user never leaves a commit without a thread.
  asio::any_io_executor coreQueue;
  asio::any_io_executor workers;
  asio::any_io_executor blocking;
  asio::any_io_executor captureSpool;
  // Run by one thread of capture's own: the drain timer, the track pipelines and their encoders.
  asio::any_io_executor capture;

  // Shared by every spool over the recordings folder (the launch recovery's too).
  std::shared_ptr<SpoolLockRegistry> spoolLocks;
  // The one recorder of sign-in callback outcomes (the callback router's too).
  std::shared_ptr<PairingCallbackDiagnosticsRecording> callbackDiagnostics;
  // Ends the application; behind every fallback shell.
  std::shared_ptr<ApplicationLifecycleAdapting> lifecycle;

  // One transport per role: the desktop pairing API, the recordings API, the capture claims.
  std::shared_ptr<HttpTransport> pairingTransport;
  std::shared_ptr<HttpTransport> recordingsTransport;
  std::shared_ptr<HttpTransport> claimsTransport;

  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<WriteBehindUserDefaults> defaults;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<Sleeper> sleeper;
  // Recording keys, nonces, idempotency keys, retry jitter, ids.
  std::shared_ptr<SpoolRandomness> random;
  std::shared_ptr<LogSink> logSink;

  // "<data home>/Lumenwarden Companion/Recordings", resolved once by the entry point.
  std::filesystem::path recordingsFolder;

  // The platform's capture parts: the capturers' streams, the route snapshots the monitors poll,
  // the M4A coder, and the clocks a run reads (the host clock with its timebase and the start
  // clock with the user's zone).
  std::shared_ptr<CaptureSourceFactory> captureSources;
  std::shared_ptr<AudioRouteSnapshotProviding> routeSnapshots;
  std::shared_ptr<M4AAudioFileCoding> m4aCoder;
  // What the spool seals of the coder's part files; null seals them as written.
  std::shared_ptr<SpoolPartRemuxing> partRemuxer;
  std::shared_ptr<const CaptureRecordingClock> captureRecordingClock;
  CaptureTiming::Timebase captureTimebase;
  std::shared_ptr<const CaptureStartClock> captureStartClock;

  // The desktop's services: the microphone permission question, the login registration, the
  // notification server, the default browser and the callback scheme's handler registry.
  std::shared_ptr<DiagnosticMicrophonePermissionSystemProviding> microphonePermission;
  std::shared_ptr<StartAtLoginClient> startAtLoginClient;
  std::shared_ptr<NotificationAuthorizationServicing> notificationService;
  // The desktop's own sound page, for both permissions; null opens nothing.
  std::shared_ptr<SettingsPageOpening> settingsPages;
  std::shared_ptr<DefaultBrowserLaunching> browser;
  std::shared_ptr<CustomSchemeApplicationRegistry> callbackSchemeRegistry;
  // The desktop entry that must handle the callback scheme.
  std::filesystem::path applicationDesktopEntry;
  // What a pairing-session request tells the deployment about this machine.
  PairingHostDescription host;
};

// The router and what the application shell needs beside it. Holds the environment too: the
// services borrow its transports, clocks and sleeper by reference.
struct ProductionComposition {
  std::shared_ptr<NormalAppEffectHandler> router;
  std::shared_ptr<PairingEffectHandler> pairing;
  std::shared_ptr<DeviceSessionBroker> deviceSessions;
  std::shared_ptr<EncryptedSpool> spool;
  std::shared_ptr<PermissionServicing> permissions;
  std::shared_ptr<StartAtLoginServicing> startAtLogin;
  std::shared_ptr<NotificationAuthorizationServicing> notifications;
  std::shared_ptr<AppEffectHandling> mainShell;
  // Takes up transfers whose retry falls due; the shell attaches the coordinator.
  std::shared_ptr<AutomaticTransferRetries> transferRetries;
  // While held, a keyring that may answer again has the spool store the recording keys that wait
  // for it. Goes before the spool.
  std::shared_ptr<void> pendingKeyObservation;
  ProductionEnvironment environment;
};

// Builds every production service in order and returns the router over them. Core queue only;
// cannot fail (std::invalid_argument for an environment with a field left empty).
ProductionComposition makeProduction(ProductionEnvironment environment);

}  // namespace lw
