/*
 * Moves the driver's persistent state between memory and registry values: stream format, device
 * modes and routing maps under the parameters key, and the mixer layout under a key of its own for
 * each vendor and product id. Load and save build their indexed value names with the same helper
 * and prefixes, so both sides must change together. Device settings pass through
 * deviceSettingsUpdate after loading and before saving. A mixer layout is read only if its stored
 * version matches, and saving writes that version. Registry access is confined to PASSIVE_LEVEL;
 * at a higher level the functions return without touching it.
 */
#include "driver/device/settings_store.h"

#include "common/performance_mode.h"
#include "common/product_catalogue.h"
#include "driver/frame/ke_registry.h"

namespace {

bool atPassiveLevel() { return KeGetCurrentIrql() == PASSIVE_LEVEL; }

// "ROUTING_IN_" and "ROUTING_OUT_" followed by the entry in decimal.
constexpr const WCHAR* kRoutingInPrefix = u"ROUTING_IN_";
constexpr const WCHAR* kRoutingOutPrefix = u"ROUTING_OUT_";

// Builds "prefix" + decimal index; one name buffer reused for all entries.
class IndexedName {
public:
    // A failed allocation is not reported here; the call operators find the missing buffer and
    // return null.
    IndexedName() {
        mName.allocate(64);
        mDigits.allocate(16);
    }
    ~IndexedName() {
        mName.free();
        mDigits.free();
    }
    IndexedName(const IndexedName&) = delete;
    IndexedName& operator=(const IndexedName&) = delete;

    // Null when the buffers could not be allocated.
    const WCHAR* operator()(const WCHAR* prefix, ULONG index) {
        // The returned pointer refers to the shared buffer, so it must be used before the next
        // call on the same object overwrites it.
        if (!mName.buffer() || !mDigits.buffer()) return nullptr;
        mName.assign(prefix);
        appendIndex(index);
        return mName.buffer();
    }
    // "prefix" + index + "middle" (+ second index when given).
    const WCHAR* operator()(const WCHAR* prefix, ULONG index, const WCHAR* middle, const ULONG* second = nullptr) {
        // With prefix "Out", index 3, middle "Volume" and second index 1 the name becomes
        // "Out3Volume1". The second index is passed by pointer so that 0 can be told from none.
        if (!(*this)(prefix, index)) return nullptr;
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, middle);
        mName.appendString(&text);
        if (second) appendIndex(*second);
        return mName.buffer();
    }

private:
    void appendIndex(ULONG index) {
        mDigits.assignDecimal(index);
        mName.appendString(mDigits.unicode());
    }

    KeUnicodeString mName;
    KeUnicodeString mDigits;
};

// Fills every entry of the map: with the stored value if it is in range, otherwise with the
// default for that position.
void loadRouting(const WCHAR* keyPath, const WCHAR* prefix, RoutingMap& map) {
    IndexedName name;
    for (size_t i = 0; i < kRoutingEntries; ++i) {
        const WCHAR* valueName = name(prefix, static_cast<ULONG>(i));
        const int32_t identity = defaultRoutingEntry(i);
        if (!valueName) {
            map[i] = identity;
            continue;
        }
        // Read as unsigned, so one comparison covers both ends: a stored 0xFFFFFFFF is not taken
        // for -1 but fails the range test and gives the default.
        const ULONG stored = registryGetLong(keyPath, valueName, static_cast<ULONG>(identity));
        // An entry names a source channel 0 to 31; anything else would send
        // the post-processor outside its frame.
        map[i] = stored < kRoutingEntries ? static_cast<int32_t>(stored) : identity;
    }
}

// Writes the entries as they are; the range check happens at loading. An entry whose name could
// not be built keeps its old registry value.
void saveRouting(const WCHAR* keyPath, const WCHAR* prefix, const RoutingMap& map) {
    IndexedName name;
    for (size_t i = 0; i < kRoutingEntries; ++i) {
        const WCHAR* valueName = name(prefix, static_cast<ULONG>(i));
        if (valueName) registrySetLong(keyPath, valueName, static_cast<ULONG>(map[i]));
    }
}

// Load defaults of the stereo-mix halves. A missing wValue loads as 0, not
// as its reset value 12.
constexpr ULONG kLoadDefaultWvalue = 0;
constexpr ULONG kLoadDefaultWindex = 12;

}  // namespace

