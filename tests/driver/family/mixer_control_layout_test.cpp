// The per-device mixer control layout on simulated products: what the
// builder reads for each product row, what applying a client's layout sends
// (with the driver's structure, whatever the client wrote), the retry and
// give-up of failed reads, selections that are put back, the monitoring and
// routing switches, the restart of the docking product, and the stored
// layout merged at the next configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/mixer_control_layout.h"
#include "driver/device/settings_store.h"
#include "driver/family/mixer_control_layout.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/ke_registry.h"
#include "tests/driver/device/usb_control_fixture.h"
#include "tests/driver/frame/open_files_fixture.h"

namespace {

// Setup packet request types: bit 7 set means device to host, 0x20 is a class request, 0x40 a
// vendor request, and the low 1 addresses an interface. So 0xA1 is 0x80 + 0x20 + 0x01.
constexpr uint8_t kClassInterfaceIn = 0xA1;
constexpr uint8_t kClassInterfaceOut = 0x21;
constexpr uint8_t kVendorInterfaceOut = 0x41;
constexpr uint8_t kVendorInterfaceIn = 0xC1;

// Adds to the plugged product two ways into the layout code, building one directly and applying
// one, plus counters over the request log. The counters cover the whole log, so a test clears it
// right before the step it measures.
struct MixerLayoutTest : UsbControlTest {
    // A test that unplugs its device and does not plug another sets port to null, so the device is
    // not unplugged a second time here.
    void TearDown() override {
        if (port) machine->unplug(port);
        UsbControlTest::TearDown();
    }
    // Loads the driver as well, so a test that plugs a second product first unplugs the old one
    // and unloads the driver.
    void plugProduct(const char* product) {
        plug(product);
        ASSERT_TRUE(started()) << product;
    }
    // Runs the builder again on the configured device, apart from the layout the device object
    // already keeps, so a test can change the simulated mixer first and see fresh reads.
    MixerControlLayout build() {
        MixerControlLayout layout;
        // The record starts as 0x5A bytes, so a zero in the result was written by the builder and
        // is not left over from the caller.
        memset(&layout, 0x5A, sizeof layout);
        KeDispatchLock lock(kd(), "test");
        const RKDeviceId id = dev()->deviceId();
        buildMixerControlLayout(kd(), id.mVendorId, id.mProductId, layout);
        return layout;
    }
    // The record goes in by reference because the driver answers in it: refused selections are put
    // back, the structure is restored and the result is set. The lock is held as the driver's own
    // callers hold it.
    void setLayout(MixerControlLayout& record) {
        KeDispatchLock lock(kd(), "test");
        dev()->setMixerLayout(record);
    }
    // 0x81, 0x82 and 0x83 are the audio class requests GET_CUR, GET_MIN and GET_MAX.
    size_t classReads() {
        return device->countRequests([](const USB_SETUP_PACKET& s) {
            return s.bmRequestType == kClassInterfaceIn && s.bRequest >= 0x81 && s.bRequest <= 0x83;
        });
    }
    // Request 0x01 is SET_CUR. For a feature unit the value holds the control in its high byte and
    // the channel in its low byte, and the index holds the unit in its high byte.
    size_t writesTo(uint8_t type, uint16_t value, uint16_t index) {
        return device->countRequests([=](const USB_SETUP_PACKET& s) {
            return s.bmRequestType == type && s.bRequest == 0x01 && s.wValue == value && s.wIndex == index;
        });
    }
    size_t classWrites() {
        return device->countRequests([](const USB_SETUP_PACKET& s) { return s.bmRequestType == kClassInterfaceOut; });
    }
    // The data of the last request with this setup.
    std::vector<uint8_t> lastData(uint8_t type, uint16_t value, uint16_t index) {
        // The log is walked to its end and each match replaces the one before. The result stays
        // empty when no such request was sent, so comparing it with a byte also proves that the
        // request exists.
        std::vector<uint8_t> data;
        for (const sim::RequestRecord& r : device->requestLog())
            if (r.setup.bmRequestType == type && r.setup.wValue == value && r.setup.wIndex == index) data = r.data;
        return data;
    }
    // A change that was adopted is told through this notification, and its debug line is what the
    // tests count. The sink is cleared before each step that is measured.
    size_t notifications() { return plat::debugSink().count("RKDevice::stcNotify what:16 value:0\n"); }
};

// Per row: the groups as built, and the reads on the wire (GET_CUR, GET_MIN
// and GET_MAX per volume channel, GET_CUR per mute, per selector read).
TEST_F(MixerLayoutTest, EachProductRowIsBuiltFromTheDevicesCurrentValues) {
    // The read count follows from the controls. PROD_SORVEL_P03 has four of two channels, each
    // channel read three times, and one mute each: 4 x 2 x 3 + 4 = 28.
    struct Row {
        const char* product;
        uint32_t outputs, inputs, monitors;
        uint32_t inputIndependent;
        uint16_t inputSelector;
        size_t reads;
        uint32_t monitoringSwitch, asioControlled, monitoringOn;
    };
    const Row rows[] = {
        {"PROD_SORVEL_P03", 2, 2, 0, 1, 0, 28, 0, 0, 0},
        {"PROD_ORVANE_P13", 2, 1, 0, 1, 0, 15, 0, 0, 0},
        {"PROD_V34_P01", 1, 2, 2, 0, 0x0800, 30, 0, 0, 0},
        {"PROD_V17_P01", 1, 3, 0, 0, 0x0C00, 21, 0, 0, 0},
        {"PROD_V12_P01", 1, 0, 0, 0, 0, 1, 0, 0, 0},
        {"PROD_V26_DOCKIT", 0, 2, 0, 0, 0, 0, 0, 0, 0},
        {"PROD_V24_P01", 0, 0, 0, 0, 0, 0, 1, 1, 0},
        {"PROD_V06_P01", 1, 0, 0, 0, 0, 1, 1, 0, 1},
        {"PROD_V41_P01", 0, 0, 0, 0, 0, 0, 0, 0, 0},  // no row
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.product);
        plugProduct(row.product);
        // Configuration has already built a layout and sent its reads; they are dropped so that
        // just the build below is counted.
        device->clearRequestLog();
        const MixerControlLayout layout = build();
        EXPECT_EQ(layout.output.count, row.outputs);
        EXPECT_EQ(layout.input.count, row.inputs);
        EXPECT_EQ(layout.monitor.count, row.monitors);
        EXPECT_EQ(layout.input.independent, row.inputIndependent);
        EXPECT_EQ(layout.input.selectorIndex, row.inputSelector);
        EXPECT_EQ(classReads(), row.reads);
        EXPECT_EQ(layout.monitoringSwitch, row.monitoringSwitch);
        EXPECT_EQ(layout.monitoringAsioControlled, row.asioControlled);
        EXPECT_EQ(layout.monitoringOn, row.monitoringOn);
        // The OR is zero only if each part is zero, which the 0x5A fill rules out unless the
        // builder cleared them.
        EXPECT_EQ(layout.reserved0[0] | layout.reserved1[0] | layout.loadedFromRegistry | layout.result, 0);
        // With nothing to control, the whole record must be zero, including fields no other check
        // looks at.
        if (!row.outputs && !row.inputs && !row.monitoringSwitch) {
            MixerControlLayout zero{};
            EXPECT_EQ(memcmp(&layout, &zero, sizeof zero), 0);
        }
        machine->unplug(port);
        port = nullptr;
        machine->unloadDriver();
    }
}

