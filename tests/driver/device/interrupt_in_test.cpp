// The status-byte read of the HID interface's interrupt-IN pipe: pended until
// the device sends, answered with the transfer's status and byte, cancelled
// with its caller, ended by an abort of the pipe or the device's removal, and
// leaving no request on the bus and no reference behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/control_interface.h"
#include "driver/descriptors/usb_pipe.h"
#include "driver/device/rk_device.h"
#include "driver/frame/ke_wait.h"
#include "platform/kernel/clock.h"
#include "platform/usb/usb_bus.h"
#include "sim/products.h"
#include "tests/support/dispatch_allocations.h"
#include "tests/support/driver_machine.h"

namespace {

constexpr uint8_t kHidEndpoint = 0x84;

struct InterruptInTest : testing_support::DriverMachine {
    std::shared_ptr<sim::SimInterface> device;
    plat::usb::Port* port = nullptr;
    PFILE_OBJECT file = nullptr;

    void plugProduct(const char* name) {
        sim::SimProduct p;
        ASSERT_TRUE(sim::makeSimProduct(name, true, p));
        device = std::make_shared<sim::SimInterface>(p.identity, p.descriptors);
        port = machine->plug(device);
        ASSERT_EQ(plat::pnpState(plat::usb::busNode(port)), plat::DevNodeState::Started);
        ASSERT_EQ(plat::ioCreateFile(plat::pnpTop(plat::usb::busNode(port)), u"", KernelMode, &file), STATUS_SUCCESS);
    }
    void SetUp() override {
        DriverMachine::SetUp();
        loadDriver();
    }
    void TearDown() override {
        if (file) plat::ioCloseFile(file);
        if (port) machine->unplug(port);
        DriverMachine::TearDown();
    }
    RKKernelDevice* kd() { return kernelDeviceOf(plat::pnpTop(plat::usb::busNode(port))); }
    uint8_t hidEndpoint() { return kd()->m_pDevice->m_pcInPipeInterrupt->address(); }

