// Driver load and unload, and the function device object through Plug and
// Play: AddDevice, START, STOP, surprise removal and removal, each leaving
// nothing in the pool.
#include <gtest/gtest.h>

#include "driver/frame/sub_device.h"
#include "tests/support/driver_machine.h"

namespace {

using testing_support::DriverMachine;
using testing_support::kServiceKey;

using DriverLoadTest = DriverMachine;

// The test sets no registry value itself, so the three zeros come from the load: it writes Check
// to the service key, to Parameters and to Parameters\MME. Both lower keys therefore exist after a
// load.
TEST_F(DriverLoadTest, LoadPrintsBannerWritesCheckAndUnloadPrintsItsLine) {
    loadDriver();
    EXPECT_TRUE(log("DriverEntry Rotaline ASIO Driver (USB) v2.9.64.0 built:"));
    EXPECT_EQ(serviceValue(u"Check"), 0u);
    EXPECT_EQ(serviceValue(u"Check", u"Parameters"), 0u);
    EXPECT_EQ(serviceValue(u"Check", u"Parameters\\MME"), 0u);
    // Unloading inside the test puts the UNLOAD line into the log before the next check looks for
    // it.
    machine->unloadDriver();
    EXPECT_TRUE(log("UNLOAD Rotaline ASIO Driver (USB) v2.9.64.0 built:"));
}

// With DRIVERSETUPACTIVE at 1 the load first clears everything below Parameters and then writes
// its Check values. The other order would wipe the values just written, and the checks for Check
// and MME would fail.
TEST_F(DriverLoadTest, SetupRunDeletesTheNestedParametersTree) {
    setServiceValue(u"DRIVERSETUPACTIVE", 1);
    setServiceValue(u"Frequency", 48000, u"Parameters");
    // Windows does not delete a registry key that still has sub-keys. KM246 can go only after
    // Innermost and then Inner, so this path shows that the deletion works from the bottom up.
    setServiceValue(u"Deep", 7, u"Parameters\\KM246\\Inner\\Innermost");
    setServiceValue(u"Value", 1, u"Parameters\\WM8776_1");
    loadDriver();
    auto& reg = plat::registry();
    // The whole list is compared, so a leftover KM246 or WM8776_1 fails the test as surely as a
    // missing MME.
    EXPECT_EQ(reg.subKeyNames(kServiceKey + u"\\Parameters"), std::vector<std::u16string>{u"MME"});
    EXPECT_EQ(reg.valueNames(kServiceKey + u"\\Parameters"), std::vector<std::u16string>{u"Check"});
    EXPECT_EQ(reg.valueNames(kServiceKey + u"\\Parameters\\MME"), std::vector<std::u16string>{u"Check"});
    EXPECT_EQ(serviceValue(u"Check", u"Parameters"), 0u);
}

// The counterpart of the setup run: with no DRIVERSETUPACTIVE set, the load adds Check beside the
// existing values and deletes nothing, neither in Parameters itself nor in a sub-key.
TEST_F(DriverLoadTest, WithoutSetupRunParametersKeepTheirValues) {
    setServiceValue(u"Frequency", 48000, u"Parameters");
    setServiceValue(u"Deep", 7, u"Parameters\\KM246");
    loadDriver();
    EXPECT_EQ(serviceValue(u"Frequency", u"Parameters"), 48000u);
    EXPECT_EQ(serviceValue(u"Deep", u"Parameters\\KM246"), 7u);
    EXPECT_EQ(serviceValue(u"Check", u"Parameters"), 0u);
}

// The setup-run deletion meets a sub-key whose record it cannot read. A was counted before that
// point and is deleted; the long name ends the count, so Z behind it is not reached. Parameters
// still has two sub-keys and has to stay.
TEST_F(DriverLoadTest, SubKeyWithAnOverlongNameEndsTheCountAndKeepsTheParent) {
    setServiceValue(u"DRIVERSETUPACTIVE", 1);
    // Sub-keys enumerate in name order: "A", then the long one, then "Z".
    std::u16string longName(260, u'L');  // a 16 + 520 = 536-byte record
    setServiceValue(u"x", 1, u"Parameters\\A");
    setServiceValue(u"x", 1, u"Parameters\\" + longName);
    setServiceValue(u"x", 1, u"Parameters\\Z");
    loadDriver();
    auto& reg = plat::registry();
    EXPECT_FALSE(reg.keyExists(kServiceKey + u"\\Parameters\\A"));
    EXPECT_TRUE(reg.keyExists(kServiceKey + u"\\Parameters\\" + longName));
    EXPECT_TRUE(reg.keyExists(kServiceKey + u"\\Parameters\\Z"));
}

// Tries the limit from both sides. 1,024 characters need 1,025 places with the terminator and are
// refused whole, leaving an empty path and not a shortened one; 1,023 need 1,024 and come back
// unchanged.
TEST_F(DriverLoadTest, OverlongServicePathIsRefusedAndLeftEmpty) {
    // A registry path of 1,024 characters does not fit with its terminator.
    std::u16string path(1024, u'P');
    // Both lengths of a UNICODE_STRING count bytes, so 1,024 characters give 2,048. No terminator
    // is counted; the receiver has to add its own, and that is the one character that no longer
    // fits.
    UNICODE_STRING s{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2),
                     const_cast<PWCH>(path.data())};
    initDriverObject(nullptr, &s);
    EXPECT_EQ(gServiceKeyPath[0], 0);
    EXPECT_TRUE(log("does not fit"));
    // The second call also shows that a refused path does not stand in the way of a later one that
    // fits.
    std::u16string fits(1023, u'P');
    UNICODE_STRING t{static_cast<USHORT>(fits.size() * 2), static_cast<USHORT>(fits.size() * 2),
                     const_cast<PWCH>(fits.data())};
    initDriverObject(nullptr, &t);
    EXPECT_EQ(std::u16string(gServiceKeyPath), fits);
}