TEST_F(MixerLayoutTest, ReadValuesLandInTheirChannelsAndTheSelectorBecomesOneHot) {
    plugProduct("PROD_V17_P01");
    // The simulated mixer is addressed by unit and channel, with channel 0 as the master. Unit
    // channel 2 therefore lands in volumes[1], while a master-only control keeps its value in
    // volumes[0].
    device->mixer().setVolume(2, 2, -512);  // "Output" channel 1
    device->mixer().setMute(2, 0, 1);
    device->mixer().setVolume(10, 0, -256);  // "S/PDIF", the master channel
    device->mixer().setSelectedInput(12, 3);
    const MixerControlLayout layout = build();
    const MixerControl& output = layout.output.controls[0];
    EXPECT_STREQ(output.name, "Output");
    EXPECT_EQ(output.volumeIndex, 0x0200);
    EXPECT_EQ(output.volumes[0].current, 0);
    EXPECT_EQ(output.volumes[1].current, -512);
    EXPECT_EQ(output.volumes[1].minimum, sim::MixerUnits::kVolumeMinimum);
    EXPECT_EQ(output.volumes[1].maximum, sim::MixerUnits::kVolumeMaximum);
    EXPECT_EQ(output.muteValue, 1);
    const MixerControl& spdif = layout.input.controls[1];
    EXPECT_EQ(spdif.channels, kMixerMasterOnly);
    EXPECT_EQ(spdif.volumes[0].current, -256);
    // The slots past the one channel are not read, yet they are zero and not 0x5A, so the builder
    // clears the record before it fills it.
    EXPECT_EQ(spdif.volumes[1].minimum, 0);  // channel 0 only
    EXPECT_EQ(spdif.mutePresent, 0u);
    // The device answers with a number counted from 1, the layout holds one bit: input 3 becomes 1
    // << 2 = 0x04.
    EXPECT_EQ(layout.input.selection, 0x04);
    // A selector answer outside 1 to 8 is no selection.
    device->mixer().setSelectedInput(12, 9);
    EXPECT_EQ(build().input.selection, 0);
}

