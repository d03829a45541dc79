// IRPs: allocation, the stack walk of IoCallDriver and IoCompleteRequest,
// cancel, and the I/O manager's own requests.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/dbg.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/ob.h"
#include "platform/kernel/pool.h"

// The I/O manager's record of a request it built: how to finish it when it
// completes to the top.
struct IrpImpl {
    ULONG method = METHOD_NEITHER;
    bool copyBack = false;     // METHOD_BUFFERED with an output buffer
    ULONG outputLength = 0;
    PVOID systemBuffer = nullptr;
    bool freeOnFinish = true;  // the I/O manager frees the IRP once finished
};

namespace {

constexpr ULONG kIrpTag = 0x20707249;      // "Irp "
constexpr ULONG kSysBufTag = 0x62737953;   // "Sysb"
constexpr SHORT kIrpType = 6;

KSPIN_LOCK gCancelLock = 0;

[[noreturn]] void bugcheck(const char* what, PIRP irp) {
    DbgPrint("ALERT %s (IRP %p)\n", what, static_cast<void*>(irp));
    std::fprintf(stderr, "kernel substitute: %s (IRP %p)\n", what, static_cast<void*>(irp));
    std::fflush(stderr);
    std::abort();
}

PIO_STACK_LOCATION firstLocation(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

// The I/O manager's part once an IRP it built has completed to the top.
void finishRequest(PIRP irp) {
    IrpImpl* impl = irp->Impl;
    if (impl->method == METHOD_BUFFERED && impl->systemBuffer) {
        if (impl->copyBack && irp->UserBuffer && !NT_ERROR(irp->IoStatus.Status)) {
            ULONG_PTR n = irp->IoStatus.Information;
            if (n > impl->outputLength) n = impl->outputLength;
            memcpy(irp->UserBuffer, impl->systemBuffer, n);
        }
        ExFreePool(impl->systemBuffer);
        impl->systemBuffer = nullptr;
    }
    while (irp->MdlAddress) {
        PMDL m = irp->MdlAddress;
        irp->MdlAddress = m->Next;
        if (m->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(m);
        IoFreeMdl(m);
    }
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    bool freeIt = impl->freeOnFinish;
    if (freeIt) {
        delete impl;
        irp->Impl = nullptr;
        IoFreeIrp(irp);
    }
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN) {
    if (stackSize <= 0) {
        DbgPrint("ALERT IoAllocateIrp with a stack size of %d\n", stackSize);
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(stackSize);
    auto* irp = static_cast<PIRP>(plat::poolAllocCounted(kIrpTag, size, false));
    if (!irp) return nullptr;
    IoInitializeIrp(irp, size, stackSize);
    return irp;
}

void IoInitializeIrp(PIRP irp, USHORT packetSize, CHAR stackSize) {
    memset(irp, 0, packetSize);
    irp->Type = kIrpType;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = firstLocation(irp) + stackSize;
    irp->Tail.Overlay.ListEntry.Flink = &irp->Tail.Overlay.ListEntry;
    irp->Tail.Overlay.ListEntry.Blink = &irp->Tail.Overlay.ListEntry;
}

void IoFreeIrp(PIRP irp) {
    if (!irp) return;
    if (irp->Type != kIrpType) bugcheck("IoFreeIrp of something that is not a live IRP", irp);
    if (irp->Impl) {
        delete irp->Impl;
        irp->Impl = nullptr;
    }
    irp->Type = 0;
    plat::poolFreeCounted(irp);
}

void IoReuseIrp(PIRP irp, NTSTATUS status) {
    if (irp->Type != kIrpType) bugcheck("IoReuseIrp of something that is not a live IRP", irp);
    IrpImpl* impl = irp->Impl;
    IoInitializeIrp(irp, irp->Size, irp->StackCount);
    irp->Impl = impl;
    irp->IoStatus.Status = status;
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                                   ULONG outputLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    if (!device) return nullptr;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return nullptr;
    auto* impl = new IrpImpl;
    impl->method = code & 3;
    impl->outputLength = outputLength;
    irp->Impl = impl;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    switch (impl->method) {
    case METHOD_BUFFERED: {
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
        impl->copyBack = output && outputLength;
        irp->UserBuffer = output;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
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
            PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
            if (!mdl) {
                IoFreeIrp(irp);
                return nullptr;
            }
            MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
        }
        break;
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

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    if (!device || !irp) bugcheck("IoCallDriver without a device or an IRP", irp);
    if (irp->Type != kIrpType) bugcheck("IoCallDriver with something that is not a live IRP", irp);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) bugcheck("IoCallDriver above DISPATCH_LEVEL", irp);
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) bugcheck("IoCallDriver: no more IRP stack locations", irp);
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = device;
    PDRIVER_OBJECT driver = device->DriverObject;
    PDRIVER_DISPATCH dispatch = driver ? driver->MajorFunction[stack->MajorFunction] : nullptr;
    if (!dispatch) bugcheck("IoCallDriver: the device's driver has no dispatch routine", irp);
    return dispatch(device, irp);
}

void IoCompleteRequest(PIRP irp, CHAR) {
    if (!irp || irp->Type != kIrpType) bugcheck("IoCompleteRequest of something that is not a live IRP", irp);
    if (irp->CurrentLocation > irp->StackCount + 1) bugcheck("IoCompleteRequest: the IRP was completed twice", irp);
    if (irp->IoStatus.Status == STATUS_PENDING) bugcheck("IoCompleteRequest with STATUS_PENDING", irp);
    if (irp->CancelRoutine) {
        DbgPrint("ALERT IoCompleteRequest: IRP %p completed with its cancel routine set\n", static_cast<void*>(irp));
        irp->CancelRoutine = nullptr;
    }
    // Walk up from the completing driver's location; each location holds the
    // completion routine that the driver above it set.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        NTSTATUS status = irp->IoStatus.Status;
        UCHAR control = stack->Control;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        bool call = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        stack->MinorFunction = 0;
        stack->Flags = 0;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        if (call) {
            PDEVICE_OBJECT owner =
                irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
            if (routine(owner, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
    }
    if (irp->Impl) {
        finishRequest(irp);
        return;
    }
    DbgPrint("ALERT IoCompleteRequest: IRP %p completed to the top with no owner to take it\n",
             static_cast<void*>(irp));
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&gCancelLock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&gCancelLock, irql); }

BOOLEAN IoCancelIrp(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);  // read by drivers under their own locks
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine) {
        irp->CancelIrql = irql;
        // The routine releases the cancel spin lock.
        routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
        return TRUE;
    }
    IoReleaseCancelSpinLock(irql);
    return FALSE;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); }
void PoStartNextPowerIrp(PIRP) {}

namespace plat {

namespace {
NTSTATUS onSyncComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

NTSTATUS ioSendSynchronous(PDEVICE_OBJECT top, NTSTATUS initialStatus,
                           const std::function<void(PIO_STACK_LOCATION)>& prepare, ULONG_PTR* information) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = initialStatus;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    prepare(next);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, onSyncComplete, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

// Builds, sends and waits for a request the I/O manager makes for a file.
NTSTATUS ioFileRequest(PFILE_OBJECT file, UCHAR major, const std::function<void(PIRP, PIO_STACK_LOCATION)>& prepare,
                       KPROCESSOR_MODE mode, ULONG_PTR* information) {
    PDEVICE_OBJECT device = file->Impl->device;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    auto* impl = new IrpImpl;
    impl->freeOnFinish = false;
    irp->Impl = impl;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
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
    prepare(irp, next);
    NTSTATUS s = IoCallDriver(device, irp);
    (void)s;
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (information) *information = iosb.Information;
    NTSTATUS status = iosb.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS ioDeviceControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, ULONG_PTR* information, KPROCESSOR_MODE mode, bool internal) {
    if (information) *information = 0;
    if (!file || !file->Impl || !file->Impl->opened || file->Impl->cleanedUp) return STATUS_INVALID_HANDLE;
    // The request holds the file: a close meanwhile waits for it to finish.
    ObReferenceObject(file);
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
