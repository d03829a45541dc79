// The isochronous input passes and the delivery of received audio into the
// driver's input ring. The thread-based pass reads the packets of the input
// requests in flight and completed whose bus frames are past; the
// callback-based mode hands each completed request over whole. Each batch
// is repaired against the frame pattern, decoded into the work buffer and
// delivered. On the service thread or in the input completion at
// DISPATCH_LEVEL; nothing allocates, and every length from the device is
// bounded by its packet's room and the work buffer before it is decoded.
#include <cstring>

#include "common/shared_word.h"
#include "driver/device/rk_device.h"
#include "driver/frame/ke_work_thread.h"
#include "driver/frame/rk_driver_sm.h"
#include "driver/stream/client_mix.h"

namespace {

constexpr ULONG kMicroframes = 8;
constexpr ULONG kMostInputErrors = 40;
constexpr ULONG kMostInputErrorsLenient = 320;
constexpr ULONG kQuilstadHeaderBytes = 54;
constexpr ULONG kAp7000FixedFirmware = 0x01050100;
constexpr NTSTATUS kDeviceDataError = static_cast<NTSTATUS>(0xC000009C);

// Every packet of the request's URB, with the room each may fill.
void batchOfRequest(RKIsocRB* slot, IsocPacketBatch* batch) {
    const _URB_ISOCH_TRANSFER& t = slot->isoUrb();
    ULONG n = t.NumberOfPackets;
    if (n > slot->capacity()) n = slot->capacity();
    if (n > IsocPacketBatch::kMaxPackets) n = IsocPacketBatch::kMaxPackets;
    batch->buffer = static_cast<uint8_t*>(slot->buffer());
    batch->count = 0;
    batch->totalBytes = 0;
    for (ULONG i = 0; i < n; ++i) {
        const ULONG offset = t.IsoPacket[i].Offset;
        const ULONG end = i + 1 < n ? t.IsoPacket[i + 1].Offset : slot->bufferSize();
        const ULONG room = offset <= end && end <= slot->bufferSize() ? end - offset : 0;
        ULONG length = t.IsoPacket[i].Length;
        if (length > room) length = room;
        batch->packets[batch->count++] = {length, offset, room};
        batch->totalBytes += length;
    }
}

}  // namespace

ULONG RKDevice::rtsProcessIsocIn(AudioSM* ring, ULONG* framesOut) {
    ULONG frames = 0;
    ULONG count = 0;
    mInputPolicyFired = 0;
    for (;;) {
        RKIsocRB* slot = mIsocIn.mInPool.oldestUnprocessed();
        if (!slot) {
            DbgPrint("RKDevice::rtsProcessIsocIn: no isoc to process\n");
            break;
        }
        if (!slot->urb()) {
            DbgPrint("RKDevice::rtsProcessIsocIn: pUrb is NULL\n");
            break;
        }
        const bool inFlight = slot->isBusy();
        const ULONG step = slot->microframe() ? kMicroframes : 1;
        const ULONG next = slot->startFrame() + slot->processed() / step;
        // Signed: in flight only frames at least two frames old are final.
        LONG possible = static_cast<LONG>(mRtsCurrentFrame - next) - (inFlight ? 1 : 0);
        if (!inFlight && possible == 0)
            DbgPrint("rtsProcessIsocIn iPossibleFrames is 0 while completed cur:%d start:%d proc:%d fullf:%d\n",
                     mRtsCurrentFrame, slot->startFrame(), slot->processed(), slot->framesPerRequest());
        const _URB_ISOCH_TRANSFER& t = slot->isoUrb();
        ULONG packets = t.NumberOfPackets;
        if (packets > slot->capacity()) packets = slot->capacity();
        IsocPacketBatch batch;
        batch.buffer = static_cast<uint8_t*>(slot->buffer());
        batch.count = 0;
        batch.totalBytes = 0;
        ULONG at = slot->processed();
        while (at < packets && possible > 0 && batch.count + step <= IsocPacketBatch::kMaxPackets) {
            for (ULONG k = 0; k < step && at + k < packets; ++k) {
                const ULONG i = at + k;
                const ULONG offset = t.IsoPacket[i].Offset;
                const ULONG end = i + 1 < packets ? t.IsoPacket[i + 1].Offset : slot->bufferSize();
                const ULONG room = offset <= end && end <= slot->bufferSize() ? end - offset : 0;
                ULONG length = t.IsoPacket[i].Length;
                if (length > room) length = room;
                batch.packets[batch.count++] = {length, offset, room};
                batch.totalBytes += length;
            }
            at += step;
            --possible;
            ++count;
        }
        slot->setProcessed(at);
        if (batch.count) frames += rtsIsocInput(ring, &batch);
        if (mInputPolicyFired) break;
        if (at < packets) break;
        slot->finish();
    }
    if (framesOut) *framesOut = frames;
    return count;
}