TEST_F(MixerLayoutTest, TheFirstChannelShiftsTheFeatureUnitChannels) {
    plugProduct("PROD_ORVANE_P13");
    // Slot 0 of a control whose first channel is 1 maps to unit channel 0 + 1 + 1 = 2, so that is
    // where the value is planted.
    device->mixer().setVolume(4, 2, -768);  // "HP 3+4": one channel, first 1
    const MixerControlLayout layout = build();
    EXPECT_STREQ(layout.output.controls[1].name, "HP 3+4");
    EXPECT_EQ(layout.output.controls[1].firstChannel, 1);
    EXPECT_EQ(layout.output.controls[1].volumes[0].current, -768);
}

TEST_F(MixerLayoutTest, AReadThatKeepsFailingIsGivenUpAfterAHundredRequestsOfSixAttempts) {
    plugProduct("PROD_SORVEL_P03");
    // A value other than 0 on the device, so that the 0 found in the layout later shows that this
    // read never delivered.
    device->mixer().setVolume(4, 1, -300);
    sim::ControlFault fault;
    fault.matches = [](const USB_SETUP_PACKET& s) {
        // Hits a single read: the current volume (control 2) of channel 1 in unit 4. The minimum
        // and maximum of the same channel still answer.
        return s.bmRequestType == kClassInterfaceIn && s.bRequest == 0x81 && s.wValue == 0x0201 && s.wIndex == 0x0400;
    };
    // The fault does not run out; with a finite count a later retry could succeed and the read
    // would not be given up.
    fault.times = -1;
    fault.status = USBD_STATUS_DEV_NOT_RESPONDING;
    device->addFault(fault);
    device->clearRequestLog();
    const MixerControlLayout layout = build();
    EXPECT_EQ(device->countRequests(fault.matches), 600u);
    EXPECT_EQ(layout.output.controls[0].volumes[0].current, 0);  // as the builder left it
    EXPECT_EQ(layout.output.controls[0].volumes[0].minimum, sim::MixerUnits::kVolumeMinimum);
    EXPECT_EQ(layout.output.controls[1].volumes[0].current, 0);
    // The other 27 reads are each sent once, so the build goes on after the lost one: 28 - 1 + 600
    // = 627. Giving up does not mark the hardware as failed either.
    EXPECT_EQ(classReads(), 28u - 1u + 600u);
    EXPECT_FALSE(dev()->hasHardwareFailure());
}

