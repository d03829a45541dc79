// A machine in virtual time with the driver loaded and one simulated product
// plugged: its kernel device, device object and request log, and requests
// sent under the dispatch lock as the driver's own callers send them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "driver/device/rk_device.h"
#include "driver/device/usb_control.h"
#include "driver/descriptors/usb_configuration.h"
#include "driver/descriptors/usb_pipe.h"
#include "driver/frame/kernel_device.h"
#include "tests/support/driver_machine.h"

struct UsbControlTest : testing_support::DriverMachine {
    std::shared_ptr<sim::SimInterface> device;
    plat::usb::Port* port = nullptr;
    plat::DevNode* node = nullptr;

    // Loads the driver and plugs the product; with `updater` the device
    // starts unconfigured (the firmware updater's mode) and the test drives
    // descriptor reads and configuration itself.
    void plug(const char* product, bool highSpeed = true, bool updater = false) {
        plugInterface(sim::makeProductInterface(product, highSpeed), updater);
    }
    void plugInterface(std::shared_ptr<sim::SimInterface> simulated, bool updater = false) {
        if (updater) setServiceValue(u"FWUPDATER", 1);
        loadDriver();
        device = std::move(simulated);
        ASSERT_TRUE(device);
        prepareDevice();
        port = machine->plug(device);
        node = plat::usb::busNode(port);
        if (updater && kd()) kd()->mFirmwareUpdaterOpen = 0;
    }
    // Runs before the device is plugged (faults, handlers).
    std::function<void()> prepareDevice = [] {};

    RKKernelDevice* kd() { return kernelDeviceOf(plat::pnpTop(node)); }
    RKDevice* dev() { return kd()->m_pDevice; }
    bool started() { return plat::pnpState(node) == plat::DevNodeState::Started; }

    NTSTATUS request(UCHAR direction, UCHAR type, UCHAR recipient, UCHAR bRequest, USHORT value, USHORT index,
                     void* data, ULONG* length, LONG retries = kDefaultRequestRetries, bool force = false,
                     bool suspend = false) {
        KeDispatchLock lock(kd(), "test");
        return deviceRequest(kd(), direction, type, recipient, bRequest, value, index, data, length, suspend, retries,
                             force);
    }
    // Requests in the log with this bRequest that are not standard.
    size_t sent(UCHAR bRequest) {
        return device->countRequests([bRequest](const USB_SETUP_PACKET& s) {
            return (s.bmRequestType & 0x60) != 0 && s.bRequest == bRequest;
        });
    }
    size_t standard(UCHAR bRequest, uint16_t value = 0xFFFF) {
        return device->countRequests([bRequest, value](const USB_SETUP_PACKET& s) {
            return (s.bmRequestType & 0x60) == 0 && s.bRequest == bRequest && (value == 0xFFFF || s.wValue == value);
        });
    }
    // A handler that answers every class and vendor request: IN requests get
    // `answer` bytes of 0xA0, 0xA1, ...; OUT requests take all their bytes.
    void answerRequests(ULONG answer = 0xFFFF) {
        device->setClassVendorHandler([answer](const USB_SETUP_PACKET& s, uint8_t* data, ULONG length) {
            if (!(s.bmRequestType & USB_DIR_IN)) return plat::usb::ControlResult{USBD_STATUS_SUCCESS, length, false};
            ULONG n = answer < length ? answer : length;
            for (ULONG i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
            return plat::usb::ControlResult{USBD_STATUS_SUCCESS, answer == 0xFFFF ? length : answer, false};
        });
    }
    static sim::ControlFault faultOn(UCHAR bRequest, int times, USBD_STATUS status) {
        sim::ControlFault f;
        f.matches = [bRequest](const USB_SETUP_PACKET& s) { return (s.bmRequestType & 0x60) != 0 && s.bRequest == bRequest; };
        f.times = times;
        f.status = status;
        return f;
    }
};
