// Waking the clients whose buffers are due: the check that every service
// pass runs (RKDevice::rtsUpdateBufferSize) and the position DPC that a
// client queues with RKIOCTL_QUEUE_POSITION_DPC. Both run at DISPATCH_LEVEL
// or on the real-time thread, without the dispatch mutex: the walk holds the
// stream-files spin lock, and each client block is reached through its
// KeClientBuffer acquire and release. Nothing here allocates.
#include "common/audio_sm.h"
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"

namespace {
constexpr ULONG kNoClientTrigger = 1024;
}  // namespace

ULONG RKKernelDevice::triggerClients(const AudioSM* ring) {
    ULONG smallest = kNoClientTrigger;
    RKDevice* device = m_pDevice;
    if (!ring || !device) return smallest;
    // The audio-adapter client (its position routine, its block's trigger
    // size) joins here with its child device's client interface; until then
    // every attached file is a client of the control interface.
    KeSpinLockHold hold(device->streamFilesLock());
    const KeRefList& files = device->attachedFileList();
    for (int i = 0; i < files.count(); ++i) {
        auto* file = static_cast<RKDeviceFile*>(files.get(i));
        if (file && file->m_bIsFileReady) file->rtsCheckTrigger(*ring, smallest);
    }
    return smallest;
}

void RKKernelDevice::onPositionDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* kd = static_cast<RKKernelDevice*>(context);
    if (!kd) return;
    RKDevice* device = kd->m_pDevice;
    if (device && device->isStreaming() && !device->StreamingSuspended && !device->hasHardwareFailure() &&
        device->mpDriverSM)
        kd->triggerClients(device->mpDriverSM->inputRing());
    // The reference the queueing took, whether or not the check ran.
    kd->ioDec();
}
