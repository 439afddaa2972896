#include "app/shell/AppStartup.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <utility>

#include "core/async/BlockingService.h"
#include "spool/RecordingKeyStore.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolProviders.h"

namespace lw {

AppState initialAppState(const std::optional<InstallationDefaults>& installationDefaults,
                         const RecordingAutomationPreferencesStoring& preferences,
                         const OnboardingSchemaStoring& onboarding) {
  AppState state;
  if (installationDefaults) state.initialLoginRegistrationPending = installationDefaults->initialLoginRegistrationPending();
  state.recordingAutomationPreferences = preferences.load();
  state.onboardingSchemaIsCurrent = onboarding.isOnboardingComplete();
  state.notificationAuthorizationDeferred = onboarding.notificationAuthorizationDeferred();
  state.onboarding = OnboardingState::checking;
  return state;
}

std::shared_ptr<EncryptedSpool> makeLaunchRecoverySpool(const std::filesystem::path& root,
                                                        std::shared_ptr<Keychain> keychain,
                                                        std::shared_ptr<SpoolRandomness> random,
                                                        const SpoolPolicy& policy, SpoolLockRegistry& locks,
                                                        std::shared_ptr<LogSink> logSink,
                                                        std::shared_ptr<SpoolPartRemuxing> remuxing) {
  auto keys = std::make_shared<SecretServiceRecordingKeyStore>(std::move(keychain), random);
  auto capacity = std::make_shared<FileSystemCapacity>(Logger(std::move(logSink), std::string(kSpoolLogCategory)));
  return std::make_shared<EncryptedSpool>(root, std::move(keys), std::move(random), std::move(capacity),
                                          std::make_shared<NoSpoolFault>(), policy, locks, std::move(remuxing));
}

std::shared_ptr<AppLaunchSpoolRecovery> makeLaunchRecovery(asio::any_io_executor mainExecutor,
                                                           asio::any_io_executor blocking,
                                                           std::shared_ptr<EncryptedSpool> spool,
                                                           std::shared_ptr<const Clock> clock,
                                                           std::shared_ptr<SpoolLeftoverAudioReading> leftoverReader,
                                                           std::shared_ptr<LogSink> log,
                                                           std::shared_ptr<KeychainAvailability> availability) {
  std::shared_ptr<InterruptedRecordingLaunchClose> interruptedClose;
  if (leftoverReader && log) {
    interruptedClose = std::make_shared<InterruptedRecordingLaunchClose>(
        BlockingService<EncryptedSpool>(blocking, spool), std::move(leftoverReader), clock->wallNow(), std::move(log),
        std::move(availability));
  }
  auto provider = std::make_shared<EncryptedSpoolRecoveryProvider>(
      BlockingService<EncryptedSpool>(std::move(blocking), std::move(spool)), std::move(clock));
  auto reporter = std::make_shared<SpoolProtectedWorkReporter>(mainExecutor, std::move(provider));
  auto composition = std::make_shared<SpoolRecoveryEffectComposition>(std::move(reporter));
  return std::make_shared<AppLaunchSpoolRecovery>(std::move(mainExecutor), std::move(composition),
                                                  std::move(interruptedClose));
}

namespace {

asio::awaitable<void> runLaunchRecovery(std::shared_ptr<AppLaunchSpoolRecovery> recovery,
                                        std::weak_ptr<AppCoordinator> coordinator) {
  co_await recovery->run(coordinatorDelivery(std::move(coordinator)));
}

}  // namespace

void runStartup(const asio::any_io_executor& mainExecutor, std::shared_ptr<AppLaunchSpoolRecovery> recovery,
                const std::shared_ptr<AppCoordinator>& coordinator) {
  asio::co_spawn(mainExecutor, runLaunchRecovery(std::move(recovery), coordinator), asio::detached);
  coordinator->start();
}

}  // namespace lw