// Without a key or above PASSIVE_LEVEL `mode` stays as it was. Otherwise each missing value is
// replaced by its own load default, so a partly filled key is accepted.
void deviceModeSettingsLoad(DeviceModeSettings& mode, const WCHAR* keyPath) {
    if (!keyPath || !atPassiveLevel()) return;
    mode.setClockSource(registryGetLong(keyPath, u"ClockSource", 0));
    mode.USB1Mode = registryGetLong(keyPath, u"USB1Mode", 0);
    mode.DigitalOutMode = registryGetLong(keyPath, u"DigitalOutMode", 0);
    mode.DigitalOutSelector = registryGetLong(keyPath, u"DigitalOutSelector", 0);
    // Only the low 16 bits count: a stored 0x1000C loads as 0x000C.
    mode.mStereoMixWord.wValue = static_cast<uint16_t>(registryGetLong(keyPath, u"KH5K_WVALUE", kLoadDefaultWvalue));
    mode.mStereoMixWord.wIndex = static_cast<uint16_t>(registryGetLong(keyPath, u"KH5K_WINDEX", kLoadDefaultWindex));
}

void deviceModeSettingsSave(const DeviceModeSettings& mode, const WCHAR* keyPath) {
    if (!keyPath || !atPassiveLevel()) return;
    registrySetLong(keyPath, u"ClockSource", mode.ClockSource);
    registrySetLong(keyPath, u"USB1Mode", mode.USB1Mode);
    registrySetLong(keyPath, u"DigitalOutMode", mode.DigitalOutMode);
    registrySetLong(keyPath, u"DigitalOutSelector", mode.DigitalOutSelector);
    registrySetLong(keyPath, u"KH5K_WVALUE", mode.mStereoMixWord.wValue);
    registrySetLong(keyPath, u"KH5K_WINDEX", mode.mStereoMixWord.wIndex);
}

// Without a key the settings already in memory are kept and only updated for the device. With a
// key but above PASSIVE_LEVEL nothing happens at all, not even that update.
void deviceSettingsLoad(DeviceSettings& settings, const WCHAR* parametersKeyPath, const DeviceSpecific& devSpec,
                        RoutingMap& inputMap, RoutingMap& outputMap) {
    if (parametersKeyPath) {
        if (!atPassiveLevel()) return;
        const WCHAR* key = parametersKeyPath;
        StreamFormat& f = settings.mStreamFormat;
        // Each value has its own default, so one missing value does not discard the others.
        f.Frequency = registryGetLong(key, u"Frequency", kDefaultFrequency);
        f.OutChannels = registryGetLong(key, u"OutChannels", kDefaultChannels);
        f.InChannels = registryGetLong(key, u"InChannels", kDefaultChannels);
        f.OutResolution = registryGetLong(key, u"OutResolution", kDefaultResolution);
        f.InResolution = registryGetLong(key, u"InResolution", kDefaultResolution);
        settings.PerformanceMode = registryGetLong(key, u"PerformanceMode", kDefaultPerformanceMode);
        settings.BufferSize = registryGetLong(key, u"BufferSize", kInitialBufferSize);
        f.uConfiguration = registryGetLong(key, u"Configuration", kDefaultConfiguration);
        deviceModeSettingsLoad(settings.mDeviceModeSettings, key);
        loadRouting(key, kRoutingInPrefix, inputMap);
        loadRouting(key, kRoutingOutPrefix, outputMap);
    }
    // Comes last so that values from the registry also go through the update before anyone uses
    // them.
    deviceSettingsUpdate(settings, devSpec);
}

// `settings` is not const: the update changes the caller's copy, and that updated copy is what
// gets written. Without a key only the update takes place.
void deviceSettingsSave(DeviceSettings& settings, const WCHAR* parametersKeyPath, const DeviceSpecific& devSpec,
                        const RoutingMap& inputMap, const RoutingMap& outputMap) {
    if (parametersKeyPath && !atPassiveLevel()) return;
    deviceSettingsUpdate(settings, devSpec);
    if (!parametersKeyPath) return;
    const WCHAR* key = parametersKeyPath;
    const StreamFormat& f = settings.mStreamFormat;
    registrySetLong(key, u"Frequency", f.Frequency);
    registrySetLong(key, u"InChannels", f.InChannels);
    registrySetLong(key, u"InResolution", f.InResolution);
    registrySetLong(key, u"OutChannels", f.OutChannels);
    registrySetLong(key, u"OutResolution", f.OutResolution);
    registrySetLong(key, u"PerformanceMode", settings.PerformanceMode);
    registrySetLong(key, u"BufferSize", settings.BufferSize);
    registrySetLong(key, u"Configuration", f.uConfiguration);
    deviceModeSettingsSave(settings.mDeviceModeSettings, key);
    saveRouting(key, kRoutingInPrefix, inputMap);
    saveRouting(key, kRoutingOutPrefix, outputMap);
}

