// The isochronous request and re-arm operations of RKDevice: each request
// claims a slot of its stream's pool at the stream's next transaction frame
// (NTF), builds its URB and submits it; the re-arm operations test the
// stream's lateness first. Stream start issues the first requests at
// PASSIVE_LEVEL; afterwards they run where the processing mode re-arms: on
// the service thread, or in completion routines at DISPATCH_LEVEL in the
// callback-based and output-only modes, never both for one stream. No
// allocation and no sleeping lock: the slots own their IRPs, URBs and
// buffers.
#include <cstring>

#include "driver/descriptors/usb_pipe.h"
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"
#include "driver/frame/ke_work_thread.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"

namespace {

constexpr ULONG kMicroframes = 8;
constexpr ULONG kThreadOutputMs = 5;
constexpr ULONG kLateLead = 4;
constexpr ULONG kKeepAlivePacketBytes = 4;
constexpr ULONG kQuilstadHeaderBytes = 54;

// The pool's next sequence number; 0 marks a free slot and is skipped.
ULONG nextSequence(ULONG& sequence) {
    const ULONG s = sequence;
    if (++sequence == 0) sequence = 1;
    return s;
}

// Bytes per packet of an input pipe: the maximum packet times the
// transactions per microframe.
ULONG inputPacketBytes(const USBPipe* pipe) { return ULONG{pipe->maxPacketSize()} * pipe->transactions(); }

}  // namespace

bool RKDevice::streamRuns() const { return m_bStreamingStarted && !StreamingSuspended; }

bool RKDevice::microframePipe(const USBPipe* pipe) const { return isHighSpeed() && pipe && pipe->interval() == 1; }

void RKDevice::postWork(UCHAR code) {
    if (!m_cKernelDevice || !m_cKernelDevice->m_cWorkThread.post(code))
        DbgPrint("ALERT RKDevice - work code %d could not be posted\n", code);
}

void RKDevice::countIssued(IsocRequestKind kind, ULONG startFrame) {
    const int k = static_cast<int>(kind);
    if (mRequestsAsked.count[k]++ == 0) mRequestsAsked.firstStartFrame[k] = startFrame;
}

bool RKDevice::requestFits(const RKIsocRBPool& pool, ULONG packets, ULONG64 bytes, const char* routine) {
    const RKIsocRB& slot = pool.slot(0);
    if (packets && packets <= slot.capacity() && bytes <= slot.bufferSize()) return true;
    // The stream fails instead of overrunning its slots; stopping it ends the
    // re-arms, so this is said once.
    DbgPrint("ALERT %s - %u packets of %llu bytes do not fit a slot of %u packets and %u bytes: stream stopped\n",
             routine, packets, static_cast<unsigned long long>(bytes), slot.capacity(), slot.bufferSize());
    stopStreaming(false);
    return false;
}

void RKDevice::noFreeSlot(const char* routine) {
    DbgPrint("%s() no free-irp found\n", routine);
    // Every slot is in flight or unfinished: the stream restarts rather
    // than run on with fewer requests.
    postWork(WORK_RESTART_STREAM);
}

void RKDevice::requestIsocIn() {
    if (!streamRuns()) return;
    USBPipe* pipe = mIsocIn.m_pcInPipeIsoc;
    if (!pipe) {
        DbgPrint("requestIsocIn m_pcInPipeIsoc is NULL\n");
        return;
    }
    const ULONG ms = mMsPerRequest;
    const ULONG packets = microframePipe(pipe) ? ms * kMicroframes : ms;
    const ULONG length = inputPacketBytes(pipe);
    const ULONG start = mIsocIn.mInNTF;
    const ULONG sequence = nextSequence(mIsocIn.mInSequence);
    mIsocIn.mInNTF += ms;
    if (!requestFits(mIsocIn.mInPool, packets, ULONG64{packets} * length, "RKDevice::requestIsocIn")) return;
    RKIsocRB* slot = mIsocIn.mInPool.take(sequence, start, ms);
    if (!slot) return noFreeSlot("RKDevice::requestIsocIn");
    countIssued(IsocRequestKind::In, start);
    if (!m_cKernelDevice || !m_cKernelDevice->submitIsocIn(slot, start, packets, pipe)) return giveBack(slot);
}

