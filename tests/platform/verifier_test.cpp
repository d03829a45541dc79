// The platform stops the machine on what Driver Verifier stops Windows on: a
// small driver of misuse is loaded into a machine, and each row of the table
// asks it, through a device-control request, for one misuse; each ends in its
// bug check, named with its Windows code and the routine at fault.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/kernel/bugcheck.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"
#include "platform/kernel/wdm.h"
#include "platform/machine/machine.h"

// The misbehaving driver. Its routines have external linkage so that the bug
// check can name them.
namespace misuse_driver {

// A request carries one of these values in the function field of its control code: codeOf puts it
// in and misuseDispatch takes it out. The switch and the test table use the names, so both follow
// if the order changes.
enum Misuse : ULONG {
    Nothing,
    CompleteTwice,
    CompleteWithCancelRoutine,
    PendingUnmarked,
    MarkedNotPending,
    ReturnAtRaisedIrql,
    WaitAtDispatch,
    PagedPoolAtDispatch,
    RegistryAtDispatch,
    RaiseBelowCurrent,
    LowerAboveCurrent,
    DpcReturnsAtPassive,
    ThreadReturnsRaised,
    SpinLockAtDpcLevelBelowDispatch,
    SpinLockReleaseFromDpcLevelBelowDispatch,
    SpinLockReleasedNotHeld,
    MutexReleasedNotOwned,
    ThreadEndsOwningMutex,
    DoubleFree,
    FreeWithAnotherTag,
    DereferenceBelowZero,
    DeleteDeviceTwice,
    InformationBeyondOutput,
    PagesLockedAtRundown,
    // Not a misuse: pends the request until it is cancelled.
    PendUntilCancelled,
};

// The function field starts at bit 2 and user-defined functions start at 0x800. CompleteTwice is
// 1, so its function is 0x801 and its whole code 0x00222004.
constexpr ULONG codeOf(Misuse m) { return CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + m, METHOD_BUFFERED, FILE_ANY_ACCESS); }
constexpr ULONG kTag = 0x3173694D;       // "Mis1"
constexpr ULONG kOtherTag = 0x3273694D;  // "Mis2"

// Nothing in this driver sets this event, so a wait on it without a timeout never returns.
KEVENT gNever;
// Set once PendUntilCancelled has parked its request. A notification event stays signaled, so a
// test that starts waiting after the set still gets through.
KEVENT gPended;
KMUTEX gMutex;
KSPIN_LOCK gLock;
// Static because a queued DPC object must outlive the call that queued it.
KDPC gDpc;
char gUserBuffer[256];
PMDL gKeptMdl;

// Only its presence on the IRP matters to CompleteWithCancelRoutine. It releases the cancel lock,
// as a cancel routine must, but does not complete the request.
void cancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

