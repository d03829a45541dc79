// The driver's wait routine and its IRQL rules, the sleep on top of it, and
// the synchronous URB submission against a stub lower driver.
#include <gtest/gtest.h>

#include <atomic>

#include "driver/frame/ke_wait.h"
#include "platform/kernel/io_manager.h"
#include "platform/usb/usb.h"
#include "tests/driver/frame/ke_test_kernel.h"

namespace {

using ke_test::IrqlScope;
using ke_test::SystemThread;

using WaitTest = ke_test::KernelTest;

// Each row must end without time passing, since the test compares the clock before and after. An
// unsignalled event with a nonzero timeout at PASSIVE_LEVEL would really wait, so such a row does
// not belong here.
struct WaitCase {
    KIRQL irql;
    LONG timeoutMs;
    bool signalled;
    NTSTATUS status;
    const char* line;  // the whole debug output; null for none
};

// A refused wait and a satisfied one both answer STATUS_SUCCESS, so only the debug line tells them
// apart. The last row has a signalled event and is still refused, which shows that the level and
// timeout decide before the event is looked at.
TEST_F(WaitTest, IrqlRulesOfTheWaitRoutine) {
    const WaitCase cases[] = {
        {PASSIVE_LEVEL, 0, false, STATUS_TIMEOUT, nullptr},
        {PASSIVE_LEVEL, 20, true, STATUS_SUCCESS, nullptr},
        {PASSIVE_LEVEL, -1, true, STATUS_SUCCESS, nullptr},
        // Zero-timeout polls are allowed at APC_LEVEL and DISPATCH_LEVEL.
        {APC_LEVEL, 0, false, STATUS_TIMEOUT, nullptr},
        {APC_LEVEL, 0, true, STATUS_SUCCESS, nullptr},
        {DISPATCH_LEVEL, 0, false, STATUS_TIMEOUT, nullptr},
        {DISPATCH_LEVEL, 0, true, STATUS_SUCCESS, nullptr},
        // Any other wait there is refused at once with a success status.
        {APC_LEVEL, 5, false, STATUS_SUCCESS, "KeWaitForEvent - invalid IRQ Level 1 / timeout 5 /ID 99"},
        {DISPATCH_LEVEL, 5, false, STATUS_SUCCESS, "KeWaitForEvent - invalid IRQ Level 2 / timeout 5 /ID 99"},
        {DISPATCH_LEVEL, -1, false, STATUS_SUCCESS, "KeWaitForEvent - invalid IRQ Level 2 / timeout -1 /ID 99"},
        {DISPATCH_LEVEL, 5, true, STATUS_SUCCESS, "KeWaitForEvent - invalid IRQ Level 2 / timeout 5 /ID 99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "IRQL " << int(c.irql) << " timeout " << c.timeoutMs << " signalled "
                                        << c.signalled);
        // The sink is compared as a whole below, so a line left by the previous row would fail
        // this one.
        plat::debugSink().clear();
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, c.signalled);
        int64_t before = plat::clockNow();
        NTSTATUS status;
        {
            // The inner braces end the raised scope before the checks, so only the wait runs
            // inside it.
            IrqlScope raised(c.irql);
            status = KeWaitForEvent(&event, c.timeoutMs, 99);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(plat::clockNow(), before);  // none of these waits lets time pass
        // A row without a line demands an empty sink, so an unexpected message fails it too.
        EXPECT_EQ(plat::debugSink().text(), c.line ? c.line : "");
    }
}

// A refused sleep answers STATUS_SUCCESS and a completed one STATUS_TIMEOUT, so success here means
// that no time was slept. The ID in the line is the one KeSleep hands to the wait routine, as the
// test passes none.
TEST_F(WaitTest, SleepAtDispatchLevelIsRefusedAtOnceWithCallerSixteen) {
    int64_t before = plat::clockNow();
    NTSTATUS status;
    {
        IrqlScope raised(DISPATCH_LEVEL);
        status = KeSleep(5);
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(plat::clockNow(), before);
    EXPECT_EQ(plat::debugSink().text(), "KeWaitForEvent - invalid IRQ Level 2 / timeout 5 /ID 16");
    plat::debugSink().clear();
    {
        IrqlScope raised(DISPATCH_LEVEL);
        status = KeSleep(0);  // a poll
    }
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(plat::debugSink().text(), "");
}

TEST_F(WaitTest, SleepAtPassiveLevelLastsItsMachineTime) {
    int64_t before = plat::clockNow();
    // Nothing signals a sleep, so running into the timeout is its normal end.
    EXPECT_EQ(KeSleep(20), STATUS_TIMEOUT);
    // The clock is the machine's own and not the host's, which is why an exact count can be
    // demanded instead of a range.
    EXPECT_EQ(plat::clockNow() - before, 20 * plat::kTicksPerMs);
    EXPECT_EQ(plat::debugSink().text(), "");
}

// The stub lower driver: answers IOCTL_INTERNAL_USB_SUBMIT_URB as told.
enum class StubMode { Complete, PendUntilCancelled, PendThenComplete };
// A test sets mode and status before it submits; the dispatch routine fills in the rest for the
// test to read afterwards.
struct Stub {
    StubMode mode = StubMode::Complete;
    // Used in Complete mode only. In the pending modes the status comes from whoever completes the
    // request.
    NTSTATUS status = STATUS_SUCCESS;
    std::atomic<int> calls{0};
    ULONG code = 0;
    PVOID argument1 = nullptr;
    // Borrowed from the submitter and usable only until the request is completed. It is written
    // before pended is set, so a thread woken by that event finds it filled in.
    PIRP pending = nullptr;
    KEVENT pended;
};
// A dispatch routine has no parameter for test data, so it reaches the running test's stub through
// this pointer, which is valid from SetUp to TearDown.
Stub* gStub = nullptr;

void stubCancel(PDEVICE_OBJECT, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held and the old level
    // saved in CancelIrql. The lock has to be released before the request is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS stubInternalControl(PDEVICE_OBJECT, PIRP irp) {
    Stub& s = *gStub;
    s.calls++;
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    // Everything wanted from the stack location is copied now, because the request may be gone
    // once it is completed.
    s.code = sl->Parameters.DeviceIoControl.IoControlCode;
    s.argument1 = sl->Parameters.Others.Argument1;
    if (s.mode == StubMode::Complete) {
        irp->IoStatus.Status = s.status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Returned from the stub's own field, as irp must not be touched after IoCompleteRequest.
        return s.status;
    }
    // Marking the request and returning STATUS_PENDING belong together, and the mark has to be
    // made before another thread can get at the request.
    IoMarkIrpPending(irp);
    // Without a cancel routine, as in PendThenComplete, the test's own thread is the only one that
    // completes the request.
    if (s.mode == StubMode::PendUntilCancelled) IoSetCancelRoutine(irp, stubCancel);
    s.pending = irp;
    // Comes last, because the waiting thread takes s.pending as soon as it wakes.
    KeSetEvent(&s.pended, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS stubEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = stubInternalControl;
    return STATUS_SUCCESS;
}

struct SubmitUrbTest : ke_test::KernelTest {
    Stub stub;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    URB urb{};

    void SetUp() override {
        KernelTest::SetUp();
        gStub = &stub;
        KeInitializeEvent(&stub.pended, NotificationEvent, FALSE);
        ASSERT_EQ(plat::ioLoadDriver(u"stublower", u"", stubEntry, &driver), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
        // The stub never reads the URB's contents; the tests only compare its address with the one
        // received.
        urb.UrbHeader.Length = sizeof(urb);
        urb.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp gave up halfway, hence the null checks. The
        // device goes before the driver that owns it.
        if (lower) IoDeleteDevice(lower);
        if (driver) plat::ioUnloadDriver(driver);
        gStub = nullptr;
        KernelTest::TearDown();
    }
};

TEST_F(SubmitUrbTest, RefusedAbovePassiveLevelWithoutSendingAnything) {
    for (KIRQL level : {static_cast<KIRQL>(APC_LEVEL), static_cast<KIRQL>(DISPATCH_LEVEL)}) {
        IrqlScope raised(level);
        EXPECT_EQ(submitUrbSync(&urb, lower), STATUS_INVALID_LEVEL) << int(level);
        // The level is checked before the parameters: the same null pointers that give
        // STATUS_INVALID_PARAMETER at PASSIVE_LEVEL give STATUS_INVALID_LEVEL here.
        EXPECT_EQ(submitUrbSync(nullptr, nullptr), STATUS_INVALID_LEVEL) << int(level);
    }
    EXPECT_EQ(stub.calls, 0);
}

TEST_F(SubmitUrbTest, NullUrbOrDeviceIsAnInvalidParameter) {
    EXPECT_EQ(submitUrbSync(nullptr, lower), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(submitUrbSync(&urb, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stub.calls, 0);
}

TEST_F(SubmitUrbTest, ImmediateAnswerIsReturnedAsIs) {
    // Failures are among the answers because a request completed within the call hands its status
    // through, unlike one that pends first.
    for (NTSTATUS answer : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_DEVICE_NOT_CONNECTED}) {
        stub.status = answer;
        EXPECT_EQ(submitUrbSync(&urb, lower), answer);
    }
    EXPECT_EQ(stub.calls, 3);
    EXPECT_EQ(stub.code, IOCTL_INTERNAL_USB_SUBMIT_URB);
    EXPECT_EQ(stub.argument1, &urb);
}

TEST_F(SubmitUrbTest, PendedRequestThatCompletesInTimeAnswersSuccess) {
    // The outcome of the transfer is in the URB; the request's own status is not returned.
    stub.mode = StubMode::PendThenComplete;
    SystemThread completer([&] {
        // Waits without a timeout, so it does not matter whether this thread or the submission
        // gets going first.
        KeWaitForSingleObject(&stub.pended, Executive, KernelMode, FALSE, nullptr);
        LARGE_INTEGER delay;
        // A negative time is relative to now. The second wait runs from 1000 to 2000 ms, so 1500
        // ms falls in its middle.
        delay.QuadPart = -1500 * plat::kTicksPerMs;  // into the second 1 s wait
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        PIRP irp = stub.pending;
        // A failure on purpose: STATUS_SUCCESS from the submission then cannot have come from this
        // field.
        irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // as the bus completes
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    });
    int64_t before = plat::clockNow();
    EXPECT_EQ(submitUrbSync(&urb, lower), STATUS_SUCCESS);
    // The completion itself ends the wait; sitting out the second interval would give 2000 ms.
    EXPECT_EQ(plat::clockNow() - before, 1500 * plat::kTicksPerMs);
    // The thread uses the stub, so it has to end before the fixture takes the stub down.
    completer.join();
    EXPECT_EQ(plat::debugSink().text(), "");
}

TEST_F(SubmitUrbTest, RequestStillPendingAfterTwoSecondsIsCancelled) {
    stub.mode = StubMode::PendUntilCancelled;
    int64_t before = plat::clockNow();
    // This status is the one stubCancel stored, so the submission waited for the cancelled request
    // to complete before it returned.
    EXPECT_EQ(submitUrbSync(&urb, lower), STATUS_CANCELLED);
    EXPECT_EQ(plat::clockNow() - before, 2000 * plat::kTicksPerMs);
    EXPECT_EQ(stub.calls, 1);
    // The cancelled request must not stay allocated, although it was completed from the cancel
    // routine and not by the stub's dispatch routine.
    EXPECT_EQ(tagCount("Irp "), 0u);
}

}  // namespace
