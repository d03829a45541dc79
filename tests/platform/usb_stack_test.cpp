// The USB stack substitute as a function driver meets it: URBs sent to the
// PDO of a plugged simulated interface, with the statuses, lengths, handles
// and device-side effects the real stack gives.
#include <gtest/gtest.h>

#include "driver/frame/ke_wait.h"
#include "platform/usb/usb.h"
#include "tests/support/driver_machine.h"
#include "tests/support/usb_selection.h"

namespace {

// No function driver is loaded: the PDO answers alone.
struct UsbStackTest : testing_support::DriverMachine {
    // Shared with the bus, so it outlives an unplug or a port cycle. Tests talk to the PDO on one
    // side and look at the request log and state of this object on the other.
    std::shared_ptr<sim::SimInterface> device;
    plat::usb::Port* port = nullptr;

    void SetUp() override {
        DriverMachine::SetUp();
        device = sim::makeProductInterface("PROD_V24_P01", true);
        ASSERT_TRUE(device);
        port = machine->plug(device);
    }
    // Asks the bus on each call. A test that sends after the device is gone has to keep its own
    // pointer and reference instead.
    PDEVICE_OBJECT pdo() { return plat::usb::busPdo(port); }

    // Sends a URB and answers the IRP status (submitUrbSync answers success
    // once the request was carried out).
    NTSTATUS send(PURB urb) { return submitUrbSync(urb, pdo()); }

    // Sends an internal port request (reset, cycle) and answers its status.
    NTSTATUS portRequest(ULONG code) {
        // The event and the status block are locals and nothing waits for them, so this suits
        // requests that the PDO finishes inside the call. For a cycle the status just says that it
        // was accepted; the work goes on afterwards.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, pdo(), nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
        return IoCallDriver(pdo(), irp);
    }

    // Builds the URB by value, so the caller's copy must live until the request is done. The
    // function code selects vendor or class and the recipient, and index names the endpoint or,
    // for an audio entity, carries its ID in the high byte.
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST vendorRequest(USHORT function, bool in, UCHAR request, USHORT value,
                                                       USHORT index, void* buffer, ULONG length) {
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST r{};
        r.Hdr.Length = sizeof r;
        r.Hdr.Function = function;
        // Short transfers are allowed in each request, so a device that answers with fewer bytes
        // than asked shows in the length, not as an error.
        r.TransferFlags = USBD_SHORT_TRANSFER_OK | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        r.TransferBuffer = buffer;
        r.TransferBufferLength = length;
        r.Request = request;
        r.Value = value;
        r.Index = index;
        return r;
    }

    // Selects the device's first configuration with alternate 1 of every
    // streaming interface; returns the URB (freed by the caller).
    PURB selectStreaming(std::vector<uint8_t>& config) { return testing_support::streamingSelection(*device, config); }
};

TEST_F(UsbStackTest, DescriptorsOfEveryKindWithTheLengthDelivered) {
    struct Case {
        UCHAR type, index;
        USHORT language;
        ULONG asked;
        // The string case asks for 255 bytes and gets 4: string 0 is a two-byte header followed by
        // one two-byte language ID.
        ULONG expected;  // 0: the whole descriptor
    } cases[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, 18},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, 9},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 4096, 0},
        {USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.asked);
        _URB_CONTROL_DESCRIPTOR_REQUEST r{};
        UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&r), sizeof r, c.type, c.index, c.language, buffer.data(),
                                     nullptr, c.asked, nullptr);
        ASSERT_EQ(send(reinterpret_cast<PURB>(&r)), STATUS_SUCCESS);
        EXPECT_EQ(r.Hdr.Status, USBD_STATUS_SUCCESS);
        // The size of a configuration depends on the simulated product, so the expected length
        // comes from the device itself.
        ULONG whole = c.expected ? c.expected : static_cast<ULONG>(device->descriptors().configurations[0].size());
        EXPECT_EQ(r.TransferBufferLength, whole) << int(c.type);
        // The second byte of a USB descriptor is its type.
        EXPECT_EQ(buffer[1], c.type);
    }
}