// Major functions the driver sets no handler for must still complete their requests with an error,
// or a caller would wait forever. Four of them are sent by hand to a bare device object.
TEST_F(DriverLoadTest, UnsetDispatchEntriesAnswerInvalidDeviceRequest) {
    loadDriver();
    PDRIVER_OBJECT driver = machine->driver();
    EXPECT_EQ(driver->DriverExtension->AddDevice, &RKKernelDevice::DISPAddDevice);
    EXPECT_EQ(driver->DriverUnload, &DriverUnload);
    PDEVICE_OBJECT dummy;
    // With an extension size of 0 the dummy carries no driver state. It just gives IoCallDriver a
    // way to the driver object's dispatch table.
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dummy), STATUS_SUCCESS);
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_CLEANUP, IRP_MJ_SHUTDOWN}) {
        PIRP irp = IoAllocateIrp(1, FALSE);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The routine is stored in the next stack location, the same one that receives the major
        // function below and that IoCallDriver makes current. The three TRUE values ask for the
        // call on success, error and cancel; here the error case counts.
        IoSetCompletionRoutine(irp, onIrpCompleteSetEvent, &done, TRUE, TRUE, TRUE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        EXPECT_EQ(IoCallDriver(dummy, irp), STATUS_INVALID_DEVICE_REQUEST) << int(major);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
        // The returned status alone would not prove completion. The event is set from the
        // completion routine, so a signalled state shows that the request really was completed.
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        IoFreeIrp(irp);
    }
    // The dummy was made outside Plug and Play, so no removal request would delete it.
    IoDeleteDevice(dummy);
}

using DeviceLifecycleTest = DriverMachine;