// A cancel routine is entered with the cancel spin lock held. The lock is released first, back to
// the IRQL saved in the IRP, because a request must not be completed under a spin lock. The status
// is set before completion, after which the IRP is no longer the driver's to touch.
void cancelAndComplete(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// A DPC is entered at DISPATCH_LEVEL (2) and must return there; this one returns at 0, the level
// the expected bug-check line gives.
void passiveDpc(PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }

// Starts at IRQL 0 and returns at APC_LEVEL (1) without lowering it again.
void raisedThread(PVOID) {
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
}

// The wait acquires the mutex, and the thread ends without releasing it.
void mutexThread(PVOID) { KeWaitForSingleObject(&gMutex, Executive, KernelMode, FALSE, nullptr); }

void emptyThread(PVOID) {}

// Kept out of line so that it has a stack frame of its own: the rows for double completion, a
// leftover cancel routine and an oversized Information expect this function as culprit, not its
// caller.
[[gnu::noinline]] NTSTATUS complete(PIRP irp, ULONG_PTR information = 0) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Holds the requesting thread while the misuse happens in a DPC or another thread, so that the
// request cannot finish before the bug check.
[[gnu::noinline]] void waitForever() { KeWaitForSingleObject(&gNever, Executive, KernelMode, FALSE, nullptr); }

// Runs the one misuse that the control code names. A case that breaks out of the switch reaches
// the final complete, so a misuse that goes unnoticed still finishes its request; the cases that
// test completion or the returned status return by themselves.
NTSTATUS misuseDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    KIRQL old;
    // Undoes codeOf: 0x00222004 shifted right by 2 and masked to 12 bits is 0x801, and less 0x800
    // it is 1, CompleteTwice.
    switch (static_cast<Misuse>(((code >> 2) & 0xFFF) - 0x800)) {
    case Nothing:
        return complete(irp);
    case CompleteTwice:
        complete(irp);
        return complete(irp);
    case CompleteWithCancelRoutine:
        // The routine is left set on purpose; a driver has to clear it before it completes the
        // request.
        IoSetCancelRoutine(irp, cancelRoutine);
        return complete(irp);
    case PendingUnmarked:
        // The request really is completed, so the only thing wrong is a STATUS_PENDING return for
        // an IRP that was never marked.
        complete(irp);
        return STATUS_PENDING;
    case MarkedNotPending:
        // The opposite mismatch: a marked IRP obliges the routine to return STATUS_PENDING, but
        // complete returns STATUS_SUCCESS.
        IoMarkIrpPending(irp);
        return complete(irp);
    case ReturnAtRaisedIrql:
        // Completing at DISPATCH_LEVEL is allowed, so the first rule broken is the return to the
        // caller at IRQL 2 after a call at 0.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        return complete(irp);
    case WaitAtDispatch: {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        LARGE_INTEGER timeout;
        // Negative means relative, in units of 100 ns, so this is 1 ms. It must not be zero, since
        // a wait with a zero timeout is legal at DISPATCH_LEVEL.
        timeout.QuadPart = -10000;
        KeWaitForSingleObject(&gNever, Executive, KernelMode, FALSE, &timeout);
        break;
    }
    case PagedPoolAtDispatch:
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExAllocatePoolWithTag(PagedPool, 16, kTag);
        break;
    case RegistryAtDispatch: {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ULONG v = 1;
        // The expected culprit here is RtlWriteRegistryValue itself, unlike the rows that name
        // misuseDispatch. The last argument is the size of v in bytes.
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\REGISTRY\\Machine\\Software\\Misuse", u"V", REG_DWORD, &v, 4);
        break;
    }
    case RaiseBelowCurrent:
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // APC_LEVEL is 1 and the current level is already 2, so this "raise" would lower it.
        KeRaiseIrql(APC_LEVEL, &old);
        break;
    case LowerAboveCurrent:
        // The dispatch routine runs at IRQL 0, so this "lower" to 2 would raise it.
        KeLowerIrql(DISPATCH_LEVEL);
        break;
    case DpcReturnsAtPassive:
        KeInitializeDpc(&gDpc, passiveDpc, nullptr);
        KeInsertQueueDpc(&gDpc, nullptr, nullptr);
        waitForever();
        break;
    case ThreadReturnsRaised:
    case ThreadEndsOwningMutex: {
        HANDLE thread;
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                             code == codeOf(ThreadReturnsRaised) ? raisedThread : mutexThread, nullptr);
        waitForever();
        break;
    }
    case SpinLockAtDpcLevelBelowDispatch:
        // This variant does not raise the IRQL itself; it relies on a caller already at
        // DISPATCH_LEVEL, and here the level is 0.
        KeAcquireSpinLockAtDpcLevel(&gLock);
        break;
    case SpinLockReleaseFromDpcLevelBelowDispatch:
        // The lock is taken correctly at level 2, and the IRQL is then dropped with the lock still
        // held, so that only the release is at the wrong level.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeAcquireSpinLockAtDpcLevel(&gLock);
        KeLowerIrql(old);
        KeReleaseSpinLockFromDpcLevel(&gLock);
        break;
    case SpinLockReleasedNotHeld:
        // Raised first so that the level is right for the release and ownership is the only rule
        // broken.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeReleaseSpinLock(&gLock, old);
        break;
    case MutexReleasedNotOwned:
        // The mutex has been free since entry initialised it, so the calling thread cannot be its
        // owner.
        KeReleaseMutex(&gMutex, FALSE);
        break;
    case DoubleFree: {
        void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
        ExFreePoolWithTag(p, kTag);
        ExFreePoolWithTag(p, kTag);
        break;
    }
    case FreeWithAnotherTag:
        ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag), kOtherTag);
        break;
    case DereferenceBelowZero: {
        HANDLE handle;
        PVOID thread;
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, emptyThread, nullptr);
        // This reference keeps the thread object alive after its handle is closed.
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
        ZwClose(handle);
        // Waits for the thread to end, so that the reference taken above is the last one when it
        // is dropped; the second dereference then meets an object that is gone.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);  // the last reference
        ObDereferenceObject(thread);
        break;
    }
    case DeleteDeviceTwice: {
        PDEVICE_OBJECT second;
        // A second device is used so that the one the request came through stays valid.
        IoCreateDevice(device->DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &second);
        IoDeleteDevice(second);
        IoDeleteDevice(second);
        break;
    }
    case InformationBeyondOutput:
        // For a buffered request Information is the number of bytes to copy back. runMisuse passes
        // an 8-byte buffer, so this reports 9, the figure in the expected line.
        return complete(irp, outLength + 1);
    case PagesLockedAtRundown: {
        gKeptMdl = IoAllocateMdl(gUserBuffer, sizeof gUserBuffer, FALSE, FALSE, nullptr);
        // The lock itself succeeds and the request completes normally; the bug check is due only
        // later, when runMisuse runs the process down.
        MmProbeAndLockPages(gKeptMdl, UserMode, IoWriteAccess);
        return complete(irp);  // and never unlocked
    }
    case PendUntilCancelled:
        // The order matters. Once the cancel routine is set, the request can be cancelled and
        // completed at any moment, so it must be marked pending before that. The event comes last,
        // so whoever it wakes finds a request that can be cancelled.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, cancelAndComplete);
        KeSetEvent(&gPended, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    }
    return complete(irp);
}

