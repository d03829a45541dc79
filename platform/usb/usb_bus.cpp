/*
 * Runs a simulated USB bus beneath function drivers: plugging a device creates a port and a PDO,
 * and the PDO's dispatch routines answer PnP, power and URB requests. A submitted transfer waits
 * in a queue ordered by due time until the bus thread takes it, runs its work and completes,
 * repolls or parks it. Ports, handles and the queue are shared under one bus lock, which is
 * released before IRPs are completed. Whoever removes a transfer from the queue owns it and must
 * complete and free it. busStart comes before any plugging, and busStop undoes both.
 */
#include "platform/usb/usb_bus.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/usb/bus_internal.h"

#include "platform/kernel/clock.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/kernel.h"

namespace plat::usb {

// The state is created at first use and not destroyed, so threads still running at process exit do
// not meet a destroyed mutex.
BusState& B() {
    static BusState* b = new BusState;
    return *b;
}

namespace {
// Frames added to the clock's milliseconds to give the bus frame number. It is atomic because the
// frame number is read without the bus lock.
std::atomic<int64_t> gFrameOffset{0};
}

namespace {

constexpr ULONG kIdTag = 0x64496E50;  // "PnId"

// Valid once busPlug has stored the port in the device extension, which it does before the PnP
// manager learns of the PDO.
Port* portOf(PDEVICE_OBJECT pdo) { return static_cast<PdoExtension*>(pdo->DeviceExtension)->port; }

// Packs strings into one pool block, each ended by a zero and the list by one more. For "ab" and
// "c" it counts 1 + 3 + 2 = 6 units: a, b, 0, c, 0, 0. With a single item the block also reads as
// an ordinary string. The receiver of the block frees it; null means that the allocation failed.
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

// The more specific ID comes first, so a driver that names the revision matches ahead of one that
// does not. The order matters to callers: element 1, without the revision, also serves as the
// device ID.
std::vector<std::u16string> hardwareIds(UsbFunction* d) {
    char a[64], b[64];
    std::snprintf(a, sizeof a, "USB\\VID_%04X&PID_%04X&REV_%04X", d->vendorId(), d->productId(), d->release());
    std::snprintf(b, sizeof b, "USB\\VID_%04X&PID_%04X", d->vendorId(), d->productId());
    return {ascii(a), ascii(b)};
}

// Bus interface routines; the context is the port.
void interfaceReference(PVOID context) {
    // The bus lock is not recursive, so neither reference routine may be called with it held.
    std::lock_guard<std::mutex> g(B().lock);
    static_cast<Port*>(context)->interfaceRefs++;
}
void interfaceDereference(PVOID context) {
    std::lock_guard<std::mutex> g(B().lock);
    // Only the count goes down. Reaching zero releases nothing, because ports live until busStop.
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

// The routines both versions of the bus interface begin with.
template <class Interface>
Interface* fillInterface(PINTERFACE raw, USHORT version, Port* port) {
    auto* i = reinterpret_cast<Interface*>(raw);
    i->Size = sizeof *i;
    i->Version = version;
    i->BusContext = port;
    i->InterfaceReference = interfaceReference;
    i->InterfaceDereference = interfaceDereference;
    i->GetUSBDIVersion = getUsbdiVersion;
    i->QueryBusTime = queryBusTime;
    i->SubmitIsoOutUrb = submitIsoOutUrb;
    i->QueryBusInformation = queryBusInformation;
    return i;
}

NTSTATUS queryInterface(Port* port, PIO_STACK_LOCATION stack, PIRP irp) {
    auto& q = stack->Parameters.QueryInterface;
    // A query for another interface is completed with the status it arrived with, so that the
    // sender can tell an unhandled query from a refused one.
    if (!q.InterfaceType || !(*q.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID) || !q.Interface)
        return completeIrp(irp, irp->IoStatus.Status);
    // A larger buffer than needed is accepted, but a version never falls back to a lower one:
    // version 1 with a 64-byte buffer ends in STATUS_NOT_SUPPORTED.
    if (q.Version == USB_BUSIF_USBDI_VERSION_0 && q.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V0)) {
        fillInterface<USB_BUS_INTERFACE_USBDI_V0>(q.Interface, USB_BUSIF_USBDI_VERSION_0, port);
    } else if (q.Version == USB_BUSIF_USBDI_VERSION_1 && q.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V1)) {
        fillInterface<USB_BUS_INTERFACE_USBDI_V1>(q.Interface, USB_BUSIF_USBDI_VERSION_1, port)->IsDeviceHighSpeed =
            isDeviceHighSpeed;
    } else {
        return completeIrp(irp, STATUS_NOT_SUPPORTED);
    }
    // The interface is handed out referenced; its user dereferences it.
    interfaceReference(port);
    return completeIrp(irp, STATUS_SUCCESS);
}

// The PDO is the bottom of the device stack, so each path here completes the IRP and passes
// nothing further down. Requests it does not handle keep the status they came with.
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
        return completeIrp(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
        bool deleteIt;
        {
            std::lock_guard<std::mutex> g(B().lock);
            // Testing and setting pdoDeleted in one locked step lets just one of this path,
            // busRemove and busStop delete the PDO.
            deleteIt = !port->connected && !port->pdoDeleted;
            if (deleteIt) port->pdoDeleted = true;
        }
        // The IRP is completed first, while its device object still exists, and must not be
        // touched afterwards.
        completeIrp(irp, STATUS_SUCCESS);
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
            // Port numbers only count up between busStart and busStop, so two identical devices
            // get different instance IDs, and a replugged device becomes a new instance.
            ids = {ascii(std::to_string(port->number).c_str())};
            break;
        case BusQueryCompatibleIDs:
            ids = {u"USB\\COMPOSITE"};
            break;
        default:
            return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        PWCH p = multiSz(ids);
        if (!p) return completeIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        // The block goes to the sender through Information, and with it the duty to free it.
        return completeIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(p));
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (!caps) return completeIrp(irp, STATUS_INVALID_PARAMETER);
        caps->Removable = 1;
        caps->Address = static_cast<ULONG>(port->number);
        caps->UINumber = static_cast<ULONG>(port->number);
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // The device is fully on only in the working state. Every system state from the first
        // sleeping one up to, but not including, PowerSystemMaximum maps to D3, and no wake is
        // offered.
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
        caps->DeviceWake = PowerDeviceUnspecified;
        caps->SystemWake = PowerSystemUnspecified;
        return completeIrp(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_INTERFACE:
        return queryInterface(port, stack, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            // DEVICE_RELATIONS is declared with one object slot, which is just what a target
            // relation needs.
            auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kIdTag));
            if (!rel) return completeIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            rel->Count = 1;
            rel->Objects[0] = pdo;
            // Whoever receives the relations dereferences the objects in them, so this reference
            // must be taken before the IRP is completed.
            ObReferenceObject(pdo);
            return completeIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
        }
        return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    case IRP_MN_QUERY_DEVICE_TEXT: {
        if (stack->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription)
            return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        PWCH p = multiSz({ascii(port->device->name())});
        if (!p) return completeIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        return completeIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(p));
    }
    default:
        return completeIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

