// Settings persistence: the exact value names and order of a save and their
// round trip, the defaults and fallbacks for missing, mistyped and
// out-of-range values, the IRQL rule, the per-device mixer-layout key name and
// its "Version" gate.
#include "tests/support/platform_checks.h"
#include "driver/device/settings_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/product_catalogue.h"
#include "driver/frame/driver_entry.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry_store.h"
#include "tests/common/diag_capture.h"
#include "tests/common/product_device.h"

namespace {

// Held as a string so that tests can append to it and use it as a registry key name; the settings
// functions themselves are given the raw kParametersKeyPath pointer.
const std::u16string kParameters = kParametersKeyPath;

// Digits are ASCII, so widening each char to one UTF-16 unit is exact: 31 becomes u"31".
std::u16string decimal(size_t i) {
    const std::string s = std::to_string(i);
    return std::u16string(s.begin(), s.end());
}

// Every value a save writes, in the order it writes them.
std::vector<std::u16string> savedNames() {
    // The order matters, because the save test compares this list with the registry's value names
    // element by element. The routing entries follow the fixed names, first all of IN, then all of
    // OUT, counting from 0.
    std::vector<std::u16string> names = {u"Frequency",   u"InChannels",     u"InResolution",       u"OutChannels",
                                         u"OutResolution", u"PerformanceMode", u"BufferSize",        u"Configuration",
                                         u"ClockSource", u"USB1Mode",       u"DigitalOutMode",     u"DigitalOutSelector",
                                         u"KH5K_WVALUE", u"KH5K_WINDEX"};
    for (size_t i = 0; i < kRoutingEntries; ++i) names.push_back(u"ROUTING_IN_" + decimal(i));
    for (size_t i = 0; i < kRoutingEntries; ++i) names.push_back(u"ROUTING_OUT_" + decimal(i));
    return names;
}

// Each test gets a freshly booted kernel with a registry that holds just the Parameters key. The
// pool balance is taken after that setup, so what the setup itself holds is part of the baseline
// and is not counted against the test.
struct SettingsStoreTest : ::testing::Test {
    void SetUp() override {
        plat::debugSink().clear();
        plat::kernelBoot(plat::ClockMode::Virtual, true);
        plat::registry().reset();
        ASSERT_TRUE(plat::registry().createKeyPath(kParameters));
        poolBefore = plat::poolOutstanding();
    }
    // The pool and violation checks come before the shutdown, while the kernel state they read
    // still stands.
    void TearDown() override {
        EXPECT_EQ(plat::poolOutstanding(), poolBefore) << plat::poolReport();
        testing_support::expectNoViolation();
        plat::kernelShutdown();
    }

    // Settings in which each byte is 0xA5, so a 32-bit field nobody wrote reads 0xA5A5A5A5. A test
    // that starts from this sees both a field the code forgot to set and a field it should have
    // left alone.
    static DeviceSettings garbage() {
        DeviceSettings s;
        std::memset(static_cast<void*>(&s), 0xA5, sizeof(s));
        return s;
    }
    // Empty when the value is missing, is not a REG_DWORD or is not four bytes long, so comparing
    // the result with a number checks type and size as well. The bytes are copied out because the
    // vector's storage is plain bytes.
    static std::optional<ULONG> dword(const std::u16string& name, const std::u16string& key = kParameters) {
        auto v = plat::registry().getValue(key, name);
        if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
        ULONG x;
        std::memcpy(&x, v->data.data(), 4);
        return x;
    }
    static void set(const std::u16string& name, ULONG value) { plat::registry().setDword(kParameters, name, value); }