// A device that refuses every configuration does not start; the PnP manager
// removes it and nothing is left.
TEST_F(DeviceLifecycleTest, AStartThatFailsIsCleanAndTheDeviceIsRemoved) {
    loadDriver();
    auto device = sim::makeDefaultInterface();
    // wValue holds the configuration number, and 0 means deconfigure. The filter therefore halts
    // the requests that select a configuration and lets a deconfigure request through.
    device->addFault({[](const USB_SETUP_PACKET& s) { return s.bRequest == USB_REQUEST_SET_CONFIGURATION && s.wValue; },
                      -1, USBD_STATUS_HALTED, false});
    auto* port = machine->plug(device);
    plat::DevNode* node = plat::usb::busNode(port);
    EXPECT_EQ(plat::pnpState(node), plat::DevNodeState::StartFailed);
    EXPECT_FALSE(NT_SUCCESS(plat::pnpStartStatus(node)));
    EXPECT_TRUE(log("RKKernelDevice::queryControllerInterface()"));
    // FWUPDATER is not set here, so the start takes the path that configures the device and runs
    // into the fault. With the flag set no configuration would be sent, as FirmwareUpdaterTest
    // shows.
    EXPECT_TRUE(log("mFirmwareUpdaterOpen is 0"));
    EXPECT_TRUE(log("IRP_MN_REMOVE_DEVICE"));
    // The FDO is gone, its interface disabled, the bus interfaces released.
    EXPECT_EQ(plat::ioStackTop(plat::usb::busPdo(port)), plat::usb::busPdo(port));
    EXPECT_TRUE(plat::ioDeviceInterfaces(&RK_DEVICE_INTERFACE_GUID, true).empty());
    EXPECT_EQ(plat::usb::busInterfaceReferences(port), 0);
    // The removal took away the driver's device object, but the bus's own device is still there
    // until the port is unplugged.
    machine->unplug(port);
}

// Gives each test a started device that was never configured. FWUPDATER must be in the registry
// before the device is plugged in, because it is read when the device object is initialised;
// setting it later would lead to an ordinary start.
struct FirmwareUpdaterTest : DriverMachine {
    plat::usb::Port* port = nullptr;
    void SetUp() override {
        DriverMachine::SetUp();
        setServiceValue(u"FWUPDATER", 1);
        loadDriver();
        device = sim::makeDefaultInterface();
        port = machine->plug(device);
        node = plat::usb::busNode(port);
    }
    // Looks the object up through the top of the device stack on each call, so it serves only
    // while the stack stands. Checks made after a removal go through node and port instead.
    RKKernelDevice* kernelDevice() { return kernelDeviceOf(plat::pnpTop(node)); }
    // Shared with the port, so that a test can count the requests the simulated device received.
    std::shared_ptr<sim::SimInterface> device;
    // Can still be asked after an unplug, which is how the removal tests learn that the device is
    // gone.
    plat::DevNode* node = nullptr;
};

// The registry value goes back to 0 while mFirmwareUpdaterOpen stays 1, so the mode belongs to
// this device object and is not picked up from the registry a second time.
TEST_F(FirmwareUpdaterTest, StartsUnconfiguredAndConsumesTheFlag) {
    ASSERT_EQ(plat::pnpState(node), plat::DevNodeState::Started);
    RKKernelDevice* kd = kernelDevice();
    ASSERT_NE(kd, nullptr);
    EXPECT_TRUE(kd->m_bStarted);
    EXPECT_TRUE(kd->isReady());
    EXPECT_EQ(kd->mFirmwareUpdaterOpen, 1u);
    EXPECT_EQ(serviceValue(u"FWUPDATER"), 0u);
    EXPECT_EQ(serviceValue(u"DRIVERSETUPACTIVE"), 0u);
    EXPECT_EQ(serviceValue(u"DRIVERSETUP_REENUM"), 0u);
    EXPECT_TRUE(kd->m_bHighSpeed);
    // Two bus interface references are held while the device is started; the removal tests expect
    // the count to return to 0.
    EXPECT_EQ(plat::usb::busInterfaceReferences(port), 2);
    // The device descriptor was read, and no configuration was sent.
    EXPECT_EQ(device->countRequests([](const USB_SETUP_PACKET& s) {
                  return s.bRequest == USB_REQUEST_GET_DESCRIPTOR && (s.wValue >> 8) == USB_DEVICE_DESCRIPTOR_TYPE;
              }),
              1u);
    EXPECT_EQ(device->countRequests([](const USB_SETUP_PACKET& s) { return s.bRequest == USB_REQUEST_SET_CONFIGURATION; }),
              0u);
    auto interfaces = plat::ioDeviceInterfaces(&RK_DEVICE_INTERFACE_GUID, true);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(std::u16string(kd->m_SymbolicLinkName), interfaces[0].symbolicLink);
    machine->unplug(port);
}