NTSTATUS pdoPower(PDEVICE_OBJECT, PIRP irp) {
    // Called before completion, as the IRP may be gone once it has been completed.
    PoStartNextPowerIrp(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        return completeIrp(irp, STATUS_SUCCESS);
    return completeIrp(irp, irp->IoStatus.Status);
}

NTSTATUS pdoSystemControl(PDEVICE_OBJECT, PIRP irp) { return completeIrp(irp, irp->IoStatus.Status); }

// Cancels a transfer that still waits in the queue. The queue is keyed by due time, so the IRP is
// found by a linear search. Erasing the entry under the lock makes this routine the owner; the
// completion follows after the unlock, because a completion routine may submit another URB, which
// takes the same lock.
void cancelTransfer(PDEVICE_OBJECT, PIRP irp) {
    // The I/O manager enters a cancel routine with the cancel spin lock held. It is released
    // before the bus lock is taken, so the two are not nested here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    BusState& b = B();
    Transfer* t = nullptr;
    {
        std::lock_guard<std::mutex> g(b.lock);
        for (auto it = b.queue.begin(); it != b.queue.end(); ++it)
            if (it->second->irp == irp) {
                t = it->second;
                b.queue.erase(it);
                break;
            }
    }
    // Not found: the bus thread took it and completes it as cancelled.
    if (!t) return;
    completeCancelled(irp, t->urb);
    delete t;
}

NTSTATUS pdoInternalControl(PDEVICE_OBJECT pdo, PIRP irp) {
    Port* port = portOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB)
        return submitUrb(port, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    return portRequest(port, irp, code, stack);
}

}  // namespace

