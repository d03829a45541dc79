// Device control of the function device object: the dispatcher of the 41
// private control codes. Every request runs on the caller's thread at
// PASSIVE_LEVEL under the device's dispatch mutex and is completed here,
// before the routine returns, with the status it returns; the one exception
// is a handler that pends its request (STATUS_PENDING) and completes it
// itself later, without the mutex.
//
// Trust is decided here: the row's checks (output length, open file), then
// the request transport. The caller's output address is untrusted: a record
// that travels there is probed as a user range of the calling process and
// copied into the system buffer inside a guard that turns a fault into
// STATUS_INVALID_PARAMETER; handlers work on that copy. The system buffer
// beyond the caller's input is zeroed first, so an answer carries only bytes
// that the caller sent or a handler wrote.
#include "driver/device/rk_device.h"
#include "driver/frame/control_codes.h"
#include "driver/frame/ke_file.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"

namespace {

NTSTATUS failureStatus(RkFailure failure) {
    switch (failure) {
    case RkFailure::A:
        return STATUS_INVALID_PARAMETER;
    case RkFailure::B:
        return STATUS_INVALID_PARAMETER_3;
    default:
        return STATUS_SUCCESS;  // (c): no answer, no effect
    }
}

bool lengthPasses(const ControlRow& row, ULONG length, PVOID output) {
    switch (row.lengthRule) {
    case RkLengthRule::None:
        return true;
    case RkLengthRule::OutputBuffer:
        return output && length > 0;
    case RkLengthRule::Exact:
        return length == row.length;
    case RkLengthRule::AtLeast:
        return length >= row.length;
    case RkLengthRule::NonZero:
        return length > 0;
    }
    return false;
}

bool filePasses(ControlRequest& r) {
    switch (r.row->file) {
    case RkFileNeed::None:
        return true;
    case RkFileNeed::KeFile:
        r.file = KeFile::fromStackLocation(r.stack);
        return r.file != nullptr;
    case RkFileNeed::GenericKeFile:
        r.file = KeFile::genericFromStackLocation(r.stack, r.device->m_pDriverSM);
        return r.file != nullptr;
    case RkFileNeed::ClientFile:
        r.file = KeFile::fromStackLocation(r.stack);
        r.clientFile = r.device->clientFileFromStackLocation(r.stack);
        return r.clientFile != nullptr;
    }
    return false;
}

// Copies the record from the caller's output buffer into the system buffer.
bool readCallerRecord(ControlRequest& r, PVOID output) {
    try {
        ProbeForRead(output, r.outputLength, 1);
        memcpy(r.buffer, output, r.outputLength);
        return true;
    } catch (const NtRaisedStatus& raised) {
        DbgPrint("ALERT RKKernelDevice::DISPIOCTL - %s: output buffer %p (%u bytes) refused (%08X)\n", r.row->name,
                 output, r.outputLength, raised.status);
        return false;
    }
}

// Copies a record that the handler changed back into the caller's buffer.
bool writeCallerRecord(ControlRequest& r, PVOID output) {
    try {
        ProbeForWrite(output, r.outputLength, 1);
        memcpy(output, r.buffer, r.outputLength);
        return true;
    } catch (const NtRaisedStatus& raised) {
        DbgPrint("ALERT RKKernelDevice::DISPIOCTL - %s: output buffer %p not writable (%08X)\n", r.row->name, output,
                 raised.status);
        return false;
    }
}

// Steps 4 and 5 of a request on a ready device: the row's checks, the
// transport and the handler. Returns the status; `answer` the bytes answered.
NTSTATUS runControlCode(RKKernelDevice* kd, PIRP irp, KeDispatchLock& lock, ULONG_PTR* answer) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ControlRow* row = findControlRow(stack->Parameters.DeviceIoControl.IoControlCode);
    if (!row) return STATUS_INVALID_PARAMETER;

    ControlRequest r{};
    r.device = kd;
    r.irp = irp;
    r.stack = stack;
    r.row = row;
    r.lock = &lock;
    r.buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    r.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    PVOID output = irp->UserBuffer;

    // The system buffer is max(input, output) bytes; past the input it holds
    // whatever the pool held.
    ULONG bufferLength = inputLength > r.outputLength ? inputLength : r.outputLength;
    if (bufferLength && !r.buffer) return STATUS_INVALID_PARAMETER;
    if (bufferLength > inputLength) memset(r.buffer + inputLength, 0, bufferLength - inputLength);

    if (!lengthPasses(*row, r.outputLength, output) || !filePasses(r)) return failureStatus(row->failure);
    if (row->transport == RkTransport::Out) {
        if (!output) return failureStatus(row->failure);
        if (!readCallerRecord(r, output)) return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = row->handler(r);
    if (NT_ERROR(status)) return status;
    if (row->updatesRecord && !writeCallerRecord(r, output)) return STATUS_INVALID_PARAMETER;
    *answer = r.answer < r.outputLength ? r.answer : r.outputLength;
    return status;
}

}  // namespace

NTSTATUS RKKernelDevice::DISPIOCTL(PDEVICE_OBJECT device, PIRP irp) {
    RKKernelDevice* kd = kernelDeviceOf(device);
    if (!kd) {
        // Control requests to the child devices end here.
        DbgPrint("RKKernelDevice::DISPIOCTL - !bValidRequest\n");
        return completeIrp(irp, STATUS_INVALID_PARAMETER, 0);
    }

    KeDispatchLock lock(kd, "RKKernelDevice::DISPIOCTL");
    kd->ioInc();
    ULONG_PTR answer = 0;
    NTSTATUS status;
    // A device whose removal gave up waiting has neither RKDevice nor shared
    // memory any more; it is not ready either.
    if (!kd->isReady() || !kd->m_pDevice || !kd->m_pDriverSM)
        status = STATUS_DELETE_PENDING;
    else
        status = runControlCode(kd, irp, lock, &answer);

    // STATUS_PENDING: the handler pended the request and completes it; it
    // may be gone already.
    if (status != STATUS_PENDING) completeIrp(irp, status, answer);
    kd->ioDec();
    return status;
}
