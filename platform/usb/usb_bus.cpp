#include "platform/usb/usb_bus.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/clock.h"
#include "platform/kernel/io_manager.h"

namespace plat::usb {

struct Port {
    int number = 0;
    std::shared_ptr<UsbFunction> device;
    PDEVICE_OBJECT pdo = nullptr;
    DevNode* node = nullptr;
    bool connected = true;
    bool pdoDeleted = false;
    int interfaceRefs = 0;
    int pending = 0;
};

namespace {

struct PdoExtension {
    Port* port;
};

// One control transfer waiting for its frame on the bus thread.
struct Transfer {
    PIRP irp;
    PURB urb;
    Port* port;
    USB_SETUP_PACKET setup;
    PVOID buffer;
    ULONG length;
    bool neverCompletes;
};

struct BusState {
    std::mutex lock;
    bool running = false;
    bool stop = false;
    PDRIVER_OBJECT hub = nullptr;
    HANDLE thread = nullptr;
    KEVENT work;
    std::multimap<int64_t, Transfer> queue;  // due time -> transfer
    std::vector<Port*> ports;
    int nextPort = 1;
};

BusState& B() {
    static BusState* b = new BusState;
    return *b;
}

constexpr ULONG kIdTag = 0x64496E50;  // "PnId"

Port* portOf(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->port; }

PWCH multiSz(const std::vector<std::u16string>& items) {
    size_t units = 1;
    for (auto& s : items) units += s.size() + 1;
    auto* p = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, units * sizeof(WCHAR), kIdTag));
    if (!p) return nullptr;
    size_t at = 0;
    for (auto& s : items) {
        memcpy(p + at, s.data(), s.size() * sizeof(WCHAR));
        at += s.size();
        p[at++] = 0;
    }
    p[at] = 0;
    return p;
}

std::u16string ascii(const char* s) {
    std::u16string out;
    for (; *s; ++s) out += static_cast<char16_t>(*s);
    return out;
}

std::vector<std::u16string> hardwareIds(UsbFunction* d) {
    char a[64], b[64];
    std::snprintf(a, sizeof a, "USB\\VID_%04X&PID_%04X&REV_%04X", d->vendorId(), d->productId(), d->release());
    std::snprintf(b, sizeof b, "USB\\VID_%04X&PID_%04X", d->vendorId(), d->productId());
    return {ascii(a), ascii(b)};
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Bus interface routines; the context is the port.
void interfaceReference(PVOID context) {
    std::lock_guard<std::mutex> g(B().lock);
    static_cast<Port*>(context)->interfaceRefs++;
}
void interfaceDereference(PVOID context) {
    std::lock_guard<std::mutex> g(B().lock);
    static_cast<Port*>(context)->interfaceRefs--;
}
void getUsbdiVersion(PVOID, USBD_VERSION_INFORMATION* info, PULONG caps) {
    if (info) {
        info->USBDI_Version = 0x600;
        info->Supported_USB_Version = 0x200;
    }
    if (caps) *caps = 0;
}
NTSTATUS queryBusTime(PVOID, PULONG frame) {
    if (!frame) return STATUS_INVALID_PARAMETER;
    *frame = busCurrentFrame();
    return STATUS_SUCCESS;
}
NTSTATUS submitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }
NTSTATUS queryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }
BOOLEAN isDeviceHighSpeed(PVOID context) {
    auto* port = static_cast<Port*>(context);
    return port->device->highSpeed() ? TRUE : FALSE;
}

