#pragma once

// Every URL handed to the application arrives here: from the command line of a launch through
// the desktop entry, or from a second instance over the hand-over socket. URLs of other schemes
// are refused; a sign-in callback already seen among the last four is ignored; sign-in callbacks
// that arrive before the coordinator exists wait (at most four, the oldest dropped first); all
// else goes to the coordinator's effect handler, whose pairing flow checks the callback itself.
//
// Core queue only. The coordinator is held weakly.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/PairingCallbackDiagnostics.h"
#include "core/Crypto.h"

namespace lw {

class AppCoordinator;

class LifecycleCallbackRouter {
 public:
  static constexpr std::size_t kCallbackQueueLimit = 4;
  static constexpr std::size_t kRecentCallbackLimit = 4;

  explicit LifecycleCallbackRouter(std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics);

  // Attaches the coordinator and hands it what waited.
  void attach(std::weak_ptr<AppCoordinator> coordinator);

  void route(const std::string& url);
  // Hands the waiting callbacks to the coordinator, oldest first; nothing while none is attached.
  void drainPendingCallbacks();

  // URLs given to a launch, in their order.
  void routeOpenedURLs(const std::vector<std::string>& urls);
  // The text a second instance handed over: routed when it is a URL, otherwise only recorded
  // as a refused route.
  void routeHandedOverText(std::optional<std::string_view> text);

 private:
  void handOver(AppCoordinator& coordinator, const std::string& url);

  std::weak_ptr<AppCoordinator> coordinator_;
  std::shared_ptr<PairingCallbackDiagnosticsRecording> diagnostics_;
  std::deque<std::string> pendingCallbacks_;
  std::deque<crypto::Sha256Digest> recentCallbackFingerprints_;
};

// The scheme of an absolute URL ("lumenwarden-companion" of "lumenwarden-companion://…"), or
// nothing when the text does not start with one.
std::optional<std::string_view> urlScheme(std::string_view url);

}  // namespace lw
