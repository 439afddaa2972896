#pragma once

// The guarded hand-over of a closed recording to the upload side of the current device session.
// Every upload or finalization of a closed recording — one closed a moment ago as much as one an
// earlier run left behind — is first held against the spool's recovery scan, the recording's
// manifest, the short-recording rule and the cached device session; only then is a transfer
// handler installed for that session, the recording limited to one part upload at a time, and
// the effect passed on. Answers go out as service events only. Core queue only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/async/BlockingService.h"
#include "core/async/Clock.h"
#include "spool/EncryptedSpool.h"
#include "state/AppEffect.h"
#include "state/AppEffectHandling.h"

namespace lw {

class AuthenticatedClosedRecordingTransferBuilding;
class DeferredClosedRecordingTransferOwner;
class DeviceSessionProviding;

class ClosedRecordingRecoveryHandOver {
 public:
  struct Dependencies {
    std::shared_ptr<EncryptedSpool> spool;
    // The blocking pool the spool's calls run on.
    asio::any_io_executor blocking;
    // Empty where the process has no session provider: every hand-over then needs authentication.
    std::shared_ptr<DeviceSessionProviding> sessions;
    std::shared_ptr<DeferredClosedRecordingTransferOwner> transferOwner;
    std::shared_ptr<AuthenticatedClosedRecordingTransferBuilding> builder;
    // Answers a finalization that cannot be handed over.
    std::shared_ptr<AppEffectHandling> fallback;
    std::shared_ptr<const Clock> clock;
    // The short-recording rule of a runtime that may have claimed the recording; empty: the
    // spool's own rule. True when the recording is gone.
    std::function<asio::awaitable<bool>(std::string)> shortRecordingRule;
    // Runs after the rule removed a recording (the protected-work count changed).
    std::function<void(const ServiceEventSender&)> afterDiscard;
    // Passes an admitted effect on to the transfer.
    std::function<void(const AppEffect&, const ServiceEventSender&)> forward;
  };

  explicit ClosedRecordingRecoveryHandOver(Dependencies dependencies);

  // One hand-over of an uploadClosedRecording or finalizeClosedRecording effect.
  asio::awaitable<void> run(AppEffect effect, ServiceEventSender send);

 private:
  const Dependencies deps_;
  BlockingService<EncryptedSpool> spool_;
};

}  // namespace lw