NTSTATUS queryInterface(Port* port, PIO_STACK_LOCATION stack, PIRP irp) {
    auto& q = stack->Parameters.QueryInterface;
    if (!q.InterfaceType || !(*q.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID) || !q.Interface)
        return complete(irp, irp->IoStatus.Status);
    if (q.Version == USB_BUSIF_USBDI_VERSION_0 && q.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V0)) {
        auto* i = reinterpret_cast<USB_BUS_INTERFACE_USBDI_V0*>(q.Interface);
        i->Size = sizeof *i;
        i->Version = USB_BUSIF_USBDI_VERSION_0;
        i->BusContext = port;
        i->InterfaceReference = interfaceReference;
        i->InterfaceDereference = interfaceDereference;
        i->GetUSBDIVersion = getUsbdiVersion;
        i->QueryBusTime = queryBusTime;
        i->SubmitIsoOutUrb = submitIsoOutUrb;
        i->QueryBusInformation = queryBusInformation;
    } else if (q.Version == USB_BUSIF_USBDI_VERSION_1 && q.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V1)) {
        auto* i = reinterpret_cast<USB_BUS_INTERFACE_USBDI_V1*>(q.Interface);
        i->Size = sizeof *i;
        i->Version = USB_BUSIF_USBDI_VERSION_1;
        i->BusContext = port;
        i->InterfaceReference = interfaceReference;
        i->InterfaceDereference = interfaceDereference;
        i->GetUSBDIVersion = getUsbdiVersion;
        i->QueryBusTime = queryBusTime;
        i->SubmitIsoOutUrb = submitIsoOutUrb;
        i->QueryBusInformation = queryBusInformation;
        i->IsDeviceHighSpeed = isDeviceHighSpeed;
    } else {
        return complete(irp, STATUS_NOT_SUPPORTED);
    }
    // The interface is handed out referenced; its user dereferences it.
    interfaceReference(port);
    return complete(irp, STATUS_SUCCESS);
}

NTSTATUS pdoPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    Port* port = portOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        return complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
        bool deleteIt;
        {
            std::lock_guard<std::mutex> g(B().lock);
            deleteIt = !port->connected && !port->pdoDeleted;
            if (deleteIt) port->pdoDeleted = true;
        }
        complete(irp, STATUS_SUCCESS);
        // A PDO whose device is still plugged stays for a new enumeration.
        if (deleteIt) IoDeleteDevice(pdo);
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID: {
        std::vector<std::u16string> ids;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryHardwareIDs:
            ids = hardwareIds(port->device.get());
            break;
        case BusQueryDeviceID:
            ids = {hardwareIds(port->device.get())[1]};
            break;
        case BusQueryInstanceID:
            ids = {ascii(std::to_string(port->number).c_str())};
            break;
        case BusQueryCompatibleIDs:
            ids = {u"USB\\COMPOSITE"};
            break;
        default:
            return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        PWCH p = multiSz(ids);
        if (!p) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(p));
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (!caps) return complete(irp, STATUS_INVALID_PARAMETER);
        caps->Removable = 1;
        caps->Address = static_cast<ULONG>(port->number);
        caps->UINumber = static_cast<ULONG>(port->number);
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
        caps->DeviceWake = PowerDeviceUnspecified;
        caps->SystemWake = PowerSystemUnspecified;
        return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_INTERFACE:
        return queryInterface(port, stack, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kIdTag));
            if (!rel) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            rel->Count = 1;
            rel->Objects[0] = pdo;
            ObReferenceObject(pdo);
            return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
        }
        return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    case IRP_MN_QUERY_DEVICE_TEXT: {
        if (stack->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription)
            return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        PWCH p = multiSz({ascii(port->device->name())});
        if (!p) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(p));
    }
    default:
        return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

NTSTATUS pdoPower(PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        return complete(irp, STATUS_SUCCESS);
    return complete(irp, irp->IoStatus.Status);
}

NTSTATUS pdoSystemControl(PDEVICE_OBJECT, PIRP irp) { return complete(irp, irp->IoStatus.Status); }

PVOID transferBuffer(PVOID buffer, PMDL mdl) {
    if (buffer) return buffer;
    if (mdl) return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    return nullptr;
}

