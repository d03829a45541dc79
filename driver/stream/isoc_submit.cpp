// The kernel device's isochronous submissions and completion routines. A
// submission reuses the slot's own IRP, fills its next stack location with
// the slot's URB and passes it down; it counts as made only when the lower
// driver answers STATUS_PENDING. The completion routines run at
// DISPATCH_LEVEL on the bus thread (or in the submitter's context when the
// stack refuses at once); each hands the result to the device's handler by
// its status class, ends with ioDec and answers
// STATUS_MORE_PROCESSING_REQUIRED, so that the IRP stays with its slot.
#include "driver/descriptors/usb_pipe.h"
#include "driver/device/rk_device.h"
#include "driver/frame/ke_work_thread.h"
#include "driver/frame/kernel_device.h"

namespace {

constexpr ULONG kKeepAlivePacketBytes = 4;
constexpr ULONG kMaxFeedbackPackets = 40;
constexpr ULONG kFeedbackPacketBytes = 3;

// The device gone, or a request the stack refuses as invalid.
bool isDeviceGone(NTSTATUS s) { return s == STATUS_DEVICE_NOT_CONNECTED || s == STATUS_INVALID_PARAMETER; }

// A dead device: the transfer failed and a packet says the device did not respond.
bool deviceNotResponding(PIRP irp, const RKIsocRB* slot) {
    if (irp->IoStatus.Status != STATUS_UNSUCCESSFUL) return false;
    const _URB_ISOCH_TRANSFER& t = slot->isoUrb();
    const ULONG n = t.NumberOfPackets < slot->capacity() ? t.NumberOfPackets : slot->capacity();
    for (ULONG i = 0; i < n; ++i)
        if (t.IsoPacket[i].Status == USBD_STATUS_DEV_NOT_RESPONDING) return true;
    return false;
}

// The slot's kernel device when it is alive; the input and feedback routines
// return at once for any other.
RKKernelDevice* liveKernelDevice(RKIsocRB* slot) {
    RKKernelDevice* kd = slot->getContext();
    return kd && kd->m_pSelf == kd ? kd : nullptr;
}

NTSTATUS done(RKKernelDevice* kd) {
    kd->ioDec();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The hardware-failure steps of the input and feedback routines.
void deviceGoneWhileReading(RKKernelDevice* kd, RKIsocRB* slot, NTSTATUS status) {
    RKDevice* d = kd->m_pDevice;
    d->onHardwareDeviceFailure(status);
    slot->release();
    d->stopStreaming(false);
    d->postWork(WORK_STOP_STREAM_AFTER_HW_ERROR);
}

// The first steps of the input and feedback routines: a stream that has
// stopped, or a device gone, end the completion here (true).
bool readEndsHere(RKKernelDevice* kd, RKIsocRB* slot, NTSTATUS status, const char* notStartedLog) {
    if (!kd->m_pDevice->m_bStreamingStarted) {
        DbgPrint("%s", notStartedLog);
        slot->release();
        return true;
    }
    if (!isDeviceGone(status)) return false;
    deviceGoneWhileReading(kd, slot, status);
    return true;
}

}  // namespace

bool RKKernelDevice::submitSlot(RKIsocRB* slot, PIO_COMPLETION_ROUTINE routine) {
    PIRP irp = slot->irp();
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = slot->urb();
    slot->setContext(this);
    IoSetCompletionRoutine(irp, routine, slot, TRUE, TRUE, TRUE);
    // In flight before the lower driver has it, so that its completion can
    // never come before the mark; taken back when it is refused.
    slot->setInFlight();
    ioInc();
    if (IoCallDriver(m_pLowerDriver, irp) == STATUS_PENDING) return true;
    slot->finish();
    return false;
}

bool RKKernelDevice::canSubmit(const RKIsocRB* slot, const USBPipe* pipe) const {
    return m_pDevice && !m_pDevice->hasHardwareFailure() && slot && slot->buffer() && pipe && pipe->handle() &&
           m_pLowerDriver;
}

bool RKKernelDevice::submitIsocIn(RKIsocRB* slot, ULONG, ULONG packets, USBPipe* pipe) {
    if (!canSubmit(slot, pipe)) return false;
    const ULONG length = ULONG{pipe->maxPacketSize()} * pipe->transactions();
    if (!slot->buildUrb(pipe->handle(), true, packets, nullptr, length)) return false;
    return submitSlot(slot, isocReadComplete);
}

bool RKKernelDevice::submitIsocInQuilstad(RKIsocRB* slot, ULONG, ULONG packets, USBPipe* pipe) {
    if (!slot || !slot->urb() || !slot->irp() || !m_pLowerDriver) return false;
    const ULONG length = ULONG{pipe->maxPacketSize()} * pipe->transactions();
    if (!slot->buildUrb(pipe->handle(), true, packets, nullptr, length)) return false;
    return submitSlot(slot, isocReadCompleteQuilstad);
}

bool RKKernelDevice::submitOutput(RKIsocRB* slot, ULONG packets, const ULONG* lengths, USBPipe* pipe,
                                  PIO_COMPLETION_ROUTINE routine) {
    if (!canSubmit(slot, pipe)) return false;
    if (!slot->buildUrb(pipe->handle(), false, packets, lengths, 0)) return false;
    return submitSlot(slot, routine);
}

bool RKKernelDevice::submitIsocOut(RKIsocRB* slot, ULONG, ULONG packets, const ULONG* lengths, USBPipe* pipe) {
    return submitOutput(slot, packets, lengths, pipe, isocWriteComplete);
}

bool RKKernelDevice::submitIsocOut_Pure(RKIsocRB* slot, ULONG, ULONG packets, const ULONG* lengths, USBPipe* pipe) {
    return submitOutput(slot, packets, lengths, pipe, isocWriteComplete_Pure);
}

bool RKKernelDevice::submitIsocOut_CallbackBased(RKIsocRB* slot, ULONG, ULONG packets, const ULONG* lengths,
                                                 USBPipe* pipe) {
    return submitOutput(slot, packets, lengths, pipe, isocWriteComplete_CallbackBased);
}

bool RKKernelDevice::submitKeepAlive(RKIsocRB* slot, ULONG, ULONG packets, USBPipe* pipe) {
    if (!canSubmit(slot, pipe)) return false;
    ULONG lengths[RKIsocRB::kHighSpeedPackets];
    if (packets > RKIsocRB::kHighSpeedPackets) return false;
    for (ULONG i = 0; i < packets; ++i) lengths[i] = kKeepAlivePacketBytes;
    if (!slot->buildUrb(pipe->handle(), false, packets, lengths, 0)) return false;
    return submitSlot(slot, isocWriteCompleteKeepAlive);
}

bool RKKernelDevice::submitFeedback(RKIsocRB* slot, ULONG, ULONG, USBPipe*) {
    // The URB is the one claimWithUrb built; the caller checked the rest.
    return submitSlot(slot, isocReadFeedbackComplete);
}

// Completion routines.

NTSTATUS RKKernelDevice::isocReadComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* slot = static_cast<RKIsocRB*>(context);
    RKKernelDevice* kd = liveKernelDevice(slot);
    if (!kd) return STATUS_MORE_PROCESSING_REQUIRED;
    RKDevice* d = kd->m_pDevice;
    if (!readEndsHere(kd, slot, irp->IoStatus.Status, "RKKernelDevice::isocReadComplete !m_bStreamingStarted\n")) {
        if (deviceNotResponding(irp, slot))
            d->onHardwareDeviceFailure(static_cast<NTSTATUS>(USBD_STATUS_DEV_NOT_RESPONDING));
        else
            d->onIsocReadComplete(slot);
        slot->release();
    }
    return done(kd);
}

