// The service passes: the gate every pass goes through, the service
// functions of the thread-based processing modes (run on the bank thread,
// at most once per USB frame except in bulk streaming, which forces every
// wake), and the output-only mode's pass, which its output completion runs
// at DISPATCH_LEVEL. Nothing here takes the dispatch mutex or allocates;
// the walks of the stream files hold their spin lock.
#include <cstring>

#include "common/audio_sm.h"
#include "driver/device/rk_device.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"

bool RKDevice::rtsPrepareService(AudioSM** ring, bool force) {
    *ring = nullptr;
    if (!m_bStreamingStarted || StreamingSuspended) {
        DbgPrint("RKDevice::rtsPrepareService streaming not started or suspended\n");
        return false;
    }
    if (hasHardwareFailure()) {
        DbgPrint("RKDevice::rtsPrepareService mbDeviceHardwareFailure\n");
        mBank.setRtsFunc(nullptr);
        return false;
    }
    mRtsCurrentFrame = m_cKernelDevice ? m_cKernelDevice->getCurrentFrame() : kNoCurrentFrame;
    if (mRtsCurrentFrame == kNoCurrentFrame) {
        DbgPrint("RKDevice::rtsPrepareService mRtsCurrentFrame is -1\n");
        return false;
    }
    if (mRtsCurrentFrame == mRtsLastFrame && !force) return false;
    mRtsLastFrame = mRtsCurrentFrame;
    *ring = mpDriverSM ? mpDriverSM->inputRing() : nullptr;
    if (!*ring) return false;
    rtsAttachReadyFiles(*ring);
    return true;
}

void rtsServiceIsocOutIsocIn(RKDevice* device) {
    AudioSM* ring = nullptr;
    if (!device || !device->rtsPrepareService(&ring, false)) return;
    device->rtsProcessIsocOut();
    if (device->rtsProcessIsocIn(ring)) device->rtsUpdateBufferSize(ring);
}

void rtsServiceIsocIn(RKDevice* device) {
    AudioSM* ring = nullptr;
    if (!device || !device->rtsPrepareService(&ring, false)) return;
    if (device->rtsProcessIsocIn(ring)) device->rtsUpdateBufferSize(ring);
}

void rtsServiceIsocOutBulkIn(RKDevice* device) {
    AudioSM* ring = nullptr;
    if (!device || !device->rtsPrepareService(&ring, false)) return;
    const bool out = device->rtsProcessIsocOut();
    const bool in = device->rtsProcessBulkIn(ring);
    if (out || in) device->rtsUpdateBufferSize(ring);
}

void rtsServiceBulkOutBulkIn(RKDevice* device) {
    if (!device) {
        DbgPrint("rtsServiceBulkOutBulkIn - pContext is NULL\n");
        return;
    }
    AudioSM* ring = nullptr;
    if (!device->rtsPrepareService(&ring, true)) {
        DbgPrint("rtsServiceBulkOutBulkIn - self->rtsPrepareService(&pAudioSMIn) failed\n");
        return;
    }
    const bool out = device->rtsProcessBulkOut();
    const bool in = device->rtsProcessBulkIn(ring);
    if (out || in) device->rtsUpdateBufferSize(ring);
}

void RKDevice::rtsServiceIsocOutDirect(RKIsocRB* slot, ULONG bytes) {
    AudioSM* ring = nullptr;
    if (!rtsPrepareService(&ring, mForceInitialOutputService != 0)) {
        // A refused pass leaves the slot's earlier request in its buffer:
        // it goes out as silence instead of being played again.
        if (slot && slot->buffer()) memset(slot->buffer(), 0, bytes < slot->bufferSize() ? bytes : slot->bufferSize());
        return;
    }
    ULONG frames = 0;
    rtsProcessIsocOutDirect(slot, &frames, bytes);
    if (!frames) return;
    // The input ring's write position advances with the output.
    ring->write(mpDriverSM->inputState(), nullptr, frames, 0);
    rtsUpdateBufferSize(ring);
}