void RKDevice::requestIsocInQuilstad() {
    if (!streamRuns() || hasHardwareFailure()) return;
    USBPipe* pipe = mIsocIn.m_pcInPipeIsoc;
    if (!pipe || !pipe->handle()) {
        DbgPrint("requestIsocInQuilstad InPipe or Handle is NULL\n");
        return;
    }
    const ULONG ms = mMsPerRequest;
    const ULONG length = inputPacketBytes(pipe);
    const ULONG start = mIsocIn.mInNTF;
    if (!requestFits(mIsocIn.mInPool, ms, ULONG64{ms} * length, "RKDevice::requestIsocInQuilstad")) return;
    RKIsocRB* slot = mIsocIn.mInPool.take(mIsocIn.mInSequence, start, ms);
    if (!slot) return noFreeSlot("RKDevice::requestIsocInQuilstad");
    countIssued(IsocRequestKind::InQuilstad, start);
    nextSequence(mIsocIn.mInSequence);
    if (!m_cKernelDevice || !m_cKernelDevice->submitIsocInQuilstad(slot, start, ms, pipe)) return giveBack(slot);
    mIsocIn.mInNTF += ms;
}

// The packet lengths of an output request from the frame pattern: one
// entry per packet, plus a header per packet where the product has one.
ULONG64 RKDevice::outputLengths(ULONG packets, ULONG header, ULONG* lengths, ULONG* frames) {
    ULONG64 total = 0;
    for (ULONG i = 0; i < packets; ++i) {
        OutPacketRecord r;
        mFramePattern.nextOutPacket(&r);
        if (frames) frames[i] = r.frames;
        lengths[i] = r.frames * r.frameBytes + header;
        total += lengths[i];
    }
    return total;
}

RKIsocRB* RKDevice::claimOutputRequest(const char* routine, const char* noPipeLog, IsocRequestKind kind, ULONG ms,
                                      ULONG header, OutputRequest& r) {
    if (!streamRuns()) return nullptr;
    USBPipe* pipe = mIsocOut.m_pcOutPipe;
    if (!pipe) {
        DbgPrint("%s", noPipeLog);
        return nullptr;
    }
    r.packets = microframePipe(pipe) ? ms * kMicroframes : ms;
    r.start = mIsocOut.mOutNTF;
    const ULONG sequence = nextSequence(mIsocOut.mOutSequence);
    mIsocOut.mOutNTF += ms;
    if (!requestFits(mIsocOut.mOutPool, r.packets, 0, routine)) return nullptr;
    RKIsocRB* slot = mIsocOut.mOutPool.take(sequence, r.start, ms);
    if (!slot) {
        noFreeSlot(routine);
        return nullptr;
    }
    countIssued(kind, r.start);
    r.total = outputLengths(r.packets, header, r.lengths, r.frames);
    if (requestFits(mIsocOut.mOutPool, r.packets, r.total, routine)) return slot;
    giveBack(slot);
    return nullptr;
}

void RKDevice::requestIsocOut() {
    OutputRequest r;
    RKIsocRB* slot = claimOutputRequest("RKDevice::requestIsocOut", "requestIsocOut m_pcOutPipe is NULL\n",
                                        IsocRequestKind::Out, kThreadOutputMs, 0, r);
    if (!slot) return;
    // Submitted silent: the output pass fills the packets in place ahead of
    // the bus, and a packet it reaches only after the bus took it goes out
    // as silence, not as the audio this slot carried a cycle ago.
    if (slot->buffer()) memset(slot->buffer(), 0, static_cast<size_t>(r.total < slot->bufferSize() ? r.total : slot->bufferSize()));
    if (!m_cKernelDevice || !m_cKernelDevice->submitIsocOut(slot, r.start, r.packets, r.lengths, mIsocOut.m_pcOutPipe))
        giveBack(slot);
}

void RKDevice::requestIsocOut_Pure() {
    OutputRequest r;
    RKIsocRB* slot = claimOutputRequest("RKDevice::requestIsocOut_Pure", "requestIsocOut_Pure m_pcOutPipe is NULL\n",
                                        IsocRequestKind::OutPure, mMsPerRequest, 0, r);
    if (!slot) return;
    rtsServiceIsocOutDirect(slot, static_cast<ULONG>(r.total));
    if (!m_cKernelDevice || !m_cKernelDevice->submitIsocOut_Pure(slot, r.start, r.packets, r.lengths, mIsocOut.m_pcOutPipe))
        giveBack(slot);
}