NTSTATUS RKKernelDevice::isocReadCompleteQuilstad(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* slot = static_cast<RKIsocRB*>(context);
    RKKernelDevice* kd = liveKernelDevice(slot);
    if (!kd) return STATUS_MORE_PROCESSING_REQUIRED;
    RKDevice* d = kd->m_pDevice;
    const NTSTATUS status = irp->IoStatus.Status;
    if (!d->m_bStreamingStarted || d->StreamingSuspended || d->hasHardwareFailure()) {
        DbgPrint("RKKernelDevice::isocReadComplete ignore ISOC-RB - reconfiguration or stop streaming\n");
        slot->release();
    } else if (isDeviceGone(status)) {
        deviceGoneWhileReading(kd, slot, status);
    } else if (!NT_SUCCESS(status)) {
        d->stopStreaming(false);
        slot->release();
    } else {
        if (deviceNotResponding(irp, slot))
            d->onHardwareDeviceFailure(static_cast<NTSTATUS>(USBD_STATUS_DEV_NOT_RESPONDING));
        else
            d->onIsocReadCompleteQuilstad(slot);
        slot->release();
    }
    return done(kd);
}

// The four output routines share their status classes; the handler releases.
NTSTATUS RKKernelDevice::completeOutput(PIRP irp, RKIsocRB* slot, const char* notStartedLog,
                                        void (RKDevice::*handler)(RKIsocRB*)) {
    RKKernelDevice* kd = slot->getContext();
    RKDevice* d = kd->m_pDevice;
    const NTSTATUS status = irp->IoStatus.Status;
    if (isDeviceGone(status)) {
        d->onHardwareDeviceFailure(status);
        slot->release();
    } else if (!d->m_bStreamingStarted) {
        DbgPrint("%s", notStartedLog);
        slot->release();
    } else if (status == STATUS_CANCELLED) {
        slot->release();
    } else {
        (d->*handler)(slot);
    }
    return done(kd);
}