TEST_F(UsbStackTest, ControlFaultsGiveTheStackStatuses) {
    struct Case {
        USBD_STATUS fault;
        NTSTATUS irp;
    } cases[] = {{USBD_STATUS_HALTED, STATUS_UNSUCCESSFUL}, {USBD_STATUS_XACT_ERROR, STATUS_UNSUCCESSFUL}};
    for (const Case& c : cases) {
        // The null matcher fits whichever request comes next, the 1 uses the fault up after one
        // request, and false lets that request complete.
        device->addFault({nullptr, 1, c.fault, false});
        uint8_t byte = 0;
        auto r = vendorRequest(URB_FUNCTION_VENDOR_DEVICE, true, 0x49, 0, 0, &byte, 1);
        // The request was carried out; its outcome is in the URB.
        EXPECT_EQ(send(reinterpret_cast<PURB>(&r)), STATUS_SUCCESS);
        EXPECT_EQ(r.Hdr.Status, c.fault);
        EXPECT_EQ(r.TransferBufferLength, 0u);
    }
    // A vendor request without a handler stalls.
    uint8_t byte = 0;
    auto r = vendorRequest(URB_FUNCTION_VENDOR_INTERFACE, true, 0x56, 0, 0, &byte, 1);
    send(reinterpret_cast<PURB>(&r));
    EXPECT_EQ(r.Hdr.Status, USBD_STATUS_HALTED);
    auto log = device->requestLog();
    ASSERT_FALSE(log.empty());
    // The stalled request reached the device and was logged. Its type byte is 0x80 for input, 0x40
    // for vendor and 0x01 for interface, together 0xC1.
    EXPECT_EQ(log.back().setup.bmRequestType, USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_INTERFACE);
}

