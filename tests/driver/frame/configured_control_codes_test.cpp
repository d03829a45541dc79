// The control codes that answer from a configured device: its strings, its
// description record and ids, the bus speed, vendor requests passed through,
// and the port cycle.
#include <gtest/gtest.h>

#include "common/control_interface.h"
#include "common/descriptor_snapshot.h"
#include "common/device_descriptor_record.h"
#include "common/device_settings.h"
#include "tests/support/driver_machine.h"

namespace {

// Every test starts with a simulated default device plugged in and started, and a file open on the
// top of its device stack. Requests go through send in kernel mode and are answered into locals of
// the test. The port and file members belong to the teardown as well, so a test that replaces the
// device must update both.
struct ConfiguredControlTest : testing_support::DriverMachine {
    std::shared_ptr<sim::SimInterface> device;
    plat::usb::Port* port = nullptr;
    PFILE_OBJECT file = nullptr;

    void SetUp() override {
        DriverMachine::SetUp();
        loadDriver();
        device = sim::makeDefaultInterface();
        port = machine->plug(device);
        // The device must have started before the open; otherwise the codes would not be answered
        // from a configured device.
        ASSERT_EQ(plat::pnpState(plat::usb::busNode(port)), plat::DevNodeState::Started);
        ASSERT_EQ(plat::ioCreateFile(plat::pnpTop(plat::usb::busNode(port)), u"", KernelMode, &file), STATUS_SUCCESS);
    }
    void TearDown() override {
        // The file is closed before the unplug, so no handle is left to hold up the removal. It is
        // null when a test has closed it already.
        if (file) plat::ioCloseFile(file);
        machine->unplug(port);
        DriverMachine::TearDown();
    }
    NTSTATUS send(ULONG code, void* in, ULONG inLength, void* out, ULONG outLength, ULONG_PTR* answered) {
        return plat::ioDeviceControl(file, code, in, inLength, out, outLength, answered, KernelMode);
    }
};

TEST_F(ConfiguredControlTest, StringsAreTheDevicesOwnCutToTheBuffer) {
    char text[64] = {};
    ULONG_PTR n = 0;
    ASSERT_EQ(send(RKIOCTL_GET_PRODUCT_STRING, nullptr, 0, text, sizeof text, &n), STATUS_SUCCESS);
    EXPECT_STREQ(text, "V24 P01");
    // The count includes the terminator: seven characters and a zero.
    EXPECT_EQ(n, 8u);
    ASSERT_EQ(send(RKIOCTL_GET_MANUFACTURER_STRING, nullptr, 0, text, sizeof text, &n), STATUS_SUCCESS);
    EXPECT_STREQ(text, "V24");
    // A buffer shorter than the text gets it cut and terminated.
    char small[4];
    ASSERT_EQ(send(RKIOCTL_GET_PRODUCT_STRING, nullptr, 0, small, sizeof small, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(small, "V24");
    char one[1] = {'x'};
    // With room for one byte only the terminator fits, and it has to replace the x.
    ASSERT_EQ(send(RKIOCTL_GET_PRODUCT_STRING, nullptr, 0, one, 1, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(one[0], 0);
}

TEST_F(ConfiguredControlTest, IdentityRecordsAndBusSpeed) {
    DeviceDescriptorRecord ids{};
    ULONG_PTR n = 0;
    ASSERT_EQ(send(RKIOCTL_GET_DEVICE_IDS, nullptr, 0, &ids, sizeof ids, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(ids.idVendor, device->vendorId());
    EXPECT_EQ(ids.idProduct, device->productId());
    // The 7 is neither possible answer, so a 1 afterwards must have come from the driver.
    ULONG high = 7;
    ASSERT_EQ(send(RKIOCTL_GET_HIGH_SPEED, nullptr, 0, &high, sizeof high, &n), STATUS_SUCCESS);
    EXPECT_EQ(high, 1u);
    auto record = std::make_unique<DescriptorSnapshot>();
    ASSERT_EQ(send(RKIOCTL_GET_DEVICE_DESCRIPTION, nullptr, 0, record.get(), sizeof *record, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, sizeof(DescriptorSnapshot));
    DeviceSettings settings{};
    ASSERT_EQ(send(RKIOCTL_GET_STREAM_FORMAT, nullptr, 0, &settings, sizeof settings, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 76u);
    EXPECT_NE(settings.mStreamFormat.Frequency, 0u);
}

TEST_F(ConfiguredControlTest, AVendorRequestFromTheDeviceAnswersHeaderAndData) {
    // The simulated device stalls everything but the IN request 0x56 and returns at most 8 bytes,
    // fewer than the 16 asked for below.
    device->setClassVendorHandler([](const USB_SETUP_PACKET& s, uint8_t* data, ULONG length) {
        if (s.bRequest != 0x56 || !(s.bmRequestType & USB_DIR_IN)) return plat::usb::ControlResult{USBD_STATUS_HALTED, 0, false};
        ULONG n = length < 8 ? length : 8;
        for (ULONG i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0x10 + i);
        return plat::usb::ControlResult{USBD_STATUS_SUCCESS, n, false};
    });
    uint8_t buffer[24] = {};
    // 0xC0 is a vendor request to the device with data coming in. The same buffer carries the
    // 8-byte header in and the answer out, so the data starts at byte 8 and ends at byte 15 with
    // 0x10 + 7.
    VENDOR_OR_CLASS_REQUEST header{0xC0, 0x56, 0, 0, 16};
    memcpy(buffer, &header, sizeof header);
    ULONG_PTR n = 0;
    ASSERT_EQ(send(RKIOCTL_STD_VENDOR_REQUEST, buffer, sizeof header, buffer, 8 + 16, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, 16u);  // the header and the 8 bytes received
    EXPECT_EQ(buffer[8], 0x10);
    EXPECT_EQ(buffer[15], 0x17);
    // A standard request is refused before the device sees it.
    VENDOR_OR_CLASS_REQUEST standard{0x80, USB_REQUEST_GET_STATUS, 0, 0, 2};
    memcpy(buffer, &standard, sizeof standard);
    // The refusal alone could also come from the device; the unchanged length of its request log
    // shows that nothing was sent.
    size_t before = device->requestLog().size();
    EXPECT_EQ(send(RKIOCTL_STD_VENDOR_REQUEST, buffer, sizeof standard, buffer, 8 + 2, &n), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device->requestLog().size(), before);
}

TEST_F(ConfiguredControlTest, CyclePortReEnumeratesTheDevice) {
    ULONG_PTR n = 0;
    EXPECT_EQ(send(RKIOCTL_CYCLE_PORT, nullptr, 0, nullptr, 0, &n), STATUS_SUCCESS);
    // The old device's removal cannot finish while a handle is open, so the file is closed before
    // the bus settles. Clearing the pointer keeps the teardown from closing it twice.
    plat::ioCloseFile(file);
    file = nullptr;
    plat::usb::busSettle();
    auto ports = plat::usb::busPorts();
    // The bus still lists the old port next to the new one: the first entry is gone and the second
    // is the device enumerated again after one reset.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_TRUE(plat::pnpIsGone(plat::usb::busNode(ports[0])));
    EXPECT_EQ(plat::pnpState(plat::usb::busNode(ports[1])), plat::DevNodeState::Started);
    EXPECT_EQ(device->resets(), 1);
    // The teardown unplugs whatever port names, which must now be the live one.
    port = ports[1];
}

}  // namespace