// Widens byte by byte without decoding, so it is meant for 7-bit text.
std::u16string ascii(const char* s) {
    std::u16string out;
    for (; *s; ++s) out += static_cast<char16_t>(*s);
    return out;
}

// Returns the status from its own argument, since the IRP may already be freed when
// IoCompleteRequest returns.
NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The URB status is written first, because the completion routine may free the URB. Raising to
// DISPATCH_LEVEL gives that routine the same level as a completion from the bus thread.
void completeCancelled(PIRP irp, PURB urb) {
    urb->UrbHeader.Status = USBD_STATUS_CANCELED;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    completeIrp(irp, STATUS_CANCELLED);
    KeLowerIrql(old);
}

// Hands the IRP to the bus thread and returns STATUS_PENDING on each path, even when the IRP was
// completed here as cancelled. A pipe of 0 marks a transfer that belongs to no pipe handle. `work`
// runs later on the bus thread at DISPATCH_LEVEL, without the bus lock.
NTSTATUS queueTransfer(Port* port, PIRP irp, PURB urb,
                       std::function<USBD_STATUS(Transfer&, bool* neverCompletes)> work, uintptr_t pipe) {
    BusState& b = B();
    auto* t = new Transfer{irp, urb, port, pipe, std::move(work)};
    t->urb->UrbHeader.Status = USBD_STATUS_PENDING;
    // Must come before queueing, after which the IRP may be completed at any moment.
    IoMarkIrpPending(t->irp);
    // Served at the start of the next frame (microframe at high speed).
    int64_t step = t->port->device->highSpeed() ? kTicksPerMs / 8 : kTicksPerMs;
    // Rounds to the next boundary strictly ahead. With 10000 ticks to the millisecond and a clock
    // at 25000, a full-speed transfer is due at 30000 and a high-speed one, in steps of 1250, at
    // 26250. At exactly 30000 the full-speed result is 40000.
    int64_t due = (clockNow() / step + 1) * step;
    bool cancelled, wake = false;
    {
        // Decided under the bus lock: once queued, the bus thread may complete
        // and free the transfer at any moment.
        std::lock_guard<std::mutex> g(b.lock);
        IoSetCancelRoutine(irp, cancelTransfer);
        // Cancelled before the routine was set: it is never queued.
        cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr);
        // If the IRP is cancelled but the routine could not be taken back, cancelTransfer is
        // already on its way and waits for this lock. The transfer must then be queued, so that it
        // is found and completed there.
        if (!cancelled) {
            b.queue.emplace(due, t);
            wake = busWakeNeededLocked(due);
        }
    }
    if (cancelled) {
        completeCancelled(irp, urb);
        delete t;
        return STATUS_PENDING;
    }
    // Uses the decision made under the lock, because the transfer itself may no longer exist here.
    if (wake) KeSetEvent(&b.work, 0, FALSE);
    return STATUS_PENDING;
}

// On the real clock the time is rounded up to a whole millisecond: 26250 becomes 30000, and 30000
// stays. INT64_MAX stands for nothing planned and is passed through, since adding to it would
// overflow.
int64_t busServiceTime(int64_t due) {
    if (!B().realTime || due == INT64_MAX) return due;
    return (due + kTicksPerMs - 1) / kTicksPerMs * kTicksPerMs;
}