NTSTATUS statusForUrb(USBD_STATUS s) {
    if (USBD_SUCCESS(s)) return STATUS_SUCCESS;
    if (s == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
    if (s == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
    if (s == USBD_STATUS_INVALID_PARAMETER || s == USBD_STATUS_INVALID_URB_FUNCTION) return STATUS_INVALID_PARAMETER;
    return STATUS_UNSUCCESSFUL;
}

void cancelTransfer(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    BusState& b = B();
    PURB urb = nullptr;
    {
        std::lock_guard<std::mutex> g(b.lock);
        for (auto it = b.queue.begin(); it != b.queue.end(); ++it)
            if (it->second.irp == irp) {
                urb = it->second.urb;
                it->second.port->pending--;
                b.queue.erase(it);
                break;
            }
    }
    // Not found: the bus thread took it and completes it as cancelled.
    if (!urb) return;
    urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    complete(irp, STATUS_CANCELLED);
    KeLowerIrql(old);
}

// Queues a control transfer for the bus thread, due at the next frame.
NTSTATUS queueControl(Port* port, PIRP irp, PURB urb, const USB_SETUP_PACKET& setup, PVOID buffer, ULONG length) {
    BusState& b = B();
    Transfer t{irp, urb, port, setup, buffer, length, false};
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    IoMarkIrpPending(irp);
    int64_t due = (clockNow() / kTicksPerMs + 1) * kTicksPerMs;
    {
        std::lock_guard<std::mutex> g(b.lock);
        IoSetCancelRoutine(irp, cancelTransfer);
        port->pending++;
        b.queue.emplace(due, t);
    }
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before the routine was set: take it back and cancel it here.
        cancelTransfer(nullptr, irp);
        return STATUS_PENDING;
    }
    KeSetEvent(&b.work, 0, FALSE);
    return STATUS_PENDING;
}

NTSTATUS submitUrb(Port* port, PIRP irp, PURB urb) {
    if (!urb) return complete(irp, STATUS_INVALID_PARAMETER);
    if (!port->connected) {
        urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        return complete(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& r = urb->UrbControlDescriptorRequest;
        USB_SETUP_PACKET setup{};
        setup.bmRequestType = USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE;
        setup.bRequest = USB_REQUEST_GET_DESCRIPTOR;
        setup.wValue = static_cast<uint16_t>((r.DescriptorType << 8) | r.Index);
        setup.wIndex = r.LanguageId;
        setup.wLength = static_cast<uint16_t>(r.TransferBufferLength > 0xFFFF ? 0xFFFF : r.TransferBufferLength);
        PVOID buffer = transferBuffer(r.TransferBuffer, r.TransferBufferMDL);
        if (!buffer && r.TransferBufferLength) {
            urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
            return complete(irp, STATUS_INVALID_PARAMETER);
        }
        return queueControl(port, irp, urb, setup, buffer, setup.wLength);
    }
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        if (urb->UrbSelectConfiguration.ConfigurationDescriptor) {
            DbgPrint("ALERT USB stack: selecting a configuration is not carried by this stack yet\n");
            urb->UrbHeader.Status = USBD_STATUS_NOT_SUPPORTED;
            return complete(irp, STATUS_NOT_SUPPORTED);
        }
        // Without a descriptor the device goes back to the unconfigured state.
        USB_SETUP_PACKET setup{};
        setup.bmRequestType = USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE;
        setup.bRequest = USB_REQUEST_SET_CONFIGURATION;
        urb->UrbSelectConfiguration.ConfigurationHandle = nullptr;
        return queueControl(port, irp, urb, setup, nullptr, 0);
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        urb->UrbGetCurrentFrameNumber.FrameNumber = busCurrentFrame();
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return complete(irp, STATUS_SUCCESS);
    default:
        DbgPrint("ALERT USB stack: URB function 0x%04X is not carried by this stack\n", urb->UrbHeader.Function);
        urb->UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION;
        return complete(irp, STATUS_INVALID_PARAMETER);
    }
}

NTSTATUS pdoInternalControl(PDEVICE_OBJECT pdo, PIRP irp) {
    Port* port = portOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return submitUrb(port, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (!status) return complete(irp, STATUS_INVALID_PARAMETER);
        *status = port->connected ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        return complete(irp, STATUS_SUCCESS);
    }
    default:
        DbgPrint("ALERT USB stack: internal control code %08X is not carried by this stack\n",
                 stack->Parameters.DeviceIoControl.IoControlCode);
        return complete(irp, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS hubEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = pdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = pdoPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = pdoSystemControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = pdoInternalControl;
    return STATUS_SUCCESS;
}

void runTransfer(Transfer& t) {
    ControlResult r = t.port->device->control(t.setup, static_cast<uint8_t*>(t.buffer), t.length);
    if (r.neverCompletes) {
        // Stays queued, far in the future, until cancelled.
        std::lock_guard<std::mutex> g(B().lock);
        t.neverCompletes = true;
        B().queue.emplace(INT64_MAX, t);
        return;
    }
    {
        std::lock_guard<std::mutex> g(B().lock);
        t.port->pending--;
    }
    if (IoSetCancelRoutine(t.irp, nullptr) == nullptr) {
        // The cancel routine runs or ran and did not find it queued.
        t.urb->UrbHeader.Status = USBD_STATUS_CANCELED;
        complete(t.irp, STATUS_CANCELLED);
        return;
    }
    t.urb->UrbHeader.Status = r.status;
    if (t.urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
        t.urb->UrbControlDescriptorRequest.TransferBufferLength = USBD_SUCCESS(r.status) ? r.length : 0;
    complete(t.irp, statusForUrb(r.status));
}

void busThread(PVOID) {
    BusState& b = B();
    for (;;) {
        int64_t next = INT64_MAX;
        {
            std::lock_guard<std::mutex> g(b.lock);
            if (b.stop) break;
            if (!b.queue.empty()) next = b.queue.begin()->first;
        }
        if (next == INT64_MAX) {
            KeWaitForSingleObject(&b.work, Executive, KernelMode, FALSE, nullptr);
        } else {
            int64_t now = clockNow();
            if (next > now) {
                LARGE_INTEGER t;
                t.QuadPart = -(next - now);
                KeWaitForSingleObject(&b.work, Executive, KernelMode, FALSE, &t);
            }
        }
        for (;;) {
            Transfer t{};
            {
                std::lock_guard<std::mutex> g(b.lock);
                if (b.queue.empty() || b.queue.begin()->first > clockNow()) break;
                t = b.queue.begin()->second;
                b.queue.erase(b.queue.begin());
            }
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            runTransfer(t);
            KeLowerIrql(old);
        }
    }
}

}  // namespace

void busStart() {
    BusState& b = B();
    if (b.running) return;
    b.stop = false;
    b.nextPort = 1;
    KeInitializeEvent(&b.work, SynchronizationEvent, FALSE);
    NTSTATUS s = ioLoadDriver(u"usbhub", u"", hubEntry, &b.hub);
    if (!NT_SUCCESS(s)) {
        DbgPrint("ALERT the USB hub driver did not load (%08X)\n", static_cast<ULONG>(s));
        return;
    }
    s = PsCreateSystemThread(&b.thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, busThread, nullptr);
    if (!NT_SUCCESS(s)) DbgPrint("ALERT the USB bus has no thread (%08X)\n", static_cast<ULONG>(s));
    b.running = true;
}

void busStop() {
    BusState& b = B();
    if (!b.running) return;
    for (Port* p : busPorts())
        if (p->connected) busUnplug(p);
    {
        std::lock_guard<std::mutex> g(b.lock);
        b.stop = true;
    }
    KeSetEvent(&b.work, 0, FALSE);
    PVOID thread = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(b.thread, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr))) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    ZwClose(b.thread);
    b.thread = nullptr;
    // PDOs of ports whose device is still plugged but no longer enumerated.
    for (Port* p : b.ports) {
        if (!p->pdoDeleted && p->pdo) {
            p->pdoDeleted = true;
            IoDeleteDevice(p->pdo);
        }
        delete p;
    }
    b.ports.clear();
    b.queue.clear();
    ioUnloadDriver(b.hub);
    b.hub = nullptr;
    b.running = false;
}

