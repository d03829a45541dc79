// The hub-port requests of the kernel device (status, reset, cycle) and the
// pipe requests (abort, reset). PASSIVE_LEVEL; the port requests wait without
// bound for the hub driver, the pipe requests go through submitUrbSync.
#include "driver/device/rk_device.h"
#include "driver/device/usb_control.h"
#include "driver/descriptors/usb_pipe.h"
#include "driver/frame/ke_pool.h"
#include "driver/frame/ke_wait.h"
#include "driver/frame/kernel_device.h"

// Pipe requests allocate, clear and declare their block with this size.
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);

namespace {

constexpr int kWaitPortRequest = 34;

// One internal port request to the lower device; its final status.
NTSTATUS portRequest(PDEVICE_OBJECT lower, ULONG code, PVOID argument) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    if (!lower) return STATUS_NO_SUCH_DEVICE;
    // The hub driver signals the event and fills the status block after this call has pended. Both
    // are on the stack, so returning before completion would let it write into a dead frame.
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    NTSTATUS status = sendInternalRequest(lower, code, argument, &event, &iosb);
    if (status == STATUS_PENDING) {
        KeWaitForEvent(&event, -1, kWaitPortRequest);
        // Only a pended request has its result here; otherwise the returned status is already
        // final.
        status = iosb.Status;
    }
    return status;
}

// A pipe request on the block; the block is cleared and refilled.
NTSTATUS pipeRequest(PURB urb, USHORT function, USBPipe* pipe, PDEVICE_OBJECT lower) {
    // resetPipe sends two requests with one block, so the status left by the first must not reach
    // the second.
    memset(urb, 0, sizeof(_URB_PIPE_REQUEST));
    urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe->handle();
    NTSTATUS status = submitUrbSync(urb, lower);
    return statusOfTransfer(status, urb->UrbHeader.Status);
}

}  // namespace

NTSTATUS RKKernelUsb::getPortStatus(ULONG* flags) {
    if (!flags) return STATUS_INVALID_PARAMETER;
    *flags = 0;
    // The lower driver writes the flags straight into the caller's variable, which was zeroed
    // first so that a failed request leaves no port flags set.
    return portRequest(kernel().m_pLowerDriver, IOCTL_INTERNAL_USB_GET_PORT_STATUS, flags);
}

NTSTATUS RKKernelUsb::resetPort() { return portRequest(kernel().m_pLowerDriver, IOCTL_INTERNAL_USB_RESET_PORT, nullptr); }

NTSTATUS RKKernelUsb::cyclePort() { return portRequest(kernel().m_pLowerDriver, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr); }

NTSTATUS RKKernelUsb::abortPipe(USBPipe* pipe, PDEVICE_OBJECT lower) {
    // A pipe that was never opened has nothing to abort and counts as success, which lets
    // abortAudioPipes pass its pipes on unchecked.
    if (!pipe || !pipe->handle() || !lower) return STATUS_SUCCESS;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    auto* urb = static_cast<PURB>(poolAllocZeroed(sizeof(_URB_PIPE_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = pipeRequest(urb, URB_FUNCTION_ABORT_PIPE, pipe, lower);
    poolFree(urb, sizeof(_URB_PIPE_REQUEST));
    return status;
}

NTSTATUS RKKernelUsb::abortAudioPipes() {
    if (!kernel().m_pDevice) return STATUS_SUCCESS;
    RKDevice* device = kernel().m_pDevice;
    // Streaming stops first, because an abort cancels only the transfers already queued on a pipe,
    // not those submitted after it.
    device->stopStreaming(false);
    abortPipe(device->mFeedback.m_pcInPipeFeedback, kernel().m_pLowerDriver);
    abortPipe(device->mKeepAlive.m_pcOutPipeKeepAlive, kernel().m_pLowerDriver);
    abortPipe(device->mIsocIn.m_pcInPipeIsoc, kernel().m_pLowerDriver);
    // The status answered is that of this last pipe; the three aborts before it run regardless of
    // each other's result.
    return abortPipe(device->mIsocOut.m_pcOutPipe, kernel().m_pLowerDriver);
}

NTSTATUS resetPipe(USBPipe* pipe, PDEVICE_OBJECT lower) {
    if (!pipe || !pipe->handle() || !lower) return STATUS_SUCCESS;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    auto* urb = static_cast<PURB>(poolAllocZeroed(sizeof(_URB_PIPE_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    // The pipe must have no transfers outstanding when it is reset, so the abort comes first. Its
    // status is dropped: the reset decides the result.
    pipeRequest(urb, URB_FUNCTION_ABORT_PIPE, pipe, lower);
    NTSTATUS status = pipeRequest(urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe, lower);
    poolFree(urb, sizeof(_URB_PIPE_REQUEST));
    return status;
}
