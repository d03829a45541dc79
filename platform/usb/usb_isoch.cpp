// Isochronous transfers on the bus. A transfer is scheduled at its explicit
// start frame; packet i runs in its own frame (full speed) or in the
// microframe its endpoint's interval gives (high speed). At that
// (micro)frame the bus hands an output packet's bytes to the device, read
// from the transfer buffer then and not at submission, and writes an input
// packet's data, length and status into the URB still in flight. The
// transfer completes after its last (micro)frame, plus the bus's and the
// device's extra delay, on the bus thread at DISPATCH_LEVEL.
//
// The hot path allocates nothing: while the bus holds an IRP, its state
// lives in the IRP's driver context and the IRP is chained through its list
// entry, both of which belong to the driver that holds the IRP. Everything
// here runs under the bus lock except completion.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/kernel/clock.h"
#include "platform/usb/bus_internal.h"

namespace plat::usb {

namespace {

constexpr ULONG kMaxIsoPackets = 1024;
// The real stack refuses start frames this far from the current one.
constexpr LONG kStartFrameRange = static_cast<LONG>(USBD_ISO_START_FRAME_RANGE);
constexpr int64_t kMicroframeTicks = kTicksPerMs / 8;

enum : uint8_t { kIn = 1, kHighSpeed = 2, kLinked = 4 };

// The bus's record of a transfer it holds, in the IRP's driver context.
struct IsoState {
    Port* port;
    int64_t firstUnit;       // machine (micro)frame of packet 0: clock / unit ticks
    ULONG delayTicks;        // added to the completion time
    USBD_STATUS failAll;     // the device fails the whole transfer with this; 0 none
    uint16_t next;           // first packet not yet served
    uint8_t endpoint;
    uint8_t period;          // units between packets
    uint8_t flags;
};
static_assert(sizeof(IsoState) <= sizeof(IRP::Tail.Overlay.DriverContext));

IsoState* stateOf(PIRP irp) {
    return std::launder(reinterpret_cast<IsoState*>(irp->Tail.Overlay.DriverContext));
}
PIRP irpOf(LIST_ENTRY* e) {
    return reinterpret_cast<PIRP>(reinterpret_cast<char*>(e) - offsetof(IRP, Tail.Overlay.ListEntry));
}
PURB urbOf(PIRP irp) { return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1); }

void link(LIST_ENTRY* head, LIST_ENTRY* e) {
    e->Flink = head;
    e->Blink = head->Blink;
    head->Blink->Flink = e;
    head->Blink = e;
}
void unlink(LIST_ENTRY* e) {
    e->Blink->Flink = e->Flink;
    e->Flink->Blink = e->Blink;
    e->Flink = e->Blink = e;
}

int64_t unitTicks(const IsoState* s) { return (s->flags & kHighSpeed) ? kMicroframeTicks : kTicksPerMs; }
int64_t unitOf(const IsoState* s, ULONG packet) { return s->firstUnit + static_cast<int64_t>(packet) * s->period; }

// When packet i is served: an output packet as its (micro)frame begins, an
// input packet once it has passed.
int64_t packetDue(const IsoState* s, ULONG packet) {
    return (unitOf(s, packet) + ((s->flags & kIn) ? 1 : 0)) * unitTicks(s);
}
int64_t completionDue(const IsoState* s, ULONG packets) {
    return (unitOf(s, packets - 1) + 1) * unitTicks(s) + s->delayTicks;
}

// The room of packet i: up to the next packet's offset or the buffer's end.
ULONG packetRoom(const _URB_ISOCH_TRANSFER& t, ULONG i) {
    ULONG end = i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
    return end - t.IsoPacket[i].Offset;
}

uint8_t* bufferOf(_URB_ISOCH_TRANSFER& t) {
    if (t.TransferBuffer) return static_cast<uint8_t*>(t.TransferBuffer);
    if (t.TransferBufferMDL)
        return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(t.TransferBufferMDL, NormalPagePriority));
    return nullptr;
}

NTSTATUS refuse(PIRP irp, PURB urb, USBD_STATUS s) {
    urb->UrbHeader.Status = s;
    return completeIrp(irp, statusForUrb(s));
}

void markFailed(_URB_ISOCH_TRANSFER& t, ULONG i, USBD_STATUS status) {
    t.IsoPacket[i].Status = status;
    if (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) t.IsoPacket[i].Length = 0;
    t.ErrorCount++;
}