// A control transfer is served at the next microframe boundary of the
// high-speed bus, wherever in the microframe it was sent, never at once; a
// class or vendor request of more than 65,535 bytes cannot be put in a setup
// packet and reaches no device.
TEST_F(UsbStackTest, ControlTransfersWaitForTheNextMicroframeAndLongOnesAreRefused) {
    const int64_t step = plat::kTicksPerMs / 8;
    int64_t askedAt = -1;
    // Notes the time at which the device is asked, which a test outside the bus could not see. It
    // accepts the full length, so the 65,535-byte request at the end succeeds through it as well.
    device->setClassVendorHandler([&askedAt](const USB_SETUP_PACKET&, uint8_t*, ULONG length) {
        askedAt = plat::clockNow();
        return plat::usb::ControlResult{USBD_STATUS_SUCCESS, length, false};
    });
    // Covers the boundary itself, the tick after it, the middle of the microframe and its last
    // tick.
    for (int64_t into : {int64_t{0}, int64_t{1}, step / 2, step - 1}) {
        SCOPED_TRACE(into);
        const int64_t now = plat::clockNow();
        // Goes to the next boundary and then into ticks past it, so the clock moves forward from
        // wherever the last round left it. With a step of 1250, a clock at 3000 and an offset of
        // 1, it advances 751 ticks to 3751.
        plat::clockAdvance((now / step + 1) * step + into - now);
        const int64_t sent = plat::clockNow();
        ASSERT_EQ(sent % step, into);
        uint8_t byte = 0;
        auto r = vendorRequest(URB_FUNCTION_VENDOR_DEVICE, true, 0x49, 0, 0, &byte, 1);
        // Cleared in each round, so a time left from the round before cannot pass for this one.
        askedAt = -1;
        EXPECT_EQ(send(reinterpret_cast<PURB>(&r)), STATUS_SUCCESS);
        // A request sent exactly on a boundary waits a whole microframe: sent at 3750, it is
        // served at 5000.
        EXPECT_EQ(askedAt, (sent / step + 1) * step);
        // Once served, the request completes without any further time passing.
        EXPECT_EQ(plat::clockNow(), askedAt);
    }

    // 0x10000 bytes is one more than the 16-bit wLength field of a setup packet can hold.
    std::vector<uint8_t> big(0x10000);
    device->clearRequestLog();
    for (USHORT function : {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_CLASS_INTERFACE}) {
        for (bool in : {true, false}) {
            auto r = vendorRequest(function, in, 0x01, 0, 0, big.data(), 0x10000);
            send(reinterpret_cast<PURB>(&r));
            EXPECT_EQ(r.Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
        }
    }
    // The empty log shows that the four requests were refused before the device was asked.
    EXPECT_TRUE(device->requestLog().empty());
    auto largest = vendorRequest(URB_FUNCTION_VENDOR_DEVICE, false, 0x01, 0, 0, big.data(), 0xFFFF);
    EXPECT_EQ(send(reinterpret_cast<PURB>(&largest)), STATUS_SUCCESS);
    EXPECT_EQ(largest.Hdr.Status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(device->requestLog().size(), 1u);
    EXPECT_EQ(device->requestLog()[0].setup.wLength, 0xFFFF);
}

TEST_F(UsbStackTest, ARequestThatNeverCompletesIsCancelledAfterTwoSeconds) {
    // The final true makes the device accept the request and never answer it, so nothing but a
    // cancel can end it.
    device->addFault({nullptr, 1, USBD_STATUS_SUCCESS, true});
    uint8_t byte = 0;
    auto r = vendorRequest(URB_FUNCTION_VENDOR_DEVICE, true, 0x49, 0, 0, &byte, 1);
    int64_t before = plat::clockNow();
    EXPECT_EQ(send(reinterpret_cast<PURB>(&r)), STATUS_CANCELLED);
    EXPECT_EQ(r.Hdr.Status, USBD_STATUS_CANCELED);
    int64_t waited = plat::clockNow() - before;
    EXPECT_GE(waited, 2000 * plat::kTicksPerMs);
    // The upper limit leaves 100 ms of slack, enough for bus timing but too little for a second
    // timeout.
    EXPECT_LT(waited, 2100 * plat::kTicksPerMs);
    // The URB is a local of this test, so the bus must not keep the transfer after the send has
    // returned.
    EXPECT_EQ(plat::usb::busPendingTransfers(port), 0);
}

// A cancel that meets the transfer outside the bus queue: before it is
// queued, or while the device is being asked for a request it never answers.
TEST_F(UsbStackTest, ACancelOutsideTheQueueCompletesTheTransferAsCancelled) {
    // In the first round the IRP is cancelled before it is sent, so the stack has to find the
    // cancel flag already set. In the second the fault's matcher cancels it from inside the
    // device's own handling; its "|| true" makes the fault apply whatever the cancel returns.
    for (bool whileAsked : {false, true}) {
        uint8_t byte = 0;
        auto r = vendorRequest(URB_FUNCTION_VENDOR_DEVICE, true, 0x49, 0, 0, &byte, 1);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo(), nullptr, 0, nullptr, 0, TRUE,
                                                 &done, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &r;
        // The log keeps growing over both rounds, so the check below compares with its size at the
        // start of the round.
        size_t asked = device->requestLog().size();
        if (whileAsked)
            device->addFault({[irp](const USB_SETUP_PACKET&) { return IoCancelIrp(irp) || true; }, 1,
                              USBD_STATUS_SUCCESS, true});
        else
            EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine yet
        // Both rounds answer pending although the cancel came first or comes during the transfer;
        // the outcome is delivered through the event and the status block.
        EXPECT_EQ(IoCallDriver(pdo(), irp), STATUS_PENDING);
        LARGE_INTEGER second;
        // A negative timeout is relative. One second bounds the wait, so a lost cancel fails the
        // test instead of hanging it.
        second.QuadPart = -plat::kTicksPerSecond;
        ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &second), STATUS_SUCCESS) << whileAsked;
        EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
        EXPECT_EQ(r.Hdr.Status, USBD_STATUS_CANCELED);
        // Cancelled before the send, the transfer never reaches the device; cancelled while asked,
        // it is logged once.
        EXPECT_EQ(device->requestLog().size(), asked + (whileAsked ? 1 : 0));
        EXPECT_EQ(plat::usb::busPendingTransfers(port), 0);
    }
    // Cancel routines are entered at raised IRQL with the cancel spin lock held, so a path that
    // forgets to release it would show here.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FALSE(plat::debugSink().contains("ALERT")) << plat::debugSink().text();
}

