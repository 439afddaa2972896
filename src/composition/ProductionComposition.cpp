#include "composition/ProductionComposition.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "app/NotificationAuthorizationEffectHandler.h"
#include "app/SystemPermissionService.h"
#include "association/AssociatedCaptureClaimHttpClient.h"
#include "association/CaptureClaimOperationIdentity.h"
#include "association/ProductionAssociatedCaptureRuntime.h"
#include "capture/ProductionSpoolM4ASegmentEncoder.h"
#include "composition/NormalAppEffectHandler.h"
#include "composition/AutomaticTransferRetries.h"
#include "composition/ProductionRecordingCompositionServices.h"
#include "composition/RetainedRecordingFlows.h"
#include "composition/SpoolReconnectDeviceCandidates.h"
#include "connection/CredentialStore.h"
#include "connection/DeploymentSettingsStore.h"
#include "connection/DesktopCompanionHttpClient.h"
#include "connection/DeviceSessionBroker.h"
#include "connection/DeviceSessionRefreshCoordinator.h"
#include "connection/InstallationIdentity.h"
#include "connection/PairingEffectHandler.h"
#include "connection/SystemWebAuthenticationSession.h"
#include "core/async/BlockingService.h"
#include "core/async/KeychainAvailability.h"
#include "core/async/WorkerPool.h"
#include "recording/AdHocRecordingEffectHandler.h"
#include "recording/AuthenticatedClosedRecordingTransferBuilder.h"
#include "recording/DeferredClosedRecordingTransferOwner.h"
#include "recording/LocalRecordingRuntimeUnavailableReason.h"
#include "recording/ProductionRecordingEffectHandler.h"
#include "recording/SystemProductionAdHocCaptureAssembler.h"
#include "spool/EncryptedSpool.h"
#include "spool/RecordingKeyStore.h"
#include "upload_api/RecordingUploadHttpClient.h"

