// The work the work thread runs for each code, the state in which work is
// dropped, and the stream-broken recovery with each of its branches, on
// simulated products.
#include <gtest/gtest.h>

#include "driver/device/rk_device_file.h"
#include "driver/frame/ke_wait.h"
#include "driver/frame/ke_work_thread.h"
#include "tests/driver/stream/streaming_fixture.h"

namespace {

constexpr const char* kClassProduct = "PROD_V24_P01";     // answers no firmware protocol
constexpr const char* kFirmwareProduct = "PROD_ORVANE_P07";  // answers it; the lower-case reset

struct ThreadedWorkTest : StreamingTest {
    void run(UCHAR code) { RKKernelDevice::onDoThreadedWork(code, kd()); }
    // As the service thread runs it: with the dispatch lock already held.
    void recover() {
        KeDispatchLock lock(kd(), "KernelThreadBank::threadedHandleStreamBroken");
        kd()->dispatchHandleStreamBroken();
    }
    // An attached client file without a block, as a run request leaves it.
    RKDeviceFile* attachClient() {
        KeDispatchLock lock(kd(), "test");
        RKDeviceFile* file = dev()->createFile(nullptr, false);
        CLIENT_ATTACH_REQUEST run{};
        run.mRun = 1;
        EXPECT_EQ(file->attachClientBuffer(run, KernelMode), STATUS_SUCCESS);
        return file;
    }
    size_t deviceResets(UCHAR bRequest) {
        return device->countRequests([bRequest](const USB_SETUP_PACKET& s) {
            return s.bmRequestType == 0x40 && s.bRequest == bRequest && s.wValue == 0 && s.wIndex == 0 &&
                   s.wLength == 0;
        });
    }
    size_t setConfigurations() { return standard(USB_REQUEST_SET_CONFIGURATION); }
    size_t starts() { return plat::debugSink().count("RKDevice::startStreaming\n"); }
    // Waits (on the virtual clock) until the work thread has done what was posted.
    template <class Done>
    bool waitFor(Done done) {
        for (int i = 0; i < 2000 && !done(); ++i) KeSleep(1);
        return done();
    }
};

TEST_F(ThreadedWorkTest, EachCodeDoesItsWork) {
    plugStarted(kClassProduct);
    RKDevice* d = dev();

    // Restart: nothing while the stream is stopped, a stop and start while it runs.
    plat::debugSink().clear();
    run(WORK_RESTART_STREAM);
    EXPECT_FALSE(log("WORK_RESTART_STREAM"));
    EXPECT_FALSE(d->isStreaming());
    startStreaming();
    plat::debugSink().clear();
    run(WORK_RESTART_STREAM);
    EXPECT_TRUE(log("WORK_RESTART_STREAM\n"));
    EXPECT_EQ(starts(), 1u);
    EXPECT_TRUE(d->isStreaming());

    run(WORK_STOP_STREAM_AFTER_HW_ERROR);
    EXPECT_TRUE(log("WORK_STOP_STREAM_AFTER_HW_ERROR\n"));
    EXPECT_FALSE(d->isStreaming());

    // The device reset goes out with force, also with a failure recorded.
    startStreaming();
    d->mStreamBrokenCount = 4;
    d->onHardwareDeviceFailure(STATUS_UNSUCCESSFUL);
    device->clearRequestLog();
    run(WORK_RESET_REQUEST_TO_DEVICE);
    EXPECT_TRUE(log("RESET REQUEST TO DEVICE\n"));
    EXPECT_EQ(deviceResets(VENDOR_REQ_DEVICE_RESET), 1u);
    EXPECT_EQ(d->mStreamBrokenCount, 0u);
    EXPECT_FALSE(d->isStreaming());

    // The audio adapter's timed attach has no registered client to tell.
    run(WORK_TIMED_CALL_ATTACH_MME);
    EXPECT_TRUE(log("WORK_TIMED_CALL_ATTACH_MME \n"));
    EXPECT_TRUE(log("RKMmeClient::notify is not available"));

    // Any other code is taken and ignored.
    device->clearRequestLog();
    plat::debugSink().clear();
    run(0);
    run(200);
    EXPECT_TRUE(device->requestLog().empty());
}

TEST_F(ThreadedWorkTest, TheModelsOfTheVendorFamilyGetTheUpperCaseReset) {
    plugStarted("PROD_MORLA_KM246");
    device->clearRequestLog();
    run(WORK_RESET_REQUEST_TO_DEVICE);
    EXPECT_EQ(deviceResets(VENDOR_REQ_DEVICE_RESET_KM), 1u);
    EXPECT_EQ(deviceResets(VENDOR_REQ_DEVICE_RESET), 0u);
}

TEST_F(ThreadedWorkTest, WorkIsDroppedInFirmwareUpdateModeAndWhenTheDeviceIsNotReady) {
    plugStarted(kClassProduct);
    startStreaming();
    for (bool updating : {true, false}) {
        SCOPED_TRACE(updating ? "firmware update" : "stop pending");
        dev()->mFirmwareUpdateMode = updating;
        kd()->m_bStopPending = !updating;
        plat::debugSink().clear();
        run(WORK_STOP_STREAM_AFTER_HW_ERROR);
        run(WORK_RESTART_STREAM);
        EXPECT_FALSE(log("WORK_"));
        EXPECT_TRUE(dev()->isStreaming());
    }
    dev()->mFirmwareUpdateMode = 0;
    kd()->m_bStopPending = 0;
}

TEST_F(ThreadedWorkTest, PostedCodesRunOnTheWorkThreadUnderTheDispatchLock) {
    plugStarted(kClassProduct);
    startStreaming();
    {
        // The work waits for the mutex that a dispatch routine holds.
        KeDispatchLock lock(kd(), "test");
        ASSERT_TRUE(kd()->m_cWorkThread.post(WORK_STOP_STREAM_AFTER_HW_ERROR));
        KeSleep(20);
        EXPECT_TRUE(dev()->isStreaming());
    }
    EXPECT_TRUE(waitFor([&] { return log("WORK_STOP_STREAM_AFTER_HW_ERROR"); }));
    KeDispatchLock lock(kd(), "test");  // after the work routine
    EXPECT_FALSE(dev()->isStreaming());
    EXPECT_TRUE(log("KeDispatchLock::lock(RKKernelDevice::onDoThreadedWork) - Mutex appears to be locked"));
}

// One row per branch of the recovery.
struct RecoveryCase {
    const char* what;
    const char* product;
    enum { Answers, Fails, NoLowerDevice, SurpriseRemoved } probe;
    ULONG breaksBefore;          // the stream-broken count before this break
    bool failureRecorded;        // a hardware failure afterwards
    bool portReset;              // the hub port was reset
    bool reconfigured;           // a configuration was selected again
    UCHAR resetRequest;          // the device reset that the work thread sent, or 0
    ULONG breaksAfter;
    bool clientsDetached;
};

const RecoveryCase kRecoveryCases[] = {
    {"after a surprise removal nothing changes", kClassProduct, RecoveryCase::SurpriseRemoved, 0, false, false, false,
     0, 0, false},
    {"a class device that is gone records the failure", kClassProduct, RecoveryCase::Fails, 0, true, false, false, 0,
     0, false},
    {"a firmware-protocol device that does not answer is reset", kFirmwareProduct, RecoveryCase::Fails, 0, false,
     true, true, 0, 0, false},
    {"a firmware-protocol device with no such device records it", kFirmwareProduct, RecoveryCase::NoLowerDevice, 0,
     true, false, false, 0, 0, false},
    {"a class device that answers is configured again", kClassProduct, RecoveryCase::Answers, 0, false, false, true, 0,
     1, true},
    {"the one product that is reset and configured", "PROD_V18_P02", RecoveryCase::Answers, 0, false, true, true, 0, 1,
     true},
    {"the tenth break of a firmware-protocol device still reconfigures", kFirmwareProduct, RecoveryCase::Answers, 9,
     false, false, true, 0, 10, true},
    {"the eleventh asks the device to reset itself", kFirmwareProduct, RecoveryCase::Answers, 10, false, false, false,
     VENDOR_REQ_DEVICE_RESET, 0, false},
    {"the eleventh of a vendor-family model", "PROD_MORLA_KM246", RecoveryCase::Answers, 10, false, false, false,
     VENDOR_REQ_DEVICE_RESET_KM, 0, false},
    {"a class device counts its breaks without a reset request", kClassProduct, RecoveryCase::Answers, 10, false,
     false, true, 0, 11, true},
};

TEST_F(ThreadedWorkTest, EachRecoveryBranch) {
    for (const RecoveryCase& c : kRecoveryCases) {
        SCOPED_TRACE(c.what);
        if (device) replug(c.product);
        else plugStarted(c.product);
        RKDevice* d = dev();
        startStreaming();
        RKDeviceFile* client = attachClient();
        d->mStreamBrokenCount = c.breaksBefore;
        device->clearRequestLog();
        const int resets = device->resets();
        PDEVICE_OBJECT lower = kd()->m_pLowerDriver;
        if (c.probe == RecoveryCase::Fails) {
            sim::ControlFault f;
            f.matches = [](const USB_SETUP_PACKET& s) {
                return s.bRequest == USB_REQUEST_GET_DESCRIPTOR && (s.wValue >> 8) == USB_DEVICE_DESCRIPTOR_TYPE;
            };
            f.times = 1;
            device->addFault(f);
        }
        if (c.probe == RecoveryCase::NoLowerDevice) kd()->m_pLowerDriver = nullptr;
        if (c.probe == RecoveryCase::SurpriseRemoved) kd()->m_bSurpriseRemovalCalled = 1;

        plat::debugSink().clear();
        recover();
        // A reset request runs on the work thread under the dispatch lock;
        // the checks take the lock after it.
        if (c.resetRequest) {
            EXPECT_TRUE(waitFor([&] { return deviceResets(c.resetRequest) == 1; }));
        }
        KeDispatchLock lock(kd(), "test");
        kd()->m_pLowerDriver = lower;
        kd()->m_bSurpriseRemovalCalled = 0;

        EXPECT_TRUE(log("RKKernelDevice::handleStreamBroken\n"));
        EXPECT_EQ(d->isStreaming(), c.probe == RecoveryCase::SurpriseRemoved);
        EXPECT_EQ(d->hasHardwareFailure(), c.failureRecorded);
        if (c.failureRecorded) {
            EXPECT_EQ(d->hardwareFailureStatus(),
                      c.probe == RecoveryCase::NoLowerDevice ? STATUS_NO_SUCH_DEVICE : STATUS_UNSUCCESSFUL);
        }
        EXPECT_EQ(device->resets() > resets, c.portReset);
        EXPECT_EQ(setConfigurations() > 0, c.reconfigured);
        EXPECT_EQ(deviceResets(VENDOR_REQ_DEVICE_RESET) + deviceResets(VENDOR_REQ_DEVICE_RESET_KM),
                  c.resetRequest ? 1u : 0u);
        EXPECT_EQ(d->mStreamBrokenCount, c.breaksAfter);
        EXPECT_EQ(d->attachedFileCount(), c.clientsDetached ? 0u : 1u);
        EXPECT_EQ(client->mClientBuffer.mapped(), false);
        if (c.probe == RecoveryCase::Fails || c.probe == RecoveryCase::NoLowerDevice) {
            EXPECT_TRUE(log("WORK_HANDLE_STREAM_BROKEN - device seems to be gone"));
        }
        if (c.probe == RecoveryCase::SurpriseRemoved) {
            EXPECT_TRUE(log("...m_bSurpriseRemovalCalled"));
        }
        if (c.reconfigured && !c.portReset) {
            EXPECT_TRUE(log("configureDevice returned 00000000"));
        }
    }
}

// Eleven breaks in a row on a firmware-protocol device that still answers:
// ten reconfigurations, then the device reset, and the count starts again.
TEST_F(ThreadedWorkTest, ElevenBreaksInARowLeadToTheDeviceReset) {
    plugStarted(kFirmwareProduct);
    device->clearRequestLog();
    for (int i = 1; i <= 10; ++i) {
        recover();
        EXPECT_EQ(dev()->mStreamBrokenCount, static_cast<ULONG>(i));
    }
    EXPECT_EQ(deviceResets(VENDOR_REQ_DEVICE_RESET), 0u);
    const size_t configured = setConfigurations();
    recover();
    EXPECT_TRUE(waitFor([&] { return deviceResets(VENDOR_REQ_DEVICE_RESET) == 1; }));
    {
        KeDispatchLock lock(kd(), "test");  // after the work routine
        EXPECT_EQ(dev()->mStreamBrokenCount, 0u);
    }
    EXPECT_EQ(setConfigurations(), configured);
    recover();
    EXPECT_EQ(dev()->mStreamBrokenCount, 1u);
}

}  // namespace