Port* busPlug(std::shared_ptr<UsbFunction> device) {
    BusState& b = B();
    auto* port = new Port;
    port->device = std::move(device);
    {
        std::lock_guard<std::mutex> g(b.lock);
        port->number = b.nextPort++;
        b.ports.push_back(port);
    }
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS s = IoCreateDevice(b.hub, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(s)) {
        DbgPrint("ALERT the USB hub could not create a PDO (%08X)\n", static_cast<ULONG>(s));
        port->connected = false;
        port->pdoDeleted = true;
        return port;
    }
    static_cast<PdoExtension*>(pdo->DeviceExtension)->port = port;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    pdo->Flags |= DO_POWER_PAGABLE;
    auto ids = hardwareIds(port->device.get());
    ioSetDeviceIdentity(pdo, ids[1] + u"\\" + ascii(std::to_string(port->number).c_str()), ids);
    port->pdo = pdo;
    port->node = pnpDeviceArrived(pdo);
    return port;
}

// The device is gone: every transfer still queued for it fails as the real
// stack fails it.
void failQueuedTransfers(Port* port) {
    std::vector<Transfer> failed;
    {
        std::lock_guard<std::mutex> g(B().lock);
        for (auto it = B().queue.begin(); it != B().queue.end();) {
            if (it->second.port == port) {
                failed.push_back(it->second);
                port->pending--;
                it = B().queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : failed) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        if (IoSetCancelRoutine(t.irp, nullptr)) {
            t.urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            complete(t.irp, STATUS_DEVICE_NOT_CONNECTED);
        } else {
            // Its cancel routine runs and will not find it queued.
            t.urb->UrbHeader.Status = USBD_STATUS_CANCELED;
            complete(t.irp, STATUS_CANCELLED);
        }
        KeLowerIrql(old);
    }
}

void busUnplug(Port* port) {
    {
        std::lock_guard<std::mutex> g(B().lock);
        if (!port->connected) return;
        port->connected = false;
    }
    failQueuedTransfers(port);
    if (port->node) pnpDeviceGone(port->node);
}

NTSTATUS busRemove(Port* port) {
    if (!port->node) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS s = pnpRemoveDevice(port->node);
    if (!NT_SUCCESS(s)) return s;
    bool deleteIt;
    {
        std::lock_guard<std::mutex> g(B().lock);
        port->connected = false;
        deleteIt = !port->pdoDeleted;
        port->pdoDeleted = true;
    }
    if (deleteIt) IoDeleteDevice(port->pdo);
    return STATUS_SUCCESS;
}

DevNode* busNode(Port* port) { return port->node; }
PDEVICE_OBJECT busPdo(Port* port) { return port->pdoDeleted ? nullptr : port->pdo; }
UsbFunction* busDevice(Port* port) { return port->device.get(); }
bool busConnected(Port* port) { return port->connected; }

std::vector<Port*> busPorts() {
    std::lock_guard<std::mutex> g(B().lock);
    return B().ports;
}

int busInterfaceReferences(Port* port) {
    std::lock_guard<std::mutex> g(B().lock);
    return port->interfaceRefs;
}

int busPendingTransfers(Port* port) {
    std::lock_guard<std::mutex> g(B().lock);
    return port->pending;
}

ULONG busCurrentFrame() { return static_cast<ULONG>(clockNow() / kTicksPerMs); }

}  // namespace plat::usb
