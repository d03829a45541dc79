// IRPs: allocation, the stack walk of IoCallDriver and IoCompleteRequest,
// cancel, and the I/O manager's own requests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel/bugcheck.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"

// The I/O manager's record of a request it built: how to finish it when it
// completes to the top.
struct IrpImpl {
    // Until a builder sets another method, finishRequest skips both the Information check and the
    // copy back, so a request with no buffers needs nothing more here.
    ULONG method = METHOD_NEITHER;
    bool copyBack = false;     // METHOD_BUFFERED with an output buffer
    // Upper limit on IoStatus.Information for a buffered request; finishRequest relies on it
    // before it copies that many bytes to UserBuffer.
    ULONG outputLength = 0;
    // Owned by the request: finishRequest frees it and clears the pointer.
    PVOID systemBuffer = nullptr;
    // False for ioFileRequest, whose IRP has to outlive completion until the requester has taken
    // it off its thread's list.
    bool freeOnFinish = true;  // the I/O manager frees the IRP once finished
};

namespace {

constexpr ULONG kIrpTag = 0x20707249;      // "Irp "
constexpr ULONG kSysBufTag = 0x62737953;   // "Sysb"
constexpr SHORT kIrpType = 6;

KSPIN_LOCK gCancelLock = 0;

std::string irpText(const std::string& what, PIRP irp) {
    // Large enough for a 64-bit pointer: 6 characters of lead, up to 18 for "0x" and 16 digits,
    // the bracket and the terminator make 26.
    char text[32];
    std::snprintf(text, sizeof text, " (IRP %p)", static_cast<void*>(irp));
    return what + text;
}

[[noreturn]] void bugcheck(ULONG code, const std::string& what, PIRP irp, const void* culprit) {
    plat::bugCheck(code, irpText(what, irp), plat::routineName(culprit));
}

// For bugcheck text only. Characters outside ASCII become '?', and a null driver or an empty name
// gives the placeholder.
std::string driverName(PDRIVER_OBJECT driver) {
    std::string name;
    if (driver && driver->DriverName.Buffer)
        for (USHORT i = 0; i < driver->DriverName.Length / sizeof(WCHAR); ++i)
            name += static_cast<char>(driver->DriverName.Buffer[i] < 0x80 ? driver->DriverName.Buffer[i] : '?');
    return name.empty() ? "(unnamed driver)" : name;
}

// One dispatch of an IRP at one stack location, kept until both what the
// dispatch routine returned and whether the location was marked pending (read
// as completion leaves the location) are known; then the two must agree. The
// record is the substitute's own, so the IRP is never read after the dispatch
// routine returns: by then it may be completed and freed.
struct DispatchRecord {
    PIRP irp;
    CHAR location;
    PDRIVER_DISPATCH dispatch;
    PDRIVER_OBJECT driver;
    UCHAR major;
    // Set by IoCallDriver together with status once the dispatch routine is back; until then
    // status means nothing.
    bool returned = false;
    NTSTATUS status = 0;
    // Set by noteLocationLeft together with marked. Both halves are written under the records'
    // lock, so whichever side comes second sees the other's half and runs the check.
    bool markKnown = false;
    bool marked = false;
};

struct DispatchRecords {
    std::mutex lock;
    // An IRP has one record for each dispatch still unsettled, so several as it goes down a stack.
    // The pointers are shared because IoCallDriver goes on using its record after the map has
    // dropped it.
    std::unordered_multimap<PIRP, std::shared_ptr<DispatchRecord>> byIrp;
    std::unordered_set<PIRP> live;  // initialised and not yet freed
};

DispatchRecords& records() {
    // Allocated on first use and never deleted, so IRPs can still be handled while other statics
    // are destroyed at exit.
    static auto* r = new DispatchRecords;
    return *r;
}

// Under the records' lock, once both halves are known.
void checkPendingLocked(const DispatchRecord& r) {
    // Two cases agree: STATUS_PENDING with the mark set, and any other status with it clear. A
    // driver that returns STATUS_SUCCESS after IoMarkIrpPending ends in the second message.
    bool pending = r.status == STATUS_PENDING;
    if (pending == r.marked) return;
    char what[160];
    if (pending)
        std::snprintf(what, sizeof what, "dispatch routine (major %u) returned STATUS_PENDING without IoMarkIrpPending",
                      r.major);
    else
        std::snprintf(what, sizeof what, "dispatch routine (major %u) marked the IRP pending and returned %08X",
                      r.major, static_cast<ULONG>(r.status));
    plat::bugCheck(plat::DRIVER_VERIFIER_IOMANAGER_VIOLATION, irpText(what, r.irp),
                   driverName(r.driver) + " " + plat::routineName(reinterpret_cast<const void*>(r.dispatch)));
}

// The record is found by its own address, since others may exist for the same IRP. Finding none is
// normal: forgetIrp may have dropped it while the dispatch routine was still running. The caller
// holds the lock.
void eraseRecordLocked(DispatchRecords& all, const DispatchRecord* r) {
    auto range = all.byIrp.equal_range(r->irp);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.get() == r) {
            all.byIrp.erase(it);
            return;
        }
}

