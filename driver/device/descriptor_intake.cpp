// Descriptor intake of the device object: the device descriptor, each
// configuration descriptor set with its product repairs, and the description
// record. Runs during device start under the dispatch mutex.
#include <span>

#include "common/product_catalogue.h"
#include "driver/descriptors/usb_configuration.h"
#include "driver/device/product_fixups.h"
#include "driver/device/rk_device.h"
#include "driver/device/settings_store.h"
#include "driver/device/unavailable.h"
#include "driver/device/usb_control.h"
#include "driver/family/display_names.h"
#include "driver/family/synthesized_formats.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/ke_pool.h"

namespace {
constexpr uint32_t kLargestRateBeforeFix = 48000;
constexpr int kClockCodeTries = 5;
constexpr LONG kClockCodeSettleMs = 20;
constexpr int kClockCodeRetries = 5;
}  // namespace

// Parses the descriptor first, then looks up the product profile and builds the settings. The
// blocks under mFirstDescriptorCall are skipped on later calls because the flag is cleared at the
// end, while the settings and the format count are set up anew each time.
void RKDevice::setDeviceDescriptor(DescriptorReader& reader) {
    mDeviceDescriptor.parse(reader);
    mProduct = productProfile(deviceId());
    const RKDeviceId id = deviceId();
    if (mFirstDescriptorCall && hasTrait(ProductTrait::StereoFirstFormat)) {
        StreamFormat& format = getStreamFormat();
        format.InChannels = format.OutChannels = 2;
        format.InResolution = format.OutResolution = 16;
        format.uConfiguration = 0;
        // A rate of 96000 falls back to 44100, while 48000 and anything below it stay as they are.
        if (format.Frequency > kLargestRateBeforeFix) format.Frequency = 44100;
    }
    if (mFirstDescriptorCall) {
        DbgPrint("mDeviceSpecific.initDevSpec %04X %04X  %04X %d\n", id.mVendorId, id.mProductId, id.mRelease,
                 mDeviceSpecific.mHighSpeed);
        mDeviceSpecific.initDevSpec(id.mVendorId, id.mProductId, id.mRelease);
        // The mixer record of the vendor-protocol family and its stored image.
        reportUnavailable("KM2xx_UI::init");
    }
    deviceSettingsInit(mSettings, mDeviceSpecific, mInputPostProcessor.map, mOutputPostProcessor.map,
                       std::as_writable_bytes(std::span(&mMixerControlLayout, 1)));
    // While driver setup is active the stored values are not read, so the settings and both
    // routing maps stay as deviceSettingsInit left them.
    if (!mDriverSetupActive)
        deviceSettingsLoad(mSettings, kParametersKeyPath, mDeviceSpecific, mInputPostProcessor.map,
                           mOutputPostProcessor.map);
    // addFormatEntry appends at this count, so without the reset entries from an earlier pass
    // would stay in the table and use up its room.
    mFormatCount = 0;
    mFirstDescriptorCall = 0;
}

// Takes one configuration set through repair, parsing, format synthesis and the three fixup
// stages, in that order. An empty reader or a failed parse gives false, and the later stages are
// then not run for this set.
bool RKDevice::addConfigurationDescriptor(DescriptorReader& reader) {
    if (!reader.data() || reader.length() == 0) return false;
    const RKDeviceId id = deviceId();

    // The repaired copy owns the bytes that repairedReader points at, so it has to outlive the
    // parse. Without a repair the copy tests false and the caller's reader is parsed instead.
    const KePoolBuffer repaired = repairedConfigurationCopy(id, reader);
    DescriptorReader repairedReader(repaired.as<uint8_t>(), static_cast<uint32_t>(repaired.size()));
    DescriptorReader& source = repaired ? repairedReader : reader;
    applyIntakeFixups(*this, IntakeStage::BeforeParse);

    auto* configuration = new USBConfiguration;
    if (configuration) {
        const bool parsed = configuration->parse(source, id);
        // Once added, the configuration belongs to mConfigurations. If parsing fails or the list
        // does not accept it, it is deleted here.
        if (!parsed || !mConfigurations.add(configuration)) delete configuration;
        if (!parsed) return false;
    }

    applyIntakeFixups(*this, IntakeStage::AfterParse);
    DbgPrint("CHECK USB::buildDummyDescriptor\n");
    if (needsSynthesizedFormats(id)) {
        DbgPrint("ENTER USB::buildDummyDescriptor\n");
        USB::buildDummyDescriptor(mConfigurations, mDeviceSpecific);
    }
    DbgPrint("DONE USB::buildDummyDescriptor\n");
    if (mDeviceSpecific.mMonoToStereoInput) presentMonoAsStereo();
    applyIntakeFixups(*this, IntakeStage::AfterSynthesis);
    return true;
}

