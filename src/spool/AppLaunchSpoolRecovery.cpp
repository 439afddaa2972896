#include "spool/AppLaunchSpoolRecovery.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "core/async/Task.h"
#include "spool/SpoolProtectedWork.h"

namespace lw {

namespace {

// Its frame holds the close for as long as it tries.
asio::awaitable<void> keepClosing(std::shared_ptr<InterruptedRecordingLaunchClose> interruptedClose,
                                  std::function<void()> closedMore) {
  co_await interruptedClose->retryWhileKeyringUnanswered(std::move(closedMore));
}

asio::awaitable<void> startRefreshOnce(asio::any_io_executor mainExecutor,
                                       std::shared_ptr<SpoolRecoveryEffectComposition> composition,
                                       std::shared_ptr<InterruptedRecordingLaunchClose> interruptedClose,
                                       ServiceEventSender deliver) {
  co_await asio::post(mainExecutor, asio::use_awaitable);
  bool keyringUnanswered = false;
  if (interruptedClose) keyringUnanswered = co_await interruptedClose->run();
  composition->reporter()->refresh(deliver);
  if (keyringUnanswered) {
    // Each later close is reported as the launch's was.
    spawnTask(mainExecutor, keepClosing(interruptedClose,
                                        [composition, deliver] { composition->reporter()->refresh(deliver); }));
  }
}

}  // namespace

EncryptedSpoolRecoveryProvider::EncryptedSpoolRecoveryProvider(BlockingService<EncryptedSpool> spool,
                                                               std::shared_ptr<const Clock> clock)
    : spool_(std::move(spool)), clock_(std::move(clock)) {}

asio::awaitable<std::vector<RecoveryItem>> EncryptedSpoolRecoveryProvider::recoveryItems() {
  return spool_.call([clock = clock_](EncryptedSpool& spool) {
    return runSpoolRecoveryPass(spool, clock->wallNow());
  });
}

asio::awaitable<BackgroundUploadRows> EncryptedSpoolRecoveryProvider::protectedWork(
    std::vector<RecoveryItem> items) {
  return spool_.call([items = std::move(items)](EncryptedSpool& spool) {
    return protectedWorkRows(spool, items);
  });
}

SpoolProtectedWorkReporter::SpoolProtectedWorkReporter(asio::any_io_executor mainExecutor,
                                                       std::shared_ptr<SpoolRecoveryProviding> provider)
    : mainExecutor_(std::move(mainExecutor)), provider_(std::move(provider)) {}

void SpoolProtectedWorkReporter::refresh(ServiceEventSender deliver) {
  const std::uint64_t generation = ++refreshGeneration_;
  spawnTask(mainExecutor_, runRefresh(weak_from_this(), provider_, generation, std::move(deliver)));
}

asio::awaitable<void> SpoolProtectedWorkReporter::runRefresh(
    std::weak_ptr<SpoolProtectedWorkReporter> reporter,
    std::shared_ptr<SpoolRecoveryProviding> provider, std::uint64_t generation,
    ServiceEventSender deliver) {
  std::optional<std::vector<RecoveryItem>> items;
  try {
    items = co_await provider->recoveryItems();
  } catch (const std::exception&) {
    // Whatever the spool could not look at may hold a recording: keep the work protected.
  }
  if (!items) {
    const auto current = reporter.lock();
    if (current && current->isCurrent(generation)) {
      deliver(event::ProtectedWorkChanged{ProtectedWorkState::protected_});
    }
    co_return;
  }
  BackgroundUploadRows rows = co_await provider->protectedWork(*items);
  const ProtectedWorkState state = protectedWorkState(*items, rows);
  const auto current = reporter.lock();
  if (!current || !current->isCurrent(generation)) co_return;
  deliver(event::ProtectedWorkChanged{state});
  if (!rows.empty()) deliver(event::RecoveredClosedRecordings{std::move(rows)});
}

AppLaunchSpoolRecovery::AppLaunchSpoolRecovery(
    asio::any_io_executor mainExecutor, std::shared_ptr<SpoolRecoveryEffectComposition> composition,
    std::shared_ptr<InterruptedRecordingLaunchClose> interruptedClose)
    : mainExecutor_(std::move(mainExecutor)),
      composition_(std::move(composition)),
      interruptedClose_(std::move(interruptedClose)) {}

asio::awaitable<void> AppLaunchSpoolRecovery::run(ServiceEventSender deliver) {
  return startRefreshOnce(mainExecutor_, composition_, interruptedClose_, std::move(deliver));
}

}  // namespace lw