void servePacket(IsoState* s, _URB_ISOCH_TRANSFER& t, ULONG i, uint8_t* buffer) {
    USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
    if (s->failAll) return markFailed(t, i, s->failAll);
    const int64_t unit = unitOf(s, i);
    const bool hs = s->flags & kHighSpeed;
    const ULONG frame = static_cast<ULONG>((hs ? unit / 8 : unit) + busFrameOffset());
    const unsigned microframe = hs ? static_cast<unsigned>(unit % 8) : 0;
    const ULONG room = packetRoom(t, i);
    UsbFunction* device = s->port->device.get();
    if (!(s->flags & kIn)) {
        p.Status = device->isoOut(s->endpoint, frame, microframe, buffer + p.Offset, room);
        if (!USBD_SUCCESS(p.Status)) t.ErrorCount++;
        return;
    }
    IsoPacketResult r = device->isoIn(s->endpoint, frame, microframe, buffer + p.Offset, room);
    if (r.length > room) {
        // The device sent more than the packet has room for: babble.
        r.length = room;
        r.status = USBD_STATUS_DATA_OVERRUN;
    }
    p.Length = r.length;
    p.Status = r.status;
    if (!USBD_SUCCESS(r.status)) t.ErrorCount++;
}

void countStatus(IsoPipeCounters::Count* counts, USBD_STATUS status) {
    for (int i = 0; i < IsoPipeCounters::kStatuses; ++i) {
        if (counts[i].count == 0 || counts[i].status == status || i == IsoPipeCounters::kStatuses - 1) {
            if (counts[i].count == 0) counts[i].status = status;
            counts[i].count++;
            return;
        }
    }
}

// Under the bus lock, as the transfer leaves the schedule with that status.
void countTransfer(IsoState* s, const _URB_ISOCH_TRANSFER& t, USBD_STATUS status) {
    IsoPipeCounters& c = s->port->iso[(s->endpoint & 0x0F) | ((s->endpoint & USB_DIR_IN) ? 0x10 : 0)];
    c.endpoint = s->endpoint;
    if (USBD_SUCCESS(status)) {
        c.transfers++;
    } else {
        c.failedTransfers++;
        countStatus(c.transferErrors, status);
    }
    for (ULONG i = 0; i < s->next && i < t.NumberOfPackets; ++i) {
        if (USBD_SUCCESS(t.IsoPacket[i].Status)) {
            c.packets++;
        } else {
            c.failedPackets++;
            countStatus(c.packetErrors, t.IsoPacket[i].Status);
        }
    }
}

// The URB status a served transfer completes with.
USBD_STATUS finalStatus(const IsoState* s, const _URB_ISOCH_TRANSFER& t) {
    if (s->failAll) return s->failAll;
    return t.ErrorCount == t.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
}

void finish(PIRP irp, USBD_STATUS urbStatus, NTSTATUS irpStatus) {
    PURB urb = urbOf(irp);
    // Without its routine, the cancel ran or runs and did not find it queued.
    if (!IoSetCancelRoutine(irp, nullptr)) {
        urbStatus = USBD_STATUS_CANCELED;
        irpStatus = STATUS_CANCELLED;
    }
    urb->UrbHeader.Status = urbStatus;
    completeIrp(irp, irpStatus);
}

void cancelIsoch(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    bool found;
    {
        std::lock_guard<std::mutex> g(B().lock);
        IsoState* s = stateOf(irp);
        found = s->flags & kLinked;
        if (found) {
            s->flags &= ~kLinked;
            unlink(&irp->Tail.Overlay.ListEntry);
            countTransfer(s, urbOf(irp)->UrbIsochronousTransfer, USBD_STATUS_CANCELED);
        }
    }
    // Not found: the bus thread or an abort took it and completes it as cancelled.
    if (!found) return;
    completeCancelled(irp, urbOf(irp));
}

}  // namespace