// The added formats and the name overrides take effect in any case; false only says that there was
// no snapshot buffer to fill.
bool RKDevice::onDescriptorsRead() {
    addProductFormats(*this);
    applyDisplayNameOverrides(mManufacturerString, mProductString, kStringBytes, deviceId());
    if (!mDescriptorSnapshot) return false;
    fillDescriptorSnapshot(*mDescriptorSnapshot.as<DescriptorSnapshot>());
    return true;
}

void RKDevice::fillDescriptorSnapshot(DescriptorSnapshot& record) const {
    // Clearing first leaves zeros in the slot of any configuration that configurationAt does not
    // find.
    memset(&record, 0, sizeof record);
    const RKDeviceId id = deviceId();
    record.vendorId = id.mVendorId;
    record.productId = id.mProductId;
    record.release = id.mRelease;
    // The count comes from the device descriptor, not from the sets that parsed, and is capped so
    // that the loop below stays inside record.configurations.
    const uint8_t count = mDeviceDescriptor.bNumConfigurations < kSnapshotMaxConfigurations
                              ? mDeviceDescriptor.bNumConfigurations
                              : static_cast<uint8_t>(kSnapshotMaxConfigurations);
    record.configurationCount = count;
    for (int c = 0; c < count; ++c)
        if (const USBConfiguration* configuration = configurationAt(c))
            configuration->summarize(record.configurations[c], id);
}

// When the table is full the entry is dropped, the count stays unchanged and the caller gets
// false.
bool RKDevice::addFormatEntry(uint32_t rate, uint32_t inChannels, uint32_t inResolution, uint32_t outChannels,
                              uint32_t outResolution) {
    if (mFormatCount >= kMaxFormatEntries) return false;
    mFormats[mFormatCount++] = {rate, inChannels, inResolution, outChannels, outResolution};
    return true;
}

void RKDevice::setUSB2Device() {
    DbgPrint("RKDevice::setUSB2Device\n");
    mDeviceSpecific.setHighSpeed();
}

// Each try writes the code, waits, and then reads it through a second vendor request; the first
// try in which both transfers succeed ends the loop with true. If all five fail, the waits alone
// add 5 x 20 = 100 ms.
bool RKDevice::writeClockCode(UCHAR code) {
    if (!hasTrait(ProductTrait::ClockCode)) return false;
    for (int attempt = 0; attempt < kClockCodeTries; ++attempt) {
        ULONG length = 1;
        NTSTATUS status = deviceRequest(m_cKernelDevice, kRequestHostToDevice, kRequestTypeVendor, kRecipientDevice,
                                        VENDOR_REQ_CLOCK_CODE, kClockCodeValue, kClockCodeWriteIndex, &code, &length,
                                        false, kClockCodeRetries, false);
        // The wait stands before the status check, so a failed write is also followed by the pause
        // before the next try.
        waitMs(kClockCodeSettleMs);
        if (!NT_SUCCESS(status)) continue;
        // deviceRequest gets length by address and may change it, so it is set to one byte again
        // for the read.
        length = 1;
        status = deviceRequest(m_cKernelDevice, kRequestDeviceToHost, kRequestTypeVendor, kRecipientDevice,
                               VENDOR_REQ_CLOCK_CODE_READ, kClockCodeValue, 0, &code, &length, false,
                               kClockCodeRetries, false);
        if (NT_SUCCESS(status)) return true;
    }
    return false;
}
