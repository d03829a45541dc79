// deviceRequest over a started simulated interface: type and recipient
// mapping, refused requests, the retry, stall, not-connected and
// hardware-failure rules, the length reported, the device reset of the
// firmware family, a device that never answers, and the sampling-frequency
// requests of both audio classes.
#include <gtest/gtest.h>

#include "platform/kernel/clock.h"
#include "sim/products.h"
#include "tests/driver/device/usb_control_fixture.h"

namespace {

// Starts an ordinary product and empties the request log last, so the tests count only their own
// requests and not those of the start. A failed assertion here keeps the test body from running.
struct DeviceRequestTest : UsbControlTest {
    void SetUp() override {
        UsbControlTest::SetUp();
        plug("PROD_V24_P01");
        ASSERT_TRUE(started());
        answerRequests();
        device->clearRequestLog();
    }
};

TEST_F(DeviceRequestTest, TypeAndRecipientMapToTheSetupPacket) {
    // The request type byte is the three arguments combined by OR: 0x80 for the direction, 0x20
    // for class and 0 to 3 for the recipient. For example, 0x80, 0x20 and 1 give 0xA1.
    struct Case {
        UCHAR direction, type, recipient, bmRequestType;
    } cases[] = {
        {0x80, 0x20, 0, 0xA0}, {0x80, 0x20, 1, 0xA1}, {0x00, 0x20, 2, 0x22}, {0x00, 0x20, 3, 0x23},
        {0x80, 0x40, 0, 0xC0}, {0x00, 0x40, 1, 0x41}, {0x80, 0x40, 2, 0xC2}, {0x00, 0x40, 3, 0x43},
    };
    for (const Case& c : cases) {
        device->clearRequestLog();
        UCHAR data[6] = {1, 2, 3, 4, 5, 6};
        ULONG length = sizeof data;
        EXPECT_EQ(request(c.direction, c.type, c.recipient, 0x33, 0x1234, 0x5678, data, &length), STATUS_SUCCESS);
        EXPECT_EQ(length, 6u);
        auto log = device->requestLog();
        // Exactly one request must be there before it is indexed; a second one would mean that a
        // successful attempt was repeated.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].setup.bmRequestType, c.bmRequestType);
        EXPECT_EQ(log[0].setup.bRequest, 0x33);
        EXPECT_EQ(log[0].setup.wValue, 0x1234);
        EXPECT_EQ(log[0].setup.wIndex, 0x5678);
        EXPECT_EQ(log[0].setup.wLength, 6);
        // A read must overwrite the caller's first byte, which was 1, with the simulated answer. A
        // write must deliver the caller's six bytes unchanged.
        if (c.direction == 0x80) EXPECT_EQ(data[0], 0xA0);
        else EXPECT_EQ(log[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    }
}

TEST_F(DeviceRequestTest, RefusedRequestsReachNoDevice) {
    struct Case {
        UCHAR direction, type, recipient;
        bool buffer;
    } cases[] = {
        {0x80, 0x00, 0, true},  // standard
        {0x80, 0x60, 0, true},  // reserved type
        {0x00, 0x40, 4, true},  // no such recipient
        {0x01, 0x40, 0, true},  // no such direction
        {0x80, 0x40, 0, false}, // a length without a buffer
    };
    for (const Case& c : cases) {
        UCHAR data[4];
        // The length is both input and output. A refused call sets it to zero, so it has to be set
        // again for the next row.
        ULONG length = sizeof data;
        EXPECT_EQ(request(c.direction, c.type, c.recipient, 1, 0, 0, c.buffer ? data : nullptr, &length),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(length, 0u);
    }
    // The log is checked once after all rows, which covers each of them because nothing clears it
    // in between.
    EXPECT_TRUE(device->requestLog().empty());
}

TEST_F(DeviceRequestTest, FailedAttemptsAreRepeatedRetriesTimesOneToFive) {
    // The retry count is held within 1 to 5 and the first attempt comes on top of it: -3 becomes 1
    // and gives 2 attempts, 3 gives 4, and 9 becomes 5 and gives 6.
    struct Case {
        LONG retries;
        size_t attempts;
    } cases[] = {{-3, 2}, {0, 2}, {1, 2}, {3, 4}, {5, 6}, {9, 6}};
    // A count of -1 keeps the fault in force without end, so this one fault serves all the rows.
    device->addFault(faultOn(0x44, -1, USBD_STATUS_DEV_NOT_RESPONDING));
    for (const Case& c : cases) {
        device->clearRequestLog();
        UCHAR data[2];
        ULONG length = sizeof data;
        EXPECT_EQ(request(0x80, 0x40, 0, 0x44, 0, 0, data, &length, c.retries), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(sent(0x44), c.attempts) << c.retries;
        // CLEAR_FEATURE answers a stall only; a device that does not respond gets plain repeats.
        EXPECT_EQ(standard(USB_REQUEST_CLEAR_FEATURE), 0u);
    }
    // C0000001 is the STATUS_UNSUCCESSFUL returned to the caller and C0000005 is
    // USBD_STATUS_DEV_NOT_RESPONDING from the transfer. The retry number is the limited one, so 9
    // is not what gets logged.
    EXPECT_TRUE(log("   deviceRequest Callresult:C0000001 iRetry:5 URB-status:C0000005"));
    EXPECT_FALSE(dev()->hasHardwareFailure());  // not a firmware-protocol device
}

TEST_F(DeviceRequestTest, OutcomesOfTheAttempts) {
    // The times field is how many matching requests fail, -1 meaning all of them. The calls leave
    // the retry count at its default, so a request that keeps failing is sent 6 times. The length
    // is what the caller reads afterwards: a cleared stall reports success with 0 bytes, while a
    // real answer on the third attempt reports 4.
    struct Case {
        const char* what;
        USBD_STATUS fault;
        int times;
        bool clearFails;
        NTSTATUS status;
        size_t attempts, clears;
        ULONG length;
    } cases[] = {
        {"a stall that CLEAR_FEATURE clears counts as success", USBD_STATUS_HALTED, -1, false, STATUS_SUCCESS, 1, 1, 0},
        {"a stall that stays is retried", USBD_STATUS_HALTED, -1, true, STATUS_UNSUCCESSFUL, 6, 6, 0},
        {"fails twice, then succeeds", USBD_STATUS_DEV_NOT_RESPONDING, 2, false, STATUS_SUCCESS, 3, 0, 4},
        {"a transaction error fails with its value, not retried", USBD_STATUS_XACT_ERROR, -1, false,
         static_cast<NTSTATUS>(USBD_STATUS_XACT_ERROR), 1, 0, 0},
        {"another USBD error stays a failed attempt", USBD_STATUS_CRC, -1, false, STATUS_UNSUCCESSFUL, 6, 0, 0},
        {"a device that is gone stops at once", USBD_STATUS_DEVICE_GONE, -1, false, STATUS_DEVICE_NOT_CONNECTED, 1, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults without an end would outlive their row and spoil the next one, so they are
        // removed before the new fault is added.
        device->clearFaults();
        device->clearRequestLog();
        device->addFault(faultOn(0x45, c.times, c.fault));
        // With the CLEAR_FEATURE failing as well, the stall is not resolved. Each of the 6
        // attempts then sends its own clear, which gives 6 of both.
        if (c.clearFails) {
            sim::ControlFault clear;
            clear.matches = [](const USB_SETUP_PACKET& s) { return s.bRequest == USB_REQUEST_CLEAR_FEATURE; };
            clear.times = -1;
            clear.status = USBD_STATUS_DEV_NOT_RESPONDING;
            device->addFault(clear);
        }
        UCHAR data[4];
        ULONG length = sizeof data;
        EXPECT_EQ(request(0x80, 0x40, 0, 0x45, 0, 0, data, &length), c.status);
        EXPECT_EQ(sent(0x45), c.attempts);
        EXPECT_EQ(standard(USB_REQUEST_CLEAR_FEATURE), c.clears);
        EXPECT_EQ(length, c.length);
    }
    // The CLEAR_FEATURE goes to the device with feature 0, index 0.
    for (const auto& r : device->requestLog())
        if (r.setup.bRequest == USB_REQUEST_CLEAR_FEATURE) {
            EXPECT_EQ(r.setup.bmRequestType, 0x00);
            EXPECT_EQ(r.setup.wValue, 0);
            EXPECT_EQ(r.setup.wIndex, 0);
        }
}

TEST_F(DeviceRequestTest, TheLengthIsWhatMovedAndNeverMoreThanTheBuffer) {
    UCHAR data[8] = {};
    ULONG length = 8;
    // The device moves 3 bytes of the 8 asked for, and a short transfer still counts as success
    // with the length cut to 3.
    answerRequests(3);
    EXPECT_EQ(request(0x80, 0x40, 0, 0x46, 0, 0, data, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    // The stack reports more than was asked for (20 of 8; the buffer behind
    // has room, so nothing but the count is wrong).
    UCHAR room[32] = {};
    sim::ControlFault miscount = faultOn(0x46, 1, USBD_STATUS_SUCCESS);
    miscount.reportedLength = 20;
    device->addFault(miscount);
    // The call before left 3 here, so the full size is set again.
    length = 8;
    EXPECT_EQ(request(0x80, 0x40, 0, 0x46, 0, 0, room, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 8u);
    EXPECT_TRUE(log("ALERT: pUrb->UrbControlVendorClassRequest.TransferBufferLength(20) > uLength(8)"));
    // A null buffer is accepted as long as the length is zero; the same null with a length of 4 is
    // refused as an invalid parameter.
    length = 0;
    EXPECT_EQ(request(0x00, 0x40, 0, 0x47, 5, 0, nullptr, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 0u);
}

TEST_F(DeviceRequestTest, ARemovedDeviceOrARecordedFailureGetsNothingUnlessForced) {
    // Surprise removal outranks the force argument, the last one passed: even a forced request
    // fails without reaching the device.
    kd()->m_bSurpriseRemovalCalled = 1;
    ULONG length = 0;
    EXPECT_EQ(request(0x00, 0x40, 0, 0x48, 0, 0, nullptr, &length, 5, true), STATUS_UNSUCCESSFUL);
    kd()->m_bSurpriseRemovalCalled = 0;
    EXPECT_EQ(sent(0x48), 0u);

    // A recorded failure blocks ordinary requests but lets forced ones through. The request count
    // therefore stays at 0 for the first call and reaches 1 with the forced one.
    dev()->onHardwareDeviceFailure(STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(request(0x00, 0x40, 0, 0x48, 0, 0, nullptr, &length), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sent(0x48), 0u);
    EXPECT_EQ(dev()->hardwareFailureStatus(), STATUS_IO_DEVICE_ERROR);  // kept: not a firmware-protocol device
    EXPECT_EQ(request(0x00, 0x40, 0, 0x48, 0, 0, nullptr, &length, 3, true), STATUS_SUCCESS);
    EXPECT_EQ(sent(0x48), 1u);
}

TEST_F(DeviceRequestTest, AbovePassiveLevelNothingIsSent) {
    KIRQL old;
    // Sending waits for the transfer, which is not allowed at dispatch level, so the call has to
    // return its own status before anything is sent.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONG length = 0;
    NTSTATUS status = deviceRequest(kd(), 0x00, 0x40, 0, 0x49, 0, 0, nullptr, &length, false, 5, false);
    // The level is restored before the expectations run, with the status kept until then.
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_INVALID_LEVEL);
    EXPECT_EQ(sent(0x49), 0u);
}

TEST_F(DeviceRequestTest, ADeviceThatNeverAnswersIsCancelledAfterTwoSecondsAnAttempt) {
    // The transfer is left pending for good, so only the driver's own timeout can end the call.
    sim::ControlFault never = faultOn(0x4A, -1, USBD_STATUS_SUCCESS);
    never.neverComplete = true;
    device->addFault(never);
    const int64_t before = plat::clockNow();
    UCHAR data[1];
    ULONG length = 1;
    // Zero retries are raised to one, which makes two attempts of 2 seconds each, 4000 ms in all.
    // The upper bound of 4100 ms rules out a third attempt. The caller gets STATUS_CANCELLED
    // instead of the general failure status.
    EXPECT_EQ(request(0x80, 0x40, 0, 0x4A, 0, 0, data, &length, 0), STATUS_CANCELLED);
    const int64_t elapsed = plat::clockNow() - before;
    EXPECT_GE(elapsed, 4000 * plat::kTicksPerMs);
    EXPECT_LT(elapsed, 4100 * plat::kTicksPerMs);
    EXPECT_EQ(sent(0x4A), 2u);
    // The cancelled transfers must be finished by the time the call returns, because the caller's
    // buffer is on the stack and goes out of scope.
    EXPECT_EQ(plat::usb::busPendingTransfers(port), 0);
}

// The firmware-protocol family: failures are recorded, the device reset
// leaves streaming alone, and suspension is asked for where the device needs
// it.
struct FirmwareRequestTest : UsbControlTest {};

TEST_F(FirmwareRequestTest, FailedRequestIsRecordedAndDeviceResetIsNamed) {
    plug("PROD_ORVANE_P01");
    ASSERT_TRUE(started());
    answerRequests();
    ULONG length = 0;
    // The reset is an ordinary vendor request without data; the driver recognizes its code and
    // names it in the log.
    EXPECT_EQ(request(0x00, 0x40, 0, VENDOR_REQ_DEVICE_RESET, 0, 0, nullptr, &length), STATUS_SUCCESS);
    EXPECT_TRUE(log("RESET REQUEST TO DEVICE - from ASIO"));
    device->addFault(faultOn(0x4B, -1, USBD_STATUS_DEV_NOT_RESPONDING));
    EXPECT_EQ(request(0x00, 0x40, 0, 0x4B, 0, 0, nullptr, &length), STATUS_UNSUCCESSFUL);
    // The same kind of failure leaves an ordinary product without a record, as the retry test
    // expects. In this family it is recorded, with the status the caller got.
    EXPECT_TRUE(dev()->hasHardwareFailure());
    EXPECT_EQ(dev()->hardwareFailureStatus(), STATUS_UNSUCCESSFUL);
    // From now on only forced requests go out; a refused one is recorded too.
    device->clearRequestLog();
    EXPECT_EQ(request(0x00, 0x40, 0, 0x4C, 0, 0, nullptr, &length), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sent(0x4C), 0u);
    // The device reset can still be sent after a failure, provided that it is forced.
    EXPECT_EQ(request(0x00, 0x40, 0, VENDOR_REQ_DEVICE_RESET, 0, 0, nullptr, &length, 3, true), STATUS_SUCCESS);
    EXPECT_EQ(sent(VENDOR_REQ_DEVICE_RESET), 1u);
}

TEST_F(FirmwareRequestTest, SuspensionIsAskedOnlyOfARunningStreamThatNeedsIt) {
    // Only the first product is expected to suspend, although the request and the stream state are
    // the same for all three.
    struct Case {
        const char* product;
        bool asked;
    } cases[] = {{"PROD_ORVANE_P01", true}, {"PROD_MORLA_KM246", false}, {"PROD_V24_P01", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        plug(c.product);
        ASSERT_TRUE(started());
        answerRequests();
        plat::debugSink().clear();
        // The flag is set by hand to stand for a running stream and is cleared again before the
        // unplug, so the teardown does not meet a stream that was never started.
        dev()->m_bStreamingStarted = 1;
        ULONG length = 0;
        // The last argument asks for the suspension and the one before it, force, is off. The
        // request is sent once whether or not the stream is suspended for it.
        EXPECT_EQ(request(0x00, 0x40, 0, 0x4D, 0, 0, nullptr, &length, 5, false, true), STATUS_SUCCESS);
        dev()->m_bStreamingStarted = 0;
        // A suspension stops the requests and resumes the stream afterwards.
        EXPECT_EQ(log("RKDevice::stopAudioRequests"), c.asked);
        EXPECT_EQ(log("USB: start stream"), c.asked);
        EXPECT_EQ(sent(0x4D), 1u);
        // The device and the driver are both removed, so the next product begins with a freshly
        // loaded driver.
        machine->unplug(port);
        machine->unloadDriver();
    }
}

// Sampling frequency.

struct SamplingFrequencyTest : UsbControlTest {
    // Both helpers hold the dispatch lock for the length of the call, and the lock object releases
    // it on return. The second pipe is optional and is used when the first is missing.
    ULONG get(USBPipe* first, USBPipe* second = nullptr) {
        KeDispatchLock lock(kd(), "test");
        return kd()->getSamplingFrequency(first, second, dev()->mDeviceSpecific);
    }
    bool set(USBPipe* first, ULONG rate, USBPipe* second = nullptr) {
        KeDispatchLock lock(kd(), "test");
        return kd()->setSamplingFrequency(first, second, rate, dev()->mDeviceSpecific);
    }
    // The mask 0x60 keeps only the type bits, so rate requests to an endpoint (0x22) and to a
    // clock entity (0x21) are both counted.
    size_t setCurs() {
        return device->countRequests([](const USB_SETUP_PACKET& s) {
            return (s.bmRequestType & 0x60) == USB_TYPE_CLASS && s.bRequest == kAudioSetCur;
        });
    }
};

TEST_F(SamplingFrequencyTest, AudioClass1EndpointTakesAndAnswersThreeBytes) {
    plug("PROD_V24_P01");
    ASSERT_TRUE(started());
    USBPipe* in = dev()->mIsocIn.m_pcInPipeIsoc;
    ASSERT_NE(in, nullptr);
    device->clearRequestLog();
    EXPECT_TRUE(set(in, 96000));
    EXPECT_EQ(device->audioClass().endpointRate(in->address()), 96000u);
    auto requests = device->requestLog();
    ASSERT_EQ(requests.size(), 1u);
    // 0x22 is a class request to an endpoint, whose address goes into the index. The value 0x0100
    // has the sampling-frequency control, 1, in its high byte.
    EXPECT_EQ(requests[0].setup.bmRequestType, 0x22);
    EXPECT_EQ(requests[0].setup.wValue, 0x0100);
    EXPECT_EQ(requests[0].setup.wIndex, in->address());
    // 96000 is 0x017700 and is sent in three bytes, lowest first.
    EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0x00, 0x77, 0x01}));
    EXPECT_EQ(get(in), 96000u);
    // The second pipe stands in for a missing first one.
    EXPECT_TRUE(set(nullptr, 44100, dev()->mIsocOut.m_pcOutPipe));
    EXPECT_EQ(device->audioClass().endpointRate(dev()->mIsocOut.m_pcOutPipe->address()), 44100u);

    // The first two answers have lost their top byte: 0x7700 is 30464, which is 96000 - 65536, and
    // 0x5888 is 22664, which is 88200 - 65536. The read has to restore the full rate. 44100 fits
    // in two bytes and is returned as it is.
    struct Answer {
        std::vector<uint8_t> bytes;
        ULONG rate;
    } answers[] = {{{0x00, 0x77, 0x00}, 96000}, {{0x88, 0x58, 0x00}, 88200}, {{0x44, 0xAC, 0x00}, 44100}};
    for (const Answer& a : answers) {
        device->audioClass().setNextAnswer(a.bytes);
        EXPECT_EQ(get(in), a.rate);
    }
    // A pipe without a handle, or none at all, answers without a request.
    device->clearRequestLog();
    // This pipe has no handle, so there is nothing to send to: the read gives 0, and a set without
    // any pipe gives false.
    USBPipe unbound(nullptr);
    EXPECT_EQ(get(&unbound), 0u);
    EXPECT_FALSE(set(nullptr, 48000));
    EXPECT_TRUE(device->requestLog().empty());
}

// The clock-entity product with class-compliant streaming formats (its own
// descriptors state USB Audio 2.0 formats, which intake synthesizes anew).
TEST_F(SamplingFrequencyTest, AudioClass2ClockTakesFourBytesAtItsEntity) {
    sim::DescriptorSet descriptors = sim::productDescriptorSet(*findCatalogueEntry("PROD_V24_P01"), true);
    // The vendor and product numbers at offsets 8 to 11 of the device descriptor are replaced, low
    // byte first. The driver then applies the rules of the clock product to streaming formats
    // borrowed from another one.
    descriptors.device[8] = static_cast<uint8_t>(PROD_V41_P01.vendorId);
    descriptors.device[9] = static_cast<uint8_t>(PROD_V41_P01.vendorId >> 8);
    descriptors.device[10] = static_cast<uint8_t>(PROD_V41_P01.productId);
    descriptors.device[11] = static_cast<uint8_t>(PROD_V41_P01.productId >> 8);
    // The identity must carry the same numbers as the patched descriptor so that both name the
    // same product.
    sim::SimIdentity id{"PROD_V41_P01", PROD_V41_P01.vendorId, PROD_V41_P01.productId, 0x0100, true};
    plugInterface(std::make_shared<sim::SimInterface>(id, descriptors));
    ASSERT_TRUE(started());
    // The clock entity number comes from the capability record and is what the requests below are
    // addressed to.
    ASSERT_EQ(dev()->mDeviceSpecific.mUac2ClockId, 41u);
    USBPipe* out = dev()->mIsocOut.m_pcOutPipe;
    ASSERT_NE(out, nullptr);
    device->clearRequestLog();
    EXPECT_TRUE(set(out, 192000));
    EXPECT_EQ(device->audioClass().clockRate(41), 192000u);
    auto requests = device->requestLog();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].setup.bmRequestType, 0x21);
    EXPECT_EQ(requests[0].setup.bRequest, kAudioSetCur);
    // The entity goes into the high byte of the index and interface 0 into the low one, so 41
    // gives 0x2900.
    EXPECT_EQ(requests[0].setup.wIndex, 41 << 8);
    // 192000 is 0x02EE00, sent lowest byte first and filled up to four bytes.
    EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0x00, 0xEE, 0x02, 0x00}));
    EXPECT_TRUE(log("calling xmos set frequency"));
    // The read is a class GET_CUR (0x81) to the clock entity, four bytes.
    device->setClassVendorHandler([this](const USB_SETUP_PACKET& s, uint8_t* data, ULONG length) {
        if (s.bmRequestType != 0xA1 || s.bRequest != kAudioGetCur || s.wValue != 0x0100 || s.wIndex != (41 << 8) ||
            length != 4)
            return plat::usb::ControlResult{USBD_STATUS_HALTED, 0, false};
        const uint32_t rate = device->audioClass().clockRate(41);
        for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(rate >> (8 * i));
        return plat::usb::ControlResult{USBD_STATUS_SUCCESS, 4, false};
    });
    EXPECT_EQ(get(out), 192000u);
    EXPECT_TRUE(log("...xmos get frequency returns:00000000"));
}

TEST_F(SamplingFrequencyTest, ProductsThatTakeNoRateRequest) {
    // Two outcomes are covered. The first product runs at 48000 only: it accepts that rate,
    // refuses 44100 and reports 48000 either way. The other two accept the rate without telling
    // the device.
    struct Case {
        const char* product;
        ULONG rate;
        bool set;
        ULONG read;  // 0: read from the device
    } cases[] = {
        {"PROD_QUILSTAD_FIELD_BOX", 48000, true, 48000},
        {"PROD_QUILSTAD_FIELD_BOX", 44100, false, 48000},
        {"PROD_V21_ORLA", 96000, true, 0},
        {"PROD_V24_KOVANE", 32000, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        plug(c.product, false);
        ASSERT_TRUE(started());
        // Any bound pipe: these products never reach it.
        USBPipe pipe(nullptr);
        // The handle is a made-up value that only has to be non-null, so the pipe counts as bound.
        // It must not reach the USB stack.
        pipe.setHandle(reinterpret_cast<USBD_PIPE_HANDLE>(1));
        device->clearRequestLog();
        EXPECT_EQ(set(&pipe, c.rate), c.set);
        if (c.read) {
            // No pipe is passed, so the rate must come from the driver itself.
            EXPECT_EQ(get(nullptr), c.read);
        }
        EXPECT_EQ(setCurs(), 0u);
        machine->unplug(port);
        machine->unloadDriver();
    }
}

// A device that never takes the rate: the repeating products give up after
// 302 requests (each with its own five retries), the others after one.
TEST_F(SamplingFrequencyTest, ARateThatIsNeverTakenIsGivenUpAfterItsRequests) {
    // Each rate request is itself tried 1 + 5 times, so 302 of them make 1812 setup packets,
    // against 6 for a product that asks once.
    struct Case {
        const char* product;
        size_t requests;
    } cases[] = {{"PROD_V06_P02", 302 * 6}, {"PROD_V24_P01", 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        plug(c.product);
        ASSERT_TRUE(started());
        device->clearRequestLog();
        sim::ControlFault f = faultOn(kAudioSetCur, -1, USBD_STATUS_DEV_NOT_RESPONDING);
        // The matcher is narrowed to class requests to an endpoint, so other requests that share
        // the same code number still succeed.
        f.matches = [](const USB_SETUP_PACKET& s) { return s.bmRequestType == 0x22 && s.bRequest == kAudioSetCur; };
        device->addFault(f);
        EXPECT_FALSE(set(dev()->mIsocOut.m_pcOutPipe, 48000));
        EXPECT_EQ(setCurs(), c.requests);
        machine->unplug(port);
        machine->unloadDriver();
    }
}

TEST_F(SamplingFrequencyTest, RateRequestIsRepeatedForTheProductsThatNeedIt) {
    // With 13 failures, the first two requests use up 6 attempts each. The third fails once and
    // succeeds on its second attempt, which makes 14 packets. The product that does not repeat
    // stops after its first 6 and reports failure.
    struct Case {
        const char* product;
        bool taken;
        size_t requests;
    } cases[] = {{"PROD_V06_P01", true, 14}, {"PROD_V24_P01", false, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        plug(c.product);
        ASSERT_TRUE(started());
        device->clearRequestLog();
        sim::ControlFault f = faultOn(kAudioSetCur, 13, USBD_STATUS_DEV_NOT_RESPONDING);
        f.matches = [](const USB_SETUP_PACKET& s) { return s.bmRequestType == 0x22 && s.bRequest == kAudioSetCur; };
        device->addFault(f);
        EXPECT_EQ(set(dev()->mIsocOut.m_pcOutPipe, 48000), c.taken);
        EXPECT_EQ(setCurs(), c.requests);
        machine->unplug(port);
        machine->unloadDriver();
    }
}

}  // namespace
