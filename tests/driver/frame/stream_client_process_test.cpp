// A streaming client in a second, real process: its own block locked and
// mapped through the machine, the handshake and the buffer trigger seen from
// that process, blocks it cannot hand over refused, and a client killed
// while attached leaving the stream, the device and the pool as they were.
#include <gtest/gtest.h>

#include <string>

#include "common/client_shared_memory.h"
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"
#include "driver/frame/rk_driver_sm.h"
#include "platform/machine/machine_server.h"
#include "tests/driver/frame/second_process_fixture.h"

namespace {

using testing_support::UserProcess;

struct StreamClientProcessTest : testing_support::SecondProcessTest {
    StreamClientProcessTest() { configured = true; }
    RKDevice* dev() { return kernelDevice()->m_pDevice; }
    RKDeviceFile* attachedFile() {
        return dev()->attachedFileCount() ? static_cast<RKDeviceFile*>(dev()->attachedFileList().get(0)) : nullptr;
    }
    // What a service pass does for a waiting client, and what arrives.
    void handshakeAndDeliver(uint32_t before, uint32_t frames) {
        // The device's own input stays out of the ring: the frames written
        // here are all it holds.
        __atomic_store_n(&dev()->mIsoInDecoder, nullptr, __ATOMIC_RELEASE);
        RkDriverSM* sm = kernelDevice()->m_pDriverSM;
        sm->inputRing()->write(sm->inputState(), nullptr, before, 0);
        RKDeviceFile* file = attachedFile();
        ASSERT_NE(file, nullptr);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        dev()->rtsAttachReadyFiles(sm->inputRing());
        sm->inputRing()->write(sm->inputState(), nullptr, frames, 0);
        dev()->rtsUpdateBufferSize(sm->inputRing());
        KeLowerIrql(old);
        ASSERT_TRUE(file->m_bIsFileReady);
    }
};

TEST_F(StreamClientProcessTest, TheClientsBlockIsAttachedAndItsBufferEventFires) {
    UserProcess client(socket, {"stream"});
    // The clock runs meanwhile: the device's requests take their frames.
    ASSERT_TRUE(client.waitForLine("ready")) << client.output();
    EXPECT_EQ(client.value("mapped"), "yes");
    EXPECT_EQ(client.value("client-id"), "set");
    // ERROR_INVALID_PARAMETER for the read-only view and for nobody's pages.
    EXPECT_EQ(client.value("attach-view"), "87") << client.output();
    EXPECT_EQ(client.value("attach-unmapped"), "87");
    EXPECT_EQ(client.value("attach"), "0");
    EXPECT_EQ(client.value("pos-after-attach"), "-1");
    EXPECT_EQ(client.value("channels"), std::to_string(dev()->getStreamFormat().OutChannels));
    EXPECT_EQ(client.value("registered"), "yes");
    EXPECT_TRUE(dev()->isStreaming());
    // The service thread puts the ready client through the handshake and
    // signals it once its trigger size of input has arrived; the exact
    // positions of the handshake are held by the in-process client tests.
    client.wait();
    EXPECT_EQ(client.value("event"), "signalled") << client.output();
    EXPECT_GE(std::stoll(client.value("readable")), 64) << client.output();
    EXPECT_EQ(client.value("trigger-time"), "stamped");
    EXPECT_EQ(client.value("detach"), "0");
    ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    EXPECT_EQ(dev()->clientFileCount(), 0u);
    EXPECT_EQ(dev()->attachedFileCount(), 0u);
}

TEST_F(StreamClientProcessTest, AClientKilledWhileAttachedLeavesTheStreamAndThePoolAsTheyWere) {
    const size_t poolIdle = plat::poolOutstanding();
    const LONG ioIdle = kernelDevice()->getIoCount();
    {
        UserProcess client(socket, {"stream-hold"});
        ASSERT_TRUE(client.waitForLine("ready")) << client.output();
        ASSERT_EQ(client.value("attach"), "0") << client.output();
        RKDeviceFile* file = attachedFile();
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->mClientBuffer.mapped());
        handshakeAndDeliver(0, 64);
        client.kill(SIGKILL);
        client.wait();
    }
    expectNoClientLeft();
    // The stream keeps running for the next client; once stopped nothing is left.
    EXPECT_TRUE(dev()->isStreaming());
    stopAndExpectBalanced(ioIdle, poolIdle);
}

}  // namespace