TEST_F(MixerLayoutTest, AClientLayoutIsAppliedWithTheDriversOwnStructure) {
    plugProduct("PROD_SORVEL_P03");
    MixerControlLayout record = dev()->mixerLayout();
    // From here the record mixes the two kinds of fields. The volume and the mute are the client's
    // to set; names, unit indexes, channel ranges and counts describe the device and must not be
    // taken over.
    MixerControl& hp = record.output.controls[0];
    hp.volumes[0].current = -1024;
    strcpy(hp.name, "evil");
    hp.volumeIndex = hp.muteIndex = 0x6300;
    hp.channels = 8;
    hp.firstChannel = 5;
    hp.muteValue = 1;
    record.output.count = 8;
    record.output.independent = 0;
    record.output.selectorIndex = 0x6400;
    record.syncSourceCount = 8;
    strcpy(record.syncNames[0], "evil");
    device->clearRequestLog();
    plat::debugSink().clear();
    setLayout(record);
    EXPECT_EQ(device->mixer().volume(4, 1), -1024);
    EXPECT_EQ(device->mixer().mute(4), 1);
    // The planted indexes 0x6300 and 0x6400 would address units 0x63 and 0x64, so no request at or
    // above 0x63 means that neither was used.
    EXPECT_EQ(device->countRequests([](const USB_SETUP_PACKET& s) { return (s.wIndex >> 8) >= 0x63; }), 0u);
    // The low byte of the value is the channel. Eight channels starting at 5 would have pushed it
    // past 2, the last channel of these controls.
    EXPECT_EQ(device->countRequests([](const USB_SETUP_PACKET& s) { return (s.wValue & 0xFF) > 2; }), 0u);
    // The caller's record is corrected too, so it can be sent again as it is.
    EXPECT_STREQ(record.output.controls[0].name, "HP 1+2");
    EXPECT_EQ(record.output.controls[0].channels, 2);
    EXPECT_EQ(record.output.controls[0].firstChannel, 0);
    EXPECT_EQ(record.output.count, 2u);
    EXPECT_EQ(record.output.independent, 1u);
    EXPECT_EQ(record.syncSourceCount, 0u);
    EXPECT_EQ(record.syncNames[0][0], 0);
    EXPECT_EQ(record.result, 0u);
    // Adopted, saved and told.
    EXPECT_EQ(dev()->mixerLayout().output.controls[0].volumes[0].current, -1024);
    EXPECT_STREQ(dev()->mixerLayout().output.controls[0].name, "HP 1+2");
    EXPECT_EQ(notifications(), 1u);
    KeUnicodeString path;
    ASSERT_TRUE(mixerLayoutKeyPath(path, kParametersKeyPathWithBackslash, PROD_SORVEL_P03.vendorId,
                                   PROD_SORVEL_P03.productId));
    // Stored as a sign-extended DWORD: -1024 is -0x400, hence 0xFFFFFC00. The name carries the
    // group, the control's index in it and the channel slot.
    EXPECT_EQ(registryGetLong(path.buffer(), u"Out0Volume0", 0), 0xFFFFFC00u);
    EXPECT_EQ(registryGetLong(path.buffer(), u"Out0Mute", 0), 1u);
    EXPECT_EQ(registryGetLong(path.buffer(), u"Version", 0), kMixerLayoutVersion);
    path.free();
}

TEST_F(MixerLayoutTest, AnUnchangedLayoutStillRewritesEveryVolumeButNoMuteAndChangesNothing) {
    plugProduct("PROD_SORVEL_P03");
    MixerControlLayout record = dev()->mixerLayout();
    device->clearRequestLog();
    plat::debugSink().clear();
    setLayout(record);
    EXPECT_EQ(classWrites(), 8u);  // four controls of two channels
    // The value 0x0100 is the mute control on the master channel, here of unit 4. Mutes are
    // written when they differ, unlike volumes.
    EXPECT_EQ(writesTo(kClassInterfaceOut, 0x0100, 0x0400), 0u);
    EXPECT_EQ(notifications(), 0u);
    // A NotGang flag is stored only, but counts as a change.
    record.input.controls[1].notGang = 1;
    setLayout(record);
    EXPECT_EQ(notifications(), 1u);
    EXPECT_EQ(dev()->mixerLayout().input.controls[1].notGang, 1u);
}