    size_t poolBefore = 0;
    DiagCapture diag;  // the settings code's own lines
    RoutingMap in{}, out{};
};

TEST_F(SettingsStoreTest, SaveWritesEveryValueByItsNameAndLoadReadsItBack) {
    DeviceSettings s = garbage();
    s.PerformanceMode = 2;
    // The order is rate, input channels, output channels, input bits, output bits, configuration.
    // The pairs differ (8 and 6, 24 and 20), so a save or load that swapped the directions would
    // show.
    s.mStreamFormat = {48000, 8, 6, 24, 20, 1};
    DeviceModeSettings& m = s.mDeviceModeSettings;
    m.USB1Mode = 1;
    m.DigitalOutMode = 1;
    m.DigitalOutSelector = 3;
    m.mStereoMixWord = {0x1234, 0x0040};
    m.ClockSource = 1;
    // IN is the identity reversed and OUT is rotated by one. No entry equals its own index in
    // either map, so an entry that was lost and fell back to the identity on load could not pass
    // for a stored one.
    for (size_t i = 0; i < kRoutingEntries; ++i) {
        in[i] = static_cast<int32_t>(31 - i);
        out[i] = static_cast<int32_t>((i + 1) % 32);
    }
    // The save also updates s itself: its geometry words were garbage until this call, and the
    // checks after the load compare against the results.
    const DeviceSpecific d = deviceSpecificOf(PROD_V01_P01);
    deviceSettingsSave(s, kParametersKeyPath, d, in, out);

    // Exactly these REG_DWORD values, in this order; no geometry word but
    // BufferSize, which the update before the save computed.
    EXPECT_EQ(plat::registry().valueNames(kParameters), savedNames());
    const std::pair<const char16_t*, ULONG> stored[] = {
        {u"Frequency", 48000}, {u"InChannels", 8},       {u"InResolution", 24},      {u"OutChannels", 6},
        {u"OutResolution", 20}, {u"PerformanceMode", 2}, {u"BufferSize", 128},       {u"Configuration", 1},
        {u"ClockSource", 1},   {u"USB1Mode", 1},         {u"DigitalOutMode", 1},     {u"DigitalOutSelector", 3},
        {u"KH5K_WVALUE", 0x1234}, {u"KH5K_WINDEX", 0x40}, {u"ROUTING_IN_0", 31},     {u"ROUTING_IN_31", 0},
        {u"ROUTING_OUT_0", 1}, {u"ROUTING_OUT_31", 0},
    };
    // The message narrows the name one unit at a time, which works because the value names are
    // ASCII.
    for (const auto& [name, value] : stored) EXPECT_EQ(dword(name), value) << std::string(name, name + std::char_traits<char16_t>::length(name));

    // The target starts as garbage too, so a match below has to come from the registry or from the
    // load's own computation, not from leftovers.
    DeviceSettings loaded = garbage();
    RoutingMap loadedIn{}, loadedOut{};
    deviceSettingsLoad(loaded, kParametersKeyPath, d, loadedIn, loadedOut);
    EXPECT_EQ(std::memcmp(&loaded.mStreamFormat, &s.mStreamFormat, sizeof(StreamFormat)), 0);
    EXPECT_EQ(loaded.PerformanceMode, 2u);
    EXPECT_EQ(loaded.OutputWriteOffset, s.OutputWriteOffset);  // recomputed, not stored
    EXPECT_EQ(loaded.OutputLatency, s.OutputLatency);
    EXPECT_EQ(loaded.mDeviceModeSettings.ClockSource, 1u);
    EXPECT_EQ(loaded.mDeviceModeSettings.USB1Mode, 1u);
    EXPECT_EQ(loaded.mDeviceModeSettings.DigitalOutMode, 1u);
    EXPECT_EQ(loaded.mDeviceModeSettings.DigitalOutSelector, 3u);
    EXPECT_EQ(loaded.mDeviceModeSettings.mStereoMixWord.wValue, 0x1234u);
    EXPECT_EQ(loaded.mDeviceModeSettings.mStereoMixWord.wIndex, 0x40u);
    EXPECT_EQ(std::memcmp(loadedIn, in, sizeof(in)), 0);
    EXPECT_EQ(std::memcmp(loadedOut, out, sizeof(out)), 0);
}

// This product's format is not the caller's to choose. The request is 96000 Hz, 8 channels and 16
// bits, and the registry receives 44100 Hz, 2 channels and 24 bits, because the update replaces
// the format in the settings before the values are written.
TEST_F(SettingsStoreTest, SaveStoresTheForcedFormatOfAFixedFormatProduct) {
    DeviceSettings s = garbage();
    s.PerformanceMode = 4;
    s.mStreamFormat = {96000, 8, 8, 16, 16, 0};
    deviceSettingsSave(s, kParametersKeyPath, deviceSpecificOf(PROD_V39_P01), in, out);
    EXPECT_EQ(dword(u"Frequency"), 44100u);
    EXPECT_EQ(dword(u"InChannels"), 2u);
    EXPECT_EQ(dword(u"OutChannels"), 2u);
    EXPECT_EQ(dword(u"InResolution"), 24u);
    EXPECT_EQ(dword(u"OutResolution"), 24u);
}

// Missing keys, missing values, values of another type and out-of-range
// values load as the defaults or fallbacks, and the load writes nothing into
// the registry and no field it does not load.
TEST_F(SettingsStoreTest, BadStoredValuesLoadAsDefaultsAndFallbacks) {
    // What one load should give. The stream format, mode and switches come first; routing0 is
    // entry 0 of the input map and routing5 is entry 5 of the output map, the two entries the
    // out-of-range case stores.
    struct Expect {
        uint32_t rate, in, out, inRes, outRes, mode, config, clock, usb1, digitalOut, selector;
        uint16_t wValue, wIndex;
        int32_t routing0, routing5;
    };
    // In field order: 44100 Hz, 2 and 2 channels, 16 and 16 bits, mode 4, then zeros up to wIndex,
    // whose default is 12. The routing defaults are the identity, hence 0 and 5.
    const Expect defaults{44100, 2, 2, 16, 16, 4, 0, 0, 0, 0, 0, 0, 12, 0, 5};
    struct Case {
        const char* name;
        std::function<void()> store;
        Expect want;
    };
    // Makes a step that stores the same wrongly typed bytes under each name a save uses. The
    // closure copies the pointer and not the bytes, so the data must still exist when the case
    // runs.
    const auto mistyped = [](ULONG type, const void* data, size_t size) {
        return [=] {
            for (const std::u16string& n : savedNames()) plat::registry().setValue(kParameters, n, type, data, size);
        };
    };
    // All three buffers spell 48000, and the binary one even has a DWORD's four bytes (0xBB80, low
    // byte first). A load that ignored the type would give a rate of 48000 instead of 44100.
    static const char16_t text[] = u"48000";
    static const uint8_t fourBytes[] = {0x80, 0xBB, 0, 0};
    static const uint64_t qword = 48000;
    // Starts from the defaults; rate, mode and wValue are the fields that end up different. The
    // other assignments restate a default that a refused value falls back to.
    Expect outOfRange = defaults;
    outOfRange.rate = 0;  // kept; the geometry computes it as 44100
    outOfRange.mode = 99; // kept; the geometry computes it as mode 4
    outOfRange.usb1 = 0;  // 5, cleared by the validation
    outOfRange.digitalOut = 0;
    outOfRange.clock = 0;  // 7, refused by setClockSource
    outOfRange.wValue = 0x2345;  // low 16 bits of 0x12345
    outOfRange.routing0 = 0;  // 32 and 0xFFFFFFFF take the identity entry
    outOfRange.routing5 = 5;
    const Case cases[] = {
        {"no Parameters key", [] { plat::registry().deleteKeyTree(kParameters); }, defaults},
        {"empty Parameters key", [] {}, defaults},
        {"REG_SZ values", mistyped(REG_SZ, text, sizeof(text)), defaults},
        {"REG_BINARY values", mistyped(REG_BINARY, fourBytes, sizeof(fourBytes)), defaults},
        {"REG_QWORD values", mistyped(REG_QWORD, &qword, sizeof(qword)), defaults},
        {"out-of-range values",
         [] {
             set(u"Frequency", 0);
             set(u"PerformanceMode", 99);
             set(u"USB1Mode", 5);
             set(u"DigitalOutMode", 2);
             set(u"ClockSource", 7);
             set(u"KH5K_WVALUE", 0x12345);
             set(u"ROUTING_IN_0", 32);
             set(u"ROUTING_OUT_5", 0xFFFFFFFFu);
         },
         outOfRange},
    };
    // The registry is rebuilt for each case, and the dump is taken after the case has stored its
    // values. The comparison at the end therefore also shows that a missing key is not created by
    // a load.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::registry().reset();
        plat::registry().createKeyPath(kParameters);
        c.store();
        const std::string before = plat::registry().dump();

        DeviceSettings s = garbage();
        // -7 is no routing entry, so the load has to write the entries checked below, even when
        // there is no key to read from.
        std::fill(std::begin(in), std::end(in), -7);
        std::fill(std::begin(out), std::end(out), -7);
        const DeviceSpecific d = deviceSpecificOf(PROD_V01_P01);
        deviceSettingsLoad(s, kParametersKeyPath, d, in, out);

        const Expect& w = c.want;
        const StreamFormat& f = s.mStreamFormat;
        EXPECT_EQ(f.Frequency, w.rate);
        EXPECT_EQ(f.InChannels, w.in);
        EXPECT_EQ(f.OutChannels, w.out);
        EXPECT_EQ(f.InResolution, w.inRes);
        EXPECT_EQ(f.OutResolution, w.outRes);
        EXPECT_EQ(f.uConfiguration, w.config);
        EXPECT_EQ(s.PerformanceMode, w.mode);
        const DeviceModeSettings& m = s.mDeviceModeSettings;
        EXPECT_EQ(m.ClockSource, w.clock);
        EXPECT_EQ(m.USB1Mode, w.usb1);
        EXPECT_EQ(m.DigitalOutMode, w.digitalOut);
        EXPECT_EQ(m.DigitalOutSelector, w.selector);
        EXPECT_EQ(m.mStereoMixWord.wValue, w.wValue);
        EXPECT_EQ(m.mStereoMixWord.wIndex, w.wIndex);
        EXPECT_EQ(in[0], w.routing0);
        EXPECT_EQ(out[5], w.routing5);
        // Entry 0 is checked above against the case. No case stores a valid number for the others,
        // so they must be the identity.
        for (size_t i = 1; i < kRoutingEntries; ++i) EXPECT_EQ(in[i], static_cast<int32_t>(i));
        // The geometry is that of mode 4 at 44100 Hz in every case.
        EXPECT_EQ(s.BufferSize, 256u);
        // The offset follows the rate: mode 4 gives 1407 here and 1544 at 48000 Hz. For the
        // out-of-range case it shows that the kept rate 0 and mode 99 were not used as they stand.
        EXPECT_EQ(s.OutputWriteOffset, 1407u);
        // Not loaded, not touched: the reserved word and the measured rate.
        EXPECT_EQ(m.mReserved, 0xA5A5A5A5u);
        EXPECT_EQ(m.mDigitalInputRate, 0xA5A5A5A5u);
        EXPECT_EQ(plat::registry().dump(), before);
    }
}