bool busWakeNeededLocked(int64_t due) {
    // A thread woken for what it would serve at its planned wake anyway
    // costs a switch and serves nothing.
    return due < B().wakeAt;
}

// Accepts a handle only if it is a pipe and belongs to this port, so a handle from another device
// is refused. The pointer returned is valid only while the caller holds the bus lock.
const BusState::HandleRecord* pipeRecordLocked(Port* port, uintptr_t handle) {
    auto it = B().handles.find(handle);
    if (it == B().handles.end() || it->second.port != port || it->second.kind != BusState::HandleRecord::Pipe)
        return nullptr;
    return &it->second;
}

// After this the port's old handles are no longer found, and a transfer still queued on one of
// them is served with pipeGone set.
void dropHandlesLocked(Port* port) {
    auto& h = B().handles;
    for (auto it = h.begin(); it != h.end();)
        it = it->second.port == port ? h.erase(it) : std::next(it);
    port->configuration.clear();
}

void cyclePortAsync(Port* port) {
    {
        std::lock_guard<std::mutex> g(B().lock);
        // Counted before the thread starts, so a busSettle called right after this function
        // already waits for the cycle.
        B().cycling++;
    }
    // The cycle runs the PnP manager's removal and a new enumeration, which
    // wait for the dispatch routines of the driver that asked for it.
    // Busy from its first instruction, so virtual time waits for it.
    clockThread([port] {
        // The copy keeps the device alive across the unplug. The same device object then gets a
        // new port, with a new number and a new PDO.
        std::shared_ptr<UsbFunction> device = port->device;
        busUnplug(port);
        device->portReset();
        busPlug(device);
        std::lock_guard<std::mutex> g(B().lock);
        // Lowered and announced under the lock, so busSettle cannot miss the change between its
        // test and its wait.
        B().cycling--;
        B().cycleDone.notify_all();
    }).detach();
}

// Waits first for port cycles and then for the PnP manager, because a cycle itself gives the PnP
// manager work. The lock is released before pnpSettle, as removal takes it again. It must not be
// called from a cycle, which would wait for itself.
void busSettle() {
    {
        std::unique_lock<std::mutex> g(B().lock);
        IdleScope idle;
        B().cycleDone.wait(g, [] { return B().cycling == 0; });
    }
    pnpSettle();
}

namespace {

// The PDOs are created on this driver object, so this table receives the requests that function
// drivers send down to them.
NTSTATUS hubEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = pdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = pdoPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = pdoSystemControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = pdoInternalControl;
    driver->MajorFunction[IRP_MJ_CREATE] = hubCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = hubCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = hubCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = hubDeviceControl;
    return STATUS_SUCCESS;
}

// The next poll of a transfer polled at `due`, on its endpoint's schedule:
// a period later, or the first such time still ahead when the bus ran late.
int64_t nextPoll(int64_t due, int64_t period, int64_t now) {
    int64_t next = due + period;
    // Skips the missed polls but keeps the phase. For due 100, period 10 and now 125, next starts
    // at 110, and (15 / 10 + 1) * 10 = 20 is added, giving 130. The result is strictly later than
    // now.
    if (next <= now) next += ((now - next) / period + 1) * period;
    return next;
}