TEST_F(MixerLayoutTest, ASelectorGroupWritesOnlyItsSelectedControl) {
    plugProduct("PROD_V17_P01");
    MixerControlLayout record = dev()->mixerLayout();
    // Three controls mean that bits 0 to 2 can name an input, which the cases below build on.
    ASSERT_EQ(record.input.count, 3u);
    const uint8_t before = record.input.selection;
    struct Case {
        uint8_t selection;
        bool changes;
        size_t selectorWrites;
        uint8_t keptSelection;
    };
    // Bit 5 names no control of the three: put back, nothing sent, nothing
    // adopted. Two bits change nothing on the device but count as a change.
    const Case cases[] = {{0x20, false, 0, before}, {0x03, true, 0, 0x03}, {0x02, true, 1, 0x02}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.selection});
        // A fresh copy for each case, because the second case is adopted and would otherwise leave
        // a stale selection in the record.
        MixerControlLayout r = dev()->mixerLayout();
        r.input.selection = c.selection;
        device->clearRequestLog();
        plat::debugSink().clear();
        setLayout(r);
        EXPECT_EQ(r.input.selection, c.keptSelection);
        EXPECT_EQ(notifications(), c.changes ? 1u : 0u);
        // The refused case comes first, while the device still holds the selection it started
        // with.
        EXPECT_EQ(dev()->mixerLayout().input.selection, c.changes ? c.selection : before);
        EXPECT_EQ(writesTo(kClassInterfaceOut, 0, 0x0C00), c.selectorWrites);
        // The input group's controls: only the selected one, forced.
        const size_t inputWrites = device->countRequests([](const USB_SETUP_PACKET& s) {
            // Units 8, 10 and 11 carry this group's input volumes. Selecting the second control
            // sends the volume of unit 10 again although it has not changed, and leaves the other
            // two alone.
            return s.bmRequestType == kClassInterfaceOut && ((s.wIndex >> 8) == 8 || (s.wIndex >> 8) == 10 ||
                                                            (s.wIndex >> 8) == 11);
        });
        EXPECT_EQ(inputWrites, c.selectorWrites);  // "S/PDIF": its master volume
    }
    // Bit 1 of the mask reached the selector unit as the number 2, while the registry below keeps
    // the mask 0x02 itself.
    EXPECT_EQ(device->mixer().selectedInput(12), 2);
    KeUnicodeString path;
    ASSERT_TRUE(mixerLayoutKeyPath(path, kParametersKeyPathWithBackslash, PROD_V17_P01.vendorId,
                                   PROD_V17_P01.productId));
    EXPECT_EQ(registryGetLong(path.buffer(), u"InSelection", 0xFF), 0x02u);
    path.free();
}

TEST_F(MixerLayoutTest, ADeviceWithoutARowKeepsAZeroLayoutAndApplyingSendsNothing) {
    plugProduct("PROD_V41_P01");
    MixerControlLayout zero{};
    ASSERT_EQ(memcmp(&dev()->mixerLayout(), &zero, sizeof zero), 0);
    MixerControlLayout record;
    // Filled with 0x11, so the record asks for changes all over; without a row none of it may
    // reach the device or the kept layout.
    memset(&record, 0x11, sizeof record);
    device->clearRequestLog();
    setLayout(record);
    EXPECT_EQ(device->requestLog().size(), 0u);
    EXPECT_EQ(memcmp(&dev()->mixerLayout(), &zero, sizeof zero), 0);
    EXPECT_EQ(record.syncSelection, 0);  // put back
    EXPECT_EQ(record.output.count, 0u);
}