// Completion leaves `location`: its pending mark is final.
void noteLocationLeft(PIRP irp, CHAR location, bool marked) {
    DispatchRecords& all = records();
    std::lock_guard<std::mutex> g(all.lock);
    auto range = all.byIrp.equal_range(irp);
    for (auto it = range.first; it != range.second;) {
        DispatchRecord& r = *it->second;
        // A completion routine can stop completion and send the IRP down again to the same
        // location before the first dispatch has returned. The older record then has its mark
        // already, and skipping it keeps the new pass from overwriting it.
        if (r.location != location || r.markKnown) {
            ++it;
            continue;
        }
        r.markKnown = true;
        r.marked = marked;
        // The dispatch routine returned first, as in the usual asynchronous case, so the check
        // falls to completion. Otherwise the record stays and IoCallDriver checks it on return.
        if (r.returned) {
            checkPendingLocked(r);
            it = all.byIrp.erase(it);
        } else {
            ++it;
        }
    }
}

// The IRP is freed or reinitialised: its records go.
void forgetIrp(PIRP irp, bool live) {
    // The live set and the records change under one lock. A dispatch still running keeps its own
    // record through its shared pointer, so erasing here does not pull it away.
    DispatchRecords& all = records();
    std::lock_guard<std::mutex> g(all.lock);
    all.byIrp.erase(irp);
    if (live)
        all.live.insert(irp);
    else
        all.live.erase(irp);
}

// From the substitute's records: an IRP that was freed is not read.
bool liveIrp(PIRP irp) {
    if (!irp) return false;
    DispatchRecords& all = records();
    std::lock_guard<std::mutex> g(all.lock);
    // Only the pointer's value is looked up; the memory behind it is not touched.
    return all.live.count(irp) != 0;
}

