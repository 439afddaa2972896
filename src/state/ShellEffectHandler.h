#pragma once

#include <memory>

#include "state/AppEffectHandling.h"

namespace lw {

// Ends the application: asks the application object to quit its event loop.
class ApplicationLifecycleAdapting {
 public:
  virtual ~ApplicationLifecycleAdapting() = default;
  virtual void terminate() = 0;
};

// The handler behind every service handler: an effect that no service takes is answered at once
// with the event that reports the work failed, the service unavailable or the outcome open, so
// that the state machine never waits for an answer that will not come. Some effects get no
// answer; terminateApplication ends the application.
class ShellEffectHandler final : public AppEffectHandling {
 public:
  explicit ShellEffectHandler(std::shared_ptr<ApplicationLifecycleAdapting> lifecycle);

  // Calls `send` at most once, before it returns.
  void handle(const AppEffect& effect, const ServiceEventSender& send) override;

 private:
  std::shared_ptr<ApplicationLifecycleAdapting> lifecycle_;
};

}  // namespace lw
