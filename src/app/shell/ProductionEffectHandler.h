#pragma once

#include "app/shell/CompanionProcess.h"

namespace lw {

// The application's effect handler over the process's shared services.
EffectHandling makeProductionEffectHandling(const ProcessServices& services);

}  // namespace lw