namespace {

// Appends and reports whether the text went in: an append that does not fit
// leaves the string as it was, which here would silently name another key.
bool appendWhole(KeUnicodeString& to, const UNICODE_STRING* text) {
    // Lengths are in bytes. Appending 6 bytes to a string of 10 must give 16; if it is still 10,
    // the text did not fit. The sum is computed as int, so it cannot wrap at 16 bits.
    const USHORT before = to.length();
    to.appendString(text);
    return to.length() == before + text->Length;
}

bool appendWhole(KeUnicodeString& to, const WCHAR* text) {
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, text);
    return appendWhole(to, &counted);
}

}  // namespace

// Builds the given path followed by "_", the vendor id in hex, "_" and the product id in hex. On
// true the caller owns `path` and must free it; on false there is nothing to free.
bool mixerLayoutKeyPath(KeUnicodeString& path, const WCHAR* parametersKeyPathWithBackslash, USHORT vendorId,
                        USHORT productId) {
    if (!parametersKeyPathWithBackslash) return false;
    path.allocate(512);
    KeUnicodeString id;
    id.allocate(16);
    bool built = path.buffer() && id.buffer();
    if (built) {
        path.assign(u"");
        // From here on `built` short-circuits: after the first append that fails, no later part is
        // added.
        built = appendWhole(path, parametersKeyPathWithBackslash) && appendWhole(path, u"_");
        id.assignHex(vendorId);
        built = built && appendWhole(path, id.unicode()) && appendWhole(path, u"_");
        // Reuses the buffer of the vendor id, which must already have been appended by now.
        id.assignHex(productId);
        built = built && appendWhole(path, id.unicode());
    }
    id.free();
    // A partial path must not reach the caller, since it could name a different key.
    if (!built) path.free();
    return built;
}

// A missing Version value reads as 0 and is compared like a stored one. No key or a raised level
// counts as no match.
bool mixerLayoutVersionMatches(const WCHAR* deviceKeyPath) {
    if (!deviceKeyPath || !atPassiveLevel()) return false;
    return registryGetLong(deviceKeyPath, u"Version", 0) == kMixerLayoutVersion;
}

void mixerLayoutWriteVersion(const WCHAR* deviceKeyPath) {
    if (!deviceKeyPath || !atPassiveLevel()) return;
    registrySetLong(deviceKeyPath, u"Version", kMixerLayoutVersion);
}

namespace {

struct MixerImageRow {
    ProductKey model;
    const WCHAR* valueName;
};
// Maps a product to the name of its registry value. Products without a row get null from
// mixerImageValueName, which callers must expect.
constexpr MixerImageRow kMixerImages[] = {
    {PROD_MORLA_KM246, u"KM246_BIN"},
    {PROD_MORLA_KM810, u"KM810_BIN"},
    {PROD_MORLA_KH500, u"KH500_BIN"},
    {PROD_MORLA_KM212, u"KM212_BIN"},
};

}  // namespace

const WCHAR* mixerImageValueName(const DeviceSpecific& devSpec) {
    for (const MixerImageRow& row : kMixerImages)
        if (devSpec.isDevice(row.model)) return row.valueName;
    return nullptr;
}

namespace {

ULONG storedByte(uint8_t value) { return value; }
// Keeps the sign through the unsigned registry value: -256 is stored as 0xFFFFFF00, and the cast
// to int16_t at loading gives -256 again.
ULONG storedVolume(int16_t value) { return static_cast<ULONG>(static_cast<LONG>(value)); }

// The pointer to member lets one loop serve the three groups in both load and save. The prefix is
// part of the stored value names, so changing it would orphan existing settings.
struct MixerGroupName {
    const WCHAR* prefix;
    MixerControlGroup MixerControlLayout::*group;
};
constexpr MixerGroupName kMixerGroups[] = {
    {u"Out", &MixerControlLayout::output},
    {u"In", &MixerControlLayout::input},
    {u"Monitor", &MixerControlLayout::monitor},
};

}  // namespace

// Loads one control. A value missing from the registry becomes 0, whereas a field whose name could
// not be built keeps what it held.
void mixerControlLoad(MixerControl& control, const WCHAR* keyPath, const WCHAR* prefix, ULONG index) {
    if (!keyPath || !atPassiveLevel()) return;
    IndexedName name;
    // Only a stored 1 means muted; 0, 2 or any other number loads as not muted.
    if (const WCHAR* value = name(prefix, index, u"Mute")) control.muteValue = registryGetLong(keyPath, value, 0) == 1;
    if (const WCHAR* value = name(prefix, index, u"NotGang")) control.notGang = registryGetLong(keyPath, value, 0);
    for (ULONG ch = 0; ch < kMixerChannelsPerControl; ++ch)
        if (const WCHAR* value = name(prefix, index, u"Volume", &ch))
            control.volumes[ch].current = static_cast<int16_t>(registryGetLong(keyPath, value, 0));
}

