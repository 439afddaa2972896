#pragma once

#include <functional>

#include "state/AppEffect.h"
#include "state/ServiceEvent.h"

namespace lw {

// Reports one outcome of an effect back to the coordinator. May be called any number of times,
// at any later moment, from the core queue; the coordinator's callback never processes the event
// inside the call, so a handler may call it from within handle().
using ServiceEventSender = std::function<void(ServiceEvent)>;

// Carries out the effects the coordinator does not run itself. Implementations live on the main
// queue and return from handle() at once; outcomes come back later through `send`.
class AppEffectHandling {
 public:
  virtual ~AppEffectHandling() = default;

  virtual void handle(const AppEffect& effect, const ServiceEventSender& send) = 0;
  // Run once when the application terminates.
  virtual void shutdown() {}
};

}  // namespace lw
