/*
 * Assembles a ProductionEnvironment from two kinds of objects. The ones a test may steer or
 * inspect, such as the clock, keychain, log sink, login item and notifications, are TestProcess
 * members, and environment() passes out shared pointers to them, so a change on one side shows on
 * the other. The remaining services are built anew inside environment(), so a second call meets
 * the same clock, keychain, spool locks and folder but gets its own defaults layer and capture
 * sources.
 */
#pragma once

// A production environment for tests: everything on one io_context, virtual time, the spool and
// the defaults in a temporary folder, an in-memory keychain, synthetic capture sources and fakes
// for the desktop's services. The transports and the M4A coder are the caller's.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture/SyntheticAudioCapturer.h"
#include "composition/ProductionComposition.h"
#include "connection/HttpTransport.h"
#include "core/JsonFileUserDefaults.h"
#include "core/async/WriteBehindUserDefaults.h"
#include "recording/RecordingFakes.h"
#include "spool/SpoolPartRemuxing.h"
#include "spool/SpoolProviders.h"
#include "support/InMemoryKeychain.h"
#include "support/PairingDesktopFakes.h"
#include "support/RecordingLogSink.h"
#include "support/TempDirectory.h"
#include "support/async/ManualClock.h"

namespace lw::test {

// Keeps every request and answers none.
class UnreachableTransport final : public HttpTransport {
 public:
  // Contains no co_ keyword, so it is a plain function: the request is stored first and the
  // exception leaves at the call itself, before an awaitable exists.
  asio::awaitable<HttpResponse> send(HttpRequest request) override {
    requests.push_back(std::move(request));
    throw HttpTransportError(HttpTransportError::Code::transferFailed);
  }
  std::vector<HttpRequest> requests;
};

class GrantingMicrophone final : public DiagnosticMicrophonePermissionSystemProviding {
 public:
  asio::awaitable<DiagnosticMicrophonePermissionStatus> request() override {
    co_return DiagnosticMicrophonePermissionStatus::authorized;
  }
};

// The flag is the whole state, so registering twice or unregistering while disabled changes
// nothing, and status() follows at once.
class MemoryLoginItem final : public StartAtLoginClient {
 public:
  StartAtLoginStatus status() const override {
    return registered ? StartAtLoginStatus::enabled : StartAtLoginStatus::disabled;
  }
  void registerAtLogin() override { registered = true; }
  void unregisterAtLogin() override { registered = false; }
  bool registered = false;
};

class SilentNotifications final : public NotificationAuthorizationServicing {
 public:
  asio::awaitable<NotificationAuthorizationState> authorizationState() override {
    co_return NotificationAuthorizationState::authorized;
  }
  asio::awaitable<NotificationAuthorizationState> requestAuthorization() override {
    co_return NotificationAuthorizationState::authorized;
  }
  asio::awaitable<void> openSettings() override { co_return; }
  asio::awaitable<void> deliver(RecordingNotificationKind kind, bool) override {
    // Keeps the kind in delivery order, repeats included; the flag argument is dropped and can't
    // be checked afterwards.
    delivered.push_back(kind);
    co_return;
  }
  std::vector<RecordingNotificationKind> delivered;
};

// The shared parts of a test process; `environment()` hands them out with the given transports.
struct TestProcess {
  // The parameter hides the member of the same name, so the move takes from the argument; the
  // other members come from their own initializers.
  explicit TestProcess(asio::any_io_executor executor) : executor(std::move(executor)) {}

  ProductionEnvironment environment(std::shared_ptr<HttpTransport> pairing, std::shared_ptr<HttpTransport> recordings,
                                    std::shared_ptr<HttpTransport> claims,
                                    std::shared_ptr<M4AAudioFileCoding> coder) {
    ProductionEnvironment env;
    // One executor fills all five slots, so with a single thread running it a handler that waits
    // synchronously for work queued on another slot would never return.
    env.coreQueue = executor;
    env.workers = executor;
    env.blocking = executor;
    env.captureSpool = executor;
    env.capture = executor;
    env.spoolLocks = spoolLocks;
    env.callbackDiagnostics = std::make_shared<SystemPairingCallbackDiagnostics>(logSink);
    env.lifecycle = std::make_shared<NoLifecycle>();
    env.pairingTransport = std::move(pairing);
    env.recordingsTransport = std::move(recordings);
    env.claimsTransport = std::move(claims);
    env.keychain = keychain;
    env.defaults = std::make_shared<WriteBehindUserDefaults>(
        executor, std::make_shared<JsonFileUserDefaults>(folder.path() / "config", "defaults.json",
                                                         Logger(logSink, "user-defaults")));
    env.clock = clock;
    // The same ManualClock tells the time and wakes sleepers, so timestamps and sleep deadlines
    // can't drift apart.
    env.sleeper = clock;
    env.random = std::make_shared<SystemRandomness>();
    env.logSink = logSink;
    env.recordingsFolder = recordingsFolder();
    env.captureSources = std::make_shared<SyntheticCaptureSourceFactory>(
        SyntheticAudioSignal::tone(440, 0.5F), SyntheticAudioSignal::tone(1'000, 0.5F), executor, *clock, *clock);
    env.routeSnapshots = std::make_shared<SyntheticAudioRouteSnapshotProvider>();
    // A coder that also remuxes (FFmpeg's) seals its parts as in production.
    env.partRemuxer = std::dynamic_pointer_cast<SpoolPartRemuxing>(coder);
    // Moved after the cast above: an emptied coder would make partRemuxer null, as a coder without
    // the remuxing interface already does.
    env.m4aCoder = std::move(coder);
    env.captureRecordingClock = std::make_shared<SyntheticCaptureRecordingClock>(*clock);
    env.captureTimebase = CaptureTiming::Timebase{1, 1};
    env.captureStartClock = std::make_shared<UtcCaptureStartClock>(*clock);
    env.microphonePermission = std::make_shared<GrantingMicrophone>();
    env.startAtLoginClient = loginItem;
    env.notificationService = notifications;
    env.browser = browser;
    // The registry and the field below take the same computed path, so both name one desktop
    // entry.
    env.callbackSchemeRegistry = std::make_shared<RegisteredScheme>(desktopEntry());
    env.applicationDesktopEntry = desktopEntry();
    env.host = PairingHostDescription{"1.0.0", "Linux 6.1", "workstation"};
    return env;
  }

  // Computes the path without creating the folder; the environment and a test that calls this get
  // equal paths.
  std::filesystem::path recordingsFolder() const { return folder.path() / "data" / "Lumenwarden Companion" / "Recordings"; }
  std::filesystem::path desktopEntry() const {
    return folder.path() / "applications" / "com.lumenwarden.companion.desktop";
  }

  asio::any_io_executor executor;
  // Declared before the shared fakes, so destruction, running in reverse, releases this struct's
  // references to them before the folder member goes.
  TempDirectory folder;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SpoolLockRegistry> spoolLocks = std::make_shared<SpoolLockRegistry>();
  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<RecordingLogSink> logSink = std::make_shared<RecordingLogSink>();
  std::shared_ptr<MemoryLoginItem> loginItem = std::make_shared<MemoryLoginItem>();
  std::shared_ptr<SilentNotifications> notifications = std::make_shared<SilentNotifications>();
  std::shared_ptr<RecordingLauncher> browser = std::make_shared<RecordingLauncher>();
};

}  // namespace lw::test