// The counterpart of mixerControlLoad, with the same names, such as "In2Mute" or "In2Volume0". If
// a name cannot be built, that value is skipped and the rest are still written.
void mixerControlSave(const MixerControl& control, const WCHAR* keyPath, const WCHAR* prefix, ULONG index) {
    if (!keyPath || !atPassiveLevel()) return;
    IndexedName name;
    if (const WCHAR* value = name(prefix, index, u"Mute")) registrySetLong(keyPath, value, storedByte(control.muteValue));
    if (const WCHAR* value = name(prefix, index, u"NotGang")) registrySetLong(keyPath, value, control.notGang);
    for (ULONG ch = 0; ch < kMixerChannelsPerControl; ++ch)
        if (const WCHAR* value = name(prefix, index, u"Volume", &ch))
            registrySetLong(keyPath, value, storedVolume(control.volumes[ch].current));
}

// Loads the whole layout or, on a version mismatch, none of it: then only loadedFromRegistry
// changes, to 0. If the level is too high or the path cannot be built, the function returns before
// it touches even that flag.
void mixerLayoutLoad(MixerControlLayout& layout, const WCHAR* parametersKeyPathWithBackslash, USHORT vendorId,
                     USHORT productId) {
    if (!atPassiveLevel()) return;
    KeUnicodeString path;
    if (!mixerLayoutKeyPath(path, parametersKeyPathWithBackslash, vendorId, productId)) return;
    const WCHAR* key = path.buffer();
    layout.loadedFromRegistry = 1;
    if (!mixerLayoutVersionMatches(key)) {
        layout.loadedFromRegistry = 0;
        path.free();
        return;
    }
    // The selections are bytes, so only the low 8 bits of the stored number are kept: 0x101 loads
    // as 1.
    layout.output.selection = static_cast<uint8_t>(registryGetLong(key, u"OutSelection", 0));
    layout.input.selection = static_cast<uint8_t>(registryGetLong(key, u"InSelection", 0));
    layout.syncSelection = static_cast<uint8_t>(registryGetLong(key, u"SyncSelection", 0));
    layout.monitor.selection = static_cast<uint8_t>(registryGetLong(key, u"MonitorSelection", 0));
    layout.monitoringAsioControlled = registryGetLong(key, u"InputMonitoringASIOControlled", 0);
    layout.monitoringOn = static_cast<uint8_t>(registryGetLong(key, u"InputMonitoringOn", 0));
    layout.routingAccess = registryGetLong(key, u"RoutingAccess", 0);
    for (const MixerGroupName& group : kMixerGroups)
        for (ULONG i = 0; i < kMixerControlsPerGroup; ++i)
            mixerControlLoad((layout.*group.group).controls[i], key, group.prefix, i);
    // `key` points into the path's buffer, so the path is freed only after the last read.
    path.free();
}

// Writes the layout under the key that mixerLayoutLoad builds from the same ids. Individual write
// results are not looked at, and a path that cannot be built means nothing is saved.
void mixerLayoutSave(const MixerControlLayout& layout, const WCHAR* parametersKeyPathWithBackslash, USHORT vendorId,
                     USHORT productId) {
    if (!atPassiveLevel()) return;
    KeUnicodeString path;
    if (!mixerLayoutKeyPath(path, parametersKeyPathWithBackslash, vendorId, productId)) return;
    const WCHAR* key = path.buffer();
    // Without a matching version mixerLayoutLoad would ignore everything written below.
    mixerLayoutWriteVersion(key);
    registrySetLong(key, u"OutSelection", storedByte(layout.output.selection));
    registrySetLong(key, u"InSelection", storedByte(layout.input.selection));
    registrySetLong(key, u"SyncSelection", storedByte(layout.syncSelection));
    registrySetLong(key, u"MonitorSelection", storedByte(layout.monitor.selection));
    registrySetLong(key, u"InputMonitoringASIOControlled", layout.monitoringAsioControlled);
    registrySetLong(key, u"InputMonitoringOn", storedByte(layout.monitoringOn));
    registrySetLong(key, u"RoutingAccess", layout.routingAccess);
    // Walks the same table as the load, so every control is stored under the name it is later read
    // from.
    for (const MixerGroupName& group : kMixerGroups)
        for (ULONG i = 0; i < kMixerControlsPerGroup; ++i)
            mixerControlSave((layout.*group.group).controls[i], key, group.prefix, i);
    path.free();
}
