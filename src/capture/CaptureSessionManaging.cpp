/*
 * Forwards prepare, start and stop to the production session through callActor on the session's
 * strand, and hands the outcome back to the awaiting caller.
 */
#include "capture/CaptureSessionManaging.h"

#include <stdexcept>
#include <utility>

#include "core/async/ActorCall.h"

namespace lw {

ProductionCaptureSessionManager::ProductionCaptureSessionManager(std::shared_ptr<ProductionCaptureSession> session)
    : session_(std::move(session)) {
  // Refused here once, so that the calls below can dereference session_ without testing it.
  if (!session_) throw std::invalid_argument("ProductionCaptureSessionManager: no session");
}

asio::awaitable<PreparedCaptureRun> ProductionCaptureSessionManager::prepare() {
  co_return co_await callActor(session_->strand(), session_->prepare());
}

asio::awaitable<void> ProductionCaptureSessionManager::start(std::string candidateID, CaptureRunID run) {
  co_await callActor(session_->strand(), session_->start(std::move(candidateID), run));
}

asio::awaitable<CaptureStopOutcome> ProductionCaptureSessionManager::stop(CaptureRunID run) {
  co_await callActor(session_->strand(), session_->stop(run));
  // The session's stop returns only once the run is finalized.
  co_return CaptureStopOutcome::stopped;
}

}  // namespace lw
