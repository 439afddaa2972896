#pragma once

// The start-up steps that follow one another in a fixed order: the state the coordinator starts
// from, the launch recovery over a spool of its own, and the one-time start that begins the
// bootstrap before the launch recovery can report anything.

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "core/Keychain.h"
#include "core/async/Clock.h"
#include "spool/AppLaunchSpoolRecovery.h"
#include "spool/EncryptedSpool.h"
#include "spool/SpoolLockRegistry.h"
#include "spool/SpoolPolicy.h"
#include "state/AppCoordinator.h"
#include "state/AppState.h"
#include "state/InstallationDefaults.h"
#include "state/OnboardingSchemaStoring.h"
#include "state/RecordingAutomationPreferencesStoring.h"

namespace lw {

// The default state overlaid, in this order, with the installation flag (only with installation
// defaults; reading it may store it), the stored automation preferences, whether onboarding is
// complete, the deferred notification decision, and onboarding at `checking`: every launch
// checks again.
AppState initialAppState(const std::optional<InstallationDefaults>& installationDefaults,
                         const RecordingAutomationPreferencesStoring& preferences,
                         const OnboardingSchemaStoring& onboarding);

// A spool of the launch recovery's own over the same root, key service and policy as the
// services' spool, sharing their lock registry. Touches no file.
std::shared_ptr<EncryptedSpool> makeLaunchRecoverySpool(const std::filesystem::path& root,
                                                        std::shared_ptr<Keychain> keychain,
                                                        std::shared_ptr<SpoolRandomness> random,
                                                        const SpoolPolicy& policy, SpoolLockRegistry& locks,
                                                        std::shared_ptr<LogSink> logSink,
                                                        std::shared_ptr<SpoolPartRemuxing> remuxing = nullptr);

// The recovery chain over that spool: provider, reporter (refresh generation 0), the effect
// composition and the launch step. With a leftover reader and a log, the launch step first closes
// the recordings a crash left open before now; with the keychain's availability too, it tries
// again those it left open for a keyring that did not answer, once it may answer. With a log, the
// scan's verdicts are logged too: why a recording cannot be recovered, why the scan could not
// run, and at debug level each recording it found.
std::shared_ptr<AppLaunchSpoolRecovery> makeLaunchRecovery(asio::any_io_executor mainExecutor,
                                                           asio::any_io_executor blocking,
                                                           std::shared_ptr<EncryptedSpool> spool,
                                                           std::shared_ptr<const Clock> clock,
                                                           std::shared_ptr<SpoolLeftoverAudioReading> leftoverReader = nullptr,
                                                           std::shared_ptr<LogSink> log = nullptr,
                                                           std::shared_ptr<KeychainAvailability> availability = nullptr);

// The body of the start-up closure, on the core queue: queues the launch recovery (which yields
// once before it scans), then starts the coordinator at once, so the bootstrap is sent first.
void runStartup(const asio::any_io_executor& mainExecutor, std::shared_ptr<AppLaunchSpoolRecovery> recovery,
                const std::shared_ptr<AppCoordinator>& coordinator);

}  // namespace lw
