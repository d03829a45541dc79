/*
 * Wraps the kernel's event waits in millisecond time-outs and builds a sleep and a synchronous USB
 * request on them. submitUrbSync lends its own event and status block to sendInternalRequest, then
 * waits on that event in bounded steps. Both live on its stack, so after a cancel it waits without
 * bound until the lower driver has finished with them.
 */
#include "driver/frame/ke_wait.h"

#include "platform/usb/usb.h"

NTSTATUS KeWaitForEvent(PVOID object, LONG timeoutMs, int caller) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL) {
        bool poll = timeoutMs == 0 && (irql == APC_LEVEL || irql == DISPATCH_LEVEL);
        if (!poll) {
            DbgPrint("KeWaitForEvent - invalid IRQ Level %d / timeout %d /ID %d", irql, timeoutMs, caller);
            return STATUS_SUCCESS;
        }
    }
    if (timeoutMs < 0) return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER timeout;
    // A negative time is relative, in units of 100 ns: 1000 ms becomes -10,000,000. The cast comes
    // first because a LONG product would overflow from 214,749 ms on.
    timeout.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

// Nothing signals the local event, so the time-out ends the sleep; at PASSIVE_LEVEL a negative
// `ms` would therefore never return.
NTSTATUS KeSleep(LONG ms) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeClearEvent(&event);
    return KeWaitForEvent(&event, ms, 16);
}

NTSTATUS sendInternalRequest(PDEVICE_OBJECT lower, ULONG code, PVOID argument, PKEVENT event, PIO_STATUS_BLOCK iosb,
                             PIRP* irp) {
    KeInitializeEvent(event, NotificationEvent, FALSE);
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = 0;
    PIRP request = IoBuildDeviceIoControlRequest(code, lower, nullptr, 0, nullptr, 0, TRUE, event, iosb);
    if (irp) *irp = request;
    if (!request) return STATUS_INSUFFICIENT_RESOURCES;
    // The lower driver sees the next stack location as its current one, so the argument has to be
    // in place before IoCallDriver.
    IoGetNextIrpStackLocation(request)->Parameters.Others.Argument1 = argument;
    return IoCallDriver(lower, request);
}

NTSTATUS submitUrbSync(PURB urb, PDEVICE_OBJECT lowerDevice) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    if (!urb || !lowerDevice) return STATUS_INVALID_PARAMETER;
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    PIRP irp = nullptr;
    NTSTATUS status = sendInternalRequest(lowerDevice, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, &event, &iosb, &irp);
    if (status != STATUS_PENDING) return status;
    status = KeWaitForEvent(&event, 1000, 2);
    if (status == STATUS_TIMEOUT) status = KeWaitForEvent(&event, 1000, 2);
    if (status != STATUS_TIMEOUT) return STATUS_SUCCESS;
    // Still pending after 2 s: cancel it and wait until the stack gives it back.
    IoCancelIrp(irp);
    KeWaitForEvent(&event, -1, 202);
    return iosb.Status;
}
