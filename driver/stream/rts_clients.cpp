// The clients' side of a service pass: attaching the clients that wait to
// join the running stream, and deriving the request size from their
// smallest trigger size. Called after the input of a pass has been taken:
// on the service thread, or in the input completion at DISPATCH_LEVEL in
// the callback-based mode. The walks hold the stream-files spin lock;
// nothing allocates.
#include "common/audio_sm.h"
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"
#include "driver/frame/kernel_device.h"

namespace {

constexpr ULONG kDefaultRate = 44100;
constexpr ULONG kMostMsPerRequest = 5;
constexpr ULONG kBulkOutMsPerRequest = 2;

ULONG framesAheadFor(ULONG msPerRequest) {
    if (msPerRequest == 1) return 3;
    if (msPerRequest == kMostMsPerRequest) return msPerRequest + 5;
    return msPerRequest + 3;
}

}  // namespace

void RKDevice::rtsAttachReadyFiles(AudioSM* ring) {
    if (!mAttachPending || !ring) return;
    mAttachPending = 0;
    const uint32_t position = ring->writePosition();
    KeSpinLockHold hold(mStreamFilesLock);
    for (int i = mStreamFiles.count() - 1; i >= 0; --i) {
        auto* file = static_cast<RKDeviceFile*>(mStreamFiles.get(i));
        if (!file || file->m_bIsFileReady) continue;
        if (file->rtsAttach(position)) {
            DbgPrint("Found File to attach\n");
            file->m_bIsFileReady = 1;
        } else {
            // Tried again at the next pass.
            mAttachPending = 1;
        }
    }
}

void RKDevice::rtsUpdateBufferSize(AudioSM* ring) {
    if (!m_cKernelDevice) return;
    const ULONG smallest = m_cKernelDevice->triggerClients(ring);
    if (smallest == mSmallestBuffer) return;
    mSmallestBuffer = smallest;
    const ULONG rate = getStreamFormat().Frequency ? getStreamFormat().Frequency : kDefaultRate;
    ULONG ms = static_cast<ULONG>(ULONG64{smallest} * 1000 / rate);
    if (ms < 1) ms = 1;
    mMsPerRequest = ms < kMostMsPerRequest ? ms : kMostMsPerRequest;
    if (mBulkOut.m_pcOutPipeBulk) mMsPerRequest = kBulkOutMsPerRequest;
    mFramesAhead = framesAheadFor(mMsPerRequest);
    DbgPrint("SMALLEST BUFFERSIZZE CHANGED TO :%d MS:%d\n", smallest, mMsPerRequest);
}
