/*
 * Sets up, answers for and deletes the driver's child device objects. init builds the hardware id
 * and description as narrow strings, and processPnPIrp later hands out UTF-16 copies of them, so
 * init must come first. Start, stop and remove requests only change state flags; the device object
 * itself goes in removeDevice. Each Plug and Play request is completed in one place, at the end of
 * processPnPIrp, between a matching ioInc and ioDec on the parent.
 */
#include "driver/frame/sub_device.h"

#include <cstdio>

#include "driver/frame/ke_pool.h"
#include "driver/frame/kernel_device.h"

namespace {

constexpr ULONG kTextTag = 0x74784551;  // "QExt"

// A new UTF-16 copy of the text from paged pool (the PnP manager frees it),
// with `extraTerminators` more zeros after its own.
PWCH copyText(const char* text, int extraTerminators) {
    size_t n = strlen(text);
    // A 21-character hardware id with one extra terminator takes 21 + 1 + 1 = 23 WCHARs, or 46
    // bytes.
    auto* p = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, (n + 1 + extraTerminators) * sizeof(WCHAR), kTextTag));
    if (!p) return nullptr;
    // Going through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(text[i]);
    for (int i = 0; i <= extraTerminators; ++i) p[n + i] = 0;
    return p;
}

}  // namespace

RKSubDeviceExtension* subDeviceOf(PDEVICE_OBJECT device) {
    // The device type is checked before the cast, because another kind of device object has a
    // different extension behind the same pointer.
    if (!device || (device->DeviceType != RK_DEVICE_TYPE_MME && device->DeviceType != RK_DEVICE_TYPE_MIDI))
        return nullptr;
    return static_cast<RKSubDeviceExtension*>(device->DeviceExtension);
}

void RKSubDeviceExtension::init(RKKernelDevice* parent, PDEVICE_OBJECT device, USHORT vendorId, USHORT productId,
                                UCHAR interfaceNumber, const char* text, const char* description, bool longForm,
                                bool qvTrait) {
    // The struct has no member initialisers, so a field added to it needs its starting value set
    // here.
    mRemoved = 0;
    mForwardingHeld = 0;
    mParent = parent;
    mDevice = device;
    // This reference is the one removeDevice releases.
    ObReferenceObject(device);
    KeInitializeSpinLock(&mLock);
    mStarted = mPoweredDown = mReported = 0;
    memset(mHardwareId, 0, sizeof mHardwareId);
    memset(mDescription, 0, sizeof mDescription);
    if (vendorId == 0 && productId == 0 && interfaceNumber == 0) {
        snprintf(mHardwareId, sizeof mHardwareId, "%s", text ? text : "");
    } else {
        // Vendor 0x1234, product 0x0ABC and interface 2 give "USB\VID_1234&PID_0ABC&MI_02", or
        // "&MIDI_02" at the end in the long form. Interface 0 adds no suffix unless qvTrait is
        // set, which gives "&MI_00". n is the length so far, where the suffix is appended.
        int n = snprintf(mHardwareId, sizeof mHardwareId, "USB\\VID_%04X&PID_%04X", vendorId, productId);
        if (interfaceNumber != 0 || qvTrait)
            snprintf(mHardwareId + n, sizeof mHardwareId - n, longForm ? "&MIDI_%02X" : "&MI_%02X", interfaceNumber);
    }
    snprintf(mDescription, sizeof mDescription, "%s", description ? description : "");
}

void RKSubDeviceExtension::removeDevice() {
    KIRQL irql = KeGetCurrentIrql();
    // A call above PASSIVE_LEVEL is dropped with the device object and its reference left in
    // place.
    if (irql > PASSIVE_LEVEL) {
        DbgPrint("ASSERT RKSubDeviceExtension::removeDevice() IRQL is %d\n", irql);
        return;
    }
    // This extension lives inside the device object, so the pointer is copied and the member
    // cleared first; no member may be touched once IoDeleteDevice has run.
    PDEVICE_OBJECT device = mDevice;
    mDevice = nullptr;
    ObDereferenceObject(device);
    IoDeleteDevice(device);
}

