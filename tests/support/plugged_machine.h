// A machine in virtual time serving user processes, with the driver loaded
// and one simulated interface that the test plugs. At teardown every user
// process has gone, the interface's client slots are free again, it is
// unplugged, and the pool balances.
#pragma once

#include <memory>

#include "driver/device/rk_device.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"
#include "platform/machine/machine_server.h"
#include "sim/sim_interface.h"
#include "tests/support/driver_machine.h"

namespace testing_support {

struct PluggedMachine : DriverMachine {
    std::shared_ptr<sim::SimInterface> sim;
    plat::usb::Port* port = nullptr;
    plat::DevNode* node = nullptr;

    void SetUp() override {
        bootServing(plat::ClockMode::Virtual);
        loadDriver();
    }
    // Into a port of `hub` (usb_hub.h), the root hub without one.
    void plug(std::shared_ptr<sim::SimInterface> device, plat::usb::Hub* hub = nullptr) {
        sim = std::move(device);
        port = plat::usb::busPlug(sim, hub);
        node = plat::usb::busNode(port);
        ASSERT_EQ(plat::pnpState(node), plat::DevNodeState::Started);
    }
    void TearDown() override {
        EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
        if (port) {
            EXPECT_EQ(kernelDevice()->m_pDriverSM->slotsInUse(), 0);
            machine->unplug(port);
        }
        DriverMachine::TearDown();
    }
    RKKernelDevice* kernelDevice() { return kernelDeviceOf(plat::pnpTop(node)); }
    RKDevice* device() { return kernelDevice()->m_pDevice; }
};

}  // namespace testing_support
