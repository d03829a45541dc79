// A plugged, configured product whose stream is driven the way the driver's
// callers drive it: under the dispatch lock, at PASSIVE_LEVEL unless a test
// raises it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/stream_format.h"
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"
#include "driver/frame/rk_driver_sm.h"
#include "platform/kernel/pool.h"
#include "tests/driver/device/usb_control_fixture.h"

struct StreamingTest : UsbControlTest {
    void plugStarted(const char* product, bool highSpeed = true) {
        plug(product, highSpeed);
        ASSERT_TRUE(started()) << product;
        ASSERT_TRUE(dev()->configurationSelected()) << product;
    }
    void replug(const char* product, bool highSpeed = true) {
        machine->unplug(port);
        machine->unloadDriver();
        plat::debugSink().clear();
        plugStarted(product, highSpeed);
    }
    void startStreaming() {
        KeDispatchLock lock(kd(), "test");
        dev()->startStreaming();
    }
    void stopStreaming(bool wait = true) {
        KeDispatchLock lock(kd(), "test");
        dev()->stopStreaming(wait);
    }
    void setFormat(StreamFormat& format) {
        KeDispatchLock lock(kd(), "test");
        dev()->setCurrentConfig(format);
    }
    StreamFormat format() { return dev()->getStreamFormat(); }

    // Audio-class SET_CUR of the sampling frequency with this rate, to an
    // endpoint (class 1) or a clock entity (class 2).
    size_t rateRequests(uint32_t rate) {
        size_t n = 0;
        for (const sim::RequestRecord& r : device->requestLog()) {
            const USB_SETUP_PACKET& s = r.setup;
            if ((s.bmRequestType != 0x22 && s.bmRequestType != 0x21) || s.bRequest != 0x01 || s.wValue != 0x0100)
                continue;
            uint32_t sent = 0;
            for (size_t i = 0; i < r.data.size() && i < 4; ++i) sent |= uint32_t{r.data[i]} << (8 * i);
            n += sent == rate;
        }
        return n;
    }
    // Class or vendor requests with this request type, bRequest, wValue and wIndex.
    std::vector<sim::RequestRecord> requestsOf(uint8_t type, uint8_t bRequest, uint16_t value, uint16_t index) {
        std::vector<sim::RequestRecord> out;
        for (const sim::RequestRecord& r : device->requestLog())
            if (r.setup.bmRequestType == type && r.setup.bRequest == bRequest && r.setup.wValue == value &&
                r.setup.wIndex == index)
                out.push_back(r);
        return out;
    }
};