NTSTATUS submitIsoch(Port* port, PIRP irp, PURB urb) {
    auto& t = urb->UrbIsochronousTransfer;
    const ULONG n = t.NumberOfPackets;
    if (n == 0 || n > kMaxIsoPackets || urb->UrbHeader.Length < GET_ISO_URB_SIZE(n))
        return refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        DbgPrint("ALERT USB stack: USBD_START_ISO_TRANSFER_ASAP is not carried by this stack\n");
        return refuse(irp, urb, USBD_STATUS_NOT_SUPPORTED);
    }
    uint8_t* buffer = bufferOf(t);
    if (!buffer || !t.TransferBufferLength) return refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    const bool hs = port->device->highSpeed();
    const bool in = t.TransferFlags & USBD_TRANSFER_DIRECTION_IN;

    IsoState state{};
    state.port = port;
    state.flags = static_cast<uint8_t>((in ? kIn : 0) | (hs ? kHighSpeed : 0));
    {
        std::lock_guard<std::mutex> g(B().lock);
        auto it = B().handles.find(reinterpret_cast<uintptr_t>(t.PipeHandle));
        if (it == B().handles.end() || it->second.port != port || it->second.kind != BusState::HandleRecord::Pipe ||
            it->second.type != USB_ENDPOINT_TYPE_ISOCHRONOUS)
            return refuse(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        const BusState::HandleRecord& pipe = it->second;
        if (((pipe.endpoint & USB_DIR_IN) != 0) != in) return refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        state.endpoint = pipe.endpoint;
        // High speed: 2^(bInterval-1) microframes apart; full speed: every frame.
        unsigned interval = pipe.interval < 1 ? 1 : pipe.interval > 6 ? 6 : pipe.interval;
        state.period = static_cast<uint8_t>(hs ? 1u << (interval - 1) : 1u);
        if (hs && state.period == 1 && n % 8 != 0) return refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        // Offsets rise within the buffer; an output packet fits the endpoint.
        for (ULONG i = 0; i < n; ++i) {
            const ULONG off = t.IsoPacket[i].Offset;
            const ULONG end = i + 1 < n ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
            if (off > end || end > t.TransferBufferLength) return refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
            if (!in && end - off > pipe.maxPacket) return refuse(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
    }
    // One reading of the clock for both: a frame that begins between two
    // readings would schedule the transfer a frame early.
    const int64_t now = clockNow();
    const LONG ahead = static_cast<LONG>(t.StartFrame - static_cast<ULONG>(now / kTicksPerMs + busFrameOffset()));
    if (ahead > kStartFrameRange || ahead < -kStartFrameRange) return refuse(irp, urb, USBD_STATUS_BAD_START_FRAME);
    const int64_t firstFrame = now / kTicksPerMs + ahead;
    state.firstUnit = hs ? firstFrame * 8 : firstFrame;
    IsoTransferPlan plan = port->device->isoTransferStarts(state.endpoint, t.StartFrame, n);
    state.failAll = USBD_SUCCESS(plan.failAll) ? USBD_STATUS_SUCCESS : plan.failAll;

    t.ErrorCount = 0;
    for (ULONG i = 0; i < n; ++i) {
        t.IsoPacket[i].Status = USBD_STATUS_NOT_ACCESSED;
        if (in) t.IsoPacket[i].Length = 0;
    }
    // Packets whose (micro)frame has begun are too late for the schedule.
    const int64_t current = now / (hs ? kMicroframeTicks : kTicksPerMs);
    IsoState* s = new (irp->Tail.Overlay.DriverContext) IsoState(state);
    while (s->next < n && unitOf(s, s->next) <= current) markFailed(t, s->next++, USBD_STATUS_ISO_NA_LATE_USBPORT);

    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    IoMarkIrpPending(irp);
    bool cancelled, wake = false;
    {
        std::lock_guard<std::mutex> g(B().lock);
        s->delayTicks = static_cast<ULONG>(B().isoCompletionDelay + plan.extraDelay);
        IoSetCancelRoutine(irp, cancelIsoch);
        // Cancelled before the routine was set: it is never queued.
        cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr);
        if (!cancelled) {
            s->flags |= kLinked;
            link(&B().iso, &irp->Tail.Overlay.ListEntry);
            const int64_t due = s->next < n ? packetDue(s, s->next) : completionDue(s, n);
            wake = !B().isoHeld && busWakeNeededLocked(busServiceTime(due));
        }
    }
    if (cancelled) {
        completeCancelled(irp, urb);
        return STATUS_PENDING;
    }
    if (wake) KeSetEvent(&B().work, 0, FALSE);
    return STATUS_PENDING;
}

// The earliest packet not yet served, over every transfer in flight.
int64_t earliestDueLocked(LIST_ENTRY* head) {
    int64_t earliest = INT64_MAX;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        const IsoState* s = stateOf(irpOf(e));
        if (s->next < urbOf(irpOf(e))->UrbIsochronousTransfer.NumberOfPackets) {
            const int64_t due = packetDue(s, s->next);
            if (due < earliest) earliest = due;
        }
    }
    return earliest;
}

