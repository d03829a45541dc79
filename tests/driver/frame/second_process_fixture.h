// A machine serving real user processes on a socket of its own, with the
// driver loaded and the default interface plugged and started.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "driver/device/rk_device.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"
#include "platform/machine/machine_server.h"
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
    // Set by a fixture's constructor: the catalogue product plugged.
    const char* product = sim::kDefaultProduct;

    void SetUp() override {
        bootServing(plat::ClockMode::Virtual);
        // The firmware-updater start gives a started device without
        // configuration, unless the fixture asks for a configured one.
        if (!configured) setServiceValue(u"FWUPDATER", 1);
        loadDriver();
        port = machine->plug(sim::makeProductInterface(product));
        node = plat::usb::busNode(port);
        ASSERT_EQ(plat::pnpState(node), plat::DevNodeState::Started);
    }
    void TearDown() override {
        machine->unplug(port);
        DriverMachine::TearDown();
    }
    RKKernelDevice* kernelDevice() { return kernelDeviceOf(plat::pnpTop(node)); }
    // Once every client process has gone: no client file, attached file or
    // shared-memory slot left.
    void expectNoClientLeft() {
        ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
        plat::pnpSettle();
        RKDevice* d = kernelDevice()->m_pDevice;
        EXPECT_EQ(d->clientFileCount(), 0u);
        EXPECT_EQ(d->attachedFileCount(), 0u);
        EXPECT_EQ(kernelDevice()->m_pDriverSM->slotsInUse(), 0);
    }
    // Stops the stream (its requests in flight hold references too) and
    // expects the I/O count and the pool as they were before the client.
    void stopAndExpectBalanced(LONG ioIdle, size_t poolIdle) {
        {
            KeDispatchLock lock(kernelDevice(), "test");
            kernelDevice()->m_pDevice->stopStreaming(true);
        }
        EXPECT_EQ(kernelDevice()->getIoCount(), ioIdle);
        EXPECT_EQ(plat::poolOutstanding(), poolIdle) << plat::poolReport();
    }
};

}  // namespace testing_support