// `node` holds the transfer the bus thread took from its queue.
void runTransfer(BusState::Queue::node_type node) {
    // The node is out of the queue, so the bus thread alone owns the transfer here. It ends in one
    // of three ways: completed with the work's status, completed as cancelled, or put back into
    // the queue.
    Transfer* t = node.mapped();
    bool neverCompletes = false;
    USBD_STATUS status = t->work(*t, &neverCompletes);
    bool cancelled;
    if (t->repollTicks > 0 || neverCompletes) {
        // Queued again: at its next poll, or parked until it is cancelled.
        // One cancelled while the device was asked found it in no queue and
        // is completed here.
        const int64_t due = t->repollTicks > 0 ? nextPoll(node.key(), t->repollTicks, clockNow()) : INT64_MAX;
        std::lock_guard<std::mutex> g(B().lock);
        // Checked under the lock that cancelTransfer also needs. A cancel seen here finds nothing
        // in the queue, and a later one finds the transfer again, so exactly one side completes
        // it.
        cancelled = __atomic_load_n(&t->irp->Cancel, __ATOMIC_ACQUIRE);
        if (!cancelled) {
            node.key() = due;
            // Reinserting the extracted node allocates nothing, which matters at DISPATCH_LEVEL.
            B().queue.insert(std::move(node));
            // Cleared while the lock is still held, because a cancel may free the transfer as soon
            // as it is released. The work has to ask for each further poll anew.
            t->repollTicks = 0;
            return;
        }
        IoSetCancelRoutine(t->irp, nullptr);
    } else {
        // Without its routine, the cancel runs or ran and did not find it queued.
        cancelled = IoSetCancelRoutine(t->irp, nullptr) == nullptr;
    }
    t->urb->UrbHeader.Status = cancelled ? USBD_STATUS_CANCELED : status;
    completeIrp(t->irp, cancelled ? STATUS_CANCELLED : statusForUrb(status));
    delete t;
}

// Each round serves isochronous packets, runs their completions, sleeps until the next planned
// time or a wake, and then serves the queued transfers that are due. Stopping is noticed at the
// start of a round.
void busThread(PVOID) {
    BusState& b = B();
    // The host controller is hardware: on the real clock nothing the
    // machine runs may hold its frames back, the driver's real-time
    // threads included.
    KeSetPriorityThread(KeGetCurrentThread(), HIGH_PRIORITY);
    for (;;) {
        int64_t next = INT64_MAX;
        // A list head linked to itself is empty, which is what the comparisons with &done below
        // rely on.
        LIST_ENTRY done{&done, &done};
        {
            // Packets are served at DISPATCH_LEVEL, as a host controller's
            // completion runs: the device side must not block or allocate.
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            std::lock_guard<std::mutex> g(b.lock);
            if (b.stop) {
                KeLowerIrql(old);
                break;
            }
            // In real time the microframes of a frame are served together
            // at most once a millisecond: one wake per frame, not eight.
            next = busServiceTime(serveIsochLocked(clockNow(), &done));
            // The queue is sorted by due time, so its first entry is the earliest. Parked
            // transfers carry INT64_MAX and do not shorten the sleep.
            if (!b.queue.empty() && b.queue.begin()->first < next) next = b.queue.begin()->first;
            // With completions to run it looks again before it sleeps.
            b.wakeAt = done.Flink != &done ? INT64_MIN : next;
            KeLowerIrql(old);
        }
        // Completions run without the bus lock because their routines may submit again. The round
        // then starts over, as those submissions can change the next planned time.
        if (done.Flink != &done) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            completeIsochChain(&done);
            KeLowerIrql(old);
            continue;
        }
        if (next == INT64_MAX) {
            // The event stays signalled until a wait consumes it, so one set between the unlock
            // above and this wait is not lost.
            KeWaitForSingleObject(&b.work, Executive, KernelMode, FALSE, nullptr);
        } else {
            int64_t now = clockNow();
            if (next > now) {
                LARGE_INTEGER t;
                // A negative value is a relative time in units of 100 ns.
                t.QuadPart = -(next - now);
                KeWaitForSingleObject(&b.work, Executive, KernelMode, FALSE, &t);
            }
        }
        for (;;) {
            BusState::Queue::node_type node;
            {
                std::lock_guard<std::mutex> g(b.lock);
                // The clock is read anew for each transfer, so one that became due while others
                // ran is served in the same pass.
                if (b.queue.empty() || b.queue.begin()->first > clockNow()) break;
                node = b.queue.extract(b.queue.begin());
                Transfer* t = node.mapped();
                // Looked up here because the handle table needs the lock, while the work runs
                // without it and only reads the flag.
                t->pipeGone = t->pipe && !pipeRecordLocked(t->port, t->pipe);
            }
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            runTransfer(std::move(node));
            KeLowerIrql(old);
        }
    }
}

}  // namespace

