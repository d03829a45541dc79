#include "driver/device/rk_device.h"

#include "driver/device/settings_store.h"
#include "driver/device/unavailable.h"
#include "driver/device/usb_configuration.h"
#include "driver/device/usb_control.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/ke_wait.h"
#include "driver/frame/kernel_device.h"

namespace {
constexpr uint32_t kInitialChannels = 2;
constexpr uint32_t kInitialBits = 16;
}  // namespace

RKDevice::RKDevice(RkDriverSM* driverSM, RKKernelDevice* kernelDevice, bool driverSetupActive)
    : mpDriverSM(driverSM), m_cKernelDevice(kernelDevice), mDriverSetupActive(driverSetupActive ? 1 : 0) {
    mDeviceData.mIns.initHardware(kInitialChannels, kInitialChannels, kInitialBits);
    mDeviceData.mOuts.initHardware(kInitialChannels, kInitialChannels, kInitialBits);
    mInputPostProcessor.init();
    mOutputPostProcessor.init();
    mDeviceDescriptor.clear();
    mSettings.mDeviceModeSettings.setDefaults();
    mDescriptorSnapshot = static_cast<DescriptorSnapshot*>(poolAllocZeroed(sizeof(DescriptorSnapshot)));
}

RKDevice::~RKDevice() {
    releaseConfigurations();
    poolFree(mDescriptorSnapshot, sizeof(DescriptorSnapshot));
    mDescriptorSnapshot = nullptr;
}

void RKDevice::releaseConfigurations() {
    clearInterfaces();
    mConfigurations.clearAndDelete();
}

USBConfiguration* RKDevice::configurationAt(int index) const {
    if (index < 0 || index >= mConfigurations.count()) return nullptr;
    return static_cast<USBConfiguration*>(mConfigurations.get(index));
}

void RKDevice::waitMs(LONG ms) { KeSleep(ms); }

// Settings.

void RKDevice::getSettings(DeviceSettings* destination) {
    if (!destination) return;
    const uint32_t measured = mSettings.mDeviceModeSettings.mDigitalInputRate;
    if (measured) mSettings.mStreamFormat.Frequency = measured;
    *destination = mSettings;
}

void RKDevice::setSettingsDefaults() {
    deviceSettingsSetDefaults(mSettings, mDeviceSpecific, mInputPostProcessor.map, mOutputPostProcessor.map);
}

// Device status.

void RKDevice::onHardwareDeviceFailure(NTSTATUS status) {
    if (mDriverSetupActive) {
        DbgPrint("RKDevice::onHardwareDeviceFailure - ignore during installation\n");
        return;
    }
    if (mbDeviceHardwareFailure && mHardwareFailureStatus == STATUS_DEVICE_NOT_CONNECTED) return;
    mbDeviceHardwareFailure = 1;
    mHardwareFailureStatus = status;
}

void RKDevice::checkDeviceConnected() {
    if (hasHardwareFailure()) return;
    UCHAR descriptor[18];
    NTSTATUS status = readDeviceDescriptor(m_cKernelDevice, descriptor);
    DbgPrint("RKDevice::checkDeviceConnected - readDeviceDescriptor ntStatus:%08X\n", status);
    if (!NT_SUCCESS(status)) onHardwareDeviceFailure(status);
}

bool RKDevice::updateQvInputSelector(UCHAR* selector, bool) {
    if (selector) *selector = 0;
    reportUnavailable("RKDevice::updateQvInputSelector");
    return false;
}

NTSTATUS RKDevice::writeSyncMode() {
    reportUnavailable("RKDevice::writeSyncMode");
    return STATUS_NOT_IMPLEMENTED;
}

void RKDevice::setCpldByte(UCHAR) { reportUnavailable("RKDevice::setCpldByte"); }

void RKDevice::refreshGeometryAndNotify() {
    deviceSettingsUpdate(mSettings, mDeviceSpecific);
    reportUnavailable("RKMmeClient::query");
}

void RKDevice::scanFirmwareVersion() {
    mFirmwareVersion = 0;
    reportUnavailable("RKDevice::scanFirmwareVersion");
}

// Streaming lifecycle. Streaming never starts in this build: the stop paths
// have nothing to stop, and nothing is ever suspended.

void RKDevice::initRequestPools(CHAR) { reportUnavailable("RKDevice::initRequestPools"); }

void RKDevice::stopStreaming(bool) {}

bool RKDevice::suspendStreaming() {
    if (!m_bStreamingStarted || StreamingSuspended) return false;
    reportUnavailable("RKDevice::suspendStreaming");
    return false;
}

void RKDevice::startStream() { reportUnavailable("RKDevice::startStream"); }

void RKDevice::startStreaming() { reportUnavailable("RKDevice::startStreaming"); }

void RKDevice::selectIdleAlternates() { reportUnavailable("RKDevice::selectIdleAlternates"); }

void RKDevice::stopServiceThread() {}

void RKDevice::stopAndCloseFiles() {}