// The stack locations follow the IRP header directly. Location n, counted from 1, is at this
// address plus n - 1.
PIO_STACK_LOCATION firstLocation(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

// The I/O manager's part once an IRP it built has completed to the top;
// `completer` called IoCompleteRequest.
void finishRequest(PIRP irp, const void* completer) {
    IrpImpl* impl = irp->Impl;
    // NT_ERROR leaves warnings out, so a request completed with a warning still has its length
    // checked here and its data copied below. With a 16-byte output, Information of 20 stops here,
    // before memcpy could write past the caller's buffer.
    if (impl->method == METHOD_BUFFERED && !NT_ERROR(irp->IoStatus.Status) &&
        irp->IoStatus.Information > impl->outputLength) {
        char what[128];
        std::snprintf(what, sizeof what, "buffered request completed with Information %llu beyond its %u-byte output",
                      static_cast<unsigned long long>(irp->IoStatus.Information), impl->outputLength);
        bugcheck(plat::DRIVER_VERIFIER_IOMANAGER_VIOLATION, what, irp, completer);
    }
    if (impl->method == METHOD_BUFFERED && impl->systemBuffer) {
        if (impl->copyBack && irp->UserBuffer && !NT_ERROR(irp->IoStatus.Status))
            memcpy(irp->UserBuffer, impl->systemBuffer, irp->IoStatus.Information);
        ExFreePool(impl->systemBuffer);
        impl->systemBuffer = nullptr;
    }
    // Each MDL is unlinked before it is freed, because its Next field is gone afterwards. Pages
    // are unlocked first, and only where the flag says they were locked.
    while (irp->MdlAddress) {
        PMDL m = irp->MdlAddress;
        irp->MdlAddress = m->Next;
        if (m->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(m);
        IoFreeMdl(m);
    }
    // Written before the event is set, since the waiter reads the status block as soon as it
    // wakes.
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    // The event and the free flag are copied out now because the IRP and its record may be gone by
    // the time they are used.
    PKEVENT event = irp->UserEvent;
    bool freeIt = impl->freeOnFinish;
    if (freeIt) {
        // The pointer is cleared after the delete, or IoFreeIrp would delete the record a second
        // time. When the IRP is kept, the record stays with it and goes in its owner's IoFreeIrp.
        delete impl;
        irp->Impl = nullptr;
        IoFreeIrp(irp);
    }
    // Signalling comes last: the woken requester may free the IRP at once and leave the stack
    // frame that holds the event and status block, so nothing of the request may be touched after
    // this.
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN) {
    if (stackSize <= 0) {
        DbgPrint("ALERT IoAllocateIrp with a stack size of %d\n", stackSize);
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(stackSize);
    // Comes from the counted pool; IoFreeIrp gives it back with the matching poolFreeCounted.
    auto* irp = static_cast<PIRP>(plat::poolAllocCounted(kIrpTag, size, false));
    if (!irp) return nullptr;
    IoInitializeIrp(irp, size, stackSize);
    return irp;
}

void IoInitializeIrp(PIRP irp, USHORT packetSize, CHAR stackSize) {
    // Enters the IRP in the live set and drops records of an earlier use of the same memory, which
    // would otherwise be matched against the new request's locations.
    forgetIrp(irp, true);
    // Clears the header and the stack locations, Impl included; IoReuseIrp has to save that
    // pointer first. packetSize must therefore cover the whole packet.
    memset(irp, 0, packetSize);
    irp->Type = kIrpType;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    // Starts one past the last location, so that the first IoCallDriver steps onto it. With a
    // stack size of 3, CurrentLocation is 4 and the pointer is firstLocation + 3; the first send
    // moves them to 3 and firstLocation + 2.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = firstLocation(irp) + stackSize;
    // Linked to itself, the entry is an empty list.
    irp->Tail.Overlay.ListEntry.Flink = &irp->Tail.Overlay.ListEntry;
    irp->Tail.Overlay.ListEntry.Blink = &irp->Tail.Overlay.ListEntry;
}

void IoFreeIrp(PIRP irp) {
    if (!irp) return;
    if (!liveIrp(irp))
        bugcheck(plat::DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoFreeIrp of something that is not a live IRP", irp,
                 PLAT_CALLER_ADDRESS());
    // Leaves the live set before the memory goes back to the pool. In the other order, a new IRP
    // allocated at the same address could have its entry erased.
    forgetIrp(irp, false);
    if (irp->Impl) {
        delete irp->Impl;
        irp->Impl = nullptr;
    }
    irp->Type = 0;
    plat::poolFreeCounted(irp);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
    if (!liveIrp(irp))
        bugcheck(plat::DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoReuseIrp of something that is not a live IRP", irp,
                 PLAT_CALLER_ADDRESS());
    // Initialising zeroes the whole packet, so the I/O manager's record is carried across by hand;
    // without this it would be lost and the IRP would complete with no owner.
    IrpImpl* impl = irp->Impl;
    IoInitializeIrp(irp, irp->Size, irp->StackCount);
    irp->Impl = impl;
    irp->IoStatus.Status = status;
}

// The caller sends the result with IoCallDriver. Once it completes to the top, finishRequest
// copies the output, frees the buffers and the IRP, fills iosb and sets event, so both must stay
// valid until then and the caller must not free the IRP after that. It is not put on the thread's
// list, so ioCancelThreadIrps does not reach it.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    if (!device) return nullptr;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return nullptr;
    auto* impl = new IrpImpl;
    // The low two bits of a control code select how buffers are passed: 0x222000 gives 0,
    // METHOD_BUFFERED, and 0x222003 gives 3, METHOD_NEITHER.
    impl->method = code & 3;
    impl->outputLength = outputLength;
    irp->Impl = impl;
    // This is the location the target driver will see as its current one after IoCallDriver steps
    // down.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    switch (impl->method) {
    case METHOD_BUFFERED: {
        // One buffer serves both directions, so it takes the larger length. With 8 bytes in and 64
        // out it is 64 bytes long, and only the first 8 are filled from the input.
        ULONG size = inputLength > outputLength ? inputLength : outputLength;
        if (size) {
            impl->systemBuffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kSysBufTag);
            if (!impl->systemBuffer) {
                IoFreeIrp(irp);
                return nullptr;
            }
            if (input && inputLength) memcpy(impl->systemBuffer, input, inputLength);
        }
        irp->AssociatedIrp.SystemBuffer = impl->systemBuffer;
        // Stays false without an output buffer, and finishRequest then frees the system buffer
        // without copying.
        impl->copyBack = output && outputLength;
        irp->UserBuffer = output;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // Both direct methods pass the input through a system buffer; only the output is described
        // by an MDL.
        if (inputLength && input) {
            impl->systemBuffer = ExAllocatePoolWithTag(NonPagedPoolNx, inputLength, kSysBufTag);
            if (!impl->systemBuffer) {
                IoFreeIrp(irp);
                return nullptr;
            }
            memcpy(impl->systemBuffer, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = impl->systemBuffer;
            impl->method = METHOD_BUFFERED;  // freed with the request; nothing copied back
        }
        if (outputLength && output) {
            // Passing the IRP with no secondary buffer makes IoAllocateMdl hang the MDL on
            // irp->MdlAddress, where finishRequest finds, unlocks and frees it.
            PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
            if (!mdl) {
                IoFreeIrp(irp);
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
        }
        break;
    // METHOD_NEITHER hands the driver the caller's own pointers; nothing is copied or locked.
    default:
        next->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
        break;
    }
    irp->RequestorMode = KernelMode;
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    return irp;
}

namespace {
// Raised while IoCallDriver allocates its dispatch record. Being per thread, it lets
// inIoVerifierBookkeeping answer for the calling thread alone.
thread_local int tIoBookkeeping = 0;
}  // namespace

bool plat::inIoVerifierBookkeeping() { return tIoBookkeeping > 0; }

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    const void* caller = PLAT_CALLER_ADDRESS();
    using plat::DRIVER_VERIFIER_IOMANAGER_VIOLATION;
    if (!device || !irp)
        bugcheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCallDriver without a device or an IRP", irp, caller);
    if (!liveIrp(irp))
        bugcheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCallDriver with something that is not a live IRP", irp,
                 caller);
    // Kept to compare after the dispatch routine, which has to return at the IRQL it was called
    // at.
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) bugcheck(plat::IRQL_NOT_LESS_OR_EQUAL, "IoCallDriver above DISPATCH_LEVEL", irp, caller);
    // A stack of 2 starts at 3, so two sends reach locations 2 and 1; a third would reach 0 and
    // stops here, before the pointer moves below the first location.
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0)
        bugcheck(plat::NO_MORE_IRP_STACK_LOCATIONS, "IoCallDriver with no stack location left", irp, caller);
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    // IoCompleteRequest and IoCancelIrp later read this to hand the driver its own device.
    stack->DeviceObject = device;
    PDRIVER_OBJECT driver = device->DriverObject;
    PDRIVER_DISPATCH dispatch = driver ? driver->MajorFunction[stack->MajorFunction] : nullptr;
    if (!dispatch)
        bugcheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCallDriver to a driver with no dispatch routine", irp,
                 caller);
    tIoBookkeeping++;
    auto record = std::make_shared<DispatchRecord>();
    // What the checks after the dispatch need is copied now, since neither the IRP nor its stack
    // location may be read then.
    record->irp = irp;
    record->location = irp->CurrentLocation;
    record->dispatch = dispatch;
    record->driver = driver;
    record->major = stack->MajorFunction;
    DispatchRecords& all = records();
    {
        std::lock_guard<std::mutex> g(all.lock);
        // The record must be in the map before the dispatch: the driver may complete the IRP
        // inside the call, or another thread may do so before it returns, and noteLocationLeft has
        // to find it.
        all.byIrp.emplace(irp, record);
    }
    tIoBookkeeping--;
    // From here on irp serves only as a pointer value for messages; the request may already be
    // freed.
    NTSTATUS status = dispatch(device, irp);
    if (KeGetCurrentIrql() != irql) {
        char what[128];
        std::snprintf(what, sizeof what, "dispatch routine (major %u) returned at IRQL %d, called at %d",
                      record->major, KeGetCurrentIrql(), irql);
        plat::bugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, irpText(what, irp),
                       driverName(driver) + " " + plat::routineName(reinterpret_cast<const void*>(dispatch)));
    }
    {
        std::lock_guard<std::mutex> g(all.lock);
        record->returned = true;
        record->status = status;
        // Completion has already passed this location, so the check falls to this side. If it has
        // not, the record stays in the map for noteLocationLeft.
        if (record->markKnown) {
            // The shared pointer held here keeps the record alive for the check after the map lets
            // it go.
            eraseRecordLocked(all, record.get());
            checkPendingLocked(*record);
        }
    }
    return status;
}

