/*
 * Fills the settings record and keeps it consistent. Device set-up runs deviceSettingsInit, which
 * applies the defaults, and those end in deviceSettingsUpdate, so defaults pass through the same
 * rules as loaded values. The update settles the stream format first, then the geometry that
 * depends on its rate, then the device-mode values.
 */
#include "common/device_settings.h"

#include <cstring>

#include "common/diag_print.h"
#include "common/performance_mode.h"
#include "common/product_catalogue.h"

namespace {

// Products that run one format only: every update forces it, so it is also
// what gets stored. The configuration index is kept.
struct FixedFormatRow {
    ProductKey product;
    uint32_t rate;
    uint32_t inChannels;
    uint32_t outChannels;
    uint32_t inResolution;
    uint32_t outResolution;
};
constexpr FixedFormatRow kFixedFormats[] = {
    {PROD_V39_P01, 44100, 2, 2, 24, 24},
};

}  // namespace

void DeviceModeSettings::setDefaults() {
    mDigitalInputRate = 0;
    USB1Mode = 0;
    DigitalOutMode = 0;
    DigitalOutSelector = 0;
    // The empty braces apply the member initialisers, so both halves become 12, not 0.
    mStereoMixWord = StereoMixWord{};
    ClockSource = 0;
}

void DeviceModeSettings::validate(const DeviceSpecific& devSpec) {
    if (USB1Mode > 1) USB1Mode = 0;
    if (DigitalOutMode > 1) DigitalOutMode = 0;
    if (devSpec.mFixedClock) {
        ClockSource = 0;
        USB1Mode = 0;
    }
}

// Out-of-range values fall back to 0 instead of being clamped: 2 becomes 0, not 1.
void DeviceModeSettings::setClockSource(uint32_t value) { ClockSource = value > 1 ? 0 : value; }

BufferGeometry DeviceSettings::geometry() const {
    BufferGeometry g;
    g.PerformanceMode = PerformanceMode;
    g.OutputWriteOffset = OutputWriteOffset;
    g.BufferSize = BufferSize;
    g.PeriodCount = PeriodCount;
    g.InputLatency = InputLatency;
    g.OutputLatency = OutputLatency;
    // The rate is read from the stream format, so a new rate must be stored there before the
    // geometry is computed.
    g.Frequency = mStreamFormat.Frequency;
    return g;
}

void DeviceSettings::setGeometry(const BufferGeometry& g) {
    PerformanceMode = g.PerformanceMode;
    OutputWriteOffset = g.OutputWriteOffset;
    BufferSize = g.BufferSize;
    PeriodCount = g.PeriodCount;
    InputLatency = g.InputLatency;
    OutputLatency = g.OutputLatency;
}

void computeBufferGeometry(DeviceSettings& settings, const DeviceSpecific& devSpec) {
    BufferGeometry g = settings.geometry();
    // The argument type selects the BufferGeometry overload, so this is not a recursion. It works
    // on a copy, which setGeometry then writes back.
    computeBufferGeometry(g, devSpec);
    settings.setGeometry(g);
}

void deviceSettingsUpdate(DeviceSettings& settings, const DeviceSpecific& devSpec) {
    for (const FixedFormatRow& row : kFixedFormats) {
        if (!devSpec.isDevice(row.product)) continue;
        StreamFormat& f = settings.mStreamFormat;
        f.Frequency = row.rate;
        f.InChannels = row.inChannels;
        f.OutChannels = row.outChannels;
        f.InResolution = row.inResolution;
        f.OutResolution = row.outResolution;
        break;
    }
    // Must follow the loop: if PROD_V39_P01 arrives with 48000 Hz, the row has already made it
    // 44100, and the geometry is computed for that rate.
    computeBufferGeometry(settings, devSpec);
    settings.mDeviceModeSettings.validate(devSpec);
}

void deviceSettingsSetDefaults(DeviceSettings& settings, const DeviceSpecific& devSpec, RoutingMap& inputMap,
                               RoutingMap& outputMap) {
    diagPrint("deviceSettingsSetDefaults\n");
    StreamFormat& f = settings.mStreamFormat;
    f.Frequency = kDefaultFrequency;
    f.InChannels = kDefaultChannels;
    f.InResolution = kDefaultResolution;
    f.OutChannels = kDefaultChannels;
    f.OutResolution = kDefaultResolution;
    settings.PerformanceMode = kDefaultPerformanceMode;
    settings.mDeviceModeSettings.setDefaults();
    settings.OutputWriteOffset = kInitialWriteOffset;
    settings.BufferSize = kInitialBufferSize;
    f.uConfiguration = kDefaultConfiguration;
    // Identity routing: entry 5 becomes 5, so channel 5 takes source channel 5 in both directions.
    for (size_t i = 0; i < kRoutingEntries; ++i) {
        inputMap[i] = defaultRoutingEntry(i);
        outputMap[i] = defaultRoutingEntry(i);
    }
    deviceSettingsUpdate(settings, devSpec);
}

void deviceSettingsInit(DeviceSettings& settings, const DeviceSpecific& devSpec, RoutingMap& inputMap,
                        RoutingMap& outputMap, std::span<std::byte> mixerControlLayout) {
    diagPrint("deviceSettingsInit\n");
    deviceSettingsSetDefaults(settings, devSpec, inputMap, outputMap);
    // An empty span may hold a null pointer, which memset does not accept even for zero bytes.
    if (!mixerControlLayout.empty()) std::memset(mixerControlLayout.data(), 0, mixerControlLayout.size());
}
