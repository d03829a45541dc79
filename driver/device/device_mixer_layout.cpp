// The device's mixer control layout: built and merged with the stored one at
// configuration done, read and applied for control clients, saved with the
// settings. PASSIVE_LEVEL under the kernel device's dispatch mutex.
#include "driver/device/rk_device.h"
#include "driver/device/settings_store.h"
#include "driver/device/unavailable.h"
#include "driver/family/mixer_control_layout.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/ke_pool.h"
#include "driver/frame/kernel_device.h"

void RKDevice::configureMixerLayout() {
    auto* stored = static_cast<MixerControlLayout*>(poolAllocZeroed(sizeof(MixerControlLayout)));
    if (!stored) return;
    const RKDeviceId id = deviceId();
    buildMixerControlLayout(m_cKernelDevice, id.mVendorId, id.mProductId, *stored);
    mMixerControlLayout = *stored;
    mixerLayoutLoad(*stored, kParametersKeyPathWithBackslash, id.mVendorId, id.mProductId);
    bool changed = false;
    bool restart = false;
    if (applyMixerControlLayout(m_cKernelDevice, id.mVendorId, id.mProductId, mMixerControlLayout, *stored, changed,
                                restart))
        mMixerControlLayout = *stored;
    poolFree(stored, sizeof(MixerControlLayout));
}

void RKDevice::getMixerLayout(MixerControlLayout* destination) const {
    if (destination) *destination = mMixerControlLayout;
}

void RKDevice::setMixerLayout(MixerControlLayout& record) {
    record.result = 0;
    // Whether the stored layout was found is the driver's to say.
    record.loadedFromRegistry = mMixerControlLayout.loadedFromRegistry;
    const RKDeviceId id = deviceId();
    bool changed = false;
    bool restart = false;
    applyMixerControlLayout(m_cKernelDevice, id.mVendorId, id.mProductId, mMixerControlLayout, record, changed,
                            restart);
    if (changed) {
        mMixerControlLayout = record;
        saveSettings();
        stcNotify(STC_DEVICE_DATA_CHANGED, 0);
    }
    if (!restart) return;
    StreamingSuspended = 0;
    stopStreaming(true);
    setFrequencySpecial();
    setFrequencySpecial();
    if (m_cKernelDevice) m_cKernelDevice->resetAndReconfigure();
    record.result = 1;
    setFrequencySpecial();
    setFrequencySpecial();
}

void RKDevice::saveMixerBinaries() {
    // Only the four models of the vendor-protocol family store an image; the
    // record it is written from comes with their mixer model.
    if (mixerImageValueName(mDeviceSpecific)) reportUnavailable("KM2xx_UI");
}
