// The reads of the HID interface's interrupt-IN pipe. A status-byte read
// waits for the device: the caller's request is pended with a cancel routine
// and a transfer of our own goes to the lower driver; whichever of the
// transfer's completion and the request's cancel comes last completes the
// request. A cancelled request cancels its transfer, so the answer is always
// the transfer's own status (STATUS_CANCELLED then), and the request itself
// always succeeds with its 8-byte answer.
#include "driver/descriptors/usb_pipe.h"
#include "driver/device/rk_device.h"
#include "driver/frame/kernel_device.h"

namespace {

// One read in flight. Two shares hold it: the transfer until its completion
// routine ran, and the request's cancel routine while it is armed (given
// back by the completion when it disarms the routine first). The last share
// completes the request, frees the transfer and drops the device reference.
struct InterruptRead : KePoolObject {
    RKKernelDevice* kd = nullptr;
    PIRP request = nullptr;   // the caller's, pended; its system buffer holds the answer
    PIRP transfer = nullptr;  // ours, to the lower driver
    RK_INTERRUPT_STATUS_ANSWER* answer = nullptr;
    URB urb{};
    UCHAR byte = 0;
    LONG shares = 2;
};

InterruptRead* readOf(PIRP request) { return static_cast<InterruptRead*>(request->Tail.Overlay.DriverContext[0]); }

// At or below DISPATCH_LEVEL, from the last holder.
void release(InterruptRead* r) {
    if (InterlockedDecrement(&r->shares) != 0) return;
    PIRP request = r->request;
    RKKernelDevice* kd = r->kd;
    IoFreeIrp(r->transfer);
    delete r;
    request->IoStatus.Status = STATUS_SUCCESS;
    request->IoStatus.Information = sizeof(RK_INTERRUPT_STATUS_ANSWER);
    IoCompleteRequest(request, IO_NO_INCREMENT);
    kd->ioDec();
}

// The bus completion, at DISPATCH_LEVEL.
NTSTATUS onTransferDone(PDEVICE_OBJECT, PIRP transfer, PVOID context) {
    auto* r = static_cast<InterruptRead*>(context);
    const NTSTATUS status = transfer->IoStatus.Status;
    const bool read = NT_SUCCESS(status) && r->urb.UrbBulkOrInterruptTransfer.TransferBufferLength > 0;
    r->answer->mStatus = static_cast<uint32_t>(status);
    r->answer->mData = read ? r->byte : 0;
    // Disarmed before it ran: the cancel routine's share is ours to give back.
    if (IoSetCancelRoutine(r->request, nullptr)) release(r);
    release(r);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The caller's request is cancelled (its thread ends, or a cancel): the
// transfer goes too, and its completion writes the answer. The transfer is
// live here, since this routine holds a share.
void onRequestCancelled(PDEVICE_OBJECT, PIRP request) {
    IoReleaseCancelSpinLock(request->CancelIrql);
    InterruptRead* r = readOf(request);
    IoCancelIrp(r->transfer);
    release(r);
}

}  // namespace

NTSTATUS RKDevice::readInterruptStatusByte(PIRP irp, RK_INTERRUPT_STATUS_ANSWER* answer) {
    if (!answer) return STATUS_INVALID_PARAMETER;
    answer->mStatus = static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
    answer->mData = 0;
    RKKernelDevice* kd = m_cKernelDevice;
    USBPipe* pipe = m_pcInPipeInterrupt;
    if (!pipe || !pipe->handle() || !kd || !kd->m_pLowerDriver) return STATUS_SUCCESS;

    auto* r = new InterruptRead;
    if (r) r->transfer = IoAllocateIrp(kd->m_pLowerDriver->StackSize, FALSE);
    if (!r || !r->transfer) {
        delete r;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    r->kd = kd;
    r->request = irp;
    r->answer = answer;
    auto& t = r->urb.UrbBulkOrInterruptTransfer;
    t.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.PipeHandle = pipe->handle();
    t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    t.TransferBufferLength = 1;
    t.TransferBuffer = &r->byte;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->transfer);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &r->urb;
    IoSetCompletionRoutine(r->transfer, onTransferDone, r, TRUE, TRUE, TRUE);

    irp->Tail.Overlay.DriverContext[0] = r;
    IoSetCancelRoutine(irp, onRequestCancelled);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before the routine was armed: nothing was sent.
        IoFreeIrp(r->transfer);
        delete r;
        answer->mStatus = static_cast<uint32_t>(STATUS_CANCELLED);
        return STATUS_SUCCESS;
    }
    // Nothing completes the request before the transfer is sent: its share
    // is held until its completion routine runs.
    IoMarkIrpPending(irp);
    kd->ioInc();
    IoCallDriver(kd->m_pLowerDriver, r->transfer);
    return STATUS_PENDING;
}

void RKDevice::abortInterruptIn() {
    if (!m_pcInPipeInterrupt || !m_cKernelDevice || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
    m_cKernelDevice->abortPipe(m_pcInPipeInterrupt, m_cKernelDevice->m_pLowerDriver);
}
