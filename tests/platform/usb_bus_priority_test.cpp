// The bus thread plays the host controller: on the real clock it asks for
// the highest real-time priority, so that no thread of the machine (the
// driver's real-time ones included) holds its frames back; on the virtual
// clock the priority is only recorded.
#include <gtest/gtest.h>

#include "platform/kernel/debug_sink.h"
#include "platform/machine/machine.h"
#include "tests/support/platform_checks.h"

namespace {

TEST(UsbBusPriorityTest, TheBusThreadRunsAtTheHighestRealTimePriorityOnTheRealClock) {
    for (plat::ClockMode mode : {plat::ClockMode::Real, plat::ClockMode::Virtual}) {
        plat::debugSink().clear();
        {
            plat::MachineOptions o;
            o.clock = mode;
            plat::Machine machine(o);
        }
        const bool asked = plat::debugSink().contains("KeSetPriorityThread - priority 31 runs in SCHED_FIFO") ||
                           plat::debugSink().contains("KeSetPriorityThread - priority 31 recorded; SCHED_FIFO refused");
        EXPECT_EQ(asked, mode == plat::ClockMode::Real) << plat::debugSink().text();
    }
    testing_support::expectNoViolation();
}

}  // namespace
