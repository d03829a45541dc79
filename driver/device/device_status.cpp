// The device object's status: the recorded hardware failure and the check
// that the device still answers.
#include "driver/device/rk_device.h"
#include "driver/device/usb_control.h"

void RKDevice::onHardwareDeviceFailure(NTSTATUS status) {
    if (mDriverSetupActive) {
        DbgPrint("RKDevice::onHardwareDeviceFailure - ignore during installation\n");
        return;
    }
    // Completions on several processors may record a failure at once: the
    // status is replaced by compare-exchange, never over a recorded
    // device-not-connected, and the flag is raised after it.
    NTSTATUS seen = __atomic_load_n(&mHardwareFailureStatus, __ATOMIC_ACQUIRE);
    for (;;) {
        if (hasHardwareFailure() && seen == STATUS_DEVICE_NOT_CONNECTED) return;
        if (__atomic_compare_exchange_n(&mHardwareFailureStatus, &seen, status, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    __atomic_store_n(&mbDeviceHardwareFailure, UCHAR{1}, __ATOMIC_RELEASE);
}

void RKDevice::checkDeviceConnected() {
    if (hasHardwareFailure()) return;
    UCHAR descriptor[18];
    NTSTATUS status = readDeviceDescriptor(m_cKernelDevice, descriptor);
    DbgPrint("RKDevice::checkDeviceConnected - readDeviceDescriptor ntStatus:%08X\n", status);
    if (!NT_SUCCESS(status)) onHardwareDeviceFailure(status);
}