TEST_F(SettingsStoreTest, AbovePassiveLevelNeitherLoadNorSaveDoesAnything) {
    set(u"Frequency", 96000);
    // With 96000 stored, a load that ran would change the rate in s, and a save or a version write
    // would change this dump.
    const std::string before = plat::registry().dump();
    DeviceSettings s = garbage();
    const DeviceSettings untouched = s;
    std::fill(std::begin(in), std::end(in), -7);
    KIRQL old;
    // Just the calls under test run at the raised level. The version answer is kept in a variable
    // and the checks wait until the level is lowered again.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    deviceSettingsLoad(s, kParametersKeyPath, deviceSpecificOf(PROD_V01_P01), in, out);
    deviceSettingsSave(s, kParametersKeyPath, deviceSpecificOf(PROD_V01_P01), in, out);
    const bool versionMatches = mixerLayoutVersionMatches(kParametersKeyPath);
    mixerLayoutWriteVersion(kParametersKeyPath);
    KeLowerIrql(old);
    EXPECT_EQ(std::memcmp(&s, &untouched, sizeof(s)), 0);
    EXPECT_EQ(in[0], -7);
    EXPECT_FALSE(versionMatches);
    EXPECT_EQ(plat::registry().dump(), before);
}

TEST_F(SettingsStoreTest, WithoutAKeyPathOnlyTheUpdateRuns) {
    const std::string before = plat::registry().dump();
    DeviceSettings s = garbage();
    // Valid inputs, so the update has a real mode and rate to work on. The rate stays 48000 rather
    // than turning into the 44100 default, because without a key path no value is loaded, defaults
    // included.
    s.PerformanceMode = 4;
    s.mStreamFormat = {48000, 2, 2, 16, 16, 0};
    std::fill(std::begin(in), std::end(in), -7);
    deviceSettingsLoad(s, nullptr, deviceSpecificOf(PROD_V01_P01), in, out);
    EXPECT_EQ(s.mStreamFormat.Frequency, 48000u);
    EXPECT_EQ(s.OutputWriteOffset, 1544u);  // mode 4 at 48000 Hz
    EXPECT_EQ(s.mDeviceModeSettings.USB1Mode, 0u);  // 0xA5A5A5A5 validated
    // The routing maps belong to the stored values, so they are not even reset to the identity
    // here.
    EXPECT_EQ(in[0], -7);
    deviceSettingsSave(s, nullptr, deviceSpecificOf(PROD_V01_P01), in, out);
    EXPECT_EQ(plat::registry().dump(), before);
}

