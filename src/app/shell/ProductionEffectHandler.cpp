#include "app/shell/ProductionEffectHandler.h"

#include <memory>

namespace lw {

EffectHandling makeProductionEffectHandling(const ProcessServices& services) {
  return EffectHandling{
      .handler = std::make_shared<ShellEffectHandler>(services.lifecycle),
      .microphoneActivityMonitor = nullptr,
      .keepAlive = nullptr,
  };
}

}  // namespace lw