TEST_F(MixerLayoutTest, MonitoringAndRoutingSwitchesSendTheProductsRequests) {
    // on is the state to apply and data the single byte expected on the wire. For PROD_V06_P01 the
    // request is a mute on unit 6, so the sense is reversed: monitoring off is sent as mute 1.
    struct Case {
        const char* product;
        uint8_t on;
        uint8_t type;
        uint16_t value, index;
        uint8_t data;
    };
    const Case cases[] = {
        {"PROD_V24_P01", 1, kVendorInterfaceOut, 0, 3, 1},
        {"PROD_V06_P01", 0, kClassInterfaceOut, 0x0100, 0x0600, 1},
        {"PROD_V30_P03", 1, kVendorInterfaceOut, 0, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        plugProduct(c.product);
        MixerControlLayout record = dev()->mixerLayout();
        ASSERT_EQ(record.monitoringSwitch, 1u);
        // The product must start in the other state, otherwise the apply would ask for no change
        // and prove nothing.
        ASSERT_NE(record.monitoringOn, c.on);
        record.monitoringOn = c.on;
        device->clearRequestLog();
        setLayout(record);
        EXPECT_EQ(lastData(c.type, c.value, c.index), std::vector<uint8_t>{c.data});
        EXPECT_EQ(dev()->mixerLayout().monitoringOn, c.on);
        machine->unplug(port);
        port = nullptr;
        machine->unloadDriver();
    }
}

TEST_F(MixerLayoutTest, RoutingAccessIsSentOnEveryApply) {
    plugProduct("PROD_V30_P03");
    // The log has not been cleared since the plug, so this counts the reads of the device's own
    // configuration.
    EXPECT_EQ(device->countRequests([](const USB_SETUP_PACKET& s) {
                  return s.bmRequestType == kVendorInterfaceIn && s.bRequest == 0x81 && s.wIndex == 1;
              }),
              1u);  // the monitoring state read at the build
    MixerControlLayout record = dev()->mixerLayout();
    device->clearRequestLog();
    plat::debugSink().clear();
    setLayout(record);
    // Nothing in the record was changed, yet the byte goes out at index 2, and it is not told as a
    // change. With routingAccess set to 1, the byte 1 goes out at index 4 and the change is told.
    EXPECT_EQ(lastData(kVendorInterfaceOut, 0, 2), std::vector<uint8_t>{0});
    EXPECT_EQ(notifications(), 0u);
    record.routingAccess = 1;
    device->clearRequestLog();
    setLayout(record);
    EXPECT_EQ(lastData(kVendorInterfaceOut, 0, 4), std::vector<uint8_t>{1});
    EXPECT_EQ(notifications(), 1u);
}

TEST_F(MixerLayoutTest, TheDockingProductRestartsForANewInputAndFollowsItWithTheDigitalSelector) {
    plugProduct("PROD_V26_DOCKIT");
    MixerControlLayout record = dev()->mixerLayout();
    ASSERT_EQ(record.syncSourceCount, 2u);
    EXPECT_STREQ(record.syncNames[1], "S/PDIF (RCA)");
    ASSERT_EQ(record.input.selection, 1);
    ASSERT_EQ(record.syncSelection, 1);
    // Taken before the apply, since plugging and configuring may have reset the device already.
    // The check below asks for more resets than this and not for an exact number.
    const int resetsBefore = device->resets();
    record.input.selection = 2;
    setLayout(record);
    // A result of 1 tells the client that the device was restarted. The digital selector was not
    // set by the client; it followed the input from 1 to 2.
    EXPECT_EQ(record.result, 1u);
    EXPECT_EQ(record.syncSelection, 2);
    EXPECT_GT(device->resets(), resetsBefore);
    // The restart configured the device again, with the stored selection.
    EXPECT_EQ(dev()->mixerLayout().input.selection, 2);
    EXPECT_EQ(dev()->mixerLayout().syncSelection, 2);
    // A selection of no input of the two is put back without a restart.
    record = dev()->mixerLayout();
    // Bit 2 would name a third input, and this product has two.
    record.input.selection = 0x04;
    setLayout(record);
    EXPECT_EQ(record.result, 0u);
    EXPECT_EQ(record.input.selection, 2);
}

TEST_F(MixerLayoutTest, TheStoredLayoutIsMergedAtTheNextConfiguration) {
    plugProduct("PROD_SORVEL_P03");
    MixerControlLayout record = dev()->mixerLayout();
    EXPECT_EQ(record.loadedFromRegistry, 0u);  // nothing stored yet
    // Slot 1 of the first input is channel 2 of unit 10 on the device, which is where the value is
    // looked for after the second plug.
    record.input.controls[0].volumes[1].current = -2048;
    setLayout(record);
    // The registry outlives both the unplug and the unload, so it is the one thing that carries
    // the volume over to the next device.
    machine->unplug(port);
    machine->unloadDriver();
    plugProduct("PROD_SORVEL_P03");  // a new device whose mixer starts at 0
    // The merge is not confined to the driver's copy: the stored volume has been sent to the new
    // device as well.
    EXPECT_EQ(device->mixer().volume(10, 2), -2048);
    EXPECT_EQ(dev()->mixerLayout().input.controls[0].volumes[1].current, -2048);
    EXPECT_EQ(dev()->mixerLayout().loadedFromRegistry, 1u);
}

TEST_F(MixerLayoutTest, AStoredLayoutLoadsOnlyUnderItsVersionAndAMuteOnlyWhenExactlyOne) {
    plugProduct("PROD_SORVEL_P03");
    KeUnicodeString path;
    // Ids unlike those of the plugged product, so the values stored here stay apart from the
    // layout that the device keeps for itself.
    ASSERT_TRUE(mixerLayoutKeyPath(path, kParametersKeyPathWithBackslash, 0x0ABC, 0x0001));
    // Points into path's buffer, so path may be freed only after the last use of key.
    const WCHAR* key = path.buffer();
    KeDispatchLock lock(kd(), "test");
    registrySetLong(key, u"Version", 1);
    registrySetLong(key, u"In1Volume3", 0xFFFF8000);
    MixerControlLayout layout{};
    mixerLayoutLoad(layout, kParametersKeyPathWithBackslash, 0x0ABC, 0x0001);
    // The volume is already stored but sits under version 1, so the load leaves the layout at its
    // zeros.
    EXPECT_EQ(layout.loadedFromRegistry, 0u);
    EXPECT_EQ(layout.input.controls[1].volumes[3].current, 0);
    registrySetLong(key, u"Version", kMixerLayoutVersion);
    // Out of range on purpose: only an exact 1 loads as muted, so 2 gives 0. SyncSelection keeps
    // its low eight bits, and 0x102 loads as 0x02.
    registrySetLong(key, u"Monitor7Mute", 2);
    registrySetLong(key, u"Out2Mute", 1);
    registrySetLong(key, u"SyncSelection", 0x102);
    mixerLayoutLoad(layout, kParametersKeyPathWithBackslash, 0x0ABC, 0x0001);
    EXPECT_EQ(layout.loadedFromRegistry, 1u);
    // The low 16 bits are taken as a signed number: 0xFFFF8000 gives 0x8000, which is -32768.
    EXPECT_EQ(layout.input.controls[1].volumes[3].current, -32768);
    EXPECT_EQ(layout.monitor.controls[7].muteValue, 0);
    EXPECT_EQ(layout.output.controls[2].muteValue, 1);
    EXPECT_EQ(layout.syncSelection, 0x02);
    // A save writes every value back as it loads.
    mixerLayoutSave(layout, kParametersKeyPathWithBackslash, 0x0ABC, 0x0001);
    // The stored 2 has become the 0 it was loaded as. The fallback 9 is never a saved value here,
    // so reading 0 also proves that the value is present.
    EXPECT_EQ(registryGetLong(key, u"Monitor7Mute", 9), 0u);
    // Saved although the monitor group has no controls in this layout, so unused slots are written
    // as well.
    EXPECT_EQ(registryGetLong(key, u"Monitor7Volume7", 9), 0u);
    EXPECT_EQ(registryGetLong(key, u"In1Volume3", 0), 0xFFFF8000u);
    path.free();
}

}  // namespace