// Resets the shared state, loads the hub driver, starts the hubs and then the bus thread, which
// relies on the event and fields set before it. A second call while running does nothing.
void busStart() {
    BusState& b = B();
    if (b.running) return;
    b.stop = false;
    b.nextPort = 1;
    b.isoCompletionDelay = 0;
    b.isoHeld = false;
    b.realTime = clockMode() == ClockMode::Real;
    b.wakeAt = INT64_MAX;
    gFrameOffset.store(0, std::memory_order_release);
    KeInitializeEvent(&b.work, SynchronizationEvent, FALSE);
    NTSTATUS s = ioLoadDriver(u"usbhub", u"", hubEntry, &b.hub);
    // running stays false on this path, so a following busStop returns at once.
    if (!NT_SUCCESS(s)) {
        DbgPrint("ALERT the USB hub driver did not load (%08X)\n", static_cast<ULONG>(s));
        return;
    }
    hubsStart();
    s = PsCreateSystemThread(&b.thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, busThread, nullptr);
    if (!NT_SUCCESS(s)) DbgPrint("ALERT the USB bus has no thread (%08X)\n", static_cast<ULONG>(s));
    b.running = true;
}

// The order matters: port cycles must end before the ports are listed, since a cycle adds one, and
// devices are unplugged while the bus thread still runs. Ports are freed only after the thread is
// joined, and the driver is unloaded after its PDOs are gone.
void busStop() {
    BusState& b = B();
    if (!b.running) return;
    busSettle();
    // busPorts returns a copy, so busUnplug can take the bus lock inside the loop.
    for (Port* p : busPorts())
        if (p->connected) busUnplug(p);
    {
        std::lock_guard<std::mutex> g(b.lock);
        b.stop = true;
    }
    // Without the event, a thread sleeping with nothing planned would not see the stop flag.
    KeSetEvent(&b.work, 0, FALSE);
    joinSystemThread(&b.thread);
    // PDOs of ports whose device is still plugged but no longer enumerated.
    for (Port* p : b.ports) {
        if (!p->pdoDeleted && p->pdo) {
            p->pdoDeleted = true;
            IoDeleteDevice(p->pdo);
        }
        delete p;
    }
    b.ports.clear();
    for (auto& [due, t] : b.queue) delete t;
    b.queue.clear();
    b.handles.clear();
    hubsStop();
    ioUnloadDriver(b.hub);
    b.hub = nullptr;
    b.running = false;
}

// Creates the port and its PDO, fills both in, and reports the PDO to the PnP manager last, with
// the bus lock released, since the requests that follow take that lock. The returned port belongs
// to the bus, which frees it in busStop.
Port* busPlug(std::shared_ptr<UsbFunction> device, Hub* hub) {
    BusState& b = B();
    auto* port = new Port;
    port->device = std::move(device);
    {
        std::lock_guard<std::mutex> g(b.lock);
        port->number = b.nextPort++;
        port->hub = hub ? hub : (b.hubs.empty() ? nullptr : b.hubs[0]);
        // On the root hub the port number is the connection; a hub below
        // numbers its own.
        port->connection = !port->hub || !port->hub->parent ? port->number : port->hub->nextConnection++;
        b.ports.push_back(port);
    }
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS s = IoCreateDevice(b.hub, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(s)) {
        DbgPrint("ALERT the USB hub could not create a PDO (%08X)\n", static_cast<ULONG>(s));
        // The port stays listed but reads as unplugged with no PDO, so teardown skips the device
        // deletion and only frees the port.
        port->connected = false;
        port->pdoDeleted = true;
        return port;
    }
    *static_cast<PdoExtension*>(pdo->DeviceExtension) = PdoExtension{port, nullptr};
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    pdo->Flags |= DO_POWER_PAGABLE;
    auto ids = hardwareIds(port->device.get());
    // The identity joins the device ID and the port number, for example USB\VID_1234&PID_0001\3 on
    // port 3.
    ioSetDeviceIdentity(pdo, ids[1] + u"\\" + ascii(std::to_string(port->number).c_str()), ids);
    port->pdo = pdo;
    DevNode* node = pnpDeviceArrived(pdo);
    {
        // The configuration manager's queries read it under the lock.
        std::lock_guard<std::mutex> g(b.lock);
        port->node = node;
    }
    return port;
}

