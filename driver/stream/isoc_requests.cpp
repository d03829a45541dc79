// The isochronous request operations as the streaming lifecycle uses them.
// Each returns without effect when streaming has not started or is
// suspended, and without a pipe; otherwise the request belongs to the
// isochronous engine, which this build does not have: the request is
// recorded in mRequestsAsked with the stream's next transaction frame, and
// nothing is put in flight (the frames do not move on). The first request of
// each kind after a stream start logs that the engine is not available; the
// others add no log line, as a re-arm per completion must not. Called by
// stream start at PASSIVE_LEVEL.
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"
#include "driver/descriptors/usb_pipe.h"

namespace {

bool streamRuns(const RKDevice& device) { return device.m_bStreamingStarted && !device.StreamingSuspended; }

}  // namespace

void RKDevice::askIsocRequest(IsocRequestKind kind, ULONG startFrame, const char* routine) {
    const int k = static_cast<int>(kind);
    if (mRequestsAsked.count[k]++ != 0) return;
    mRequestsAsked.firstStartFrame[k] = startFrame;
    reportUnavailable(routine);
}

void RKDevice::requestIsocIn() {
    if (!streamRuns(*this)) return;
    if (!m_pcInPipeIsoc) {
        DbgPrint("requestIsocIn m_pcInPipeIsoc is NULL\n");
        return;
    }
    askIsocRequest(IsocRequestKind::In, mInNTF, "RKDevice::requestIsocIn");
}

void RKDevice::requestIsocInQuilstad() {
    if (!streamRuns(*this) || hasHardwareFailure()) return;
    if (!m_pcInPipeIsoc || !m_pcInPipeIsoc->handle()) {
        DbgPrint("requestIsocInQuilstad InPipe or Handle is NULL\n");
        return;
    }
    askIsocRequest(IsocRequestKind::InQuilstad, mInNTF, "RKDevice::requestIsocInQuilstad");
}

void RKDevice::requestIsocOut() {
    if (!streamRuns(*this)) return;
    if (!m_pcOutPipe) {
        DbgPrint("requestIsocOut m_pcOutPipe is NULL\n");
        return;
    }
    askIsocRequest(IsocRequestKind::Out, mOutNTF, "RKDevice::requestIsocOut");
}

void RKDevice::requestIsocOut_Pure() {
    if (!streamRuns(*this)) return;
    if (!m_pcOutPipe) {
        DbgPrint("requestIsocOut_Pure m_pcOutPipe is NULL\n");
        return;
    }
    askIsocRequest(IsocRequestKind::OutPure, mOutNTF, "RKDevice::requestIsocOut_Pure");
}

void RKDevice::requestIsocOut_CallbackBased() {
    if (!streamRuns(*this)) return;
    if (!m_pcOutPipe) {
        DbgPrint("requestIsocOut_CallbackBased m_pcOutPipe is NULL\n");
        return;
    }
    askIsocRequest(IsocRequestKind::OutCallbackBased, mOutNTF, "RKDevice::requestIsocOut_CallbackBased");
}

void RKDevice::requestIOFeedback() {
    if (!streamRuns(*this) || hasHardwareFailure() || !m_pcInPipeFeedback) return;
    askIsocRequest(IsocRequestKind::Feedback, mFeedbackNTF, "RKDevice::requestIOFeedback");
}
