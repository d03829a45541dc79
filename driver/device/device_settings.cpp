// The device object's settings record: the copy a client reads, the stored
// form, the defaults after a failed selection and the geometry that follows
// them. PASSIVE_LEVEL under the dispatch mutex.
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
    reportUnavailable("mixerLayoutSave");
    if (mixerImageValueName(mDeviceSpecific)) reportUnavailable("RKDevice::saveMixerBinaries");
}

void RKDevice::setSettingsDefaults() {
    deviceSettingsSetDefaults(mSettings, mDeviceSpecific, mInputPostProcessor.map, mOutputPostProcessor.map);
}

void RKDevice::refreshGeometryAndNotify() {
    deviceSettingsUpdate(mSettings, mDeviceSpecific);
    reportUnavailable("RKMmeClient::query");
}
