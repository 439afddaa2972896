#pragma once

// The transfer service of the recording handlers, which are built once, in front of the
// transfer handler of the current device session, which comes and goes with pairing, token
// refreshes and disconnects. Each transfer effect is forwarded only after the session provider
// confirms that the handler's device session is still its current one; without a usable session
// uploads and finalizations are answered at once as needing authentication. Core queue only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/ActiveDeviceSession.h"
#include "connection/DeviceSessionProviding.h"
#include "core/SequenceChecker.h"
#include "upload/ClosedRecordingTransferHandling.h"

namespace lw {

// Answers for a transfer without a device session that could authorize it: an upload with
// uploadAuthenticationRequiredFor, a finalization with finalizationAuthenticationRequiredFor, at
// once; every other effect goes to `fallback`.
void answerWithoutDeviceSession(const AppEffect& effect, const ServiceEventSender& send, AppEffectHandling& fallback);

// Builds the transfer handler of one device session.
class AuthenticatedClosedRecordingTransferBuilding {
 public:
  virtual ~AuthenticatedClosedRecordingTransferBuilding() = default;
  virtual asio::awaitable<std::shared_ptr<ClosedRecordingTransferHandling>> build(
      ActiveDeviceSession session, std::shared_ptr<DeviceSessionProviding> provider) = 0;
};

class DeferredClosedRecordingTransferOwner final
    : public ClosedRecordingTransferHandling,
      public std::enable_shared_from_this<DeferredClosedRecordingTransferOwner> {
 public:
  struct SessionBinding {
    std::shared_ptr<ClosedRecordingTransferHandling> owner;
    ActiveDeviceSession session;
    // The provider's accepted session generation when `owner` was built.
    std::uint64_t generation = 0;
    std::shared_ptr<DeviceSessionProviding> provider;
  };

  // `fallback` answers the effects the owner cannot place.
  static std::shared_ptr<DeferredClosedRecordingTransferOwner> make(asio::any_io_executor coreQueue,
                                                                    std::shared_ptr<AppEffectHandling> fallback);

  void configure(const std::string& recordingID, std::int64_t serverMaximumConcurrentUploads) override;
  void handle(const AppEffect& effect, const ServiceEventSender& send) override;
  // The application's quit: every handler installed so far that still lives shuts down (its
  // transfers end where they are), and one installed later shuts down at once.
  void shutdown() override;

  // Installs the handler of a device session. The configurations given so far survive only a
  // new generation of the same device session, and are replayed to the new handler.
  void install(std::shared_ptr<ClosedRecordingTransferHandling> owner, ActiveDeviceSession session,
               std::uint64_t generation, std::shared_ptr<DeviceSessionProviding> provider);

  const std::optional<SessionBinding>& installed() const { return installed_; }
  // The server's upload concurrency per recording, as configured and kept across installs.
  const std::map<std::string, std::int64_t>& configurations() const { return configurations_; }

 private:
  DeferredClosedRecordingTransferOwner(asio::any_io_executor coreQueue, std::shared_ptr<AppEffectHandling> fallback);

  void handleWithoutSession(const AppEffect& effect, const ServiceEventSender& send);
  void resolveMismatch(const SessionBinding& binding, const AppEffect& effect, const ServiceEventSender& send);

  static asio::awaitable<void> forwardToBoundSession(std::weak_ptr<DeferredClosedRecordingTransferOwner> weakSelf,
                                                     SessionBinding binding, AppEffect effect, ServiceEventSender send);

  SequenceChecker sequence_;
  asio::any_io_executor coreQueue_;
  const std::shared_ptr<AppEffectHandling> fallback_;
  std::optional<SessionBinding> installed_;
  std::map<std::string, std::int64_t> configurations_;
  // Handlers installed before the current one: their runs go on after the swap.
  std::vector<std::weak_ptr<ClosedRecordingTransferHandling>> replaced_;
  bool shutDown_ = false;
};

// The device and deployment the current session must belong to.
struct ExpectedTransferIdentity {
  std::string deviceID;
  DeploymentID deploymentID;
};

// Builds a transfer handler for the provider's current session and installs it, unless the
// session or its generation changed while the handler was being built. Answers whether it
// installed one; false too without a provider or an owner.
asio::awaitable<bool> installCurrentSessionTransferHandler(
    std::shared_ptr<DeviceSessionProviding> provider, std::shared_ptr<DeferredClosedRecordingTransferOwner> owner,
    std::shared_ptr<AuthenticatedClosedRecordingTransferBuilding> builder,
    std::optional<ExpectedTransferIdentity> expected);

}  // namespace lw