// The refusal comes at the query, so no stop follows and the device stays started. The refused
// query must not leave m_bStopPending set either.
TEST_F(FirmwareUpdaterTest, QueryStopOfAStartedDeviceIsRefused) {
    EXPECT_EQ(plat::pnpStopDevice(node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(plat::pnpState(node), plat::DevNodeState::Started);
    EXPECT_FALSE(kernelDevice()->m_bStopPending);
    machine->unplug(port);
}

// Sends the stop directly, because an orderly stop would end at the refused query. The start that
// follows shows that a stopped device object can be used again.
TEST_F(FirmwareUpdaterTest, StopDeconfiguresAndPassesDown) {
    auto before = plat::clockNow();
    EXPECT_EQ(plat::pnpSendIrp(node, IRP_MN_STOP_DEVICE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(log("IRP_MN_STOP_DEVICE"));
    EXPECT_FALSE(kernelDevice()->m_bStarted);
    EXPECT_FALSE(kernelDevice()->m_bStopPending);
    // The 500 ms wait after the service thread stops, on the virtual clock.
    EXPECT_GE(plat::clockNow() - before, 500 * plat::kTicksPerMs);
    // The flag was read at initialisation and holds for this device object.
    EXPECT_EQ(plat::pnpSendIrp(node, IRP_MN_START_DEVICE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(kernelDevice()->m_bStarted);
    machine->unplug(port);
}

// Unplugging gives the driver two requests, surprise removal and then removal. After both, no
// device interface and no bus reference may remain.
TEST_F(FirmwareUpdaterTest, SurpriseRemovalThenRemoveLeavesNothing) {
    machine->unplug(port);
    EXPECT_TRUE(log("IRP_MN_SURPRISE_REMOVAL"));
    EXPECT_TRUE(log("IRP_MN_REMOVE_DEVICE"));
    EXPECT_TRUE(plat::pnpIsGone(node));
    EXPECT_TRUE(plat::ioDeviceInterfaces(&RK_DEVICE_INTERFACE_GUID, false).empty());
    EXPECT_EQ(plat::usb::busInterfaceReferences(port), 0);
}

// The orderly path reaches the same end state without a surprise removal, so the cleanup may not
// depend on that request having come first.
TEST_F(FirmwareUpdaterTest, OrderlyRemovalLeavesNothing) {
    EXPECT_EQ(machine->remove(port), STATUS_SUCCESS);
    EXPECT_TRUE(log("IRP_MN_REMOVE_DEVICE"));
    EXPECT_FALSE(log("IRP_MN_SURPRISE_REMOVAL"));
    EXPECT_TRUE(plat::pnpIsGone(node));
    EXPECT_EQ(plat::usb::busInterfaceReferences(port), 0);
}

// The D0 entry in DeviceState comes from the bus, which shows that the request travelled down the
// stack and that the two flags stand beside the bus's answer without replacing it.
TEST_F(FirmwareUpdaterTest, CapabilitiesAreRemovableAndSurpriseRemovalOk) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    EXPECT_EQ(plat::pnpSendIrp(node, IRP_MN_QUERY_CAPABILITIES,
                               [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }),
              STATUS_SUCCESS);
    EXPECT_TRUE(caps.Removable);
    EXPECT_TRUE(caps.SurpriseRemovalOK);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);  // filled by the bus below
    machine->unplug(port);
}

// The driver reports children for bus relations only. A target relation query must reach the bus,
// which answers with its own physical device object.
TEST_F(FirmwareUpdaterTest, OtherRelationTypesArePassedDown) {
    ULONG_PTR info = 0;
    EXPECT_EQ(plat::pnpSendIrp(
                  node, IRP_MN_QUERY_DEVICE_RELATIONS,
                  [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; }, &info),
              STATUS_SUCCESS);
    auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(info);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->Count, 1u);
    EXPECT_EQ(rel->Objects[0], plat::usb::busPdo(port));
    // The asker owns both the reference on the listed object and the pool block. The reference
    // goes first, since the pointer to the object lies in the block freed next.
    ObDereferenceObject(rel->Objects[0]);
    ExFreePool(rel);
    machine->unplug(port);
}

// A removal while a file is still open waits 20 s for the count to reach 0,
// then deletes the device object anyway; the file's later requests find the
// device gone and answer an error, and its close frees what is left.
TEST_F(FirmwareUpdaterTest, ARemovalWithAFileOpenGivesUpAfterTwentySeconds) {
    // Taken before the removal, while the stack still stands; the file is opened on this device
    // object.
    PDEVICE_OBJECT top = plat::pnpTop(node);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(plat::ioCreateFile(top, u"", KernelMode, &file), STATUS_SUCCESS);
    int64_t before = plat::clockNow();
    EXPECT_EQ(machine->remove(port), STATUS_SUCCESS);
    // The upper bound matters as much as the lower one: 20 s shows the full wait, and less than 21
    // s shows that it runs once. Both are measured on the virtual clock.
    EXPECT_GE(plat::clockNow() - before, 20 * plat::kTicksPerSecond);
    EXPECT_LT(plat::clockNow() - before, 21 * plat::kTicksPerSecond);
    EXPECT_TRUE(plat::pnpIsGone(node));
    ULONG version = 0;
    ULONG_PTR returned = 0;
    EXPECT_FALSE(NT_SUCCESS(plat::ioDeviceControl(file, 0x2200A4, nullptr, 0, &version, sizeof version, &returned,
                                                  KernelMode)));
    EXPECT_EQ(returned, 0u);
    plat::ioCloseFile(file);
}

// The audio-adapter child, once created, is reported in the bus relations,
// enumerated with its hardware id, and removed before its parent.
TEST_F(FirmwareUpdaterTest, TheAudioAdapterChildIsReportedEnumeratedAndRemovedFirst) {
    RKKernelDevice* kd = kernelDevice();
    {
        // createChildren is called with the device's dispatch lock held. The inner scope releases
        // it before the next request is sent to the device.
        KeDispatchLock lock(kd, "test");
        ASSERT_EQ(kd->createChildren(), STATUS_SUCCESS);
    }
    EXPECT_TRUE(log("Create MME Device"));
    ASSERT_NE(kd->m_pMmeSubDevice, nullptr);
    EXPECT_EQ(kd->m_pMidiSubDevice, nullptr) << "no MIDI interface is known before configuration";
    // Creating the child makes just the object. The PnP manager learns of it from the next bus
    // relations query, which this call brings about.
    plat::pnpRefreshRelations(node);
    EXPECT_TRUE(log("register SubDevice - WDM"));
    auto children = plat::pnpChildren(node);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(plat::pnpHardwareIds(children[0]), std::vector<std::u16string>{u"MEDIA\\HARLIXQB17AUDIOADAPTER"});
    // No outside driver is installed for it: it waits without one.
    EXPECT_EQ(plat::pnpState(children[0]), plat::DevNodeState::Enumerated);
    EXPECT_TRUE(kd->m_pMmeSubDevice->isReported());
    // A second query reports the same child, and nothing new is made.
    plat::pnpRefreshRelations(node);
    EXPECT_EQ(plat::pnpChildren(node).size(), 1u);
    machine->unplug(port);
    EXPECT_TRUE(plat::pnpIsGone(children[0]));
    EXPECT_TRUE(log("...REMOVE WDM"));
    std::string text = plat::debugSink().text();
    // Compares where each text first appears in the log, so the child's removal must have been
    // printed before the first removal request line.
    EXPECT_LT(text.find("...REMOVE WDM"), text.find("IRP_MN_REMOVE_DEVICE"));
}

// No driver is installed for the child, so the PnP manager does not start it. The test sends the
// requests itself and reads the child's own answers.
TEST_F(FirmwareUpdaterTest, ChildPlugAndPlayAnswers) {
    RKKernelDevice* kd = kernelDevice();
    {
        KeDispatchLock lock(kd, "test");
        ASSERT_EQ(kd->createChildren(), STATUS_SUCCESS);
    }
    plat::pnpRefreshRelations(node);
    plat::DevNode* child = plat::pnpChildren(node).at(0);
    // The order counts: START comes first and QUERY_STOP last, so the isStarted check after the
    // loop also shows that a stop query alone does not stop the child.
    struct Case {
        UCHAR minor;
        NTSTATUS expected;
    } cases[] = {
        {IRP_MN_START_DEVICE, STATUS_SUCCESS},
        {IRP_MN_QUERY_BUS_INFORMATION, STATUS_NOT_SUPPORTED},
        {IRP_MN_QUERY_RESOURCES, STATUS_NOT_SUPPORTED},  // the status stays as the PnP manager set it
        {IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS},
    };
    // The minor code is a UCHAR and would print as a character; the cast makes a failure message
    // show its number.
    for (const Case& c : cases) EXPECT_EQ(plat::pnpSendIrp(child, c.minor, nullptr), c.expected) << int(c.minor);
    EXPECT_TRUE(kd->m_pMmeSubDevice->isStarted());
    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(plat::pnpSendIrp(child, IRP_MN_QUERY_CAPABILITIES,
                               [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }),
              STATUS_SUCCESS);
    EXPECT_TRUE(caps.SilentInstall);
    EXPECT_TRUE(caps.SurpriseRemovalOK);
    ULONG_PTR info = 0;
    EXPECT_EQ(plat::pnpSendIrp(
                  child, IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryInstanceID; },
                  &info),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<WCHAR*>(info)), u"ID01");
    // The id string comes back as a pool block that belongs to the asker.
    ExFreePool(reinterpret_cast<void*>(info));
    // A stop takes back the reported mark along with the started one.
    EXPECT_EQ(plat::pnpSendIrp(child, IRP_MN_STOP_DEVICE, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(kd->m_pMmeSubDevice->isStarted());
    EXPECT_FALSE(kd->m_pMmeSubDevice->isReported());
    machine->unplug(port);
}

// A device whose driver setup run is active keeps its flag until the bus
// relations query that sees DRIVERSETUP_REENUM.
TEST_F(DriverMachine, SetupModeEndsWithTheReenumerationFlag) {
    // Uses DriverMachine directly, because both values must be set before the load and
    // FirmwareUpdaterTest has already loaded the driver in its SetUp. FWUPDATER lets the device
    // start without being configured.
    setServiceValue(u"FWUPDATER", 1);
    setServiceValue(u"DRIVERSETUPACTIVE", 1);
    loadDriver();
    auto* port = machine->plug(sim::makeDefaultInterface());
    plat::DevNode* node = plat::usb::busNode(port);
    RKKernelDevice* kd = kernelDeviceOf(plat::pnpTop(node));
    ASSERT_NE(kd, nullptr);
    EXPECT_TRUE(log("mDriverSetupActive:1"));
    EXPECT_EQ(kd->mDriverSetupActive, 1u);
    // The first query finds no DRIVERSETUP_REENUM and must leave setup mode on, so the change
    // after the second query can be put down to the flag.
    plat::pnpRefreshRelations(node);
    EXPECT_EQ(kd->mDriverSetupActive, 1u);
    // Written while the device is running, so the query has to read the registry afresh. It then
    // sets the value back to 0, and a later query does not find the same flag again.
    setServiceValue(u"DRIVERSETUP_REENUM", 1);
    plat::pnpRefreshRelations(node);
    EXPECT_TRUE(log("IRP_MN_QUERY_DEVICE_RELATIONS Force Reenumerate(DRIVERSETUP_REENUM)"));
    EXPECT_EQ(kd->mDriverSetupActive, 0u);
    EXPECT_EQ(serviceValue(u"DRIVERSETUP_REENUM"), 0u);
    machine->unplug(port);
}

}  // namespace
