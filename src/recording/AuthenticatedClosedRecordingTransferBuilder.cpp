#include "recording/AuthenticatedClosedRecordingTransferBuilder.h"

#include <stdexcept>
#include <utility>

#include "records/RecordingValidators.h"
#include "upload/ProductionRecordingLifecycle.h"
#include "upload/ProductionRecordingLifecycleEffectHandler.h"
#include "upload/RecordingPartUploadScheduler.h"
#include "upload/RecordingUploadCoordinator.h"

namespace lw {
namespace {

// Stands in for the session's handler while the session's token cannot authorize anything: the
// state machine hears that upload and finalization need a new sign-in.
class UnavailableClosedRecordingTransferHandler final : public ClosedRecordingTransferHandling {
 public:
  explicit UnavailableClosedRecordingTransferHandler(std::shared_ptr<AppEffectHandling> fallback)
      : fallback_(std::move(fallback)) {}

  void configure(const std::string&, std::int64_t) override {}
  void handle(const AppEffect& effect, const ServiceEventSender& send) override {
    answerWithoutDeviceSession(effect, send, *fallback_);
  }

 private:
  const std::shared_ptr<AppEffectHandling> fallback_;
};

}  // namespace

AuthenticatedClosedRecordingTransferBuilder::AuthenticatedClosedRecordingTransferBuilder(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
  if (!deps_.spool || !deps_.api || !deps_.fallback || !deps_.makeStrand || !deps_.sleeper || !deps_.clock ||
      !deps_.random) {
    throw std::invalid_argument("AuthenticatedClosedRecordingTransferBuilder: missing dependency");
  }
}

asio::awaitable<std::shared_ptr<ClosedRecordingTransferHandling>> AuthenticatedClosedRecordingTransferBuilder::build(
    ActiveDeviceSession session, std::shared_ptr<DeviceSessionProviding> sessions) {
  co_return makeHandler(session, std::move(sessions));
}

std::shared_ptr<ClosedRecordingTransferHandling> AuthenticatedClosedRecordingTransferBuilder::makeHandler(
    const ActiveDeviceSession& session, std::shared_ptr<DeviceSessionProviding> sessions) const {
  if (!records::isBoundedToken(session.accessToken, 1, kMaximumAccessTokenBytes)) {
    return std::make_shared<UnavailableClosedRecordingTransferHandler>(deps_.fallback);
  }
  // The jitter draws from the process's source for as long as the coordinator lives.
  RandomWordSource jitter = [random = deps_.random] { return random->nextWord(); };
  std::shared_ptr<RecordingUploadCoordinator> coordinator = RecordingUploadCoordinator::make(
      deps_.makeStrand(), deps_.api, session, std::move(sessions), *deps_.sleeper, std::move(jitter));
  if (!coordinator) return std::make_shared<UnavailableClosedRecordingTransferHandler>(deps_.fallback);
  auto scheduler = std::make_shared<RecordingPartUploadScheduler>(deps_.makeStrand(), coordinator);
  auto lifecycle = std::make_shared<ProductionRecordingLifecycle>(deps_.makeStrand(), deps_.blocking, deps_.spool,
                                                                  coordinator, scheduler, deps_.clock, deps_.random);
  DueTransferRetries retries;
  if (deps_.retryDue) {
    retries = DueTransferRetries{deps_.sleeper, RecordingRetryPolicy{},
                                 [random = deps_.random] { return random->nextWord(); }, deps_.retryDue};
  }
  return std::make_shared<ProductionRecordingLifecycleEffectHandler>(deps_.coreQueue, std::move(lifecycle),
                                                                     deps_.fallback, deps_.random, std::move(retries));
}

}  // namespace lw
