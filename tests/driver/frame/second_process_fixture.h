// A machine serving real user processes on a socket of its own, with the
// driver loaded and the default interface plugged and started.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "driver/frame/kernel_device.h"
#include "platform/machine/machine.h"
#include "sim/default_interface.h"
#include "tests/support/driver_machine.h"
#include "tests/support/user_process.h"

namespace testing_support {

struct SecondProcessTest : testing_support::DriverMachine {
    plat::usb::Port* port = nullptr;
    plat::DevNode* node = nullptr;
    // Set by a fixture's constructor: the device is configured at its start.
    bool configured = false;

    void SetUp() override {
        bootServing(plat::ClockMode::Virtual);
        // The firmware-updater start gives a started device without
        // configuration, unless the fixture asks for a configured one.
        if (!configured) setServiceValue(u"FWUPDATER", 1);
        loadDriver();
        port = machine->plug(sim::makeDefaultInterface());
        node = plat::usb::busNode(port);
        ASSERT_EQ(plat::pnpState(node), plat::DevNodeState::Started);
    }
    void TearDown() override {
        machine->unplug(port);
        DriverMachine::TearDown();
    }
    RKKernelDevice* kernelDevice() { return kernelDeviceOf(plat::pnpTop(node)); }
};

}  // namespace testing_support
