// Configuring the device: the interface list of the chosen configuration,
// SELECT_CONFIGURATION with the pipes it binds, the waits after it and the
// hand-over to configuration done; deconfiguring, and resetting and
// reconfiguring through the hub port. PASSIVE_LEVEL, under the dispatch
// mutex (Plug and Play, control codes, the work thread).
#include <cstring>

#include "common/rk_device_id.h"
#include "driver/descriptors/usb_configuration.h"
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"
#include "driver/device/usb_control.h"
#include "driver/frame/ke_pool.h"
#include "driver/frame/ke_registry.h"
#include "driver/frame/ke_wait.h"
#include "driver/frame/kernel_device.h"

namespace {

// Bounds both the list built in configureDevice and the arrays in
// RKKernelUsb::selectConfiguration, which cuts a longer count down to it. Change it for all of
// them together.
constexpr int kMaxListedInterfaces = 20;
// Applies to each of the two device-specific waits on its own, so a selection that uses both can
// hold the caller for up to 4000 ms before the fixed settling time.
constexpr ULONG kMostWaitAfterConfigMs = 2000;
constexpr LONG kWaitAfterSelectionMs = 50;
constexpr LONG kPortSettleMs = 20;
constexpr const WCHAR* kLastConfigResult = u"LAST_CONFIG_RESULT";
constexpr const WCHAR* kLastConfigResultUsbd = u"LAST_CONFIG_RESULT_USBD";

// A fixed array, so building the list needs no allocation. It does not own the interfaces. Entries
// beyond the limit are dropped without notice, and so are null pointers, so callers may pass a
// role that the device lacks.
struct InterfaceList {
    USBInterface* entries[kMaxListedInterfaces] = {};
    int count = 0;