NTSTATUS openAndClose(PDEVICE_OBJECT, PIRP irp) { return complete(irp); }

// Deleting a device takes it off the driver's list, so the head moves on until the list is empty.
void unload(PDRIVER_OBJECT driver) {
    while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

// Initialises the global objects at each load, so nothing carries over from an earlier machine in
// the same process, and does so before the device exists, since requests can arrive only through
// it. The device has no name; the tests reach it through the driver object.
NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    KeInitializeEvent(&gNever, NotificationEvent, FALSE);
    KeInitializeEvent(&gPended, NotificationEvent, FALSE);
    KeInitializeMutex(&gMutex, 0);
    KeInitializeSpinLock(&gLock);
    driver->MajorFunction[IRP_MJ_CREATE] = openAndClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = openAndClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = openAndClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = misuseDispatch;
    driver->DriverUnload = unload;
    PDEVICE_OBJECT device;
    return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

}  // namespace misuse_driver

namespace {

using namespace misuse_driver;

// User memory for a process made in this test: the pages are "locked" in place.
bool lockInPlace(plat::Process*, MDL* mdl) {
    // The test's process shares the address space of this one, so the user address serves as the
    // system address too.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    return true;
}
void unlockInPlace(MDL*) {}
const plat::UserMemoryHooks kInPlace{lockInPlace, unlockInPlace, nullptr, nullptr, nullptr};
// Accepts any range, which lets the static gUserBuffer pass as memory of the user process.
bool ownsAll(plat::Process*, const void*, size_t, bool) { return true; }

// Boots a machine, loads the misuse driver and sends it one request; on the
// way out (when the machine survives) unloads it and returns the status.
NTSTATUS runMisuse(Misuse misuse) {
    // Declared first so that it is destroyed last, after the driver has been unloaded.
    plat::Machine machine;
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS s = plat::ioLoadDriver(u"Misuse", u"", entry, &driver);
    if (!NT_SUCCESS(s)) return s;
    plat::Process* process = nullptr;
    // Only this misuse needs a user process, because the rule concerns the pages of one; the
    // others run as the system process with kernel-mode requests.
    if (misuse == PagesLockedAtRundown) {
        plat::setUserMemoryHooks(&kInPlace);
        // 0x4242 is 16962 in decimal, the process number in the expected bug-check line.
        process = plat::createUserProcess(0x4242);
        process->ownsRange = ownsAll;
    }
    {
        // The scope ends before the rundown below, so this thread has left the process by the time
        // it is torn down.
        plat::ProcessContext context(process ? process : plat::systemProcess());
        PFILE_OBJECT file = nullptr;
        s = plat::ioCreateFile(driver->DeviceObject, u"", KernelMode, &file);
        if (NT_SUCCESS(s)) {
            char out[8];
            s = plat::ioDeviceControl(file, codeOf(misuse), nullptr, 0, out, sizeof out, nullptr,
                                      process ? UserMode : KernelMode);
            plat::ioCloseFile(file);
        }
    }
    // Comes after the file is closed; PagesLockedAtRundown is expected to stop the machine here.
    if (process) plat::runDownUserProcess(process);
    plat::ioUnloadDriver(driver);
    return s;
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct MisuseCase {
    const char* name;
    Misuse misuse;
    const char* stop;  // what the bug-check line says, up to the culprit
    const char* culprit;
};

// The stop and culprit texts are parts of a regular expression, hence the escaped parentheses and
// the .* where an address or a routine's name varies. Three culprits start with "Misuse ", the
// name the driver is loaded under: those judged by what the dispatch routine returned or the IRQL
// it returned at.
const MisuseCase kMisuses[] = {
    {"CompleteTwice", CompleteTwice, "0x00000044 MULTIPLE_IRP_COMPLETE_REQUESTS: IoCompleteRequest of an IRP already completed",
     "misuse_driver::complete"},
    {"CompleteWithCancelRoutine", CompleteWithCancelRoutine, "0x00000048 CANCEL_STATE_IN_COMPLETED_IRP: IoCompleteRequest with the cancel routine",
     "misuse_driver::complete"},
    {"PendingUnmarked", PendingUnmarked, "0x000000C9 DRIVER_VERIFIER_IOMANAGER_VIOLATION: .*returned STATUS_PENDING without IoMarkIrpPending",
     "Misuse misuse_driver::misuseDispatch"},
    {"MarkedNotPending", MarkedNotPending, "0x000000C9 DRIVER_VERIFIER_IOMANAGER_VIOLATION: .*marked the IRP pending and returned 00000000",
     "Misuse misuse_driver::misuseDispatch"},
    {"ReturnAtRaisedIrql", ReturnAtRaisedIrql, "0x000000C9 DRIVER_VERIFIER_IOMANAGER_VIOLATION: .*returned at IRQL 2, called at 0",
     "Misuse misuse_driver::misuseDispatch"},
    {"WaitAtDispatch", WaitAtDispatch, "0x0000000A IRQL_NOT_LESS_OR_EQUAL: KeWaitForSingleObject at IRQL 2 without a zero timeout",
     "misuse_driver::misuseDispatch"},
    {"PagedPoolAtDispatch", PagedPoolAtDispatch, "0x000000C4 DRIVER_VERIFIER_DETECTED_VIOLATION: paged pool allocation at IRQL 2 \\(tag 'Mis1'",
     "misuse_driver::misuseDispatch"},
    {"RegistryAtDispatch", RegistryAtDispatch, "0x0000000A IRQL_NOT_LESS_OR_EQUAL: RtlWriteRegistryValue at IRQL 2", "RtlWriteRegistryValue"},
    {"RaiseBelowCurrent", RaiseBelowCurrent, "0x00000009 IRQL_NOT_GREATER_OR_EQUAL: KeRaiseIrql to 1 below the current IRQL 2",
     "misuse_driver::misuseDispatch"},
    {"LowerAboveCurrent", LowerAboveCurrent, "0x0000000A IRQL_NOT_LESS_OR_EQUAL: KeLowerIrql to 2 above the current IRQL 0",
     "misuse_driver::misuseDispatch"},
    {"DpcReturnsAtPassive", DpcReturnsAtPassive, "0x000000C8 IRQL_UNEXPECTED_VALUE: DPC returned at IRQL 0", "misuse_driver::passiveDpc"},
    {"ThreadReturnsRaised", ThreadReturnsRaised, "0x000000C8 IRQL_UNEXPECTED_VALUE: thread ended at IRQL 1, started at 0",
     "misuse_driver::raisedThread"},
    {"SpinLockAtDpcLevelBelowDispatch", SpinLockAtDpcLevelBelowDispatch, "0x00000009 IRQL_NOT_GREATER_OR_EQUAL: KeAcquireSpinLockAtDpcLevel at IRQL 0",
     "misuse_driver::misuseDispatch"},
    {"SpinLockReleaseFromDpcLevelBelowDispatch", SpinLockReleaseFromDpcLevelBelowDispatch,
     "0x00000009 IRQL_NOT_GREATER_OR_EQUAL: KeReleaseSpinLockFromDpcLevel at IRQL 0", "misuse_driver::misuseDispatch"},
    {"SpinLockReleasedNotHeld", SpinLockReleasedNotHeld, "0x00000010 SPIN_LOCK_NOT_OWNED: spin lock .* released by a thread that does not hold it",
     "misuse_driver::misuseDispatch"},
    {"MutexReleasedNotOwned", MutexReleasedNotOwned, "0x00000011 THREAD_NOT_MUTEX_OWNER: KeReleaseMutex of mutex .* which does not own it",
     "misuse_driver::misuseDispatch"},
    {"ThreadEndsOwningMutex", ThreadEndsOwningMutex, "0x00000039 SYSTEM_EXIT_OWNED_MUTEX: thread ended owning 1 mutex", "misuse_driver::mutexThread"},
    {"DoubleFree", DoubleFree, "0x000000C2 BAD_POOL_CALLER: free of .* which was already freed", "misuse_driver::misuseDispatch"},
    {"FreeWithAnotherTag", FreeWithAnotherTag, "0x000000C2 BAD_POOL_CALLER: free of .* with tag 'Mis2', allocated with tag 'Mis1'",
     "misuse_driver::misuseDispatch"},
    {"DereferenceBelowZero", DereferenceBelowZero, "0x00000018 REFERENCE_BY_POINTER: ObDereferenceObject of .* which is not a live object",
     "misuse_driver::misuseDispatch"},
    {"DeleteDeviceTwice", DeleteDeviceTwice, "0x000000C9 DRIVER_VERIFIER_IOMANAGER_VIOLATION: IoDeleteDevice of device .* already deleted",
     "misuse_driver::misuseDispatch"},
    {"InformationBeyondOutput", InformationBeyondOutput,
     "0x000000C9 DRIVER_VERIFIER_IOMANAGER_VIOLATION: buffered request completed with Information 9 beyond its 8-byte",
     "misuse_driver::complete"},
    {"PagesLockedAtRundown", PagesLockedAtRundown,
     "0x00000076 PROCESS_HAS_LOCKED_PAGES: process 16962 ran down with 1 MDL\\(s\\) of its pages still locked",
     "misuse_driver::misuseDispatch"},
};

struct VerifierDeathTest : ::testing::TestWithParam<MisuseCase> {
    // The machine runs threads: the child starts afresh instead of forking them.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(VerifierDeathTest, StopsTheMachineNamingTheCheckAndTheCulprit) {
    const MisuseCase& c = GetParam();
    // For LowerAboveCurrent the pattern is "BUGCHECK 0x0000000A IRQL_NOT_LESS_OR_EQUAL:
    // KeLowerIrql to 2 above the current IRQL 0.*; culprit: .*misuse_driver::misuseDispatch".
    std::string line = std::string("BUGCHECK ") + c.stop + ".*; culprit: .*" + c.culprit;
    // The bug check happens in the death test's child process, so the count in this process stays
    // 0 from row to row.
    ASSERT_EQ(plat::bugChecksReported(), 0u);
    // Fails if runMisuse returns, and also if the process dies with a different message, so a
    // misuse caught by the wrong check does not pass.
    EXPECT_DEATH(runMisuse(c.misuse), line);
}

INSTANTIATE_TEST_SUITE_P(Misuses, VerifierDeathTest, ::testing::ValuesIn(kMisuses),
                         [](const auto& info) { return std::string(info.param.name); });

// A user thread that ends has its requests still pending in a driver
// cancelled, so that its process's cleanup and close never wait behind them.
TEST(ThreadEndTest, CancelsTheThreadsPendingRequests) {
    // Taken before the machine exists and compared after the inner scope has destroyed it, so
    // anything the machine itself leaves allocated counts too.
    size_t pool = plat::poolOutstanding();
    {
        plat::Machine machine;
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(plat::ioLoadDriver(u"Misuse", u"", entry, &driver), STATUS_SUCCESS);
        plat::Process* process = plat::createUserProcess(0x4343);
        KTHREAD* thread = plat::createUserThread(process, 1, nullptr);
        // Written by the requester thread and read only after the join, so it needs no lock.
        NTSTATUS status = STATUS_PENDING;
        std::thread requester([&] {
            plat::UserThreadContext threadContext(thread);
            plat::ProcessContext processContext(process);
            PFILE_OBJECT file = nullptr;
            ASSERT_EQ(plat::ioCreateFile(driver->DeviceObject, u"", UserMode, &file), STATUS_SUCCESS);
            char out[8];
            // The driver returns STATUS_PENDING, yet the test expects STATUS_CANCELLED here: the
            // call has to wait for completion and give the final status.
            status = plat::ioDeviceControl(file, codeOf(PendUntilCancelled), nullptr, 0, out, sizeof out, nullptr,
                                           UserMode);
            plat::ioCloseFile(file);
        });
        // Ending the thread earlier could find no request to cancel. The event shows that the IRP
        // is pending and has its cancel routine.
        KeWaitForSingleObject(&gPended, Executive, KernelMode, FALSE, nullptr);
        // Cancels the parked request through cancelAndComplete, which lets the requester go on to
        // close its file and finish.
        plat::endUserThread(thread);
        {
            plat::IdleScope idle;
            requester.join();
        }
        EXPECT_EQ(status, STATUS_CANCELLED);
        plat::runDownUserProcess(process);
        // Dropped only after the join, because the requester's context uses the thread object
        // until then.
        ObDereferenceObject(thread);
        plat::ioUnloadDriver(driver);
    }
    EXPECT_EQ(plat::poolOutstanding(), pool) << plat::poolReport();
}

// The control for the death tests: the same load, open, request, close and unload with no misuse
// must succeed, leak no pool and report no bug check.
TEST(VerifierTest, TheDriverOfMisuseBehavesWhenAskedForNothing) {
    size_t pool = plat::poolOutstanding();
    EXPECT_EQ(runMisuse(Nothing), STATUS_SUCCESS);
    EXPECT_EQ(plat::poolOutstanding(), pool) << plat::poolReport();
    EXPECT_EQ(plat::bugChecksReported(), 0u);
}

}  // namespace
