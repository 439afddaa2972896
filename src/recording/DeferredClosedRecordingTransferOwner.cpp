#include "recording/DeferredClosedRecordingTransferOwner.h"

#include <stdexcept>
#include <utility>

#include "core/Check.h"
#include "core/async/Task.h"

namespace lw {
namespace {

// Only a protocol-2 session can carry a transfer.
std::optional<ActiveDeviceSession> usable(std::optional<ActiveDeviceSession> session) {
  if (session && session->protocolVersion != ActiveDeviceSession::kUsableProtocolVersion) return std::nullopt;
  return session;
}

}  // namespace

std::shared_ptr<DeferredClosedRecordingTransferOwner> DeferredClosedRecordingTransferOwner::make(
    asio::any_io_executor coreQueue, std::shared_ptr<AppEffectHandling> fallback) {
  if (!fallback) throw std::invalid_argument("DeferredClosedRecordingTransferOwner: no fallback");
  return std::shared_ptr<DeferredClosedRecordingTransferOwner>(
      new DeferredClosedRecordingTransferOwner(std::move(coreQueue), std::move(fallback)));
}

DeferredClosedRecordingTransferOwner::DeferredClosedRecordingTransferOwner(asio::any_io_executor coreQueue,
                                                                           std::shared_ptr<AppEffectHandling> fallback)
    : coreQueue_(std::move(coreQueue)), fallback_(std::move(fallback)) {}

void DeferredClosedRecordingTransferOwner::configure(const std::string& recordingID,
                                                     std::int64_t serverMaximumConcurrentUploads) {
  LW_DCHECK(sequence_.isCurrent(), "the transfer owner runs on the core queue only");
  configurations_[recordingID] = serverMaximumConcurrentUploads;
  if (installed_) installed_->owner->configure(recordingID, serverMaximumConcurrentUploads);
}

void DeferredClosedRecordingTransferOwner::install(std::shared_ptr<ClosedRecordingTransferHandling> owner,
                                                   ActiveDeviceSession session, std::uint64_t generation,
                                                   std::shared_ptr<DeviceSessionProviding> provider) {
  LW_DCHECK(sequence_.isCurrent(), "the transfer owner runs on the core queue only");
  if (!owner || !provider) throw std::invalid_argument("DeferredClosedRecordingTransferOwner: incomplete binding");
  const bool sameSession = installed_ && installed_->session.hasSameIdentity(session);
  if (sameSession && installed_->generation == generation) return;
  if (!sameSession) configurations_.clear();
  if (shutDown_) owner->shutdown();
  if (installed_ && installed_->owner != owner) {
    std::erase_if(replaced_, [](const auto& handler) { return handler.expired(); });
    replaced_.push_back(installed_->owner);
  }
  installed_ = SessionBinding{std::move(owner), std::move(session), generation, std::move(provider)};
  // The handler is held here: a configure it answers may not replace the binding under it.
  const std::shared_ptr<ClosedRecordingTransferHandling> current = installed_->owner;
  for (const auto& [recordingID, uploads] : configurations_) current->configure(recordingID, uploads);
}

void DeferredClosedRecordingTransferOwner::shutdown() {
  LW_DCHECK(sequence_.isCurrent(), "the transfer owner runs on the core queue only");
  shutDown_ = true;
  for (const auto& replaced : replaced_) {
    if (const auto handler = replaced.lock()) handler->shutdown();
  }
  replaced_.clear();
  if (installed_) installed_->owner->shutdown();
}

void DeferredClosedRecordingTransferOwner::handle(const AppEffect& effect, const ServiceEventSender& send) {
  LW_DCHECK(sequence_.isCurrent(), "the transfer owner runs on the core queue only");
  if (!installed_) {
    handleWithoutSession(effect, send);
    return;
  }
  spawnTask(coreQueue_, forwardToBoundSession(weak_from_this(), *installed_, effect, send));
}

void answerWithoutDeviceSession(const AppEffect& effect, const ServiceEventSender& send, AppEffectHandling& fallback) {
  if (const auto* upload = effect.getIf<effect::UploadClosedRecording>()) {
    send(ServiceEvent{event::UploadAuthenticationRequiredFor{upload->recordingID}});
  } else if (const auto* finalize = effect.getIf<effect::FinalizeClosedRecording>()) {
    send(ServiceEvent{event::FinalizationAuthenticationRequiredFor{finalize->recordingID}});
  } else {
    fallback.handle(effect, send);
  }
}

void DeferredClosedRecordingTransferOwner::handleWithoutSession(const AppEffect& effect,
                                                                const ServiceEventSender& send) {
  answerWithoutDeviceSession(effect, send, *fallback_);
}

asio::awaitable<void> DeferredClosedRecordingTransferOwner::forwardToBoundSession(
    std::weak_ptr<DeferredClosedRecordingTransferOwner> weakSelf, SessionBinding binding, AppEffect effect,
    ServiceEventSender send) {
  const std::optional<std::uint64_t> generation = co_await binding.provider->activeGeneration();
  if (generation == binding.generation) {
    const std::optional<ActiveDeviceSession> current = usable(co_await binding.provider->currentSession());
    if (current && current->hasSameIdentity(binding.session)) {
      binding.owner->handle(effect, send);
      co_return;
    }
  }
  // The owner's state may have moved while the provider answered.
  if (auto self = weakSelf.lock()) self->resolveMismatch(binding, effect, send);
}

void DeferredClosedRecordingTransferOwner::resolveMismatch(const SessionBinding& binding, const AppEffect& effect,
                                                           const ServiceEventSender& send) {
  const bool sameSession = installed_ && installed_->session.hasSameIdentity(binding.session);
  if (sameSession && installed_->generation == binding.generation) {
    // The binding is still installed but its session is no longer current.
    installed_.reset();
    handleWithoutSession(effect, send);
  } else if (sameSession) {
    // A newer generation of the same device session is installed: forward through it.
    handle(effect, send);
  } else if (!installed_) {
    handleWithoutSession(effect, send);
  } else if (const auto* upload = effect.getIf<effect::UploadClosedRecording>()) {
    send(ServiceEvent{event::UploadPreflightFailedFor{upload->recordingID, "recording_identity_mismatch"}});
  } else {
    fallback_->handle(effect, send);
  }
}

asio::awaitable<bool> installCurrentSessionTransferHandler(
    std::shared_ptr<DeviceSessionProviding> provider, std::shared_ptr<DeferredClosedRecordingTransferOwner> owner,
    std::shared_ptr<AuthenticatedClosedRecordingTransferBuilding> builder,
    std::optional<ExpectedTransferIdentity> expected) {
  if (!provider || !owner || !builder) co_return false;
  const std::optional<ActiveDeviceSession> session = usable(co_await provider->currentSession());
  if (!session) co_return false;
  const std::optional<std::uint64_t> generation = co_await provider->activeGeneration();
  if (!generation) co_return false;
  if (expected && (session->deviceID != expected->deviceID || session->deploymentID != expected->deploymentID)) {
    co_return false;
  }
  std::shared_ptr<ClosedRecordingTransferHandling> handler = co_await builder->build(*session, provider);
  if (!handler) co_return false;
  // The handler belongs to the session it was built for: drop it if that one was replaced.
  const std::optional<ActiveDeviceSession> after = usable(co_await provider->currentSession());
  if (!after || !after->hasSameIdentity(*session)) co_return false;
  if (co_await provider->activeGeneration() != generation) co_return false;
  owner->install(std::move(handler), *session, *generation, std::move(provider));
  co_return true;
}

}  // namespace lw
