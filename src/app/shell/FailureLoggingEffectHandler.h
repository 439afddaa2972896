#pragma once

// Every failure that ends a track, a recording's start, an upload or a pairing reaches the
// coordinator as a service event; this handler sits before the effect handler and logs each such
// event on its way, one line with the recording's id where the event has one and a reason code:
// category "recording" for recordings, "pairing" for sign-ins. At debug level the road of each
// recording is logged too: its start and stop, its upload and finalization and their success.
// Ids and reason codes only: no event carries a secret, and no line holds a token, key, code or URL.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Log.h"
#include "state/AppCoordinator.h"
#include "state/AppEffectHandling.h"
#include "state/ExternalURLHandling.h"

namespace lw {

inline constexpr std::string_view kPairingLogCategory = "pairing";

class FailureLoggingEffectHandler final : public AppEffectHandling, public ExternalURLHandling {
 public:
  FailureLoggingEffectHandler(std::shared_ptr<AppEffectHandling> inner, std::shared_ptr<LogSink> log);

  void handle(const AppEffect& effect, const ServiceEventSender& send) override;
  void shutdown() override;
  // The sign-in's callback goes to the wrapped handler, when it takes callbacks.
  void handleExternalURL(const std::string& url, const ServiceEventSender& send) override;

 private:
  ServiceEventSender logging(const ServiceEventSender& send) const;

  std::shared_ptr<AppEffectHandling> inner_;
  std::shared_ptr<const Logger> recordingLog_;
  std::shared_ptr<const Logger> pairingLog_;
};

// The pairing's deadline is the coordinator's own and reaches the transitions without passing an
// effect handler: these transitions log, in the category "pairing", a deadline that ended the
// attempt under way.
AppTransitionFunctions withPairingDeadlineLogging(AppTransitionFunctions transitions, std::shared_ptr<LogSink> log);

}  // namespace lw
