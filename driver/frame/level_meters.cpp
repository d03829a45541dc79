// The level meters as control clients read them: the count of level-info
// clients that keeps the service passes computing meters, the 256-byte
// level block (32 input peaks, then 32 output peaks) and its top-byte
// summary, and the panel snapshot of the vendor family. The reads run under
// the dispatch mutex while the service thread writes the same words without
// a lock: each word is read and cleared on its own, so a reader may miss or
// split one update, never tear a word.
#include <cstring>

#include "common/shared_word.h"
#include "driver/device/rk_device.h"

namespace {

void takePeaks(int32_t* peaks, int32_t* into) {
    for (int i = 0; i < RKDevice::kLevelChannels; ++i) {
        into[i] = sharedLoad(peaks[i]);
        sharedStore(peaks[i], 0);
    }
}

}  // namespace

void RKDevice::onLevelinfoExAttach(LONG n) {
    if (n > 0) InterlockedAdd(&mLevelInfoExCount, n);
}

void RKDevice::onLevelinfoExDetach(LONG n) {
    if (n < 1) return;
    const LONG count = InterlockedAdd(&mLevelInfoExCount, -n);
    if (count >= 0) return;
    DbgPrint("RKDevice::onLevelinfoExDetach mLevelInfoExCount is %d\n", count);
    InterlockedExchange(&mLevelInfoExCount, 0);
}

void RKDevice::readLevelInfo(void* buffer) {
    if (!buffer) return;
    int32_t block[2 * kLevelChannels];
    takePeaks(mInputPeaks, block);
    takePeaks(mOutputPeaks, block + kLevelChannels);
    memcpy(buffer, block, sizeof block);
}

void RKDevice::readPeakLevels(void* buffer) {
    if (!buffer) return;
    int32_t block[2 * kLevelChannels];
    takePeaks(mInputPeaks, block);
    takePeaks(mOutputPeaks, block + kLevelChannels);
    auto* out = static_cast<UCHAR*>(buffer);
    for (int i = 0; i < 2 * kLevelChannels; ++i) out[i] = static_cast<UCHAR>(block[i] >> 24);
}

void RKDevice::readPanelSnapshot(void* buffer) {
    if (!buffer) return;
    // The index names the frame being written; the other one is complete.
    const ULONG writing = sharedLoad(mPanelSnapshotIndex) & 1;
    memcpy(buffer, mPanelSnapshots[writing ^ 1], kPanelSnapshotBytes);
}