namespace {

TEST_F(MixerLayoutTest, TheControlCodesReadTheLayoutAndApplyAChangedOneAnsweringItsResult) {
    plugProduct("PROD_V26_DOCKIT");
    // A client process whose own buffer holds the record.
    auto record = std::make_unique<MixerControlLayout>();
    open_files_test::UserSpace space;
    // The record is the one range this process is given as its own. space has to outlive the
    // process, which keeps a pointer to it until it is run down.
    space.ranges.push_back({reinterpret_cast<const uint8_t*>(record.get()), sizeof *record});
    plat::Process* client = plat::createUserProcess(7001);
    client->userData = &space;
    client->ownsRange = open_files_test::ownsRange;
    {
        // The calls in this block run as the client process. The block ends before the process is
        // run down.
        plat::ProcessContext ctx(client);
        PFILE_OBJECT file = nullptr;
        ASSERT_EQ(plat::ioCreateFile(plat::pnpTop(node), u"", UserMode, &file), STATUS_SUCCESS);
        ULONG_PTR n = 0;
        ASSERT_EQ(plat::ioDeviceControl(file, RKIOCTL_GET_MIXER_LAYOUT, nullptr, 0, record.get(), sizeof *record, &n,
                                        UserMode),
                  STATUS_SUCCESS);
        EXPECT_EQ(n, sizeof *record);
        EXPECT_EQ(memcmp(record.get(), &dev()->mixerLayout(), sizeof *record), 0);
        record->input.selection = 2;
        // A planted value, so the 1 found at the end must have been written by the driver.
        record->result = 7;
        // The record travels in the output buffer, with no input buffer. The driver reads the
        // request there and writes its answer to the same memory, while the returned byte count
        // stays 0.
        EXPECT_EQ(plat::ioDeviceControl(file, RKIOCTL_SET_MIXER_LAYOUT, nullptr, 0, record.get(), sizeof *record,
                                        &n, UserMode),
                  STATUS_SUCCESS);
        EXPECT_EQ(n, 0u);
        plat::ioCloseFile(file);
    }
    plat::runDownUserProcess(client);
    // The device was restarted for it, and the caller's own buffer says so.
    EXPECT_EQ(record->result, 1u);
    EXPECT_EQ(record->syncSelection, 2);
    EXPECT_EQ(dev()->mixerLayout().input.selection, 2);
}

}  // namespace