void RKDevice::requestIsocOut_CallbackBased() {
    const bool fieldBox = hasTrait(ProductTrait::SynthesizerStream);
    OutputRequest r;
    RKIsocRB* slot = claimOutputRequest(
        "RKDevice::requestIsocOut_CallbackBased", "requestIsocOut_CallbackBased m_pcOutPipe is NULL\n",
        IsocRequestKind::OutCallbackBased, mMsPerRequest, fieldBox ? kQuilstadHeaderBytes : 0, r);
    if (!slot) return;
    auto* buffer = static_cast<uint8_t*>(slot->buffer());
    if (fieldBox) {
        // Per packet: frames (16-bit big-endian), the running frame count
        // after them (32-bit big-endian), 48 bytes left alone, then the audio.
        ULONG at = 0;
        for (ULONG i = 0; i < r.packets; ++i) {
            uint8_t* p = buffer + at;
            mIsocIn.mQuilstadFrameCounter += r.frames[i];
            p[0] = 0;
            p[1] = static_cast<uint8_t>(r.frames[i]);
            p[2] = static_cast<uint8_t>(mIsocIn.mQuilstadFrameCounter >> 24);
            p[3] = static_cast<uint8_t>(mIsocIn.mQuilstadFrameCounter >> 16);
            p[4] = static_cast<uint8_t>(mIsocIn.mQuilstadFrameCounter >> 8);
            p[5] = static_cast<uint8_t>(mIsocIn.mQuilstadFrameCounter);
            ULONG sent = 0;
            rtsProcessIsocOutDirectQuilstad(p + kQuilstadHeaderBytes, &sent, r.lengths[i] - kQuilstadHeaderBytes);
            at += r.lengths[i];
        }
    } else {
        ULONG sent = 0;
        rtsProcessIsocOutDirect(slot, &sent, static_cast<ULONG>(r.total));
    }
    if (!m_cKernelDevice ||
        !m_cKernelDevice->submitIsocOut_CallbackBased(slot, r.start, r.packets, r.lengths, mIsocOut.m_pcOutPipe))
        giveBack(slot);
}

void RKDevice::requestIOFeedback() {
    // Selection binds the feedback pipe only with its handle.
    if (!streamRuns() || hasHardwareFailure() || !mFeedback.m_pcInPipeFeedback) return;
    const ULONG ms = mMsPerRequest;
    const ULONG length = inputPacketBytes(mFeedback.m_pcInPipeFeedback);
    const ULONG start = mFeedback.mFeedbackNTF;
    const ULONG sequence = nextSequence(mFeedback.mFeedbackSequence);
    if (!requestFits(mFeedback.mFeedbackPool, ms, ULONG64{ms} * length, "RKDevice::requestIOFeedback")) return;
    RKIsocRB* slot = mFeedback.mFeedbackPool.takeWithUrb(sequence, start, ms, ms, length);
    if (!slot) return noFreeSlot("RKDevice::requestIOFeedback");
    countIssued(IsocRequestKind::Feedback, start);
    mFeedback.mFeedbackNTF += ms;
    if (!m_cKernelDevice || !m_cKernelDevice->submitFeedback(slot, start, ms, mFeedback.m_pcInPipeFeedback)) {
        DbgPrint("RKDevice::requestIOFeedback() pcRB:%p failed\n", static_cast<void*>(slot));
        return giveBack(slot);
    }
}

void RKDevice::requestIOKeepAlive() {
    if (!streamRuns() || hasHardwareFailure() || !mKeepAlive.m_pcOutPipeKeepAlive) return;
    const ULONG ms = mMsPerRequest;
    // Eight 4-byte packets a millisecond at any speed: at full speed that
    // does not fit a slot of five, and the stream stops instead.
    const ULONG packets = ms * kMicroframes;
    const ULONG start = mKeepAlive.mKeepAliveNTF;
    const ULONG sequence = nextSequence(mKeepAlive.mKeepAliveSequence);
    if (!requestFits(mKeepAlive.mKeepAlivePool, packets, ULONG64{packets} * kKeepAlivePacketBytes,
                     "RKDevice::requestIOKeepAlive"))
        return;
    RKIsocRB* slot = mKeepAlive.mKeepAlivePool.take(sequence, start, ms);
    if (!slot) return noFreeSlot("RKDevice::requestIOKeepAlive");
    countIssued(IsocRequestKind::KeepAlive, start);
    mKeepAlive.mKeepAliveNTF += ms;
    if (!m_cKernelDevice || !m_cKernelDevice->submitKeepAlive(slot, start, packets, mKeepAlive.m_pcOutPipeKeepAlive))
        return giveBack(slot);
}

