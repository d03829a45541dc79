// The device's four control-file slots (the \CONTROL opens) and the fan-out
// of status notifications to the plain files and the control files.
// openControlFile and closeControlFile run at PASSIVE_LEVEL under the
// dispatch mutex; stcNotify at up to DISPATCH_LEVEL. The slots, and the
// KeFile each control file links, are read by stcNotify and changed by the
// open, the link and the close under the kernel device's notification spin
// lock, so a notification never reaches a control file, or its KeFile, that
// is being closed.
#include "driver/device/rk_device.h"
#include "driver/frame/ke_file.h"
#include "driver/frame/ke_spin_lock.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_control_file.h"
#include "driver/frame/rk_driver_sm.h"

namespace {
KSPIN_LOCK* notifyLockOf(RKKernelDevice* kd) { return kd ? &kd->m_cNotifyLock : nullptr; }
}  // namespace

RKControlFile* RKDevice::openControlFile() {
    for (RKControlFile*& slot : mControlFiles) {
        if (slot) continue;
        auto* file = new RKControlFile;
        if (!file) return nullptr;
        {
            KeOptionalSpinLock lock(notifyLockOf(m_cKernelDevice));
            slot = file;
        }
        if (m_cKernelDevice) m_cKernelDevice->ioInc();  // the control file's
        return file;
    }
    return nullptr;
}

void RKDevice::closeControlFile(RKControlFile* file) {
    if (!file) return;
    for (RKControlFile*& slot : mControlFiles) {
        if (slot != file) continue;
        {
            KeOptionalSpinLock lock(notifyLockOf(m_cKernelDevice));
            slot = nullptr;
        }
        if (file->mpKeFile) file->mpKeFile->linkControlFile(nullptr);
        delete file;
        if (m_cKernelDevice) m_cKernelDevice->ioDec();
        return;
    }
}

void RKDevice::stcNotify(ULONG bits, ULONG value) {
    DbgPrint("RKDevice::stcNotify what:%d value:%d\n", bits, value);
    if (!mpDriverSM) {
        DbgPrint("...!mpDriverSM\n");
        return;
    }
    mpDriverSM->stcNotify(bits, value);
    KeOptionalSpinLock lock(notifyLockOf(m_cKernelDevice));
    for (RKControlFile* file : mControlFiles) {
        if (!file || !file->mpKeFile) continue;
        DbgPrint("mControlFiles[i]->mpKeFile->stcNotify(what,value);\n");
        file->mpKeFile->stcNotifyLocked(bits, value);
    }
}
