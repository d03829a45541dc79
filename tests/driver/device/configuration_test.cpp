// Device start through configuration over simulated interfaces, descriptor
// reads, SELECT_CONFIGURATION with LAST_CONFIG_RESULT, the post-configuration
// waits, deconfiguration, and the hub-port and pipe requests, with nothing
// left in the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/kernel/clock.h"
#include "sim/descriptor_builder.h"
#include "sim/products.h"
#include "tests/driver/device/usb_control_fixture.h"

namespace {

using StartTest = UsbControlTest;

// Each round plugs in a product, checks the configured state from the driver's side and the
// device's, and takes everything down again, so that no round inherits state from the one before.
TEST_F(StartTest, ProductsOfEveryFamilyStartConfigured) {
    struct Case {
        const char* product;
        bool highSpeed;
        // The value the device reports once configured. It is not an index: the last product is
        // configured with value 2.
        uint8_t configurationValue;
        bool isochronous;  // both isochronous data pipes are bound
    } cases[] = {
        {"PROD_V24_P01", true, 1, true},        {"PROD_V24_P01", false, 1, true},
        {"PROD_V05_P01", true, 1, true},        {"PROD_V14_P03", true, 1, true},
        {"PROD_ORVANE_P01", true, 1, false},    {"PROD_MORLA_KM104", true, 1, false},
        {"PROD_QUILSTAD_FIELD_BOX", true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.product) + (c.highSpeed ? " hs" : " fs"));
        // The log checks below search the whole sink, so lines left by the previous product would
        // satisfy them.
        plat::debugSink().clear();
        plug(c.product, c.highSpeed);
        ASSERT_TRUE(started()) << std::hex << plat::pnpStartStatus(node);
        EXPECT_TRUE(kd()->m_bStarted);
        EXPECT_TRUE(kd()->m_bDescriptorsRead);
        EXPECT_EQ(device->currentConfiguration(), c.configurationValue);
        EXPECT_EQ(serviceValue(u"LAST_CONFIG_RESULT"), 0u);
        EXPECT_EQ(serviceValue(u"LAST_CONFIG_RESULT_USBD"), 0u);
        EXPECT_TRUE(log("Configuration Done"));
        EXPECT_TRUE(log("RKDevice::configurationDone in:"));
        ASSERT_NE(kd()->deviceInfo(), nullptr);
        EXPECT_EQ(kd()->deviceInfo()->vendorId, device->vendorId());
        ASSERT_NE(dev()->mSelectedConfiguration, nullptr);
        // The handle is filled in by a successful selection; a configuration that was merely
        // parsed has none.
        EXPECT_NE(dev()->mSelectedConfiguration->handle(), nullptr);
        if (c.isochronous) {
            ASSERT_NE(dev()->mIsocIn.m_pcInPipeIsoc, nullptr);
            ASSERT_NE(dev()->mIsocOut.m_pcOutPipe, nullptr);
            EXPECT_NE(dev()->mIsocIn.m_pcInPipeIsoc->handle(), nullptr);
            // Setting 0 of an audio streaming interface carries no data, so a nonzero setting on
            // the device shows that a streaming setting was really selected and not just chosen in
            // the driver.
            EXPECT_NE(device->alternateSetting(dev()->m_pcOutInterface->number()), 0);
            EXPECT_NE(device->alternateSetting(dev()->m_pcInInterface->number()), 0);
        }
        // The device goes first, so that its stack is gone by the time the driver is unloaded. The
        // other tests that plug in several products keep the same order.
        machine->unplug(port);
        machine->unloadDriver();
    }
}