// A slot whose request did not go out is free again.
void RKDevice::giveBack(RKIsocRB* slot) {
    slot->release();
    slot->finish();
}

// Re-arming. A stream is late when the bus has reached its NTF (a signed
// difference: the 2^32 wrap changes nothing).

bool RKDevice::currentFrameForRearm(ULONG* frame) {
    if (!m_bStreamingStarted || StreamingSuspended || hasHardwareFailure() || !m_cKernelDevice) return false;
    *frame = m_cKernelDevice->getCurrentFrame();
    return *frame != kNoCurrentFrame;
}

namespace {

bool isLate(ULONG current, ULONG ntf) { return static_cast<LONG>(current - ntf) >= 0; }

void logLate(const char* format, ULONG current, ULONG ntf) {
    const LONG diff = static_cast<LONG>(current - ntf);
    DbgPrint(format, current, diff, ntf, diff + 2);
}

}  // namespace

void RKDevice::initNextTransactionIn() {
    ULONG current;
    if (!currentFrameForRearm(&current)) return;
    if (!isLate(current, mIsocIn.mInNTF)) return requestIsocIn();
    logLate("initNextTransactionIn to late current:%d diff:%d NTF:%d lostFrames:%d\n", current, mIsocIn.mInNTF);
    mIsocIn.mInNTF += kLateLead;
    postWork(WORK_RESTART_STREAM);
}

void RKDevice::initNextTransactionInQuilstad() {
    ULONG current;
    if (!currentFrameForRearm(&current)) return;
    if (!isLate(current, mIsocIn.mInNTF)) return requestIsocInQuilstad();
    logLate("initNextTransactionIn to late current:%d diff:%d NTF:%d lostFrames:%d\n", current, mIsocIn.mInNTF);
    mIsocIn.mInNTF += kLateLead;
    postWork(WORK_RESTART_STREAM);
}

void RKDevice::initNextTransactionOut() {
    ULONG current;
    if (!currentFrameForRearm(&current)) return;
    if (isLate(current, mIsocOut.mOutNTF)) {
        logLate("initNextTransactionOut to late current:%d diff:%d NTF:%d lostFrames:%d\n", current, mIsocOut.mOutNTF);
        mIsocOut.mOutNTF = current + kLateLead;
    }
    requestIsocOut();
}

void RKDevice::initNextTransactionFeedback() {
    ULONG current;
    if (!currentFrameForRearm(&current)) return;
    if (!isLate(current, mFeedback.mFeedbackNTF)) return requestIOFeedback();
    logLate("ISOC FEEDBACK CALLBACK to late current:%d diff:%d NTF:%d lostFrames:%d\n", current,
            mFeedback.mFeedbackNTF);
    mFeedback.mFeedbackNTF = current + kLateLead;
    postWork(WORK_RESTART_STREAM);
}

void RKDevice::initNextTransactionKeepAlive() {
    ULONG current;
    if (!currentFrameForRearm(&current)) return;
    if (!isLate(current, mKeepAlive.mKeepAliveNTF)) return requestIOKeepAlive();
    logLate("initNextTransactionKeepAlive CALLBACK to late current:%d diff:%d NTF:%d lostFrames:%d\n", current,
            mKeepAlive.mKeepAliveNTF);
    mKeepAlive.mKeepAliveNTF = current + kLateLead;
    postWork(WORK_RESTART_STREAM);
}

void RKDevice::reportUnavailableOnce(StandIn which, const char* routine) {
    const uint32_t bit = 1u << static_cast<int>(which);
    if (mStandInsReported & bit) return;
    mStandInsReported |= bit;
    reportUnavailable(routine);
}
