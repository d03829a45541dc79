// The device object's settings record: the copy a client reads, the stored
// form, the defaults after a failed selection and the geometry that follows
// them. PASSIVE_LEVEL under the dispatch mutex.
#include "common/performance_mode.h"
#include "driver/device/rk_device.h"
#include "driver/device/settings_store.h"
#include "driver/device/unavailable.h"
#include "driver/frame/driver_entry.h"

void RKDevice::getSettings(DeviceSettings* destination) {
    if (!destination) return;
    const uint32_t measured = mSettings.mDeviceModeSettings.mDigitalInputRate;
    if (measured) mSettings.mStreamFormat.Frequency = measured;
    *destination = mSettings;
}

void RKDevice::saveSettings() {
    deviceSettingsSave(mSettings, kParametersKeyPath, mDeviceSpecific, mInputPostProcessor.map,
                       mOutputPostProcessor.map);
    const RKDeviceId id = deviceId();
    mixerLayoutSave(mMixerControlLayout, kParametersKeyPathWithBackslash, id.mVendorId, id.mProductId);
    saveMixerBinaries();
}

NTSTATUS RKDevice::setPerformanceMode(uint32_t mode) {
    if (!isValidPerformanceMode(mode)) return STATUS_INVALID_PARAMETER;
    if (mode == mSettings.getPerformanceMode()) return STATUS_SUCCESS;
    mSettings.setPerformanceMode(mode);
    deviceSettingsUpdate(mSettings, mDeviceSpecific);
    stcNotify(STC_PERFORMANCE_MODE_CHANGED, mode);
    return STATUS_SUCCESS;
}

void RKDevice::setSettingsDefaults() {
    deviceSettingsSetDefaults(mSettings, mDeviceSpecific, mInputPostProcessor.map, mOutputPostProcessor.map);
}

void RKDevice::refreshGeometryAndNotify() {
    deviceSettingsUpdate(mSettings, mDeviceSpecific);
    reportUnavailable("RKMmeClient::query");
}