    void add(USBInterface* interface, bool extra) {
        if (!interface || count >= kMaxListedInterfaces) return;
        // One interface can fill several roles, and it must be listed once. The return comes
        // before setExtraInterface, so the flag given at the first add stands.
        for (int i = 0; i < count; ++i)
            if (entries[i] == interface) return;
        interface->setExtraInterface(extra);
        entries[count++] = interface;
    }
};

// Compares interface numbers, not pointers. If alternate 3 of interface 1 is chosen, alternate 0
// of interface 1 is a different object with the same number and must not be listed as an extra
// beside it. Null slots in `chosen` match nothing.
bool numberIsChosen(uint8_t number, const USBInterface* const* chosen, int n) {
    for (int i = 0; i < n; ++i)
        if (chosen[i] && chosen[i]->number() == number) return true;
    return false;
}

ULONG capped(ULONG ms) { return ms > kMostWaitAfterConfigMs ? kMostWaitAfterConfigMs : ms; }

// A bulk IN pipe wins; the interrupt IN pipe is taken only when there is no bulk one. Null when
// the interface is missing or has neither.
USBPipe* bulkOrInterruptIn(USBInterface* interface) {
    if (!interface) return nullptr;
    USBPipe* pipe = interface->findBulkInPipe();
    return pipe ? pipe : interface->findInterruptInPipe();
}

// A pipe of an alternate that the selection did not select has no handle:
// the stack would refuse its requests as invalid and the device would be
// taken for failed. Such a slot stays empty, so the stream runs on the pipes
// it has (when the format search found no alternate of a fixed interface).
void dropUnselectedPipe(USBPipe*& slot) {
    if (!slot || slot->handle()) return;
    DbgPrint("RKKernelDevice::selectConfiguration - pipe %02X is not on a selected alternate: not bound\n",
             slot->address());
    slot = nullptr;
}

// The pipes that the fixed interfaces 0 (output) and 1 (input) of the two
// vendor families carry.
void bindFixedInterfacePipes(RKDevice* device, USBConfiguration* configuration) {
    if (device->isMixedIsoBulkDevice()) {
        device->m_pcOutInterface = configuration->findAlternateSetting(0, 1);
        device->m_pcInInterface = configuration->findAlternateSetting(1, 1);
        // bindInterface may already have put the isochronous IN pipe of this interface here. In
        // this family that pipe serves as feedback and the audio input is bulk, so the slot is
        // emptied again. This is one reason why this function runs after bindInterface.
        device->mIsocIn.m_pcInPipeIsoc = nullptr;
        device->mIsocOut.m_pcOutPipe =
            device->m_pcOutInterface ? device->m_pcOutInterface->findIsoOutDataPipe() : nullptr;
        device->mFeedback.m_pcInPipeFeedback =
            device->m_pcInInterface ? device->m_pcInInterface->findIsoInDataPipe() : nullptr;
        device->mBulkIn.m_pcInPipeBulk = bulkOrInterruptIn(device->m_pcInInterface);
        // With this trait and no input channels set, the bulk input stays unbound although the
        // interface has the pipe.
        if (device->hasTrait(ProductTrait::BulkInputNeedsForcedChannels) &&
            device->mDeviceSpecific.getInputChannels() == 0)
            device->mBulkIn.m_pcInPipeBulk = nullptr;
    }
    if (device->isBulkStreamingDevice()) {
        device->m_pcOutInterface = configuration->findAlternateSetting(0, 1);
        device->m_pcInInterface = configuration->findAlternateSetting(1, 1);
        USBInterface* out = device->m_pcOutInterface;
        device->mBulkOut.m_pcOutPipeBulk = out ? out->findBulkOutPipe(0) : nullptr;
        device->mKeepAlive.m_pcOutPipeKeepAlive = out ? out->findIsoOutPipeInRange(4, 4) : nullptr;
        device->mBulkIn.m_pcInPipeBulk = bulkOrInterruptIn(device->m_pcInInterface);
    }
    // For other devices the pipes that bindInterface bound are final and must not be touched here.
    if (!device->isMixedIsoBulkDevice() && !device->isBulkStreamingDevice()) return;
    // The loop takes the addresses of the slots so that dropUnselectedPipe can empty them in
    // place. The test relies on the handles that bindInterface stored from the finished request.
    for (USBPipe** slot : {&device->mIsocOut.m_pcOutPipe, &device->mFeedback.m_pcInPipeFeedback,
                           &device->mBulkIn.m_pcInPipeBulk, &device->mBulkOut.m_pcOutPipeBulk,
                           &device->mKeepAlive.m_pcOutPipeKeepAlive})
        dropUnselectedPipe(*slot);
}

// The pipes and handles of one selected interface.
NTSTATUS bindInterface(RKDevice* device, USBInterface* interface, PUSBD_INTERFACE_INFORMATION info) {
    if (!info) return STATUS_INVALID_PARAMETER;
    // Extra interfaces are selected and get their handles, but they must not replace the
    // interfaces that the device streams on or uses for HID.
    if (!interface->isExtraInterface()) {
        if (interface->isAudioStreamingIn()) device->m_pcInInterface = interface;
        if (interface->isAudioStreamingOut()) device->m_pcOutInterface = interface;
        if (interface->isHid()) device->m_pcHidInterface = interface;
    }
    interface->setHandle(info->InterfaceHandle);
    // The stack fills at most the pipes that the entry has room for.
    const ULONG room = info->Length > offsetof(USBD_INTERFACE_INFORMATION, Pipes)
                           ? (info->Length - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION)
                           : 0;
    // Takes the smaller of the reported count and the room. If the entry has space for 2 pipes and
    // NumberOfPipes says 3, only 2 are read. An entry that ends before Pipes gives room 0, since
    // the subtraction is unsigned and would otherwise wrap to a huge count.
    const ULONG pipes = info->NumberOfPipes < room ? info->NumberOfPipes : room;
    for (ULONG p = 0; p < pipes; ++p) {
        // Pipes are matched by endpoint address, not by position, so the order in the request need
        // not be that of the parsed descriptors. An address the interface does not know is
        // skipped.
        USBPipe* pipe = interface->findPipeByAddress(info->Pipes[p].EndpointAddress);
        if (!pipe) continue;
        pipe->setHandle(info->Pipes[p].PipeHandle);
        // Comparing with the device's current interface keeps isochronous pipes of extra
        // interfaces out of the streaming slots. If several pipes qualify, the last one stays.
        if (interface == device->m_pcInInterface && pipe->isIsoInData()) device->mIsocIn.m_pcInPipeIsoc = pipe;
        if (interface == device->m_pcOutInterface && pipe->isIsoOutData()) device->mIsocOut.m_pcOutPipe = pipe;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Picks the interfaces for the current stream format, selects them, waits as the device demands
// and then hands over to configurationDone. `devSpec` is changed: the initial wait is used up
// here.
NTSTATUS configureDevice(RKKernelDevice* kd, bool descriptorUpdate, DeviceSpecific& devSpec) {
    if (!kd || !kd->m_bDescriptorsRead || !kd->m_pDevice) return STATUS_INVALID_DEVICE_STATE;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    RKDevice* device = kd->m_pDevice;
    if (device->hasHardwareFailure()) {
        // Devices with this trait report success with a failure pending, and nothing is selected.
        // Of the other failures only a disconnected device ends here; the rest go on to
        // selectConfiguration, which checks the connection and refuses if the failure persists.
        if (device->hasTrait(ProductTrait::ConfiguredDespiteFailure)) return STATUS_SUCCESS;
        if (device->hardwareFailureStatus() == STATUS_DEVICE_NOT_CONNECTED) return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (!device->findInterfacesInConfig()) return STATUS_INVALID_DEVICE_STATE;

    USBConfiguration* configuration = device->configurationAt(static_cast<int>(device->getStreamFormat().uConfiguration));
    if (!configuration) return STATUS_INVALID_DEVICE_STATE;
    const USBInterface* chosen[] = {device->m_pcInInterface, device->m_pcOutInterface, device->m_pcHidInterface,
                                    device->m_pcMidiInterface};
    InterfaceList list;
    // Interfaces whose number has no role are listed first, as extras, followed by the chosen
    // ones. All go into one request, so they are selected together.
    for (int i = 0; i < configuration->interfaceCount(); ++i) {
        USBInterface* interface = configuration->interfaceAt(i);
        if (!numberIsChosen(interface->number(), chosen, 4)) list.add(interface, true);
    }
    list.add(device->m_pcOutInterface, false);
    list.add(device->m_pcInInterface, false);
    list.add(device->m_pcHidInterface, false);
    list.add(device->m_pcMidiInterface, false);

    NTSTATUS status = kd->selectConfiguration(configuration, list.entries, list.count);

    // The waits run before the status is looked at, so a failed selection is followed by them too.
    // This one is cleared after use, so a later configuration with the same `devSpec` skips it;
    // the next one repeats every time.
    if (devSpec.mMilliSecsWaitAfterConfigInitial) {
        const ULONG ms = capped(devSpec.mMilliSecsWaitAfterConfigInitial);
        DbgPrint("mMilliSecsWaitAfterConfigInitial:%d\n", ms);
        KeSleep(static_cast<LONG>(ms));
        devSpec.mMilliSecsWaitAfterConfigInitial = 0;
    }
    if (devSpec.mMilliSecsWaitAfterConfig) {
        const ULONG ms = capped(devSpec.mMilliSecsWaitAfterConfig);
        DbgPrint("mMilliSecsWaitAfterConfig:%d\n", ms);
        KeSleep(static_cast<LONG>(ms));
    }

    if (!NT_SUCCESS(status)) {
        DbgPrint("USB: Configuration failed %08X\n", status);
        return status;
    }
    DbgPrint("Configuration Done\n");
    // Tests for exactly STATUS_SUCCESS, so another success code goes on without this pause.
    if (status == STATUS_SUCCESS) KeSleep(kWaitAfterSelectionMs);
    // For a descriptor update the configuration is only selected; configurationDone is not called.
    if (descriptorUpdate) {
        DbgPrint("...for descriptor update\n");
        return status;
    }
    reportUnavailable("RKKernelDevice::fillMidiHandleTable");
    // One stack location more than the lower driver itself needs.
    device->configurationDone(static_cast<CHAR>(kd->m_pLowerDriver->StackSize + 1));
    // The MIDI client is told through its registration, which comes with the
    // MIDI child's client interface.
    return status;
}

// Builds one select-configuration request for the listed interfaces, sends it and copies the
// resulting handles into the configuration, interfaces and pipes. It returns the transfer's
// status, or the failure of a bind.
NTSTATUS RKKernelUsb::selectConfiguration(USBConfiguration* configuration, USBInterface** interfaces, int count) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    RKDevice* device = kernel().m_pDevice;
    if (!device || !configuration || !kernel().m_pLowerDriver) return STATUS_INVALID_DEVICE_STATE;
    device->checkDeviceConnected();
    if (device->hasHardwareFailure()) {
        DbgPrint("RKKernelDevice::selectConfiguration - STATUS_INVALID_DEVICE_STATE\n");
        return STATUS_INVALID_DEVICE_STATE;
    }
    device->clearStreamingSelection();
    if (count < 0 || !interfaces) count = 0;
    if (count > kMaxListedInterfaces) count = kMaxListedInterfaces;

    // The USBD routines walk wTotalLength bytes: they get a copy whose
    // stated length is what was actually read.
    const uint32_t rawLength = configuration->rawLength();
    if (!configuration->rawData() || rawLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_INVALID_PARAMETER;
    auto* raw = static_cast<uint8_t*>(poolAlloc(rawLength));
    if (!raw) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(raw, configuration->rawData(), rawLength);
    auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(raw);
    // The length is only ever lowered. A descriptor that claims 300 bytes when 200 were read is
    // cut to 200, so the parser stays inside the copy.
    if (cd->wTotalLength > rawLength) cd->wTotalLength = static_cast<USHORT>(rawLength);

    // The extra element stays zeroed: USBD_CreateConfigurationRequestEx stops at the first entry
    // without a descriptor.
    USBD_INTERFACE_LIST_ENTRY entries[kMaxListedInterfaces + 1] = {};
    USBInterface* listed[kMaxListedInterfaces] = {};
    int used = 0;
    for (int i = 0; i < count; ++i) {
        USBInterface* interface = interfaces[i];
        if (!interface) continue;
        // The three -1 arguments accept any class, subclass and protocol, so only number and
        // alternate setting decide. The result points into `raw`, which must therefore live until
        // the request is done.
        USB_INTERFACE_DESCRIPTOR* d = USBD_ParseConfigurationDescriptorEx(cd, cd, interface->number(),
                                                                          interface->alternateSetting(), -1, -1, -1);
        if (!d) continue;
        // `entries` and `listed` advance together, so index i names the same interface in both. A
        // skipped interface leaves no gap, which would end the list early.
        entries[used] = {d, nullptr};
        listed[used++] = interface;
    }
    PURB urb = USBD_CreateConfigurationRequestEx(cd, entries);
    if (!urb) {
        poolFree(raw, rawLength);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = submitUrbSync(urb, kernel().m_pLowerDriver);
    const USBD_STATUS urbStatus = urb->UrbHeader.Status;
    status = statusOfTransfer(status, urbStatus);
    // Both results are written after each submitted request, on success as well, so the registry
    // shows the latest attempt.
    registrySetLong(gServiceKeyPath, kLastConfigResult, static_cast<ULONG>(status));
    registrySetLong(gServiceKeyPath, kLastConfigResultUsbd, static_cast<ULONG>(urbStatus));

    if (!NT_SUCCESS(status)) {
        DbgPrint("Select configuration failed - ntStatus:%08X USBDStatus:%08X\n", status, urbStatus);
        // Falls back to the default settings and looks up the interfaces again for them. The
        // failure is still returned; nothing is retried here.
        device->setSettingsDefaults();
        device->findInterfacesInConfig();
    } else {
        configuration->setHandle(urb->UrbSelectConfiguration.ConfigurationHandle);
        device->mSelectedConfiguration = configuration;
        // Each entry's Interface points into the URB, so binding must be finished before the URB
        // is freed. A failed bind does not stop the others, but its status replaces the success.
        for (int i = 0; i < used; ++i) {
            NTSTATUS bound = bindInterface(device, listed[i], entries[i].Interface);
            if (!NT_SUCCESS(bound)) status = bound;
        }
        bindFixedInterfacePipes(device, configuration);
    }
    ExFreePool(urb);
    poolFree(raw, rawLength);
    return status;
}

NTSTATUS RKKernelUsb::deconfigure() {
    RKDevice* device = kernel().m_pDevice;
    // Read before clearInterfaces, because the condition below needs the state from before the
    // clearing.
    const bool selected = device && device->configurationSelected();
    // The MIDI client hears of it through its registration, which comes with
    // the MIDI child's client interface; so does the MIDI handle table.
    if (device) device->clearInterfaces();
    // The request is left out when the firmware updater is open and no configuration was selected.
    // Above PASSIVE_LEVEL only the driver's own bindings are cleared.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL && kernel().m_pLowerDriver && !(kernel().mFirmwareUpdaterOpen && !selected)) {
        auto* urb = static_cast<PURB>(poolAllocZeroed(sizeof(_URB_SELECT_CONFIGURATION)));
        if (urb) {
            urb->UrbHeader.Length = sizeof(_URB_SELECT_CONFIGURATION);
            urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
            // A null descriptor asks the stack to put the device into its unconfigured state. The
            // outcome is not looked at, and the function reports success either way.
            urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
            submitUrbSync(urb, kernel().m_pLowerDriver);
            poolFree(urb, sizeof(_URB_SELECT_CONFIGURATION));
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS RKKernelUsb::deconfigureDevice() {
    deconfigure();
    kernel().m_bStarted = 0;
    kernel().m_bStopPending = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RKKernelUsb::resetAndReconfigure() {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    if (!kernel().m_pDevice) return STATUS_INVALID_DEVICE_STATE;
    ULONG flags = 0;
    NTSTATUS status = getPortStatus(&flags);
    // The port is reset only when it answers as both enabled and connected; otherwise the device
    // is just deconfigured and configured again. After a reset the two pauses add up to 40 ms.
    if (NT_SUCCESS(status) && (flags & USBD_PORT_ENABLED) && (flags & USBD_PORT_CONNECTED)) {
        resetPort();
        kernel().m_pDevice->waitMs(kPortSettleMs);
        getPortStatus(&flags);
    }
    kernel().m_pDevice->waitMs(kPortSettleMs);
    deconfigure();
    getPortStatus(&flags);
    // Passes the device's own DeviceSpecific by reference, so an initial wait that was already
    // used up is not repeated here.
    return configureDevice(&kernel(), false, kernel().m_pDevice->mDeviceSpecific);
}

void RKKernelUsb::selectInterfaceAlternate(bool streaming, USBInterface*, USBPipe* pipe) {
    // No request goes to the device: the alternate settings in force are
    // those of the selected configuration; only the pipe's transfer size
    // follows the state.
    if (!pipe) return;
    // While streaming, the change goes through the device object, and without one nothing happens.
    // Otherwise the pipe is set to 0 directly.
    if (streaming) {
        if (kernel().m_pDevice) kernel().m_pDevice->setPipeMaxTransfer(pipe, 0);
        return;
    }
    setPipeMaxTransferSize(pipe, 0);
}

// Returns true even for a null pipe, so the result does not tell whether a size was set.
bool RKKernelUsb::setPipeMaxTransferSize(USBPipe* pipe, ULONG bytes) {
    if (pipe) pipe->setMaxTransferSize(bytes);
    return true;
}