void RKDevice::rtsProcessIsocInWithRB(AudioSM* ring, RKIsocRB* slot) {
    rtsDeliverInputRequest(ring, slot, &RKDevice::rtsIsocInput, "RKDevice::rtsProcessIsocInWithRB");
}

void RKDevice::rtsProcessIsocInWithRBQuilstad(AudioSM* ring, RKIsocRB* slot) {
    rtsDeliverInputRequest(ring, slot, &RKDevice::rtsIsocInputQuilstad, "RKDevice::rtsProcessIsocInWithRBQuilstad");
}

void RKDevice::rtsDeliverInputRequest(AudioSM* ring, RKIsocRB* slot, IsocInputRoutine deliver, const char* routine) {
    if (!slot->urb()) {
        DbgPrint("%s: pUrb is NULL\n", routine);
        return;
    }
    mInputPolicyFired = 0;
    IsocPacketBatch batch;
    batchOfRequest(slot, &batch);
    (this->*deliver)(ring, &batch);
    slot->finish();
}

// Decodes the batch's packets, each `skip` bytes into its place, one after
// the other into the work buffer; a batch that would not fit stops there
// and counts an error. Answers the frames decoded.
static ULONG decodeBatch(RKDevice& d, const IsocPacketBatch& batch, ULONG skip, ULONG ringChannels) {
    const IsoDecodeRoutine decode = __atomic_load_n(&d.mIsoInDecoder, __ATOMIC_ACQUIRE);
    auto* work = d.mpDMAAudioInBuffer.as<int32_t>();
    if (!decode || !work || !batch.buffer) return 0;
    const size_t capacity = d.mpDMAAudioInBuffer.size() / sizeof(int32_t);
    size_t samples = 0;
    for (uint32_t i = 0; i < batch.count && i < IsocPacketBatch::kMaxPackets; ++i) {
        const auto& p = batch.packets[i];
        if (p.room < skip || p.length > p.room - skip) {
            ++d.mIsocIn.mIsocInNumErrors;
            break;
        }
        const uint8_t* source = batch.buffer + p.offset + skip;
        const auto bytes = static_cast<int32_t>(p.length);
        // What the packet would decode to, before a sample is written.
        const IsoDecodeArgs ask{nullptr, source, bytes};
        const uint32_t needed = decode(&ask);
        if (needed > capacity - samples) {
            ++d.mIsocIn.mIsocInNumErrors;
            break;
        }
        const IsoDecodeArgs args{work + samples, source, bytes};
        samples += decode(&args);
    }
    return static_cast<ULONG>(samples / (ringChannels ? ringChannels : 2));
}

