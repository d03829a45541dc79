// The firmware scan at device start: the version word, the channel counts
// of the products that report them and the firmware name of one vendor's
// products, from a simulated device that answers the firmware request.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/driver/device/usb_control_fixture.h"

namespace {

struct FirmwareScanTest : UsbControlTest {
    void TearDown() override {
        if (port) machine->unplug(port);
        UsbControlTest::TearDown();
    }
    // Answers the firmware request by its length: the 16-byte version
    // record, the 5-byte channel record and the 15-byte name.
    void answerFirmware(std::shared_ptr<sim::SimInterface> simulated) {
        simulated->setClassVendorHandler([](const USB_SETUP_PACKET& s, uint8_t* data, ULONG length) {
            if (s.bRequest != VENDOR_REQ_FIRMWARE_INFO || !(s.bmRequestType & USB_DIR_IN))
                return plat::usb::ControlResult{USBD_STATUS_HALTED, 0, false};
            memset(data, 0, length);
            if (length == 16) {
                const uint8_t version[] = {7, 1, 23};
                memcpy(data, version, sizeof version);
            } else if (length == 5) {
                data[3] = 4;  // output pairs
                data[4] = 3;  // input pairs
            } else if (length == 15) {
                memcpy(data, "FIRMWARE-NAME-X", 15);
            }
            return plat::usb::ControlResult{USBD_STATUS_SUCCESS, length, false};
        });
    }
    void plugAnswering(const char* product) {
        auto simulated = sim::makeProductInterface(product, true);
        answerFirmware(simulated);
        plugInterface(simulated);
        ASSERT_TRUE(started()) << product;
    }
    size_t firmwareRequests(ULONG length) {
        return device->countRequests([length](const USB_SETUP_PACKET& s) {
            return s.bRequest == VENDOR_REQ_FIRMWARE_INFO && s.bmRequestType == 0xC0 && s.wLength == length;
        });
    }
};

TEST_F(FirmwareScanTest, TheVersionWordTakesTheTensAndUnitsOfTheThirdByte) {
    const UCHAR answer[] = {7, 1, 23};
    EXPECT_EQ(firmwareVersionWord(answer), 0x01020307u);
}

TEST_F(FirmwareScanTest, AVendorProductReadsVersionAndNameAndAnotherItsChannelCounts) {
    plugAnswering("PROD_MORLA_P01");
    EXPECT_EQ(dev()->mFirmwareVersion, 0x01020307u);
    EXPECT_STREQ(dev()->mFirmwareName, "FIRMWARE-NAME-X");
    EXPECT_EQ(firmwareRequests(16), 1u);
    EXPECT_EQ(firmwareRequests(15), 1u);
    EXPECT_EQ(firmwareRequests(5), 0u);
    EXPECT_TRUE(log("Scanned Firmware Version is :01020307"));
    machine->unplug(port);
    machine->unloadDriver();

    plugAnswering("PROD_HARLIX_P01");
    EXPECT_EQ(dev()->mFirmwareVersion, 0x01020307u);
    EXPECT_EQ(dev()->mDeviceSpecific.getInputChannels(), 6u);
    EXPECT_EQ(dev()->mDeviceSpecific.getOutputChannels(), 8u);
    EXPECT_EQ(dev()->mFirmwareName[0], 0);
    EXPECT_EQ(firmwareRequests(5), 1u);
    EXPECT_EQ(firmwareRequests(15), 0u);
}

TEST_F(FirmwareScanTest, AClassCompliantDeviceIsNotAsked) {
    plugAnswering("PROD_SORVEL_P03");
    EXPECT_EQ(firmwareRequests(16), 0u);
    EXPECT_EQ(dev()->mFirmwareVersion, 0u);
}

}  // namespace