TEST_F(UsbStackTest, SamplingFrequencyOfAClass1EndpointAndAClass2Clock) {
    uint8_t set3[3] = {0x80, 0xBB, 0x00};  // 48000
    // The high byte of the value, 1, selects the sampling frequency control, and the index is the
    // endpoint address, 0x82. Class 1 sends the rate as three bytes, low byte first: 0x00BB80 is
    // 48000.
    auto ep = vendorRequest(URB_FUNCTION_CLASS_ENDPOINT, false, UAC_SET_CUR, 0x0100, 0x82, set3, 3);
    send(reinterpret_cast<PURB>(&ep));
    EXPECT_EQ(ep.Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(device->audioClass().endpointRate(0x82), 48000u);
    uint8_t got[3] = {};
    device->audioClass().setNextAnswer({0x00, 0x77});  // a device that leaves the third byte out
    auto get = vendorRequest(URB_FUNCTION_CLASS_ENDPOINT, true, UAC_GET_CUR, 0x0100, 0x82, got, 3);
    send(reinterpret_cast<PURB>(&get));
    // The stack reports the 2 bytes that arrived, not the 3 asked for, so a driver can notice the
    // incomplete rate.
    EXPECT_EQ(get.TransferBufferLength, 2u);
    EXPECT_EQ(got[1], 0x77);
    uint8_t set4[4] = {0x00, 0x77, 0x01, 0x00};  // 96000
    // Class 2 keeps the rate in a clock entity. The index holds the entity ID 0x29 in its high
    // byte and interface 0 in the low one, and the rate takes four bytes: 0x00017700 is 96000.
    auto clock = vendorRequest(URB_FUNCTION_CLASS_INTERFACE, false, UAC2_CUR, 0x0100, 0x29 << 8, set4, 4);
    send(reinterpret_cast<PURB>(&clock));
    EXPECT_EQ(device->audioClass().clockRate(0x29), 96000u);
}

TEST_F(UsbStackTest, SelectConfigurationFillsInterfacesAndPipesAndSetsAlternates) {
    std::vector<uint8_t> config;
    PURB urb = selectStreaming(config);
    ASSERT_NE(urb, nullptr);
    ASSERT_EQ(send(urb), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(device->currentConfiguration(), reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.data())->bConfigurationValue);
    int isochronous = 0;
    // The interface blocks follow one another inside the URB and differ in size with their number
    // of pipes. The walk therefore steps by each block's own Length and stops at the length in the
    // URB header.
    auto* info = &urb->UrbSelectConfiguration.Interface;
    auto* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
    while (reinterpret_cast<uint8_t*>(info) < end) {
        EXPECT_NE(info->InterfaceHandle, nullptr);
        // Alternate 0 is what an interface has anyway, so the device is compared where another one
        // was selected.
        if (info->AlternateSetting) {
            EXPECT_EQ(device->alternateSetting(info->InterfaceNumber), info->AlternateSetting);
        }
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            EXPECT_NE(info->Pipes[p].PipeHandle, nullptr);
            if (info->Pipes[p].PipeType == UsbdPipeTypeIsochronous) {
                ++isochronous;
                EXPECT_GT(info->Pipes[p].MaximumPacketSize, 0);
            }
        }
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(info) + info->Length);
    }
    EXPECT_GE(isochronous, 2);
    ExFreePool(urb);
}

