#pragma once

#include "state/ShellEffectHandler.h"

namespace lw {

// Ends the application from any thread: the GUI thread's event loop is asked to quit, and the
// entry point's teardown follows when it returns.
class QtApplicationLifecycle final : public ApplicationLifecycleAdapting {
 public:
  void terminate() override;
};

}  // namespace lw