NTSTATUS RKKernelDevice::isocWriteComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    return completeOutput(irp, static_cast<RKIsocRB*>(context), "RKKernelDevice::isocWriteComplete !m_bStreamingStarted\n",
                          &RKDevice::onIsocWriteComplete);
}

NTSTATUS RKKernelDevice::isocWriteComplete_Pure(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    return completeOutput(irp, static_cast<RKIsocRB*>(context),
                          "RKKernelDevice::isocWriteComplete_Pure !m_bStreamingStarted\n",
                          &RKDevice::onIsocWriteComplete_Pure);
}

NTSTATUS RKKernelDevice::isocWriteComplete_CallbackBased(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    return completeOutput(irp, static_cast<RKIsocRB*>(context),
                          "RKKernelDevice::isocWriteComplete_CallbackBased !m_bStreamingStarted\n",
                          &RKDevice::onIsocWriteComplete_CallbackBased);
}

NTSTATUS RKKernelDevice::isocWriteCompleteKeepAlive(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    return completeOutput(irp, static_cast<RKIsocRB*>(context),
                          "RKKernelDevice::isocWriteCompleteKeepAlive !m_bStreamingStarted\n",
                          &RKDevice::onKeepAliveComplete);
}

NTSTATUS RKKernelDevice::isocReadFeedbackComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* slot = static_cast<RKIsocRB*>(context);
    RKKernelDevice* kd = liveKernelDevice(slot);
    if (!kd) return STATUS_MORE_PROCESSING_REQUIRED;
    RKDevice* d = kd->m_pDevice;
    if (!readEndsHere(kd, slot, irp->IoStatus.Status,
                      "RKKernelDevice::isocReadFeedbackComplete !m_bStreamingStarted\n")) {
        FeedbackValues values;
        const _URB_ISOCH_TRANSFER& t = slot->isoUrb();
        const auto* buffer = static_cast<const uint8_t*>(slot->buffer());
        values.count = t.NumberOfPackets < kMaxFeedbackPackets ? t.NumberOfPackets : kMaxFeedbackPackets;
        if (values.count > slot->capacity()) values.count = slot->capacity();
        for (ULONG i = 0; i < values.count; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
            uint32_t value = 0;
            // Four bytes are read although a valid packet carries three.
            if (p.Offset <= slot->bufferSize() - 4)
                value = uint32_t{buffer[p.Offset]} | uint32_t{buffer[p.Offset + 1]} << 8 |
                        uint32_t{buffer[p.Offset + 2]} << 16 | uint32_t{buffer[p.Offset + 3]} << 24;
            const bool wrongLength = p.Length != kFeedbackPacketBytes;
            if (wrongLength) d->mFeedback.mFeedbackErrors++;
            // A packet that did not deliver its value is rejected (low byte
            // 0): the buffer still holds an earlier request's bytes.
            if (wrongLength || !USBD_SUCCESS(p.Status)) value &= ~0xFFu;
            values.values[i] = value;
        }
        if (deviceNotResponding(irp, slot)) {
            d->onHardwareDeviceFailure(static_cast<NTSTATUS>(USBD_STATUS_DEV_NOT_RESPONDING));
        } else {
            d->isocReadCompleteFeedback(values);
            d->mBank.signal();
        }
        slot->release();
    }
    slot->finish();
    return done(kd);
}
