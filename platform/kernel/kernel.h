// Boot and shutdown of the kernel services that run threads of their own
// (the DPC thread). The machine calls these; platform tests may too.
#pragma once

#include "platform/kernel/clock.h"
#include "platform/kernel/nt.h"

namespace plat {

void kernelBoot(ClockMode mode, bool autoAdvance = true);
void kernelShutdown();
bool kernelBooted();

// System threads that have not ended; a clean shutdown leaves none.
int liveSystemThreads();

// Waits at PASSIVE_LEVEL for the system thread behind `*thread` to end (a
// dispatcher wait on its thread object, so the virtual clock moves
// meanwhile), then closes the handle and nulls it. The services that run a
// thread of their own stop it with this after telling it to end.
void joinSystemThread(HANDLE* thread);

}  // namespace plat