TEST_F(SettingsStoreTest, MixerLayoutKeyNamesVendorAndProductInHexWithoutLeadingZeros) {
    // The key path builder adds no separator of its own, so the base has to end in a backslash.
    const std::u16string base = kParameters + u"\\";
    struct Case {
        USHORT vendor, product;
        const char16_t* suffix;
    };
    const Case cases[] = {
        {VENDOR_ORVANE, 0x0101, u"_B5A_101"},  // a vendor id below 0x1000: three digits
        {VENDOR_MORLA, 0x0246, u"_1B42_246"},
        {0, 0, u"_0_0"},
        {0xFFFF, 0xABCD, u"_FFFF_ABCD"},
    };
    for (const Case& c : cases) {
        KeUnicodeString path;
        ASSERT_TRUE(mixerLayoutKeyPath(path, base.c_str(), c.vendor, c.product));
        // length() counts bytes, and a UTF-16 unit takes two, hence the division.
        EXPECT_EQ(std::u16string(path.buffer(), path.length() / 2), base + c.suffix);
        path.free();
    }
    // A name that does not fit is refused with nothing held, never cut short.
    // The path buffer holds 516 characters: a 512-character base fits, its
    // "_1234_5678" does not.
    const std::u16string tooLong = base + std::u16string(512 - base.size() - 1, u'x') + u"\\";
    KeUnicodeString path;
    // The sum is 512 + 10 = 522 characters against room for 516. After a refusal the buffer is
    // null, so there is nothing to free on this path.
    EXPECT_FALSE(mixerLayoutKeyPath(path, tooLong.c_str(), 0x1234, 0x5678));
    EXPECT_EQ(path.buffer(), nullptr);
}