void IoCompleteRequest(PIRP irp, CHAR) {
    const void* caller = PLAT_CALLER_ADDRESS();
    if (!liveIrp(irp))
        bugcheck(plat::MULTIPLE_IRP_COMPLETE_REQUESTS, "IoCompleteRequest of an IRP that is no longer live", irp,
                 caller);
    // A finished IRP is left at StackCount + 2. With a stack of 2 completed from location 1, the
    // walk goes to 3 and the final step to 4, so a second call sees 4 > 3. StackCount + 1 is
    // allowed, as an IRP never sent, or held back by the topmost completion routine, is there.
    if (irp->CurrentLocation > irp->StackCount + 1)
        bugcheck(plat::MULTIPLE_IRP_COMPLETE_REQUESTS, "IoCompleteRequest of an IRP already completed", irp, caller);
    // STATUS_PENDING means the request is still in progress, so it cannot be a final status.
    if (irp->IoStatus.Status == STATUS_PENDING)
        bugcheck(plat::DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoCompleteRequest with STATUS_PENDING", irp, caller);
    // Read as IoSetCancelRoutine writes it: a thread's end may cancel the IRP meanwhile.
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_ACQUIRE))
        bugcheck(plat::CANCEL_STATE_IN_COMPLETED_IRP, "IoCompleteRequest with the cancel routine still set", irp,
                 caller);
    // Walk up from the completing driver's location; each location holds the
    // completion routine that the driver above it set.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
        // Has to come before Control is cleared below, or the mark would be lost to the check.
        noteLocationLeft(irp, irp->CurrentLocation, (stack->Control & SL_PENDING_RETURNED) != 0);
        // The IRP steps up before the routine runs, so the routine finds its own driver's location
        // current rather than the lower driver's.
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        // Read anew for each location, because a completion routine below may have changed it.
        NTSTATUS status = irp->IoStatus.Status;
        // Copied out because the location is wiped before the routine is called, and after the
        // call the IRP may no longer exist.
        UCHAR control = stack->Control;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // Any one matching condition is enough: a cancelled IRP that completes with an error runs
        // the routine if either the error flag or the cancel flag is set.
        bool call = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        stack->MinorFunction = 0;
        stack->Flags = 0;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        if (call) {
            // Whoever set the routine on the topmost location has no location of its own, so it
            // gets a null device; ioSendSynchronous is such a sender.
            PDEVICE_OBJECT owner =
                irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
            // The routine has taken the IRP back and may have freed it, so nothing is touched on
            // the way out. A later IoCompleteRequest resumes from the location reached here.
            if (routine(owner, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // With no routine called, the pending mark is carried up to the next location. A
            // driver that simply returned STATUS_PENDING from IoCallDriver then passes the pending
            // check; a routine that does run must pass the mark on itself.
            IoMarkIrpPending(irp);
        }
    }
    // Past the top: a second completion finds the IRP beyond its stack.
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    // Only requests with an I/O manager record are finished here. Others are expected to be
    // stopped by their sender's completion routine; if not, the IRP is only reported and stays
    // allocated.
    if (irp->Impl) {
        finishRequest(irp, caller);
        return;
    }
    DbgPrint("ALERT IoCompleteRequest: IRP %p completed to the top with no owner to take it\n",
             static_cast<void*>(irp));
}

