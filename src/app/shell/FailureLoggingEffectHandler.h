#pragma once

// Every failure that ends a track, a recording's start or an upload reaches the coordinator as a
// service event; this handler sits before the effect handler and logs each such event on its way,
// one line with the recording's id and reason code where the event has them. Ids and reason
// codes only: no event carries a secret.

#include <memory>
#include <string>

#include "core/Log.h"
#include "state/AppEffectHandling.h"
#include "state/ExternalURLHandling.h"

namespace lw {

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
  std::shared_ptr<const Logger> log_;
};

}  // namespace lw