void RKSubDeviceExtension::setStarted(bool started, bool poweredDown) {
    mStarted = started ? 1 : 0;
    mPoweredDown = poweredDown ? 1 : 0;
    // Stopping also withdraws the reported mark, while starting leaves it as it was.
    if (!started) mReported = 0;
}

bool RKSubDeviceExtension::isMidi() const { return mDevice && mDevice->DeviceType == RK_DEVICE_TYPE_MIDI; }

NTSTATUS RKSubDeviceExtension::processPnPIrp(PIRP irp) {
    // Keeps an I/O count on the parent until the request is completed. The cases leave by break,
    // never by return, so that the ioDec at the end is reached.
    mParent->ioInc();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    // Starts from the IRP's own value, so a successful request with no answer of its own passes it
    // on unchanged.
    ULONG_PTR information = irp->IoStatus.Information;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The MIDI child's forwarding pool comes with MIDI forwarding.
        setStarted(true, false);
        break;
    case IRP_MN_REMOVE_DEVICE:
        DbgPrint(isMidi() ? "...REMOVE MIDI\n" : "...REMOVE WDM\n");
        // The current powered-down flag is passed back in, so only the started and reported flags
        // change.
        setStarted(false, mPoweredDown != 0);
        break;
    case IRP_MN_STOP_DEVICE:
        setStarted(false, mPoweredDown != 0);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        mRemoved = 1;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTextTag));
            if (!rel) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            rel->Count = 1;
            rel->Objects[0] = mDevice;
            // The receiver of the relations drops a reference on each object listed, so one is
            // taken for it here.
            ObReferenceObject(mDevice);
            information = reinterpret_cast<ULONG_PTR>(rel);
        } else {
            // A query this child does not answer must finish with the status already in the IRP,
            // not with success.
            status = irp->IoStatus.Status;
        }
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (!caps) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        caps->SilentInstall = 1;
        caps->SurpriseRemovalOK = 1;
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        DEVICE_TEXT_TYPE type = stack->Parameters.QueryDeviceText.DeviceTextType;
        if (type != DeviceTextDescription && type != DeviceTextLocationInformation) {
            status = irp->IoStatus.Status;
            break;
        }
        // Both text types get the same description.
        PWCH text = copyText(mDescription, 0);
        status = text ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        information = reinterpret_cast<ULONG_PTR>(text);
        break;
    }
    case IRP_MN_QUERY_ID: {
        BUS_QUERY_ID_TYPE type = stack->Parameters.QueryId.IdType;
        PWCH text = nullptr;
        if (type == BusQueryDeviceID || type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs)
            text = copyText(mHardwareId, 1);  // a one-entry multi-string
        else if (type == BusQueryInstanceID)
            text = copyText("ID01", 0);
        else {
            status = irp->IoStatus.Status;
            break;
        }
        status = text ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        information = reinterpret_cast<ULONG_PTR>(text);
        break;
    }
    case IRP_MN_QUERY_BUS_INFORMATION:
    case 0x18:  // legacy bus information
        status = STATUS_NOT_SUPPORTED;
        break;
    case IRP_MN_QUERY_INTERFACE:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        status = irp->IoStatus.Status;
        break;
    default:
        // Codes without a case of their own succeed up to IRP_MN_SURPRISE_REMOVAL; higher ones
        // keep the IRP's status.
        if (stack->MinorFunction > IRP_MN_SURPRISE_REMOVAL) status = irp->IoStatus.Status;
        break;
    }
    // A failure reports 0 as information, so no pointer goes out with it. The status is returned
    // from the local variable because the IRP is gone after this call.
    completeIrp(irp, status, NT_SUCCESS(status) ? information : 0);
    mParent->ioDec();
    return status;
}