// One lock serves all IRPs. The IRQL returned here must be passed back at release.
void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&gCancelLock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&gCancelLock, irql); }

BOOLEAN IoCancelIrp(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken, so a driver that installs its routine too late for it to be
    // called can still find the flag.
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);  // read by drivers under their own locks
    // Swapping in null takes the routine away, so a second cancel does not call it again.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine) {
        // The cancel routine passes this IRQL to IoReleaseCancelSpinLock, so it must be stored
        // before the call.
        irp->CancelIrql = irql;
        // The routine releases the cancel spin lock.
        routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
        return TRUE;
    }
    IoReleaseCancelSpinLock(irql);
    // Means only that no cancel routine was there to call; the Cancel flag stays set.
    return FALSE;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); }
// PoCallDriver passes each power IRP straight on and holds none back, so there is no next one to
// start.
void PoStartNextPowerIrp(PIRP) {}

namespace plat {

namespace {

// The requests the I/O manager has in flight for each thread, as the thread's
// IRP list on Windows: a thread that ends has them cancelled.
struct ThreadIrps {
    std::mutex lock;
    // A thread can have several entries, as a dispatch routine running on it may make a request of
    // its own.
    std::unordered_multimap<KTHREAD*, PIRP> byThread;
};

ThreadIrps& threadIrps() {
    static auto* t = new ThreadIrps;
    return *t;
}

void queueToThread(PIRP irp) {
    ThreadIrps& all = threadIrps();
    std::lock_guard<std::mutex> g(all.lock);
    // The key is the IRP's Thread field, and dequeueFromThread looks it up by the same field, so
    // it must not change while the request is in flight.
    all.byThread.emplace(irp->Tail.Overlay.Thread, irp);
}

void dequeueFromThread(PIRP irp) {
    ThreadIrps& all = threadIrps();
    std::lock_guard<std::mutex> g(all.lock);
    auto range = all.byThread.equal_range(irp->Tail.Overlay.Thread);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == irp) {
            all.byThread.erase(it);
            return;
        }
}

}  // namespace

