// The work the work thread runs for its codes, and the recovery after a
// stream broke. Both run at PASSIVE_LEVEL under the device's dispatch mutex:
// the work routine takes it itself; the recovery runs on the real-time
// service thread, which already holds it (KernelThreadBank::doHandleStreamBroken)
// and posts STC_STREAM_BROKEN once the recovery returns.
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"
#include "driver/device/usb_control.h"
#include "driver/frame/ke_work_thread.h"
#include "driver/frame/kernel_device.h"

namespace {

constexpr LONG kDeviceResetRetries = 3;
// Breaks in a row that a firmware-protocol device may have before the
// recovery asks it to reset itself instead of reconfiguring it again.
constexpr ULONG kBreaksBeforeDeviceReset = 10;

void restartStream(RKKernelDevice* kd, RKDevice* device) {
    if (!device->isStreaming()) return;
    DbgPrint("WORK_RESTART_STREAM\n");
    device->stopStreaming(true);
    if (device->isFirmwareProtocolDevice()) kd->resetAndReconfigure();
    device->startStreaming();
}

// The device's own reset: sent also while a hardware failure is recorded.
void resetRequestToDevice(RKKernelDevice* kd, RKDevice* device) {
    device->stopStreaming(true);
    device->mStreamBrokenCount = 0;
    if (!kd->isReady()) return;
    DbgPrint("RESET REQUEST TO DEVICE\n");
    const UCHAR request = device->hasTrait(ProductTrait::UpperCaseReset) ? VENDOR_REQ_DEVICE_RESET_KM
                                                                             : VENDOR_REQ_DEVICE_RESET;
    ULONG length = 0;
    deviceRequest(kd, kRequestHostToDevice, kRequestTypeVendor, kRecipientDevice, request, 0, 0, nullptr, &length,
                  false, kDeviceResetRetries, true);
}

}  // namespace

void RKKernelDevice::onDoThreadedWork(UCHAR code, RKKernelDevice* kd) {
    if (!kd) return;
    KeDispatchLock lock(kd, "RKKernelDevice::onDoThreadedWork");
    RKDevice* device = kd->m_pDevice;
    // Work for a device that is going, not started or being updated is dropped.
    if (!device || device->mFirmwareUpdateMode || !kd->isReady()) return;
    switch (code) {
    case WORK_TIMED_CALL_ATTACH_MME:
        DbgPrint("WORK_TIMED_CALL_ATTACH_MME \n");
        // The audio-adapter client registers through its child device's
        // internal control; without it no client is registered to tell.
        reportUnavailable("RKMmeClient::notify");
        break;
    case WORK_RESET_QV_IN_PIPE:
        if (device->isStreaming()) reportUnavailable("QV::resetInPipe");
        break;
    case WORK_RESTART_STREAM:
        restartStream(kd, device);
        break;
    case WORK_RESET_REQUEST_TO_DEVICE:
        resetRequestToDevice(kd, device);
        break;
    case WORK_STOP_STREAM_AFTER_HW_ERROR:
        DbgPrint("WORK_STOP_STREAM_AFTER_HW_ERROR\n");
        device->stopStreaming(true);
        break;
    default:
        break;
    }
}

void RKKernelDevice::dispatchHandleStreamBroken() {
    // The caller holds the mutex already; a mutex is taken again at once by
    // its owner.
    KeDispatchLock lock(this, "RKKernelDevice::dispatchHandleStreamBroken");
    DbgPrint("RKKernelDevice::handleStreamBroken\n");
    RKDevice* device = m_pDevice;
    if (!device) return;
    if (m_bSurpriseRemovalCalled) {
        DbgPrint("...m_bSurpriseRemovalCalled");
        return;
    }
    device->stopStreaming(true);

    UCHAR descriptor[18];
    const NTSTATUS probe = readDeviceDescriptor(this, descriptor);
    if (!NT_SUCCESS(probe)) {
        DbgPrint("WORK_HANDLE_STREAM_BROKEN - device seems to be gone\n");
        if (device->isFirmwareProtocolDevice() && probe != STATUS_NO_SUCH_DEVICE)
            resetAndReconfigure();
        else
            device->onHardwareDeviceFailure(probe);
        return;
    }

    ++device->mStreamBrokenCount;
    if (device->isFirmwareProtocolDevice() && device->mStreamBrokenCount > kBreaksBeforeDeviceReset) {
        m_cWorkThread.post(WORK_RESET_REQUEST_TO_DEVICE);
        device->mStreamBrokenCount = 0;
        return;
    }

    if (device->hasTrait(ProductTrait::PortResetRecovery)) {
        resetAndReconfigure();
    } else {
        deconfigure();
        const NTSTATUS status = configureDevice(this, false, device->mDeviceSpecific);
        DbgPrint("configureDevice returned %08X\n", status);
    }
    // Every client but the audio adapter's is detached; the ASIO library
    // learns of it from STC_STREAM_BROKEN and attaches again. The audio
    // adapter comes with its child device's client: until then there is no
    // kernel client to keep or to resume.
    device->detachOtherFiles(nullptr);
    reportUnavailable("RKMmeClient::query");
}
