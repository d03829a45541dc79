// The isochronous output passes: the thread-based modes fill the submitted
// output requests in place, packet by packet ahead of the bus; the direct
// modes fill a whole request (or one synthesizer packet) before it goes
// out. On the service thread or in output completions at DISPATCH_LEVEL;
// nothing allocates, every length is bounded by the request's buffer.
#include <cstring>

#include "driver/device/rk_device.h"

namespace {

constexpr ULONG kMostMsPerSlot = 5;
constexpr ULONG kMostPacketsBeyondLead = 15;
constexpr ULONG kMicroframes = 8;

}  // namespace

ULONG RKDevice::rtsProcessIsocOut(ULONG* framesOut) {
    ULONG frames = 0;
    ULONG count = 0;
    const ULONG frameBytes = mDeviceData.mOuts.mFrameBytes;
    const bool matrix = usesKm246MatrixPath();
    for (;;) {
        RKIsocRB* slot = mIsocOut.mOutPool.oldestUnprocessed();
        if (!slot || !slot->urb() || !slot->buffer()) break;
        LONG smallest = 0;
        ULONG ready = 0;
        rtsClientFramesAvailable(&smallest, &ready, mRtsOutPos);
        const _URB_ISOCH_TRANSFER& t = slot->isoUrb();
        ULONG packets = t.NumberOfPackets;
        if (packets > slot->capacity()) packets = slot->capacity();
        ULONG limit = slot->framesPerRequest() < kMostMsPerSlot ? slot->framesPerRequest() : kMostMsPerSlot;
        const ULONG step = slot->microframe() ? kMicroframes : 1;
        limit *= step;
        if (limit > packets) limit = packets;
        const ULONG next = slot->startFrame() + slot->processed() / step;
        // Signed: a slot whose frame is past the bus has a negative lead.
        LONG lead = static_cast<LONG>(mRtsCurrentFrame + mFramesAhead - next);
        bool finished = false;
        while (!slot->done() && (count < kMostPacketsBeyondLead || lead > 0)) {
            const ULONG at = slot->processed();
            if (at >= limit) {
                slot->finish();
                finished = true;
                break;
            }
            const ULONG offset = t.IsoPacket[at].Offset;
            ULONG64 length = 0;
            for (ULONG k = 0; k < step && at + k < packets; ++k) length += t.IsoPacket[at + k].Length;
            // A packet that does not lie within the buffer is sent as it is.
            if (offset > slot->bufferSize() || length > slot->bufferSize() - offset) length = 0;
            ULONG n = 0;
            if (!frameBytes)
                DbgPrint("RKDevice::rtsProcessIsocOut numSamples is 0\n");
            else
                n = static_cast<ULONG>(length / frameBytes);
            // Beyond the lead a packet goes out only once every ready client
            // holds its frames.
            if (lead <= 0 && static_cast<LONG64>(n) > smallest) break;
            frames += n;
            uint8_t* data = static_cast<uint8_t*>(slot->buffer()) + offset;
            if (!ready) {
                memset(data, 0, static_cast<size_t>(length));
            } else {
                if (matrix)
                    rtsMixKm246Output(data, n);
                else
                    rtsMixClientOutput(data, n);
                smallest -= static_cast<LONG>(n);
            }
            mRtsOutPos += n;
            slot->setProcessed(at + step);
            ++count;
            --lead;
            if (slot->processed() >= limit) {
                slot->finish();
                finished = true;
            }
        }
        if (!(count > 0 && count < kMostPacketsBeyondLead && finished)) break;
    }
    if (framesOut) *framesOut = frames;
    return count;
}

void RKDevice::rtsProcessIsocOutDirect(RKIsocRB* slot, ULONG* framesOut, ULONG bytes) {
    *framesOut = 0;
    if (!slot) return;
    if (bytes > slot->bufferSize()) bytes = slot->bufferSize();
    // The clients are read whatever they hold: the request goes out now.
    rtsFillDirectOutput(static_cast<uint8_t*>(slot->buffer()), framesOut, bytes, usesKm246MatrixPath(),
                        "RKDevice::rtsProcessIsocOutDirect");
}

void RKDevice::rtsProcessIsocOutDirectQuilstad(uint8_t* audio, ULONG* framesOut, ULONG bytes) {
    *framesOut = 0;
    if (!audio) return;
    // The caller keeps bytes within the packet it lays out.
    rtsFillDirectOutput(audio, framesOut, bytes, false, "RKDevice::rtsProcessIsocOutDirectQuilstad");
}

void RKDevice::rtsFillDirectOutput(uint8_t* audio, ULONG* framesOut, ULONG bytes, bool matrix, const char* routine) {
    const ULONG frameBytes = mDeviceData.mOuts.mFrameBytes;
    if (!frameBytes)
        DbgPrint("%s numAudioFramesProcessed is 0\n", routine);
    else
        *framesOut = bytes / frameBytes;
    LONG smallest = 0;
    ULONG ready = 0;
    rtsClientFramesAvailable(&smallest, &ready, mRtsOutPos);
    if (audio) {
        if (!ready)
            memset(audio, 0, bytes);
        else
            rtsMixOutput(audio, *framesOut, matrix);
    }
    mRtsOutPos += *framesOut;
}