TEST_F(UsbStackTest, HandlesAreCheckedAndGoStaleWithANewSelectionOrAReset) {
    std::vector<uint8_t> config;
    PURB urb = selectStreaming(config);
    ASSERT_EQ(send(urb), STATUS_SUCCESS);
    auto& first = urb->UrbSelectConfiguration.Interface;
    // The first block is stepped over to reach the second interface; the assertion below makes
    // sure that it has pipes before one is used.
    auto* streaming = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(&first) + first.Length);
    ASSERT_GT(streaming->NumberOfPipes, 0u);
    USBD_PIPE_HANDLE pipe = streaming->Pipes[0].PipeHandle;
    // Returns the IRP status and the URB status as a pair, because a refused handle shows in both.
    auto pipeRequest = [&](USHORT function, USBD_PIPE_HANDLE h) {
        _URB_PIPE_REQUEST r{};
        r.Hdr.Length = sizeof r;
        r.Hdr.Function = function;
        r.PipeHandle = h;
        NTSTATUS s = send(reinterpret_cast<PURB>(&r));
        return std::make_pair(s, r.Hdr.Status);
    };
    EXPECT_EQ(pipeRequest(URB_FUNCTION_ABORT_PIPE, pipe).second, USBD_STATUS_SUCCESS);
    // Drops the requests of the selection, so the log then holds just the one caused by the pipe
    // reset.
    device->clearRequestLog();
    EXPECT_EQ(pipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe).second, USBD_STATUS_SUCCESS);
    auto log = device->requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.bRequest, USB_REQUEST_CLEAR_FEATURE);
    // Clearing a stall reaches the device as a CLEAR_FEATURE request, with the endpoint's address
    // in wIndex.
    EXPECT_EQ(log[0].setup.wIndex, streaming->Pipes[0].EndpointAddress);
    // A handle the stack never gave out, and one made stale by re-selecting the interface.
    EXPECT_EQ(pipeRequest(URB_FUNCTION_ABORT_PIPE, reinterpret_cast<USBD_PIPE_HANDLE>(0x1234)),
              std::make_pair(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE));
    std::vector<uint8_t> si(GET_SELECT_INTERFACE_REQUEST_SIZE(streaming->NumberOfPipes));
    auto* sel = reinterpret_cast<_URB_SELECT_INTERFACE*>(si.data());
    sel->Hdr.Length = static_cast<USHORT>(si.size());
    sel->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    sel->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    sel->Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(streaming->NumberOfPipes));
    sel->Interface.InterfaceNumber = streaming->InterfaceNumber;
    // The alternate is the one already in use. Selecting it again still replaces the pipe handles,
    // so a driver must take the new ones from this URB.
    sel->Interface.AlternateSetting = streaming->AlternateSetting;
    ASSERT_EQ(send(reinterpret_cast<PURB>(sel)), STATUS_SUCCESS);
    EXPECT_EQ(sel->Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_NE(sel->Interface.Pipes[0].PipeHandle, pipe);
    EXPECT_EQ(pipeRequest(URB_FUNCTION_ABORT_PIPE, pipe).second, USBD_STATUS_INVALID_PIPE_HANDLE);
    // A port reset unconfigures the device: every handle goes.
    USBD_PIPE_HANDLE fresh = sel->Interface.Pipes[0].PipeHandle;
    EXPECT_EQ(portRequest(IOCTL_INTERNAL_USB_RESET_PORT), STATUS_SUCCESS);
    EXPECT_EQ(device->resets(), 1);
    // Configuration 0 is the unconfigured state, in which the device has no streaming pipes to
    // address.
    EXPECT_EQ(device->currentConfiguration(), 0);
    EXPECT_EQ(pipeRequest(URB_FUNCTION_ABORT_PIPE, fresh).second, USBD_STATUS_INVALID_PIPE_HANDLE);
    ExFreePool(urb);
}

TEST_F(UsbStackTest, CyclePortReEnumeratesTheDeviceOnANewNode) {
    EXPECT_EQ(portRequest(IOCTL_INTERNAL_USB_CYCLE_PORT), STATUS_SUCCESS);
    // The cycle runs on its own; wait until it is done.
    plat::usb::busSettle();
    auto ports = plat::usb::busPorts();
    // The old port stays in the list as disconnected and the device comes back on a second one, so
    // the fixture's port now names the dead entry.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_FALSE(plat::usb::busConnected(ports[0]));
    EXPECT_TRUE(plat::pnpIsGone(plat::usb::busNode(ports[0])));
    EXPECT_TRUE(plat::usb::busConnected(ports[1]));
    // The same simulated device object is behind the new port, so its state and its reset count
    // carry over.
    EXPECT_EQ(plat::usb::busDevice(ports[1]), device.get());
    EXPECT_EQ(device->resets(), 1);
}

TEST_F(UsbStackTest, AfterUnplugRequestsFailAsNotConnected) {
    PDEVICE_OBJECT p = pdo();
    ObReferenceObject(p);  // keep it to send to after the removal
    machine->unplug(port);
    uint8_t buffer[18];
    _URB_CONTROL_DESCRIPTOR_REQUEST r{};
    UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&r), sizeof r, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr,
                                 18, nullptr);
    // Goes to the saved pointer instead of through send, which would ask the bus for the PDO of a
    // port that has been unplugged.
    EXPECT_EQ(submitUrbSync(reinterpret_cast<PURB>(&r), p), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.Hdr.Status, USBD_STATUS_DEVICE_GONE);
    // Dropped last, because the reference keeps the device object valid while the request is sent
    // to it.
    ObDereferenceObject(p);
}

}  // namespace
