#pragma once

#include "app/shell/CompanionProcess.h"
#include "composition/ProductionComposition.h"

namespace lw {

// The process's shared services in the composition root's environment: its pools, spool locks,
// lifecycle, keychain, defaults, clock, sleeper, randomness, log and recordings folder.
void shareProcessServices(ProductionEnvironment& env, const ProcessServices& services);

// The composition root's environment over the process's shared services and the platform's
// adapters: libcurl trusting the system's certificate authorities, PipeWire, FFmpeg, the
// notification server, XDG autostart, the default browser and the callback scheme's registry.
ProductionEnvironment productionEnvironment(const ProcessServices& services);

// The composition over that environment, with PipeWire's microphone activity monitor.
EffectHandling composeProductionEffectHandling(ProductionEnvironment environment, const ProcessServices& services);

// The application's effect handler: both of the above.
EffectHandling makeProductionEffectHandling(const ProcessServices& services);

}  // namespace lw
