// Interrupt IN transfers on the bus. The host controller polls the endpoint
// at its interval: a device with nothing to send NAKs and the transfer stays
// pending, polled again one interval later, until the device sends a packet
// or the transfer is cancelled or aborted. A packet ends the transfer (the
// stack's transfers here are one packet long); with USBD_SHORT_TRANSFER_OK
// clear, a packet shorter than the buffer fails it as the real stack does.
// Polls run on the bus thread at DISPATCH_LEVEL, like every bus completion.
//
// Bulk transfers and interrupt OUT are not carried: they fail loudly.
#include "platform/kernel/clock.h"
#include "platform/usb/bus_internal.h"

namespace plat::usb {

namespace {

NTSTATUS refuse(PIRP irp, PURB urb, USBD_STATUS s) {
    urb->UrbHeader.Status = s;
    return completeIrp(irp, statusForUrb(s));
}

// The poll period of an interrupt endpoint: bInterval frames at full speed,
// 2^(bInterval-1) microframes at high speed.
int64_t pollPeriod(uint8_t interval, bool highSpeed) {
    if (highSpeed) {
        unsigned exponent = interval < 1 ? 0 : interval > 16 ? 15 : interval - 1u;
        return (kTicksPerMs / 8) << exponent;
    }
    return kTicksPerMs * (interval < 1 ? 1 : interval);
}

}  // namespace

NTSTATUS submitBulkOrInterrupt(Port* port, PIRP irp, PURB urb) {
    auto& t = urb->UrbBulkOrInterruptTransfer;
    const auto handle = reinterpret_cast<uintptr_t>(t.PipeHandle);
    const bool in = t.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
    uint8_t endpoint;
    int64_t period;
    {
        std::lock_guard<std::mutex> g(B().lock);
        const BusState::HandleRecord* pipe = pipeRecordLocked(port, handle);
        if (!pipe) return refuse(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        if (pipe->type != USB_ENDPOINT_TYPE_INTERRUPT || !(pipe->endpoint & USB_DIR_IN) || !in) {
            DbgPrint("ALERT USB stack: bulk and interrupt OUT transfers are not carried by this stack\n");
            return refuse(irp, urb, USBD_STATUS_NOT_SUPPORTED);
        }
        endpoint = pipe->endpoint;
        period = pollPeriod(pipe->interval, port->device->highSpeed());
    }
    PVOID buffer = t.TransferBuffer;
    if (!buffer && t.TransferBufferMDL) buffer = MmGetSystemAddressForMdlSafe(t.TransferBufferMDL, NormalPagePriority);
    if (!buffer || !t.TransferBufferLength) return refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    const ULONG room = t.TransferBufferLength;
    const bool shortOk = t.TransferFlags & USBD_SHORT_TRANSFER_OK;
    auto* data = static_cast<uint8_t*>(buffer);
    return queueTransfer(
        port, irp, urb,
        [endpoint, period, room, shortOk, data](Transfer& tr, bool*) {
            // A new configuration or a reset took the pipe away meanwhile.
            if (tr.pipeGone) {
                tr.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
                return USBD_STATUS_INVALID_PIPE_HANDLE;
            }
            InterruptInResult r = tr.port->device->interruptIn(endpoint, data, room);
            if (r.nak) {
                tr.repollTicks = period;
                return USBD_STATUS_PENDING;
            }
            USBD_STATUS status = r.status;
            if (r.length > room) {
                r.length = room;
                status = USBD_STATUS_DATA_OVERRUN;  // babble
            } else if (USBD_SUCCESS(status) && r.length < room && !shortOk) {
                status = USBD_STATUS_ERROR_SHORT_TRANSFER;
            }
            tr.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = USBD_SUCCESS(status) ? r.length : 0;
            return status;
        },
        handle);
}

}  // namespace plat::usb
