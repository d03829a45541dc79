// Boot and shutdown of the kernel services that run threads of their own
// (the DPC thread). The machine calls these; platform tests may too.
#pragma once

#include "platform/kernel/clock.h"

namespace plat {

void kernelBoot(ClockMode mode, bool autoAdvance = true);
void kernelShutdown();
bool kernelBooted();

// System threads that have not ended; a clean shutdown leaves none.
int liveSystemThreads();

}  // namespace plat
