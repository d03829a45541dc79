// The settings record: defaults, update with the fixed-format products,
// device-mode validation (fixed-clock devices) and the geometry view.
#include "common/device_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/product_catalogue.h"
#include "tests/common/diag_capture.h"
#include "tests/common/product_device.h"

namespace {

// Checks how the settings record gets its defaults, how an update fits format and buffer geometry
// to the product, and how device-mode values are limited. The tests on a whole DeviceSettings
// start from garbage(), whose 0xA5 fill exposes any field the code forgets to write and any it
// should have left alone. deviceSpecificOf supplies the capability record on which the product
// rules depend. The last test ties the geometry view to the bytes it shares with the stream
// format.
DeviceSettings garbage() {
    DeviceSettings s;
    std::memset(static_cast<void*>(&s), 0xA5, sizeof(s));
    return s;
}

TEST(DeviceSettings, InitGivesDefaultsIdentityRoutingAndAZeroMixerLayout) {
    // Has to exist before deviceSettingsInit runs, or the lines compared below would go to the
    // previous sink.
    DiagCapture diag;
    DeviceSettings s = garbage();
    RoutingMap in, out;
    // Neither table starts as the identity mapping, so the loop at the end passes only if init
    // writes the entries.
    std::fill(std::begin(in), std::end(in), 77);
    std::fill(std::begin(out), std::end(out), -1);
    std::vector<std::byte> layout(kMixerControlLayoutBytes, std::byte{0x5A});

    deviceSettingsInit(s, deviceSpecificOf(PROD_V01_P01), in, out, layout);

    // The whole text is compared, so the order counts and one more diagnostic line in init would
    // fail the test.
    EXPECT_EQ(DiagCapture::text(), "deviceSettingsInit\ndeviceSettingsSetDefaults\n");
    const StreamFormat& f = s.mStreamFormat;
    EXPECT_EQ(f.Frequency, 44100u);
    EXPECT_EQ(f.InChannels, 2u);
    EXPECT_EQ(f.OutChannels, 2u);
    EXPECT_EQ(f.InResolution, 16u);
    EXPECT_EQ(f.OutResolution, 16u);
    EXPECT_EQ(f.uConfiguration, 0u);
    EXPECT_EQ(s.PerformanceMode, 4u);
    // The geometry of mode 4 at 44100 Hz on an isochronous device.
    EXPECT_EQ(s.BufferSize, 256u);
    // In these numbers the write offset is the output latency plus one buffer: 1151 + 256 = 1407.
    EXPECT_EQ(s.OutputWriteOffset, 1407u);
    EXPECT_EQ(s.PeriodCount, 2u);
    EXPECT_EQ(s.InputLatency, 392u);
    EXPECT_EQ(s.OutputLatency, 1151u);

    const DeviceModeSettings& m = s.mDeviceModeSettings;
    EXPECT_EQ(m.mReserved, 0xA5A5A5A5u);  // not the settings code's
    EXPECT_EQ(m.mDigitalInputRate, 0u);
    EXPECT_EQ(m.USB1Mode, 0u);
    EXPECT_EQ(m.DigitalOutMode, 0u);
    EXPECT_EQ(m.DigitalOutSelector, 0u);
    EXPECT_EQ(m.mStereoMixWord.wValue, 12u);
    EXPECT_EQ(m.mStereoMixWord.wIndex, 12u);
    EXPECT_EQ(m.ClockSource, 0u);

    for (size_t i = 0; i < kRoutingEntries; ++i) {
        EXPECT_EQ(in[i], static_cast<int32_t>(i));
        EXPECT_EQ(out[i], static_cast<int32_t>(i));
    }
    EXPECT_TRUE(std::all_of(layout.begin(), layout.end(), [](std::byte b) { return b == std::byte{0}; }));
}

TEST(DeviceSettings, UpdateForcesTheFixedFormatProductAndKeepsItsConfiguration) {
    struct Case {
        ProductKey product;
        StreamFormat want;
    };
    // Frequency, input and output channels, input and output resolution, then uConfiguration. The
    // fixed-format product replaces the first five with 44100, 2, 2, 24, 24 and keeps the asked
    // uConfiguration of 1; the other two products take the request as it is.
    const StreamFormat asked{96000, 8, 6, 16, 16, 1};
    const Case cases[] = {
        {PROD_V39_P01, {44100, 2, 2, 24, 24, 1}},
        {PROD_V39_P02, asked},
        {PROD_V01_P01, asked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product.productId);
        DeviceSettings s = garbage();
        // The mode is an input to the geometry, so it must replace the garbage before the update.
        s.PerformanceMode = 4;
        s.mStreamFormat = asked;
        deviceSettingsUpdate(s, deviceSpecificOf(c.product));
        EXPECT_EQ(std::memcmp(&s.mStreamFormat, &c.want, sizeof(StreamFormat)), 0);
        // The geometry follows the format in force.
        BufferGeometry want{4, 0, 0, 0, 0, 0, c.want.Frequency};
        // Computed from the wanted rate, so for PROD_V39_P01 this shows that the update forces
        // 44100 first and derives the geometry afterwards, not from the asked 96000.
        computeBufferGeometry(want, deviceSpecificOf(c.product));
        EXPECT_EQ(s.OutputWriteOffset, want.OutputWriteOffset);
        EXPECT_EQ(s.OutputLatency, want.OutputLatency);
    }
}

TEST(DeviceModeSettings, ValidateClampsModesAndClearsClockAndUsb1OnFixedClockDevices) {
    struct Case {
        const char* name;
        ProductKey product;
        uint32_t usb1, digitalOut, clock;
        uint32_t wantUsb1, wantDigitalOut, wantClock;
    };
    // The inputs are USB1Mode, DigitalOutMode and ClockSource, followed by the same three as
    // expected. A mode above 1 falls back to 0 and is not cut to 1, so 2 and 7 both become 0. A
    // fixed clock clears USB1Mode and ClockSource even when they are valid, but leaves a valid
    // DigitalOutMode alone.
    const Case cases[] = {
        {"selectable clock keeps 1s", PROD_V01_P01, 1, 1, 1, 1, 1, 1},
        {"values above 1 become 0", PROD_V01_P01, 2, 7, 1, 0, 0, 1},
        {"clock is not range-checked by validate", PROD_V01_P01, 0, 0, 5, 0, 0, 5},
        {"fixed clock V27 P03", PROD_V27_P03, 1, 1, 1, 0, 1, 0},
        {"fixed clock V27 P04", PROD_V27_P04, 1, 0, 1, 0, 0, 0},
        {"fixed clock with bad values", PROD_V27_P03, 9, 9, 9, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceModeSettings m{};
        m.USB1Mode = c.usb1;
        m.DigitalOutMode = c.digitalOut;
        m.ClockSource = c.clock;
        // Validation must not touch the selector or the digital input rate, so both get values
        // that differ from their defaults of 0.
        m.DigitalOutSelector = 3;
        m.mDigitalInputRate = 96000;
        m.validate(deviceSpecificOf(c.product));
        EXPECT_EQ(m.USB1Mode, c.wantUsb1);
        EXPECT_EQ(m.DigitalOutMode, c.wantDigitalOut);
        EXPECT_EQ(m.ClockSource, c.wantClock);
        EXPECT_EQ(m.DigitalOutSelector, 3u);
        EXPECT_EQ(m.mDigitalInputRate, 96000u);
    }
}

TEST(DeviceModeSettings, SetClockSourceAndDefaults) {
    DeviceModeSettings m{};
    // The setter does check its range, unlike validate: 2 and 0xFFFFFFFF are stored as 0, and only
    // 1 selects the other source.
    for (auto [value, want] : std::array<std::pair<uint32_t, uint32_t>, 4>{{{0, 0}, {1, 1}, {2, 0}, {0xFFFFFFFFu, 0}}}) {
        m.setClockSource(value);
        EXPECT_EQ(m.ClockSource, want) << value;
    }
    std::memset(static_cast<void*>(&m), 0xFF, sizeof(m));
    m.setDefaults();
    // The first word keeps the 0xFF fill because setDefaults leaves mReserved alone; the bytes
    // after it must all have been written.
    const DeviceModeSettings want{0xFFFFFFFFu, 0, 0, 0, 0, {12, 12}, 0};
    EXPECT_EQ(std::memcmp(&m, &want, sizeof(m)), 0);
}

TEST(DeviceSettings, GeometryViewIsTheFirst28BytesAndTheModeIsStoredUnchecked) {
    DeviceSettings s = garbage();
    s.setPerformanceMode(99);
    EXPECT_EQ(s.getPerformanceMode(), 99u);
    // Frequency is the seventh word of the record and so also the last word of the 28-byte view.
    s.mStreamFormat.Frequency = 48000;
    const BufferGeometry g = s.geometry();
    EXPECT_EQ(std::memcmp(&g, &s, sizeof(g)), 0);

    // The final 0 is the rate word. setGeometry must drop it, or the stored 48000 would be lost.
    BufferGeometry next{2, 10, 11, 12, 13, 14, 0};
    s.setGeometry(next);
    EXPECT_EQ(s.mStreamFormat.Frequency, 48000u);  // the rate word belongs to the format
    EXPECT_EQ(s.OutputLatency, 14u);
    EXPECT_EQ(s.PerformanceMode, 2u);

    // computeBufferGeometry on the record leaves mode, format and tail alone.
    DeviceSettings before = s;
    before.PerformanceMode = 99;
    s.PerformanceMode = 99;
    // An unknown mode still yields a usable buffer: 256 replaces the 10 to 14 set above, while the
    // stored mode stays 99.
    computeBufferGeometry(s, deviceSpecificOf(PROD_V01_P01));
    EXPECT_EQ(s.PerformanceMode, 99u);
    EXPECT_EQ(s.BufferSize, 256u);
    // 76 - 24 = 52 bytes: the 24 of the stream format and the 28 of the device-mode settings
    // behind it.
    EXPECT_EQ(std::memcmp(&s.mStreamFormat, &before.mStreamFormat, 76 - 24), 0);
}

}  // namespace