// A product that needs high speed records a failure at full speed; the three
// products that run on with a failure start without being configured, the
// others fail in the selection.
TEST_F(StartTest, HighSpeedProductAtFullSpeedStartsWithItsFailureRecorded) {
    plug("PROD_MORLA_P07", false);
    ASSERT_TRUE(started());
    EXPECT_TRUE(dev()->hasHardwareFailure());
    // The firmware scan that follows is not sent to a failed device, and a
    // refused request of the firmware protocol is recorded in its turn.
    EXPECT_EQ(dev()->hardwareFailureStatus(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device->countRequests([](const USB_SETUP_PACKET& s) { return s.bRequest == VENDOR_REQ_FIRMWARE_INFO; }),
              0u);
    // The start succeeds, but no configuration was selected: the device still reports 0 and the
    // driver holds no selected configuration.
    EXPECT_EQ(device->currentConfiguration(), 0);
    EXPECT_EQ(dev()->mSelectedConfiguration, nullptr);
    EXPECT_FALSE(log("Create MME Device"));
    machine->unplug(port);
    machine->unloadDriver();

    // This product also records a failure at full speed but is not one of the three exceptions, so
    // the selection refuses with STATUS_INVALID_DEVICE_STATE and the start fails with it.
    plug("PROD_MORLA_KM246", false);
    EXPECT_EQ(plat::pnpState(node), plat::DevNodeState::StartFailed);
    EXPECT_EQ(plat::pnpStartStatus(node), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(log("RKKernelDevice::selectConfiguration - STATUS_INVALID_DEVICE_STATE"));
}

TEST_F(StartTest, StringsAreReadAndIndexZeroIsNot) {
    plug("PROD_V24_P01");
    ASSERT_TRUE(started());
    EXPECT_STREQ(dev()->mManufacturerString, "V24");
    EXPECT_STREQ(dev()->mProductString, "V24 P01");
    EXPECT_STREQ(dev()->mSerialNumberString, "QB17-0001");
    machine->unplug(port);
    machine->unloadDriver();

    // No strings on the device: its display names are the driver's own.
    plug("PROD_V11_LARK_MINIM");
    ASSERT_TRUE(started());
    EXPECT_STREQ(dev()->mManufacturerString, "Taldrin");
    EXPECT_STREQ(dev()->mProductString, "Lark Minim");
    EXPECT_STREQ(dev()->mSerialNumberString, "QB17-0001");
    // For a string request wValue is the type, 3, in the high byte and the index in the low byte.
    // Index 0 is the list of languages and in a descriptor field means that there is no string, so
    // 0x0300 must not be requested.
    EXPECT_EQ(device->countRequests([](const USB_SETUP_PACKET& s) {
                  return s.bRequest == USB_REQUEST_GET_DESCRIPTOR && s.wValue == 0x0300;
              }),
              0u);
}

TEST_F(StartTest, ClockCodeProductWaitsFiveSecondsAfterItsCode) {
    const int64_t before = plat::clockNow();
    plug("PROD_V16_P01");
    ASSERT_TRUE(started());
    // A lower bound, because the rest of the start may take time of its own.
    EXPECT_GE(plat::clockNow() - before, 5000 * plat::kTicksPerMs);
    // The log is held in a local so that the iterators below belong to one container that outlives
    // them.
    auto requests = device->requestLog();
    auto write = std::find_if(requests.begin(), requests.end(), [](const sim::RequestRecord& r) {
        // 0x40 is a vendor request to the device itself, host to device, which picks the write and
        // not a read.
        return r.setup.bmRequestType == 0x40 && r.setup.bRequest == VENDOR_REQ_CLOCK_CODE;
    });
    ASSERT_NE(write, requests.end());
    EXPECT_EQ(write->setup.wValue, 0xF0);
    EXPECT_EQ(write->setup.wIndex, 0x1F0);
    EXPECT_EQ(write->data, std::vector<uint8_t>{129});
    EXPECT_EQ(sent(VENDOR_REQ_CLOCK_CODE_READ), 1u);
}

// The device descriptor cannot be read: the start fails with the transfer's
// status, and after the failed read nothing more is asked of the device (no
// string or configuration descriptor, no configuration).
TEST_F(StartTest, FailedDeviceDescriptorReadFailsTheStartAndAsksNothingMore) {
    // The fault has to be in place before plug(), because the start reads the device descriptor
    // during that call.
    prepareDevice = [this] {
        sim::ControlFault f;
        f.matches = [](const USB_SETUP_PACKET& s) {
            return s.bRequest == USB_REQUEST_GET_DESCRIPTOR && (s.wValue >> 8) == USB_DEVICE_DESCRIPTOR_TYPE;
        };
        // -1 keeps the fault active for every matching request, so a repeated read cannot succeed.
        f.times = -1;
        f.status = USBD_STATUS_DEV_NOT_RESPONDING;
        device->addFault(f);
    };
    plug("PROD_V24_P01");
    EXPECT_EQ(plat::pnpState(node), plat::DevNodeState::StartFailed);
    // The USB status of the transfer appears here as its NTSTATUS counterpart,
    // STATUS_UNSUCCESSFUL; the request log below keeps the original one.
    EXPECT_EQ(plat::pnpStartStatus(node), STATUS_UNSUCCESSFUL);
    const auto requests = device->requestLog();
    const auto failedRead = std::find_if(requests.begin(), requests.end(), [](const sim::RequestRecord& r) {
        return r.setup.bRequest == USB_REQUEST_GET_DESCRIPTOR && (r.setup.wValue >> 8) == USB_DEVICE_DESCRIPTOR_TYPE;
    });
    ASSERT_NE(failedRead, requests.end());
    EXPECT_EQ(failedRead->status, USBD_STATUS_DEV_NOT_RESPONDING);
    // Starts behind the first failed read. Further reads of the device descriptor are allowed, but
    // no other descriptor type.
    for (auto r = failedRead + 1; r != requests.end(); ++r) {
        const uint8_t type = static_cast<uint8_t>(r->setup.wValue >> 8);
        EXPECT_FALSE(r->setup.bRequest == USB_REQUEST_GET_DESCRIPTOR && type != USB_DEVICE_DESCRIPTOR_TYPE)
            << "descriptor type " << int(type) << " asked after the failed read";
        // Bits 5 and 6 of bmRequestType give the kind of request: 0 is standard, 0x20 class and
        // 0x40 vendor. Anything nonzero here would be class or vendor traffic.
        EXPECT_FALSE((r->setup.bmRequestType & 0x60) != 0) << "class or vendor request " << int(r->setup.bRequest);
    }
    EXPECT_EQ(standard(USB_REQUEST_SET_CONFIGURATION, 1), 0u);
}

TEST_F(StartTest, FailedSelectionIsRecordedAndFailsTheStart) {
    prepareDevice = [this] {
        sim::ControlFault f;
        f.matches = [](const USB_SETUP_PACKET& s) {
            // Value 0 unconfigures the device and is let through; just the selection of a real
            // configuration fails.
            return s.bRequest == USB_REQUEST_SET_CONFIGURATION && s.wValue != 0;
        };
        f.times = -1;
        device->addFault(f);
    };
    plug("PROD_V24_P01");
    EXPECT_EQ(plat::pnpState(node), plat::DevNodeState::StartFailed);
    EXPECT_EQ(serviceValue(u"LAST_CONFIG_RESULT"), static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    // The fault sets no status, so it fails with its default, USBD_STATUS_HALTED, which the log
    // prints as C0000000. The C0000001 beside it is STATUS_UNSUCCESSFUL.
    EXPECT_EQ(serviceValue(u"LAST_CONFIG_RESULT_USBD"), static_cast<ULONG>(USBD_STATUS_HALTED));
    EXPECT_TRUE(log("Select configuration failed - ntStatus:C0000001 USBDStatus:C0000000"));
    EXPECT_TRUE(log("USB: Configuration failed C0000001"));
}

// Descriptor reads and configuration driven step by step on a device that
// started unconfigured.
struct ConfigureDeviceTest : UsbControlTest {
    // Calls the driver with the dispatch lock held for the length of the call, as configure() does
    // too. The lock is released before the test looks at the results.
    NTSTATUS readDescriptors() {
        KeDispatchLock lock(kd(), "test");
        return kd()->readDescriptors();
    }
    // Passes the device's own mDeviceSpecific, so a test can change a wait there and have the next
    // configuration use it.
    NTSTATUS configure() {
        KeDispatchLock lock(kd(), "test");
        return configureDevice(kd(), false, dev()->mDeviceSpecific);
    }
    // Counts by requested length, which tells the first fetch of 1033 bytes from a second one at
    // the full size.
    size_t configurationFetches(uint16_t wLength) {
        return device->countRequests([wLength](const USB_SETUP_PACKET& s) {
            return s.bRequest == USB_REQUEST_GET_DESCRIPTOR && (s.wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
                   s.wLength == wLength;
        });
    }
};

// A class-compliant set of more than 1,033 bytes: an output interface with
// many alternates.
std::vector<uint8_t> longConfiguration() {
    sim::DescriptorBuilder b;
    b.interface(0, 0, 1, 1).acHeader({1});
    b.interface(1, 0, 1, 2);
    // Each alternate takes 9 bytes of interface, 7 of general descriptor, 17 of format with three
    // rates, 9 of endpoint and 7 of class-specific endpoint: 49 bytes, or 1470 for the thirty.
    // That is well past 1033, and the packet sizes from 101 to 130 keep the settings distinct.
    for (uint8_t alternate = 1; alternate <= 30; ++alternate) {
        b.interface(1, alternate, 1, 2).asGeneral(1).formatTypeI(2, 24, {44100, 48000, 96000});
        b.audioEndpoint(0x01, 0x09, static_cast<uint16_t>(100 + alternate), 1).classEndpoint(1);
    }
    return b.build();
}

// Builds a simulated device from a catalogue product whose configurations are replaced by the
// given bytes. These are served as they are, so a test can pass malformed ones.
std::shared_ptr<sim::SimInterface> simulated(std::vector<std::vector<uint8_t>> configurations) {
    sim::DescriptorSet set = sim::productDescriptorSet(*findCatalogueEntry("PROD_V43_P01"), true);
    set.configurations = std::move(configurations);
    // Byte 17 of the device descriptor is bNumConfigurations. It has to agree with the list, since
    // it tells the host how many configurations to ask for.
    set.device[17] = static_cast<uint8_t>(set.configurations.size());
    sim::SimIdentity id{"PROD_V43_P01", PROD_V43_P01.vendorId, PROD_V43_P01.productId, 0x0100, true};
    return std::make_shared<sim::SimInterface>(id, set);
}

TEST_F(ConfigureDeviceTest, ALongConfigurationIsFetchedAgainAtItsFullLength) {
    const std::vector<uint8_t> config = longConfiguration();
    ASSERT_GT(config.size(), 1033u);
    plugInterface(simulated({config}), true);
    ASSERT_TRUE(started());
    EXPECT_EQ(readDescriptors(), STATUS_SUCCESS);
    // The first fetch asks for 1033 bytes, which is too few here. The header it brings back states
    // the full length, and the second fetch asks for exactly that.
    EXPECT_EQ(configurationFetches(1033), 1u);
    EXPECT_EQ(configurationFetches(static_cast<uint16_t>(config.size())), 1u);
    ASSERT_EQ(dev()->configurationCount(), 1);
    // Setting 0 is the interface itself and is not counted, so the 31 settings give 30 alternates.
    EXPECT_EQ(dev()->configurationAt(0)->findInterface(1)->alternateCount(), 30);
    EXPECT_EQ(dev()->configurationAt(0)->rawLength(), config.size());
    // A second reading replaces the first.
    EXPECT_EQ(readDescriptors(), STATUS_SUCCESS);
    // The count would be 2 if the second reading had been added to the first.
    EXPECT_EQ(dev()->configurationCount(), 1);
    EXPECT_EQ(configure(), STATUS_SUCCESS);
    EXPECT_EQ(device->currentConfiguration(), 1);
}

// The device answers the whole buffer, more than its wTotalLength: the tree
// and the raw copy end at wTotalLength, so the interface behind it is not seen.
TEST_F(ConfigureDeviceTest, NothingPastTheStatedTotalLengthIsParsed) {
    sim::DescriptorBuilder b;
    b.interface(0, 0, 1, 1).acHeader({1});
    std::vector<uint8_t> config = b.build();
    const size_t stated = config.size();
    sim::DescriptorBuilder behind;
    behind.interface(1, 0, 1, 2);
    const std::vector<uint8_t> trailing = behind.build();
    // Skips the nine bytes of the second configuration header. The first header is left as it was,
    // so its wTotalLength does not cover the appended interface.
    config.insert(config.end(), trailing.begin() + 9, trailing.end());  // its interface, not its header
    ASSERT_GT(config.size(), stated);
    plugInterface(simulated({config}), true);
    ASSERT_TRUE(started());
    EXPECT_EQ(readDescriptors(), STATUS_SUCCESS);
    ASSERT_EQ(dev()->configurationCount(), 1);
    USBConfiguration* c = dev()->configurationAt(0);
    EXPECT_EQ(c->totalLength(), stated);
    EXPECT_EQ(c->interfaceCount(), 1);
    EXPECT_EQ(c->findInterface(1), nullptr);
    EXPECT_EQ(c->rawLength(), stated);
}

TEST_F(ConfigureDeviceTest, ConfigurationsThatCannotBeReadWholeAreSkipped) {
    const std::vector<uint8_t> config = longConfiguration();
    const std::vector<uint8_t> tiny = {9, 2, 9};  // not even wTotalLength
    prepareDevice = [this, size = config.size()] {
        sim::ControlFault f;  // the second fetch of configuration 0 fails
        // 0x0200 is configuration type 2 with index 0. Matching the length as well lets the first
        // fetch of 1033 bytes succeed, so that the failure hits the fetch of the full length.
        f.matches = [size](const USB_SETUP_PACKET& s) {
            return s.bRequest == USB_REQUEST_GET_DESCRIPTOR && s.wValue == 0x0200 && s.wLength == size;
        };
        f.times = -1;
        device->addFault(f);
    };
    plugInterface(simulated({config, tiny, sim::productDescriptorSet(*findCatalogueEntry("PROD_V24_P01"), true)
                                               .configurations[0]}),
                  true);
    ASSERT_TRUE(started());
    EXPECT_EQ(readDescriptors(), STATUS_SUCCESS);
    // Configurations 0 and 1 are dropped without failing the reading, so the driver's list is
    // shorter than the device's, and its index 0 is the device's index 2.
    ASSERT_EQ(dev()->configurationCount(), 1);
    EXPECT_EQ(dev()->configurationAt(0)->numInterfaces(), 3);
    EXPECT_TRUE(kd()->m_bDescriptorsRead);
}

TEST_F(ConfigureDeviceTest, ConfigurationNeedsTheDescriptorsAndStopsForADeviceThatIsGone) {
    plug("PROD_V24_P01", true, true);
    ASSERT_TRUE(started());
    // Before the descriptors are read there is no configuration to choose, so the call is refused
    // and no request reaches the device.
    EXPECT_EQ(configure(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(standard(USB_REQUEST_SET_CONFIGURATION), 0u);
    EXPECT_EQ(readDescriptors(), STATUS_SUCCESS);
    // The descriptors are there now, so this recorded status alone stops the configuration, and it
    // is returned unchanged.
    dev()->onHardwareDeviceFailure(STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(configure(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(standard(USB_REQUEST_SET_CONFIGURATION), 0u);
}

TEST_F(ConfigureDeviceTest, ARecordedFailureRefusesTheSelectionExceptForThreeProducts) {
    struct Case {
        const char* product;
        NTSTATUS status;
    } cases[] = {{"PROD_V24_P01", STATUS_INVALID_DEVICE_STATE}, {"PROD_MORLA_P03", STATUS_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        plug(c.product, true, true);
        ASSERT_TRUE(started());
        EXPECT_EQ(readDescriptors(), STATUS_SUCCESS);
        // A failure other than a missing device: it leads to STATUS_INVALID_DEVICE_STATE rather
        // than to its own status.
        dev()->onHardwareDeviceFailure(STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(configure(), c.status);
        // Nothing is sent for either product. The success of PROD_MORLA_P03 means that the driver
        // carries on, not that the device was configured.
        EXPECT_EQ(standard(USB_REQUEST_SET_CONFIGURATION), 0u);
        machine->unplug(port);
        machine->unloadDriver();
    }
}

TEST_F(ConfigureDeviceTest, FailedSelectionResetsTheSettingsAndChoosesAgain) {
    // Stored before plug(), because the driver takes its stream format from the settings while it
    // starts.
    setServiceValue(u"Frequency", 48000, u"Parameters");
    plug("PROD_V24_P01", true, true);
    ASSERT_TRUE(started());
    EXPECT_EQ(readDescriptors(), STATUS_SUCCESS);
    EXPECT_EQ(dev()->getStreamFormat().Frequency, 48000u);
    // The number of times is left at its default, so the fault is used up by one request and the
    // second configure() gets through.
    sim::ControlFault f;
    f.matches = [](const USB_SETUP_PACKET& s) { return s.bRequest == USB_REQUEST_SET_CONFIGURATION; };
    f.status = USBD_STATUS_DEV_NOT_RESPONDING;
    device->addFault(f);
    EXPECT_EQ(configure(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(serviceValue(u"LAST_CONFIG_RESULT_USBD"), static_cast<ULONG>(USBD_STATUS_DEV_NOT_RESPONDING));
    // The stored 48000 Hz gives way to the default of 44100, so a setting that the device may have
    // refused is not tried again.
    EXPECT_EQ(dev()->getStreamFormat().Frequency, 44100u);
    EXPECT_EQ(dev()->mSelectedConfiguration, nullptr);
    EXPECT_NE(dev()->m_pcOutInterface, nullptr);  // chosen again for the default format
    // The next attempt succeeds and records it.
    EXPECT_EQ(configure(), STATUS_SUCCESS);
    EXPECT_EQ(serviceValue(u"LAST_CONFIG_RESULT"), 0u);
}

TEST_F(ConfigureDeviceTest, WaitAfterTheFirstSelectionIsCappedAndTakenOnce) {
    struct Case {
        const char* product;
        // The product's initial wait in milliseconds, expected before the first selection is
        // reported complete.
        ULONG wait;
    } cases[] = {{"PROD_MORLA_P05", 150}, {"PROD_ORVANE_P05", 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        plug(c.product, true, true);
        ASSERT_TRUE(started());
        EXPECT_EQ(readDescriptors(), STATUS_SUCCESS);
        // Set after the descriptors are read, and far above the limit: 5000 is cut to 2000, as the
        // log line below shows.
        dev()->mDeviceSpecific.mMilliSecsWaitAfterConfig = 5000;
        int64_t before = plat::clockNow();
        plat::debugSink().clear();
        EXPECT_EQ(configure(), STATUS_SUCCESS);
        EXPECT_TRUE(log("mMilliSecsWaitAfterConfigInitial:" + std::to_string(c.wait)));
        EXPECT_TRUE(log("mMilliSecsWaitAfterConfig:2000"));
        // For the first product this is 150 + 2000 + 50 = 2200 ms, for the second 600 + 2000 + 50
        // = 2650 ms.
        EXPECT_GE(plat::clockNow() - before, static_cast<int64_t>(c.wait + 2000 + 50) * plat::kTicksPerMs);
        // Without clearing, the initial wait logged by the first call would still be found after
        // the second.
        plat::debugSink().clear();
        before = plat::clockNow();
        EXPECT_EQ(configure(), STATUS_SUCCESS);
        EXPECT_FALSE(log("mMilliSecsWaitAfterConfigInitial"));
        // The second selection on the same device leaves out the initial wait, so it has to finish
        // below the first total.
        EXPECT_LT(plat::clockNow() - before, static_cast<int64_t>(c.wait + 2000 + 50) * plat::kTicksPerMs);
        machine->unplug(port);
        machine->unloadDriver();
    }
}

TEST_F(ConfigureDeviceTest, TheInterfaceListHoldsAtMostTwentyInterfaces) {
    sim::DescriptorBuilder b;
    // Twenty-five interfaces with one setting each, five more than the list for the selection can
    // hold.
    for (uint8_t number = 0; number < 25; ++number) b.interface(number, 0, 0xFF, 0);
    plugInterface(simulated({b.build()}), true);
    ASSERT_TRUE(started());
    EXPECT_EQ(readDescriptors(), STATUS_SUCCESS);
    EXPECT_EQ(configure(), STATUS_SUCCESS);
    USBConfiguration* configuration = dev()->configurationAt(0);
    ASSERT_EQ(configuration->interfaceCount(), 25);
    int bound = 0;
    // Adds 1 for each interface that received a handle. The selection succeeds with twenty, and
    // the other five stay parsed but have no handle.
    for (int i = 0; i < 25; ++i) bound += configuration->interfaceAt(i)->handle() != nullptr;
    EXPECT_EQ(bound, 20);
}

// Begins with a configured device and an empty request log, so the counts in these tests cover
// just the requests that the tests themselves cause.
struct PortTest : UsbControlTest {
    void SetUp() override {
        UsbControlTest::SetUp();
        plug("PROD_V24_P01");
        // A failed assertion in SetUp() keeps the test body from running, so the tests can use the
        // device without checking again.
        ASSERT_TRUE(started());
        device->clearRequestLog();
    }
};

TEST_F(PortTest, DeconfigureUnconfiguresTheDeviceAndForgetsEveryChoice) {
    {
        // The inner scope releases the dispatch lock before the results are checked.
        KeDispatchLock lock(kd(), "test");
        EXPECT_EQ(kd()->deconfigureDevice(), STATUS_SUCCESS);
    }
    // SET_CONFIGURATION with value 0 returns the device to its unconfigured state; the driver's
    // pointers to the selected configuration, pipes and interfaces are then cleared.
    EXPECT_EQ(standard(USB_REQUEST_SET_CONFIGURATION, 0), 1u);
    EXPECT_EQ(device->currentConfiguration(), 0);
    EXPECT_FALSE(kd()->m_bStarted);
    EXPECT_EQ(dev()->mSelectedConfiguration, nullptr);
    EXPECT_EQ(dev()->mIsocOut.m_pcOutPipe, nullptr);
    EXPECT_EQ(dev()->m_pcInInterface, nullptr);
}

TEST_F(PortTest, ResetAndReconfigureGoesThroughTheHubPort) {
    ULONG flags = 0;
    {
        KeDispatchLock lock(kd(), "test");
        EXPECT_EQ(kd()->getPortStatus(&flags), STATUS_SUCCESS);
        EXPECT_EQ(flags, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
        // Taken before the reset for comparison. The pipe is looked up again afterwards, since the
        // reset clears and remakes the driver's choices.
        USBD_PIPE_HANDLE old = dev()->mIsocOut.m_pcOutPipe->handle();
        EXPECT_EQ(kd()->resetAndReconfigure(), STATUS_SUCCESS);
        ASSERT_NE(dev()->mIsocOut.m_pcOutPipe, nullptr);
        EXPECT_NE(dev()->mIsocOut.m_pcOutPipe->handle(), old);
    }
    EXPECT_EQ(device->resets(), 1);
    EXPECT_EQ(device->currentConfiguration(), 1);
    // The request log was emptied after the start, so this one request is the selection that
    // follows the reset.
    EXPECT_EQ(standard(USB_REQUEST_SET_CONFIGURATION, 1), 1u);
    EXPECT_EQ(standard(USB_REQUEST_GET_DESCRIPTOR), 1u);  // only the connected check
}

TEST_F(PortTest, PipesAreAbortedAndResetByTheirHandlesAndAStaleHandleIsRefused) {
    KeDispatchLock lock(kd(), "test");
    // Kept in a local because deconfigure() below clears the driver's own pointer. The pipe object
    // itself belongs to the parsed configuration, which stays.
    USBPipe* in = dev()->mIsocIn.m_pcInPipeIsoc;
    EXPECT_EQ(kd()->abortAudioPipes(), STATUS_SUCCESS);
    EXPECT_EQ(resetPipe(in, kd()->m_pLowerDriver), STATUS_SUCCESS);
    EXPECT_EQ(device->countRequests([in](const USB_SETUP_PACKET& s) {
                  // Resetting a pipe sends CLEAR_FEATURE to the endpoint: 0x02 is a standard
                  // request with an endpoint as recipient, and wIndex carries its address. It is
                  // sent once, so the abort before it caused none.
                  return s.bmRequestType == 0x02 && s.bRequest == USB_REQUEST_CLEAR_FEATURE && s.wIndex == in->address();
              }),
              1u);
    // A null pipe counts as nothing to abort and succeeds.
    EXPECT_EQ(kd()->abortPipe(nullptr, kd()->m_pLowerDriver), STATUS_SUCCESS);
    kd()->deconfigure();
    // The pipe object keeps the handle of the configuration that is gone.
    EXPECT_FALSE(NT_SUCCESS(kd()->abortPipe(in, kd()->m_pLowerDriver)));
}

TEST_F(PortTest, CyclePortReEnumeratesTheDeviceOnANewStack) {
    // Needed to make the call. The cycle takes this stack down, so the pointer must not be used
    // once the bus has settled.
    RKKernelDevice* old = kd();
    EXPECT_EQ(old->cyclePort(), STATUS_SUCCESS);
    // The removal and the new arrival are complete after this; the port list and the nodes are
    // read no earlier.
    plat::usb::busSettle();
    auto ports = plat::usb::busPorts();
    // The old port remains in the list at index 0 and the new one follows at index 1.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_TRUE(plat::pnpIsGone(node));
    // The fixture's node and port have to move to the new stack, because started() and kd() would
    // otherwise still look at the old one.
    node = plat::usb::busNode(ports[1]);
    port = ports[1];
    ASSERT_TRUE(started());
    // The simulated device is the same object on both stacks, so its reset count and configuration
    // carry across the cycle.
    EXPECT_EQ(device->resets(), 1);
    EXPECT_EQ(device->currentConfiguration(), 1);
    EXPECT_NE(kd()->m_pDevice->mIsocOut.m_pcOutPipe, nullptr);
}

}  // namespace
