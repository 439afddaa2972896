#include "app/shell/AppStartup.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/Check.h"
#include "core/async/BlockingService.h"
#include "spool/RecordingKeyStore.h"
#include "spool/SpoolError.h"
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

namespace {

std::string_view recoveryStateName(RecoveryState state) {
  switch (state) {
    case RecoveryState::recoverablePartial: return "recoverable_partial";
    case RecoveryState::pendingCleanup: return "pending_cleanup";
    case RecoveryState::protected_: return "protected";
    case RecoveryState::unrecoverableLocalState: return "unrecoverable_local_state";
    case RecoveryState::rejected: return "rejected";
    case RecoveryState::removedReceipt: return "removed_receipt";
  }
  LW_UNREACHABLE("every state is listed");
}

std::string_view recoveryReasonName(RecoveryReason reason) {
  switch (reason) {
    case RecoveryReason::healthy: return "healthy";
    case RecoveryReason::staleTransaction: return "stale_transaction";
    case RecoveryReason::missingKey: return "missing_key";
    case RecoveryReason::corruptManifest: return "corrupt_manifest";
    case RecoveryReason::corruptPart: return "corrupt_part";
    case RecoveryReason::unsafeLayout: return "unsafe_layout";
    case RecoveryReason::orphanPart: return "orphan_part";
    case RecoveryReason::missingOrReorderedPart: return "missing_or_reordered_part";
    case RecoveryReason::malformedTransaction: return "malformed_transaction";
    case RecoveryReason::pendingFinalizationCleanup: return "pending_finalization_cleanup";
    case RecoveryReason::stalePrivateSource: return "stale_private_source";
    case RecoveryReason::associatedCreateUnresolved: return "associated_create_unresolved";
    case RecoveryReason::associatedCreateServerCreated: return "associated_create_server_created";
    case RecoveryReason::associatedLateCreateCancellationPending:
      return "associated_late_create_cancellation_pending";
  }
  LW_UNREACHABLE("every reason is listed");
}

// The launch scan's verdicts in the category "spool": each recording it found at debug level, and
// why a recording is shown as one that cannot be recovered, or why the scan could not run.
class LoggingRecoveryProvider final : public SpoolRecoveryProviding {
 public:
  LoggingRecoveryProvider(std::shared_ptr<SpoolRecoveryProviding> inner, std::shared_ptr<LogSink> log)
      : inner_(std::move(inner)), log_(std::move(log), std::string(kSpoolLogCategory)) {}

  asio::awaitable<std::vector<RecoveryItem>> recoveryItems() override {
    std::vector<RecoveryItem> items;
    try {
      items = co_await inner_->recoveryItems();
    } catch (const SpoolError& error) {
      log_.notice("The launch recovery could not scan the recordings: %{public}s",
                  PublicString(toString(error.errorCase())));
      throw;
    } catch (...) {
      log_.notice("The launch recovery could not scan the recordings: %{public}s", PublicString("unknown"));
      throw;
    }
    for (const RecoveryItem& item : items) {
      if (!item.recordingID) continue;
      log_.debug("The launch recovery found recording %{public}s: %{public}s (%{public}s)",
                 PublicString(*item.recordingID), PublicString(recoveryStateName(item.state)),
                 PublicString(recoveryReasonName(item.reason)));
    }
    co_return items;
  }

  asio::awaitable<BackgroundUploadRows> protectedWork(std::vector<RecoveryItem> items) override {
    BackgroundUploadRows rows = co_await inner_->protectedWork(items);
    for (const BackgroundUploadWork& row : rows) {
      if (row.phase != BackgroundUploadWork::Phase::recoveryBlocked) continue;
      log_.notice("Recording %{public}s cannot be recovered: %{public}s", PublicString(row.recordingID),
                  PublicString(whyBlocked(row, items)));
    }
    co_return rows;
  }

 private:
  // The scan's verdict where it found the recording unsound; otherwise the code its upload records
  // hold, or that they need someone to look at them.
  static std::string whyBlocked(const BackgroundUploadWork& row, const std::vector<RecoveryItem>& items) {
    const auto item = std::find_if(items.begin(), items.end(),
                                   [&](const RecoveryItem& found) { return found.recordingID == row.recordingID; });
    std::string why;
    if (item != items.end() && item->reason != RecoveryReason::healthy) {
      why = std::string(recoveryStateName(item->state)) + " (" + std::string(recoveryReasonName(item->reason)) + ")";
    }
    if (row.actionErrorCode) why += (why.empty() ? "" : ", ") + *row.actionErrorCode;
    return why.empty() ? std::string("its upload records need someone to look at them") : why;
  }

  std::shared_ptr<SpoolRecoveryProviding> inner_;
  Logger log_;
};

}  // namespace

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
        BlockingService<EncryptedSpool>(blocking, spool), std::move(leftoverReader), clock->wallNow(), log,
        std::move(availability));
  }
  std::shared_ptr<SpoolRecoveryProviding> provider = std::make_shared<EncryptedSpoolRecoveryProvider>(
      BlockingService<EncryptedSpool>(std::move(blocking), std::move(spool)), std::move(clock));
  if (log) provider = std::make_shared<LoggingRecoveryProvider>(std::move(provider), log);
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