namespace lw {

namespace {

void requireComplete(const ProductionEnvironment& env) {
  const bool complete = env.coreQueue && env.workers && env.blocking && env.capture && env.captureSpool && env.spoolLocks &&
                        env.callbackDiagnostics &&
                        env.lifecycle && env.pairingTransport && env.recordingsTransport && env.claimsTransport &&
                        env.keychain && env.defaults && env.clock && env.sleeper && env.random && env.logSink &&
                        !env.recordingsFolder.empty() && env.captureSources && env.routeSnapshots && env.m4aCoder &&
                        env.captureRecordingClock && env.captureStartClock && env.microphonePermission &&
                        env.startAtLoginClient && env.notificationService && env.browser &&
                        env.callbackSchemeRegistry && !env.applicationDesktopEntry.empty();
  if (!complete) throw std::invalid_argument("makeProduction: the environment lacks a shared service");
}

// The observer only hands the work to the spool's key worker: it runs on the keychain's thread.
std::shared_ptr<void> observePendingKeys(const std::shared_ptr<Keychain>& keychain,
                                         const std::shared_ptr<EncryptedSpool>& spool) {
  const std::weak_ptr<EncryptedSpool> weakSpool = spool;
  const std::uint64_t token = keychain->addAvailabilityObserver([weakSpool] {
    if (const auto alive = weakSpool.lock()) (void)alive->retryPendingRecordingKeys();
  });
  return std::shared_ptr<void>(nullptr, [keychain, token](void*) { keychain->removeAvailabilityObserver(token); });
}

}  // namespace

ProductionComposition makeProduction(ProductionEnvironment env) {
  requireComplete(env);
  const asio::any_io_executor workers = env.workers;
  const auto makeWorkerStrand = [workers] { return makeStrand(workers); };

  // The main shell answers every effect that no service takes.
  auto mainShell = std::make_shared<ShellEffectHandler>(env.lifecycle);

  // The recordings folder; nothing on disk is touched until the spool is first used.
  auto spool = std::make_shared<EncryptedSpool>(
      env.recordingsFolder,
      std::make_shared<SecretServiceRecordingKeyStore>(env.keychain, env.random, std::string(kRecordingKeyService)),
      env.random, std::make_shared<FileSystemCapacity>(Logger(env.logSink, std::string(kSpoolLogCategory))),
      std::make_shared<NoSpoolFault>(), kProductionSpoolPolicy, *env.spoolLocks, env.partRemuxer);

  // The desktop connection: one client over the pairing transport for the pairing handler, the
  // refresh and the retained-recording flows; one credential store for pairing and refresh.
  auto desktopAPI = std::make_shared<DesktopCompanionHttpClient>(*env.pairingTransport);
  auto credentials = std::make_shared<SecretServiceCredentialStore>(env.blocking, env.keychain);
  auto identities = std::make_shared<SecretServiceInstallationIdentityStore>(env.blocking, env.keychain, env.random,
                                                                             std::string(kInstallationIdentityService));
  auto settings = std::make_shared<UserDefaultsDeploymentSettingsStore>(env.defaults, std::string(kDeploymentURLKey));
  auto web = std::make_shared<SystemWebAuthenticationSession>(
      env.coreQueue, env.browser, env.callbackSchemeRegistry,
      std::make_shared<SystemAuthorizationDeadlineWaiter>(env.clock, env.sleeper), env.callbackDiagnostics,
      env.applicationDesktopEntry);
  // The desktop's audio server asks nothing of its own that a panel would have to explain.
  std::shared_ptr<PermissionServicing> permissions = SystemPermissionService::make(
      env.coreQueue, SystemDiagnosticMicrophonePermission::make(env.microphonePermission, makeWorkerStrand()),
      std::make_shared<ImmediatePermissionRequestPresenter>(), env.settingsPages);
  std::shared_ptr<StartAtLoginServicing> startAtLogin =
      std::make_shared<StartAtLoginService>(env.blocking, env.startAtLoginClient);

  // The refresh and the broker come before the pairing handler here, which needs the broker.
  auto refresh = std::make_shared<DeviceSessionRefreshCoordinator>(makeWorkerStrand(), desktopAPI, credentials,
                                                                   env.random);
  auto broker = std::make_shared<DeviceSessionBroker>(makeWorkerStrand(), refresh, env.clock);
  auto pairing = std::make_shared<PairingEffectHandler>(
      env.coreQueue, PairingEffectServices{
                         .api = desktopAPI,
                         .credentials = credentials,
                         .installationIdentity = identities,
                         .reconnectCandidates = std::make_shared<SpoolReconnectDeviceCandidates>(
                             BlockingService<EncryptedSpool>(env.blocking, spool), env.blocking, env.keychain),
                         .settings = settings,
                         .web = web,
                         .permissions = permissions,
                         .login = startAtLogin,
                         .callbackDiagnostics = env.callbackDiagnostics,
                         .deviceSessions = broker,
                         .random = env.random,
                         .clock = env.clock,
                         .host = env.host,
                         .fallback = mainShell,
                         .keychainAvailability = KeychainAvailability::make(env.coreQueue, env.keychain),
                     });

  auto deferredOwner = DeferredClosedRecordingTransferOwner::make(env.coreQueue, mainShell);
  auto notifications = NotificationAuthorizationEffectHandler::make(env.coreQueue, env.notificationService);
  auto recordingOwner = ProductionRecordingEffectHandler::make(env.coreQueue, deferredOwner, mainShell, env.lifecycle);
  auto inertAdHoc =
      AdHocRecordingEffectHandler::make(env.coreQueue, mainShell, nullptr, makeAdHocRecordingLogger(env.logSink));

  // The capture stack of each associated recording: the platform's capturers, an M4A encoder
  // per part and a route monitor per run polling once a second.
  SystemProductionCaptureSessionBuilder::Dependencies session;
  session.composition.sourceFactory = env.captureSources;
  session.composition.routeMonitorFactory = std::make_shared<SystemAudioRouteMonitorFactory>(
      env.routeSnapshots, *env.sleeper, SystemAudioRouteMonitorFactory::kProductionInterval, workers);
  session.composition.encoderFactory = ProductionSpoolM4ASegmentEncoder::nativeEncoderFactory(env.capture, env.m4aCoder);
  session.recordingClock = env.captureRecordingClock;
  session.timingTimebase = env.captureTimebase;
  session.startClock = env.captureStartClock;
  session.makeStrand = makeWorkerStrand;
  session.workers = env.capture;
  session.blocking = env.captureSpool;
  session.sleeper = env.sleeper.get();
  const SystemProductionAdHocCaptureAssembler::Dependencies capture{std::move(session), env.clock};
  auto assembler = std::make_shared<SystemProductionAdHocCaptureAssembler>(capture);

  // Every transfer handler built hands its due retries to the one relay the shell attaches.
  auto transferRetries = std::make_shared<AutomaticTransferRetries>();
  transferRetries->watchKeychain(env.keychain, env.coreQueue);
  const auto retryDue = [transferRetries](const std::string& recordingID, RecordingLifecyclePhase phase) {
    transferRetries->retryDue(recordingID, phase);
  };
  const auto makeTransferBuilder = [&](std::shared_ptr<AppEffectHandling> fallback) {
    return std::make_shared<AuthenticatedClosedRecordingTransferBuilder>(
        AuthenticatedClosedRecordingTransferBuilder::Dependencies{
            .spool = spool,
            .api = std::make_shared<RecordingUploadHttpClient>(*env.recordingsTransport),
            .fallback = std::move(fallback),
            .coreQueue = env.coreQueue,
            .makeStrand = makeWorkerStrand,
            .blocking = env.blocking,
            .sleeper = env.sleeper.get(),
            .clock = env.clock,
            .random = env.random,
            .retryDue = retryDue,
        });
  };

  // The associated runtime's handlers answer through a shell of their own.
  auto associatedRuntime = ProductionAssociatedCaptureRuntime::make(ProductionAssociatedCaptureRuntime::Dependencies{
      .coreQueue = env.coreQueue,
      .recording = recordingOwner,
      .transfer = deferredOwner,
      .sessions = broker,
      .spool = spool,
      .blocking = env.blocking,
      .captureAssembler = assembler,
      .codec = kProductionCaptureCodec,
      .transferBuilder = makeTransferBuilder(std::make_shared<ShellEffectHandler>(env.lifecycle)),
      .api = std::make_shared<AssociatedCaptureClaimHttpClient>(*env.claimsTransport),
      .keys = std::make_shared<SecureCaptureClaimIdempotencyKeyFactory>(*env.random),
      .clock = env.clock,
      .sleeper = env.sleeper,
      .startClock = env.captureStartClock,
      .random = env.random,
  });
  auto recoveryTransferBuilder = makeTransferBuilder(mainShell);

  auto retainedFlows = RetainedRecordingFlows::make(RetainedRecordingFlows::Dependencies{
      .spool = spool,
      .blocking = env.blocking,
      .sessions = broker,
      .desktopAPI = desktopAPI,
      .recordingsAPI = std::make_shared<RecordingUploadHttpClient>(*env.recordingsTransport),
      .makeStrand = makeWorkerStrand,
      .sleeper = env.sleeper.get(),
      .random = env.random,
      .clock = env.clock,
  });

  auto router = NormalAppEffectHandler::make(NormalAppEffectHandler::Dependencies{
      .coreQueue = env.coreQueue,
      .pairing = pairing,
      .pairingURLs = pairing,
      .capture = recordingOwner,
      .transfer = deferredOwner,
      .notifications = notifications,
      .inertAdHoc = inertAdHoc,
      .fallback = mainShell,
      // Each installation of the ad-hoc runtime makes its own assembler and transfer builder.
      .services =
          std::make_shared<ProductionRecordingCompositionServices>(ProductionRecordingCompositionServices::Dependencies{
              .coreQueue = env.coreQueue,
              .codec = kProductionCaptureCodec,
              .recordingsTransport = env.recordingsTransport.get(),
              .capture = capture,
              .makeStrand = makeWorkerStrand,
              .sleeper = env.sleeper,
              .clock = env.clock,
              .random = env.random,
              .logSink = env.logSink,
              .retryDue = retryDue,
          }),
      .retainedFlows = retainedFlows,
      .clock = env.clock,
      .sleeper = env.sleeper,
      .sessionProvider = broker,
      .deferredTransferOwner = deferredOwner,
      .recoverySpool = NormalAppEffectHandler::SharedSpool{spool, env.blocking},
      .recoveryTransferBuilder = recoveryTransferBuilder,
      .productionRecordingOwner = recordingOwner,
      .associatedRuntime = associatedRuntime,
      // A failing upload is told once per streak: a transfer no automatic retry asked for begins
      // a new one.
      .transferAskedFor =
          [notifications, transferRetries](const std::string& recordingID) {
            if (!transferRetries->retrying(recordingID)) notifications->transferTakenUp(recordingID);
          },
      .transports = {env.pairingTransport, env.recordingsTransport, env.claimsTransport},
  });

  return ProductionComposition{
      .router = router,
      .pairing = pairing,
      .deviceSessions = broker,
      .spool = spool,
      .permissions = permissions,
      .startAtLogin = startAtLogin,
      .notifications = env.notificationService,
      .mainShell = mainShell,
      .transferRetries = transferRetries,
      .pendingKeyObservation = observePendingKeys(env.keychain, spool),
      .environment = std::move(env),
  };
}

}  // namespace lw
