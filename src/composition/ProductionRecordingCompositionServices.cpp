#include "composition/ProductionRecordingCompositionServices.h"

#include <asio/this_coro.hpp>

#include <stdexcept>
#include <utility>

#include "recording/AdHocRecordingEffectHandler.h"
#include "recording/AuthenticatedClosedRecordingTransferBuilder.h"
#include "recording/ProductionAdHocRecordingRuntime.h"
#include "upload_api/RecordingUploadHttpClient.h"

namespace lw {

namespace {

asio::awaitable<bool> isCancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool isAcceptedForProduction(const CaptureCodecConfiguration& codec) {
  return codec.decision == CaptureCodecConfiguration::Decision::acceptedForProduction;
}

}  // namespace

ProductionRecordingCompositionServices::ProductionRecordingCompositionServices(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
  if (!deps_.recordingsTransport || !deps_.makeStrand || !deps_.sleeper || !deps_.clock || !deps_.random ||
      !deps_.logSink) {
    throw std::invalid_argument("ProductionRecordingCompositionServices: missing dependency");
  }
  // Checks the capture composition once, here, rather than at the first installation.
  SystemProductionAdHocCaptureAssembler check(deps_.capture);
}

asio::awaitable<std::shared_ptr<AppEffectHandling>> ProductionRecordingCompositionServices::installAdHocRecordingRuntime(
    std::shared_ptr<NormalAppEffectHandler> handler) {
  if (!handler || co_await isCancelled() || !isAcceptedForProduction(deps_.codec)) co_return nullptr;
  const NormalAppEffectHandler::Dependencies& router = handler->dependencies();
  // Without the router's spool there is no folder to record into: a second handle would need the
  // process's lock registry and key store, which only the composition root holds.
  if (!router.productionRecordingOwner || !router.deferredTransferOwner || !router.sessionProvider ||
      !router.recoverySpool) {
    co_return nullptr;
  }
  const NormalAppEffectHandler::SharedSpool& spool = *router.recoverySpool;

  auto transferBuilder = std::make_shared<AuthenticatedClosedRecordingTransferBuilder>(
      AuthenticatedClosedRecordingTransferBuilder::Dependencies{
          .spool = spool.spool,
          .api = std::make_shared<RecordingUploadHttpClient>(*deps_.recordingsTransport),
          .fallback = router.fallback,
          .coreQueue = deps_.coreQueue,
          .makeStrand = deps_.makeStrand,
          .blocking = spool.blocking,
          .sleeper = deps_.sleeper.get(),
          .clock = deps_.clock,
          .random = deps_.random,
          .retryDue = deps_.retryDue,
      });
  const auto runtime = ProductionAdHocRecordingRuntime::make(ProductionAdHocRecordingRuntime::Dependencies{
      .coreQueue = deps_.coreQueue,
      .recording = router.productionRecordingOwner,
      .transfer = router.deferredTransferOwner,
      .sessions = router.sessionProvider,
      .spool = spool.spool,
      .blocking = spool.blocking,
      .captureAssembler = std::make_shared<SystemProductionAdHocCaptureAssembler>(deps_.capture),
      .codec = deps_.codec,
      .transferBuilder = std::move(transferBuilder),
      .clock = deps_.clock,
      .random = deps_.random,
      .logSink = deps_.logSink,
  });
  if (!isAcceptedForProduction(runtime->dependencies().codec) || co_await isCancelled()) co_return nullptr;
  co_return AdHocRecordingEffectHandler::make(deps_.coreQueue, router.fallback, runtime,
                                              makeAdHocRecordingLogger(deps_.logSink));
}

}  // namespace lw
