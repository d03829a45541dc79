// The device's completion handlers, called by the kernel device's completion
// routines at DISPATCH_LEVEL. In the thread-based modes they count the
// finished request in the service thread's counters (and wake it for input,
// output and keep-alive); in the callback-based and output-only modes they
// process and re-arm on the spot. Who finishes a slot: the output pass for
// thread-mode output, the input pass for thread-mode input, the
// callback-mode input handling, the direct output handlers, the keep-alive
// and the feedback routines.
#include "driver/descriptors/usb_pipe.h"
#include "driver/device/rk_device.h"
#include "driver/frame/ke_work_thread.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"

namespace {

constexpr ULONG kFeedbackMaxErrors = 40;       // ISOC_FEEDBACK_MAX_ERR
constexpr ULONG kFeedbackStartMaxErrors = 20;  // at the first lock after a start
constexpr uint8_t kHighSpeedFeedbackInterval = 4;

}  // namespace

bool RKDevice::streamHealthy() const { return m_bStreamingStarted && !StreamingSuspended && !hasHardwareFailure(); }

void RKDevice::onIsocWriteComplete(RKIsocRB* slot) {
    if (m_bStreamingStarted && !hasHardwareFailure() && mIsocOut.m_pcOutPipe) {
        if (mbCallbackBasedProcessing) {
            DbgPrint("mbCallbackBasedProcessing - out\n");
            initNextTransactionOut();
            slot->finish();
        } else {
            // The output pass has normally finished the slot already. The
            // wake re-arms it now: counted just after the drain of an input
            // completion's wake in the same frame, it would otherwise wait
            // for the next input wake and go out before a pass filled it.
            InterlockedIncrement(&mBank.mOutCount);
            mBank.signal();
        }
    }
    slot->release();
}

void RKDevice::onIsocWriteComplete_Pure(RKIsocRB* slot) {
    if (m_bStreamingStarted && !hasHardwareFailure()) {
        if (mIsocOut.m_pcOutPipe) requestIsocOut_Pure();
        slot->finish();
    }
    slot->release();
}

void RKDevice::onIsocWriteComplete_CallbackBased(RKIsocRB* slot) {
    if (m_bStreamingStarted && !hasHardwareFailure()) {
        if (mIsocOut.m_pcOutPipe) requestIsocOut_CallbackBased();
        slot->finish();
    }
    slot->release();
}

void RKDevice::onKeepAliveComplete(RKIsocRB* slot) {
    if (streamHealthy()) {
        InterlockedIncrement(&mBank.mKeepAliveCount);
        mBank.signal();
    }
    slot->finish();
    slot->release();
}

void RKDevice::onIsocReadComplete(RKIsocRB* slot) {
    if (!streamHealthy() || !mIsocIn.m_pcInPipeIsoc) return;
    if (!mbCallbackBasedProcessing) {
        InterlockedIncrement(&mBank.mInCount);
        mBank.signal();
        return;
    }
    AudioSM* ring = mpDriverSM ? mpDriverSM->inputRing() : nullptr;
    if (ring) {
        rtsProcessIsocInWithRB(ring, slot);
        rtsUpdateBufferSize(ring);
        rtsAttachReadyFiles(ring);
    } else {
        // Nothing takes the data, but the slot must come free again.
        slot->finish();
    }
    initNextTransactionIn();
}

void RKDevice::onIsocReadCompleteQuilstad(RKIsocRB* slot) {
    if (!mIsocIn.m_pcInPipeIsoc) return;
    AudioSM* ring = mpDriverSM ? mpDriverSM->inputRing() : nullptr;
    if (ring) {
        rtsProcessIsocInWithRBQuilstad(ring, slot);
        rtsUpdateBufferSize(ring);
        rtsAttachReadyFiles(ring);
    } else {
        slot->finish();
    }
    initNextTransactionInQuilstad();
}

void RKDevice::isocReadCompleteFeedback(const FeedbackValues& values) {
    if (!streamHealthy() || !mFeedback.m_pcInPipeFeedback) return;
    if (mFeedback.m_pcInPipeFeedback->interval() == kHighSpeedFeedbackInterval) {
        if (mFramePattern.onFeedback(values)) {
            if (mFeedback.mFeedbackErrors > kFeedbackStartMaxErrors && mFeedbackStartPhase) {
                DbgPrint("out of sync during start %d errors\n", mFeedback.mFeedbackErrors);
                postWork(WORK_RESTART_STREAM);
            } else {
                mStreamBrokenCount = 0;
            }
            mFeedbackStartPhase = 0;
            mFeedback.mFeedbackErrors = 0;
        }
    } else if (mFramePattern.onFeedbackFullSpeed(values)) {
        mFeedback.mFeedbackErrors = 0;
        mStreamBrokenCount = 0;
    }
    if (mFeedback.mFeedbackErrors > kFeedbackMaxErrors)
        irqlOnStreamBroken("isocReadCompleteFeedback-ISOC_FEEDBACK_MAX_ERR");
    else
        InterlockedIncrement(&mBank.mFeedbackCount);
}