// Ends the waiting transfers of one pipe, or those of the whole port when pipe is 0. Matching
// entries are collected under the lock and completed after it, because completion routines may
// submit again.
void failTransfers(Port* port, uintptr_t pipe, USBD_STATUS urbStatus, NTSTATUS irpStatus) {
    std::vector<Transfer*> failed;
    LIST_ENTRY iso{&iso, &iso};
    {
        std::lock_guard<std::mutex> g(B().lock);
        takeIsochLocked(port, pipe, urbStatus, &iso);
        for (auto it = B().queue.begin(); it != B().queue.end();) {
            if (it->second->port == port && (pipe == 0 || it->second->pipe == pipe)) {
                failed.push_back(it->second);
                it = B().queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Transfer* t : failed) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Getting the routine back means that no cancel has begun, so the caller's status applies.
        if (IoSetCancelRoutine(t->irp, nullptr)) {
            t->urb->UrbHeader.Status = urbStatus;
            completeIrp(t->irp, irpStatus);
        } else {
            // Its cancel routine runs and will not find it queued.
            t->urb->UrbHeader.Status = USBD_STATUS_CANCELED;
            completeIrp(t->irp, STATUS_CANCELLED);
        }
        KeLowerIrql(old);
        delete t;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    completeIsochChain(&iso);
    KeLowerIrql(old);
}

// Clearing connected under the lock makes a second call return at once. PnP is told last: the
// removal it sends then finds the device disconnected, and pdoPnp deletes the PDO.
void busUnplug(Port* port) {
    {
        std::lock_guard<std::mutex> g(B().lock);
        if (!port->connected) return;
        port->connected = false;
    }
    failTransfers(port, 0, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    {
        std::lock_guard<std::mutex> g(B().lock);
        dropHandlesLocked(port);
    }
    if (port->node) pnpDeviceGone(port->node);
}

// Removal on request, which can fail and then leaves the port as it was. During it the device
// still counts as connected, so pdoPnp keeps the PDO, and this function deletes it afterwards.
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
        dropHandlesLocked(port);
    }
    if (deleteIt) IoDeleteDevice(port->pdo);
    return STATUS_SUCCESS;
}

DevNode* busNode(Port* port) { return port->node; }
PDEVICE_OBJECT busPdo(Port* port) { return port->pdoDeleted ? nullptr : port->pdo; }
UsbFunction* busDevice(Port* port) { return port->device.get(); }
bool busConnected(Port* port) { return port->connected; }

// The list is a copy, but the ports in it are the live ones and remain valid only until busStop.
std::vector<Port*> busPorts() {
    std::lock_guard<std::mutex> g(B().lock);
    return B().ports;
}

int busInterfaceReferences(Port* port) {
    std::lock_guard<std::mutex> g(B().lock);
    return port->interfaceRefs;
}

// Counts queued and isochronous transfers, parked ones included. One that the bus thread has taken
// out to serve is not counted at that moment.
int busPendingTransfers(Port* port) {
    std::lock_guard<std::mutex> g(B().lock);
    int pending = 0;
    for (auto& [due, t] : B().queue) pending += t->port == port;
    return pending + isochPendingLocked(port);
}

PDRIVER_OBJECT busHubDriver() { return B().hub; }

int64_t busFrameOffset() { return gFrameOffset.load(std::memory_order_acquire); }

ULONG busCurrentFrame() { return static_cast<ULONG>(clockNow() / kTicksPerMs + busFrameOffset()); }

void busSetFrameNumber(ULONG frame) {
    // With the clock at 5000 ms and a wanted frame of 100 the offset is -4900, so ten milliseconds
    // later the frame reads 110. Setting a frame below the clock makes the offset negative, hence
    // the signed 64-bit type.
    gFrameOffset.store(static_cast<int64_t>(frame) - clockNow() / kTicksPerMs, std::memory_order_release);
}

}  // namespace plat::usb