void ioCancelThreadIrps(KTHREAD* thread) {
    ThreadIrps& all = threadIrps();
    // Held while cancelling: the requester frees its IRP only after taking it
    // off the list, so every IRP cancelled here is live. A cancel routine
    // that completes the IRP wakes the requester, which then waits here.
    std::lock_guard<std::mutex> g(all.lock);
    auto range = all.byThread.equal_range(thread);
    // Cancel routines run under the list's lock, which is not recursive: one that called
    // ioFileRequest here would block in queueToThread.
    for (auto it = range.first; it != range.second; ++it) IoCancelIrp(it->second);
}

namespace {
NTSTATUS onSyncComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
    // The waiter may free the IRP and leave the frame holding the event as soon as this is set.
    // Returning STATUS_MORE_PROCESSING_REQUIRED makes IoCompleteRequest leave the IRP alone.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

// The IRP has no IrpImpl: onSyncComplete stops completion before the top, and this function reads
// the result and frees the IRP itself.
NTSTATUS ioSendSynchronous(PDEVICE_OBJECT top, NTSTATUS initialStatus,
                           const std::function<void(PIO_STACK_LOCATION)>& prepare, ULONG_PTR* information) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    // Remains the result if no driver in the stack sets a status of its own.
    irp->IoStatus.Status = initialStatus;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    prepare(next);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Set after prepare, since it writes to the same stack location. All three conditions are on,
    // because the wait below has no timeout and would not end if the routine were skipped.
    IoSetCompletionRoutine(irp, onSyncComplete, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    // Waits whatever IoCallDriver returned, as completion alone ends the use of the event. A
    // notification event stays set, so a request that completed inside the call passes straight
    // through.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

// Builds, sends and waits for a request the I/O manager makes for a file.
NTSTATUS ioFileRequest(PFILE_OBJECT file, UCHAR major, const std::function<void(PIRP, PIO_STACK_LOCATION)>& prepare,
                       KPROCESSOR_MODE mode, ULONG_PTR* information) {
    // The file must have its Impl; callers check this beforehand, as ioDeviceControl does.
    PDEVICE_OBJECT device = file->Impl->device;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    auto* impl = new IrpImpl;
    // Keeps finishRequest from freeing the IRP, which ioCancelThreadIrps may still be using
    // through the thread's list.
    impl->freeOnFinish = false;
    irp->Impl = impl;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The event and status block live in this frame, which is why the function may not return
    // before completion has signalled.
    IO_STATUS_BLOCK iosb{};
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->IoStatus.Status = STATUS_SUCCESS;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    // Runs after the common fields and Impl are set, so the callback can fill in the buffer
    // details that finishRequest needs.
    prepare(irp, next);
    // Listed before it is sent, so that a request which blocks in a driver can be cancelled from
    // the start.
    queueToThread(irp);
    NTSTATUS s = IoCallDriver(device, irp);
    (void)s;
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Must come before IoFreeIrp. It waits for the list's lock, so a cancel in progress is done
    // with the IRP before it is freed.
    dequeueFromThread(irp);
    if (information) *information = iosb.Information;
    NTSTATUS status = iosb.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS ioDeviceControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, ULONG_PTR* information, KPROCESSOR_MODE mode, bool internal) {
    // Cleared first, as the early returns below do not set it.
    if (information) *information = 0;
    if (!file || !file->Impl || !file->Impl->opened || file->Impl->cleanedUp) return STATUS_INVALID_HANDLE;
    // The request holds the file: a close meanwhile waits for it to finish.
    ObReferenceObject(file);
    // Drops the reference on each way out, the failed allocation included.
    struct Release {
        PFILE_OBJECT f;
        ~Release() { ObDereferenceObject(f); }
    } release{file};
    ULONG method = code & 3;
    ULONG size = inputLength > outputLength ? inputLength : outputLength;
    PVOID systemBuffer = nullptr;
    if (method == METHOD_BUFFERED && size) {
        systemBuffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kSysBufTag);
        if (!systemBuffer) return STATUS_INSUFFICIENT_RESOURCES;
        // The rest of the buffer keeps whatever the pool held, as on Windows.
        if (input && inputLength) memcpy(systemBuffer, input, inputLength);
    }
    // The callback captures locals by reference; that holds because ioFileRequest calls it before
    // returning.
    NTSTATUS status = ioFileRequest(
        file, internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
        [&](PIRP irp, PIO_STACK_LOCATION next) {
            next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
            next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
            next->Parameters.DeviceIoControl.IoControlCode = code;
            irp->Impl->method = method;
            irp->Impl->outputLength = outputLength;
            if (method == METHOD_BUFFERED) {
                irp->AssociatedIrp.SystemBuffer = systemBuffer;
                // The request takes over the buffer here: finishRequest copies the output from it
                // and frees it before the wait in ioFileRequest ends.
                irp->Impl->systemBuffer = systemBuffer;
                irp->Impl->copyBack = output && outputLength;
                irp->UserBuffer = output;
            } else {
                next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
                irp->UserBuffer = output;
            }
        },
        mode, information);
    return status;
}

}  // namespace plat