ULONG RKDevice::rtsIsocInput(AudioSM* ring, IsocPacketBatch* batch) {
    mIsocIn.mIsocInNumErrors = mFramePattern.isocReadComplete(batch, mIsocIn.mIsocInNumErrors);
    const ULONG ringChannels = mpDriverSM ? mpDriverSM->inputState().channels : 0;
    const ULONG frames = decodeBatch(*this, *batch, 0, ringChannels);
    if (frames) rtsDeliverInput(ring, mpDMAAudioInBuffer.as<int32_t>(), frames);
    const ULONG errors = mIsocIn.mIsocInNumErrors;
    const bool policed = isFirmwareProtocolDevice() || isDevice(PROD_ORVANE_QRC2) || isDevice(PROD_ORVANE_P20);
    if (errors > kMostInputErrors && policed && !mInputPolicyFired) {
        if (isLenientInputDevice() && errors <= kMostInputErrorsLenient) return frames;
        mInputPolicyFired = 1;
        stopStreaming(false);
        const bool oldAp7000 =
            isDevice(PROD_ORVANE_QRC2_AP7000) && (mFirmwareVersion & ~ULONG{0xFF}) < kAp7000FixedFirmware;
        if (oldAp7000 || isDevice(PROD_ORVANE_P20)) {
            onHardwareDeviceFailure(kDeviceDataError);
            postWork(WORK_RESET_REQUEST_TO_DEVICE);
        } else {
            irqlOnStreamBroken("RKDevice::rtsIsocInput");
        }
    }
    return frames;
}

ULONG RKDevice::rtsIsocInputQuilstad(AudioSM* ring, IsocPacketBatch* batch) {
    uint32_t errors = mIsocIn.mIsocInNumErrors;
    mFramePattern.isocReadCompleteQuilstad(batch, &errors);
    mIsocIn.mIsocInNumErrors = errors;
    const ULONG ringChannels = mpDriverSM ? mpDriverSM->inputState().channels : 0;
    const ULONG frames = decodeBatch(*this, *batch, kQuilstadHeaderBytes, ringChannels);
    if (frames) rtsDeliverInput(ring, mpDMAAudioInBuffer.as<int32_t>(), frames);
    if (mIsocIn.mIsocInNumErrors > kMostInputErrors && !mInputPolicyFired) {
        mInputPolicyFired = 1;
        DbgPrint("rtsIsocInputQuilstad ISOC mIsocInNumErrors:%d > MAX:%d\n", mIsocIn.mIsocInNumErrors,
                 kMostInputErrors);
        stopStreaming(false);
        irqlOnStreamBroken("RKDevice::rtsIsocInputQuilstad");
    }
    return frames;
}

void RKDevice::rtsDeliverInput(AudioSM* ring, int32_t* samples, ULONG frames) {
    if (!ring || !samples || !frames || !mpDriverSM) return;
    uint32_t channels = getStreamFormat().InChannels;
    if (channels > ChannelPostProcessor::kChannels) channels = ChannelPostProcessor::kChannels;
    // Whatever the stream's channels, nothing is touched past the work buffer.
    const size_t capacity = mpDMAAudioInBuffer.size() / sizeof(int32_t);
    ULONG worked = frames;
    if (channels && size_t{worked} * channels > capacity) worked = static_cast<ULONG>(capacity / channels);
    ChannelPostProcessor& post = mInputPostProcessor;
    if (post.mode != ChannelPostProcessor::kOff) {
        post.channels = channels;
        post.frames = worked;
        post.data = samples;
        post.apply();
    }
    // The loops are published whole; a pass calls only what it loaded.
    const void* riaa0 = __atomic_load_n(&mRiaaLoop[0], __ATOMIC_ACQUIRE);
    const void* riaa1 = __atomic_load_n(&mRiaaLoop[1], __ATOMIC_ACQUIRE);
    if (riaa0 || riaa1) reportUnavailableOnce(StandIn::RiaaFilter, "LuQuadPoleFilterData::loop");
    if (sharedLoad(mLevelInfoExCount)) updatePeaks(samples, channels, worked, mInputPeaks);
    ring->write(mpDriverSM->inputState(), samples, frames, 0);
}