    struct Read {
        NTSTATUS status = STATUS_PENDING;
        RK_INTERRUPT_STATUS_ANSWER answer{0xEEEEEEEE, 0xEEEEEEEE};
        ULONG_PTR answered = 0;
        std::atomic<KTHREAD*> thread{nullptr};
        std::atomic<bool> done{false};
        std::thread runner;
    };
    // A read on a thread of its own, pending once the bus holds its transfer.
    void startRead(Read& r) {
        const int before = plat::usb::busPendingTransfers(port);
        r.runner = plat::clockThread([this, &r] {
            r.thread = KeGetCurrentThread();
            r.status = plat::ioDeviceControl(file, RKIOCTL_READ_INTERRUPT_IN, nullptr, 0, &r.answer, sizeof r.answer,
                                             &r.answered, KernelMode);
            r.done = true;
        });
        for (int i = 0; i < 100 && plat::usb::busPendingTransfers(port) == before && !r.done; ++i)
            plat::clockAdvanceMs(1);
    }
    void finish(Read& r) {
        for (int i = 0; i < 1000 && !r.done; ++i) plat::clockAdvanceMs(1);
        r.runner.join();
    }
    RK_INTERRUPT_STATUS_ANSWER readNow() {
        RK_INTERRUPT_STATUS_ANSWER answer{0xEEEEEEEE, 0xEEEEEEEE};
        ULONG_PTR answered = 0;
        EXPECT_EQ(plat::ioDeviceControl(file, RKIOCTL_READ_INTERRUPT_IN, nullptr, 0, &answer, sizeof answer,
                                        &answered, KernelMode),
                  STATUS_SUCCESS);
        EXPECT_EQ(answered, sizeof answer);
        return answer;
    }
};

TEST_F(InterruptInTest, WithoutAnInterruptPipeTheAnswerIsAnInvalidParameterAtOnce) {
    plugProduct("PROD_V24_P01");
    ASSERT_EQ(kd()->m_pDevice->m_pcInPipeInterrupt, nullptr);
    RK_INTERRUPT_STATUS_ANSWER a = readNow();
    EXPECT_EQ(a.mStatus, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(a.mData, 0u);
    // The length rule holds before anything is read.
    uint8_t wrong[9];
    ULONG_PTR n = 0;
    EXPECT_EQ(plat::ioDeviceControl(file, RKIOCTL_READ_INTERRUPT_IN, nullptr, 0, wrong, sizeof wrong, &n, KernelMode),
              STATUS_INVALID_PARAMETER);
}

TEST_F(InterruptInTest, AReadWaitsForTheDevicesReportAndAnswersItsStatusAndByte) {
    plugProduct("PROD_V14_P01");
    ASSERT_NE(kd()->m_pDevice->m_pcInPipeInterrupt, nullptr);
    ASSERT_EQ(hidEndpoint(), kHidEndpoint);
    const LONG ioIdle = kd()->getIoCount();
    struct Case {
        std::vector<uint8_t> report;
        NTSTATUS status;
        uint32_t data;
    } cases[] = {
        {{0x5A}, STATUS_SUCCESS, 0x5A},
        {{}, STATUS_SUCCESS, 0},                    // a zero-length packet ends the transfer with nothing read
        {{0x01, 0x02}, STATUS_UNSUCCESSFUL, 0},     // more than the byte asked for: babble
    };
    for (const Case& c : cases) {
        Read r;
        startRead(r);
        // Polled at the endpoint's interval: the device NAKs while it has
        // nothing, and each poll that finds nothing allocates nothing.
        const uint64_t heap = testing_support::dispatchLevelAllocations();
        plat::clockAdvanceMs(50);
        EXPECT_EQ(testing_support::dispatchLevelAllocations() - heap, 0u);
        EXPECT_FALSE(r.done);
        EXPECT_EQ(kd()->getIoCount(), ioIdle + 1);
        device->queueInterruptReport(kHidEndpoint, c.report);
        finish(r);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.answered, sizeof r.answer);
        EXPECT_EQ(r.answer.mStatus, static_cast<uint32_t>(c.status)) << c.report.size() << " bytes";
        EXPECT_EQ(r.answer.mData, c.data);
        EXPECT_EQ(plat::usb::busPendingTransfers(port), 0);
        EXPECT_EQ(kd()->getIoCount(), ioIdle);
    }
    // Reports the device already holds answer reads in their order.
    device->queueInterruptReport(kHidEndpoint, {0x11});
    device->queueInterruptReport(kHidEndpoint, {0x22});
    EXPECT_EQ(readNow().mData, 0x11u);
    EXPECT_EQ(readNow().mData, 0x22u);
}

TEST_F(InterruptInTest, ACancelledCallerOrAnAbortedPipeEndsTheReadAsCancelled) {
    plugProduct("PROD_V14_P01");
    const LONG ioIdle = kd()->getIoCount();
    const size_t poolIdle = plat::poolOutstanding();
    {
        // The caller's thread ends its requests.
        Read r;
        startRead(r);
        ASSERT_FALSE(r.done);
        plat::ioCancelThreadIrps(r.thread);
        finish(r);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.answer.mStatus, static_cast<uint32_t>(STATUS_CANCELLED));
        EXPECT_EQ(r.answer.mData, 0u);
    }
    EXPECT_EQ(plat::usb::busPendingTransfers(port), 0);
    EXPECT_EQ(kd()->getIoCount(), ioIdle);
    EXPECT_EQ(plat::poolOutstanding(), poolIdle);
    {
        // The configuration goes (a port cycle, a stop): the pipe is aborted first.
        Read r;
        startRead(r);
        ASSERT_FALSE(r.done);
        {
            KeDispatchLock lock(kd(), "test");
            kd()->deconfigure();
        }
        finish(r);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.answer.mStatus, static_cast<uint32_t>(STATUS_CANCELLED));
    }
    EXPECT_EQ(plat::usb::busPendingTransfers(port), 0);
    EXPECT_EQ(kd()->getIoCount(), ioIdle);
    // Without the pipe now, a read answers at once.
    EXPECT_EQ(readNow().mStatus, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
}

TEST_F(InterruptInTest, ASurpriseRemovalEndsAPendingReadAsDeviceGone) {
    plugProduct("PROD_V14_P01");
    Read r;
    startRead(r);
    ASSERT_FALSE(r.done);
    machine->unplug(port);
    finish(r);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.answer.mStatus, static_cast<uint32_t>(STATUS_DEVICE_NOT_CONNECTED));
    plat::ioCloseFile(file);
    file = nullptr;
    port = nullptr;
}

}  // namespace