int64_t serveIsochLocked(int64_t now, LIST_ENTRY* done) {
    if (B().isoHeld) return INT64_MAX;
    LIST_ENTRY* head = &B().iso;
    // (Micro)frame by (micro)frame across all pipes, as a host controller
    // runs its schedule: a bus that serves late serves a backlog in time
    // order, so no input packet runs ahead of the output of its frame.
    int64_t at = earliestDueLocked(head);
    while (at <= now) {
        // The walk that serves this (micro)frame finds the next one.
        int64_t following = INT64_MAX;
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
            PIRP irp = irpOf(e);
            IsoState* s = stateOf(irp);
            auto& t = urbOf(irp)->UrbIsochronousTransfer;
            if (s->next >= t.NumberOfPackets) continue;
            if (packetDue(s, s->next) <= at) {
                uint8_t* buffer = bufferOf(t);
                do servePacket(s, t, s->next++, buffer);
                while (s->next < t.NumberOfPackets && packetDue(s, s->next) <= at);
            }
            if (s->next < t.NumberOfPackets) following = std::min(following, packetDue(s, s->next));
        }
        at = following;
    }
    // The earliest packet still to serve; then the transfers whose packets
    // have all run complete, or say when they will.
    int64_t next = at;
    for (LIST_ENTRY* e = head->Flink; e != head;) {
        LIST_ENTRY* following = e->Flink;
        PIRP irp = irpOf(e);
        IsoState* s = stateOf(irp);
        auto& t = urbOf(irp)->UrbIsochronousTransfer;
        const ULONG n = t.NumberOfPackets;
        if (s->next >= n) {
            const int64_t due = completionDue(s, n);
            if (due <= now) {
                s->flags &= ~kLinked;
                unlink(e);
                link(done, e);
                countTransfer(s, t, finalStatus(s, t));
            } else {
                next = std::min(next, due);
            }
        }
        e = following;
    }
    return next;
}

void completeIsochChain(LIST_ENTRY* done) {
    while (done->Flink != done) {
        LIST_ENTRY* e = done->Flink;
        unlink(e);
        PIRP irp = irpOf(e);
        IsoState* s = stateOf(irp);
        auto& t = urbOf(irp)->UrbIsochronousTransfer;
        if (s->flags & kIn) {
            ULONG total = 0;
            for (ULONG i = 0; i < t.NumberOfPackets; ++i) total += t.IsoPacket[i].Length;
            t.TransferBufferLength = total;
        }
        const USBD_STATUS status = finalStatus(s, t);
        finish(irp, status, statusForUrb(status));
    }
}

void takeIsochLocked(Port* port, uintptr_t pipe, USBD_STATUS urbStatus, LIST_ENTRY* out) {
    LIST_ENTRY* head = &B().iso;
    for (LIST_ENTRY* e = head->Flink; e != head;) {
        LIST_ENTRY* following = e->Flink;
        PIRP irp = irpOf(e);
        IsoState* s = stateOf(irp);
        PURB urb = urbOf(irp);
        if (s->port == port && (pipe == 0 || reinterpret_cast<uintptr_t>(urb->UrbIsochronousTransfer.PipeHandle) == pipe)) {
            s->flags &= ~kLinked;
            unlink(e);
            link(out, e);
            // The final status rides in the state until completion.
            s->failAll = urbStatus;
            countTransfer(s, urb->UrbIsochronousTransfer, urbStatus);
        }
        e = following;
    }
}

int isochPendingLocked(Port* port) {
    int n = 0;
    LIST_ENTRY* head = &B().iso;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) n += stateOf(irpOf(e))->port == port;
    return n;
}

std::vector<IsoPipeCounters> busIsochCounters(Port* port) {
    std::lock_guard<std::mutex> g(B().lock);
    std::vector<IsoPipeCounters> out;
    for (const IsoPipeCounters& c : port->iso)
        if (c.transfers || c.failedTransfers) out.push_back(c);
    return out;
}

void busSetIsochCompletionDelay(int64_t ticks) {
    std::lock_guard<std::mutex> g(B().lock);
    B().isoCompletionDelay = ticks < 0 ? 0 : ticks;
}

void busHoldIsochSchedule(bool held) {
    {
        std::lock_guard<std::mutex> g(B().lock);
        B().isoHeld = held;
    }
    KeSetEvent(&B().work, 0, FALSE);
}

}  // namespace plat::usb