TEST_F(SettingsStoreTest, VersionGateOpensOnlyForThisDriversVersion) {
    KeUnicodeString path;
    ASSERT_TRUE(mixerLayoutKeyPath(path, (kParameters + u"\\").c_str(), VENDOR_ORVANE, 0x0101));
    // A copy of the name for the registry calls, which take a string; path keeps its own buffer
    // until it is freed at the end.
    const std::u16string key(path.buffer(), path.length() / 2);

    EXPECT_FALSE(mixerLayoutVersionMatches(path.buffer()));  // no key yet
    mixerLayoutWriteVersion(path.buffer());                   // creates the device key
    EXPECT_EQ(dword(u"Version", key), 2096400u);
    EXPECT_TRUE(mixerLayoutVersionMatches(path.buffer()));

    // One below the driver's number already closes the gate: the match is on the number itself,
    // not on a minimum that older layouts could meet.
    plat::registry().setDword(key, u"Version", 2096399);
    EXPECT_FALSE(mixerLayoutVersionMatches(path.buffer()));
    // The right digits as text do not count either; the value must be a REG_DWORD.
    static const char16_t text[] = u"2096400";
    plat::registry().setValue(key, u"Version", REG_SZ, text, sizeof(text));
    EXPECT_FALSE(mixerLayoutVersionMatches(path.buffer()));
    path.free();
}

// A plain lookup by product that needs no booted kernel, hence no fixture. PROD_MORLA_KM104 shows
// that belonging to the same vendor is not enough to have an image name.
TEST(MixerImage, ValueNameOfEachKm2xxModelAndNoneForOthers) {
    const std::pair<ProductKey, const char16_t*> cases[] = {
        {PROD_MORLA_KM246, u"KM246_BIN"}, {PROD_MORLA_KM810, u"KM810_BIN"}, {PROD_MORLA_KH500, u"KH500_BIN"},
        {PROD_MORLA_KM212, u"KM212_BIN"}, {PROD_MORLA_KM104, nullptr},      {PROD_V01_P01, nullptr},
    };
    for (const auto& [product, want] : cases) {
        const WCHAR* name = mixerImageValueName(deviceSpecificOf(product));
        // The null check must come first and must stop the test, since building a string from a
        // null pointer is undefined.
        if (want) {
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::u16string(name), want);
        } else {
            EXPECT_EQ(name, nullptr);
        }
    }
}

}  // namespace
