// The service passes that fill and read isochronous requests, as far as this
// build has them. The input of a whole completed request is gathered into a
// batch and checked and repaired against the frame pattern; decoding it
// into the input ring and mixing the clients' output into the output
// packets come with the converters and the passes of a later step: until
// then the input is dropped and the output goes out as silence, each said
// once per stream start. Every slot is still finished as the pass would
// finish it, so the pools never jam. Nothing here reads or writes outside
// the request, allocates or sleeps: it runs in completion routines at
// DISPATCH_LEVEL.
#include <cstring>

#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"

void RKDevice::reportUnavailableOnce(StandIn which, const char* routine) {
    const uint32_t bit = 1u << static_cast<int>(which);
    if (mStandInsReported & bit) return;
    mStandInsReported |= bit;
    reportUnavailable(routine);
}

// Every packet of the request's URB, with the room each may fill.
static void batchOfRequest(RKIsocRB* slot, IsocPacketBatch* batch) {
    const _URB_ISOCH_TRANSFER& t = slot->isoUrb();
    ULONG n = t.NumberOfPackets;
    if (n > slot->capacity()) n = slot->capacity();
    if (n > IsocPacketBatch::kMaxPackets) n = IsocPacketBatch::kMaxPackets;
    batch->buffer = static_cast<uint8_t*>(slot->buffer());
    batch->count = n;
    batch->totalBytes = 0;
    for (ULONG i = 0; i < n; ++i) {
        const ULONG offset = t.IsoPacket[i].Offset;
        const ULONG end = i + 1 < n ? t.IsoPacket[i + 1].Offset : slot->bufferSize();
        const ULONG room = offset <= end && end <= slot->bufferSize() ? end - offset : 0;
        ULONG length = t.IsoPacket[i].Length;
        if (length > room) length = room;
        batch->packets[i] = {length, offset, room};
        batch->totalBytes += length;
    }
}

void RKDevice::rtsProcessIsocInWithRB(AudioSM* ring, RKIsocRB* slot) {
    if (!slot->urb()) {
        DbgPrint("RKDevice::rtsProcessIsocInWithRB: pUrb is NULL\n");
        return;
    }
    IsocPacketBatch batch;
    batchOfRequest(slot, &batch);
    rtsIsocInput(ring, &batch);
    slot->finish();
}

void RKDevice::rtsProcessIsocInWithRBQuilstad(AudioSM* ring, RKIsocRB* slot) {
    if (!slot->urb()) {
        DbgPrint("RKDevice::rtsProcessIsocInWithRBQuilstad: pUrb is NULL\n");
        return;
    }
    IsocPacketBatch batch;
    batchOfRequest(slot, &batch);
    rtsIsocInputQuilstad(ring, &batch);
    slot->finish();
}

ULONG RKDevice::rtsIsocInput(AudioSM*, IsocPacketBatch* batch) {
    mIsocIn.mIsocInNumErrors = mFramePattern.isocReadComplete(batch, mIsocIn.mIsocInNumErrors);
    reportUnavailableOnce(StandIn::InputDelivery, "RKDevice::rtsIsocInput");
    return 0;
}

ULONG RKDevice::rtsIsocInputQuilstad(AudioSM*, IsocPacketBatch* batch) {
    ULONG errors = mIsocIn.mIsocInNumErrors;
    mFramePattern.isocReadCompleteQuilstad(batch, &errors);
    mIsocIn.mIsocInNumErrors = errors;
    reportUnavailableOnce(StandIn::InputDelivery, "RKDevice::rtsIsocInputQuilstad");
    return 0;
}

void RKDevice::rtsProcessIsocOutDirect(RKIsocRB* slot, ULONG* framesOut, ULONG bytes) {
    *framesOut = 0;
    if (!slot) return;
    const ULONG frameBytes = mDeviceData.mOuts.mFrameBytes;
    if (!frameBytes) {
        DbgPrint("RKDevice::rtsProcessIsocOutDirect numAudioFramesProcessed is 0\n");
    } else {
        *framesOut = bytes / frameBytes;
    }
    if (bytes > slot->bufferSize()) bytes = slot->bufferSize();
    if (slot->buffer()) memset(slot->buffer(), 0, bytes);
    reportUnavailableOnce(StandIn::OutputMix, "RKDevice::rtsProcessIsocOutDirect");
    mRtsOutPos += *framesOut;
}

void RKDevice::rtsProcessIsocOutDirectQuilstad(uint8_t* audio, ULONG* framesOut, ULONG bytes) {
    *framesOut = 0;
    if (!audio) return;
    const ULONG frameBytes = mDeviceData.mOuts.mFrameBytes;
    if (!frameBytes)
        DbgPrint("RKDevice::rtsProcessIsocOutDirectQuilstad numAudioFramesProcessed is 0\n");
    else
        *framesOut = bytes / frameBytes;
    // The caller keeps bytes within the packet it lays out.
    memset(audio, 0, bytes);
    reportUnavailableOnce(StandIn::OutputMix, "RKDevice::rtsProcessIsocOutDirectQuilstad");
    mRtsOutPos += *framesOut;
}

bool RKDevice::rtsProcessIsocOut() {
    // Filling the packets ahead of the bus comes with the mixing pass: the
    // requests go out as the silence their buffers hold (nothing else
    // writes into thread-mode output). Each request in flight or completed
    // is finished, as the pass finishes what it has filled.
    reportUnavailableOnce(StandIn::OutputMix, "RKDevice::rtsProcessIsocOut");
    bool any = false;
    RKIsocRBPool& pool = mIsocOut.mOutPool;
    for (int i = 0; i < pool.count(); ++i) {
        RKIsocRB& slot = pool.slot(i);
        if (!slot.isValid() || slot.done() || slot.sequence() == 0) continue;
        slot.finish();
        any = true;
    }
    return any;
}

bool RKDevice::rtsProcessIsocIn(AudioSM* ring) {
    // The completed requests in bus order; one still in flight ends the pass.
    bool any = false;
    while (RKIsocRB* slot = mIsocIn.mInPool.oldestUnprocessed()) {
        if (slot->isBusy()) break;
        rtsProcessIsocInWithRB(ring, slot);
        if (!slot->urb()) slot->finish();
        any = true;
    }
    return any;
}
