// Interface and format choice: which configuration, interfaces and alternate
// settings the device uses and which stream format it can run, from the
// descriptor tree, the product tables below and the requested stream format.
// Runs at PASSIVE_LEVEL under the dispatch mutex with streaming stopped or
// suspended (configure-device, select configuration).
#include <span>

#include "common/alternate_search.h"
#include "common/rk_device_id.h"
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"
#include "driver/descriptors/usb_configuration.h"
#include "driver/frame/kernel_device.h"

namespace {

// Product tables.

// Without a MIDI-streaming or vendor interface, MIDI rides on alternate 1 of
// interface 0 (as for every vendor bulk device).
constexpr ProductKey kMidiOnInterfaceZero[] = {
    PROD_MORLA_P01,  PROD_MORLA_P05,  PROD_MORLA_P02,  PROD_MORLA_KM104, PROD_MORLA_P03,  PROD_MORLA_P07,
    PROD_MORLA_P08,  PROD_MORLA_KM400, PROD_MORLA_P06, PROD_HARLIX_P09,  PROD_HARLIX_P01, PROD_HARLIX_P05,
    PROD_HARLIX_P02, PROD_HARLIX_P07, PROD_HARLIX_P06, PROD_HARLIX_P08,  PROD_HARLIX_P03, PROD_V18_P01,
    PROD_V13_P03,    PROD_V18_P02,    PROD_V27_P05,    PROD_V27_P03,     PROD_V27_P04,    PROD_ORVANE_P05,
    PROD_ORVANE_P02, PROD_V08_P01,
};
// The MIDI data pipes sit on the interface before the MIDI-streaming one;
// a four-channel input is interface 10.
constexpr ProductKey kSplitMidi[] = {PROD_V27_P01, PROD_V27_P02};
constexpr uint8_t kQuadInputInterface = 10;
constexpr uint32_t kQuadInputChannels = 4;
// Input always on alternate 1 of interface 1.
constexpr ProductKey kFixedInput[] = {
    PROD_HARLIX_P04, PROD_HARLIX_P09, PROD_HARLIX_P01, PROD_HARLIX_P05, PROD_HARLIX_P02, PROD_HARLIX_P07,
    PROD_HARLIX_P06, PROD_HARLIX_P08, PROD_HARLIX_P03, PROD_V18_P01,    PROD_V13_P03,    PROD_V18_P02,
};

// The channel layout a product runs: where the last-resort descending
// search starts (kDescendingDefault each way for a product without a row)
// and, where the row says so, the counts a high-speed device takes for a
// direction its stream format leaves at 0.
struct ChannelLayout {
    std::span<const ProductKey> products;
    uint32_t in;
    uint32_t out;
    bool highSpeedDefault;
};
constexpr ProductKey kLayout16x8[] = {PROD_V20_VEY, PROD_ORVANE_P01};
constexpr ProductKey kLayout6x6[] = {PROD_ORVANE_P14, PROD_SORVEL_P02, PROD_V39_P03};
constexpr ProductKey kLayout4x4[] = {PROD_SORVEL_P01, PROD_V39_P02};
constexpr ProductKey kLayout6x4[] = {PROD_SORVEL_P04, PROD_SORVEL_P08, PROD_SORVEL_P11};
constexpr ProductKey kLayout2x10[] = {PROD_SORVEL_P05};
constexpr ProductKey kLayout16x16[] = {PROD_ORVANE_VARSO_k64_USB, PROD_ORVANE_P19};
constexpr ProductKey kLayout2x2[] = {PROD_ORVANE_P15, PROD_V40_P01};
constexpr ProductKey kLayout8x16[] = {PROD_ORVANE_P16};
constexpr ProductKey kLayout8x8[] = {PROD_ORVANE_P23, PROD_ORVANE_P22};
constexpr ProductKey kLayout16x2[] = {PROD_ORVANE_P21};
constexpr ProductKey kLayout8x10[] = {PROD_ORVANE_TARN_VALE_ZEPH_2D};
constexpr ProductKey kLayout10x10[] = {PROD_ORVANE_TARN_VALE_ZEPH_4D, PROD_ORVANE_TARN_VALE_ZEPH_DX};
constexpr ProductKey kLayout2x4[] = {PROD_V22_P01};
constexpr ChannelLayout kChannelLayouts[] = {
    {kLayout16x8, 16, 8, true},   {kLayout6x6, 6, 6, true},     {kLayout4x4, 4, 4, true},
    {kLayout6x4, 6, 4, true},     {kLayout2x10, 2, 10, true},   {kLayout16x16, 16, 16, true},
    {kLayout2x2, 2, 2, true},     {kLayout8x16, 8, 16, true},   {kLayout8x8, 8, 8, true},
    {kLayout16x2, 16, 2, true},   {kLayout8x10, 8, 10, true},   {kLayout10x10, 10, 10, true},
    {kLayout2x4, 2, 4, false},
};
constexpr uint32_t kDescendingDefault = 8;

// Channel counts the products run, applied in row order to the working
// format and the stream format, with 24 bits each way. kKeep leaves a count;
// onlyZeroAtHighSpeed applies the high-speed counts only to a count of 0.
constexpr int kKeep = -1;
struct ChannelOverride {
    std::span<const ProductKey> products;
    int hsIn, hsOut, fsIn, fsOut;
    bool onlyZeroAtHighSpeed;
};
constexpr ProductKey kOverrideStereo[] = {PROD_MORLA_P01, PROD_MORLA_P05};
constexpr ProductKey kOverrideQuad[] = {PROD_MORLA_P02,  PROD_MORLA_KM104, PROD_HARLIX_P04, PROD_HARLIX_P09,
                                        PROD_HARLIX_P01, PROD_HARLIX_P05,  PROD_HARLIX_P02, PROD_HARLIX_P07,
                                        PROD_HARLIX_P06, PROD_HARLIX_P08,  PROD_HARLIX_P03, PROD_V18_P01,
                                        PROD_V13_P03,    PROD_V18_P02,     PROD_V08_P01};
constexpr ProductKey kOverrideStereoInput[] = {PROD_HARLIX_P05, PROD_HARLIX_P09, PROD_HARLIX_P02, PROD_HARLIX_P01,
                                               PROD_HARLIX_P07};
constexpr ProductKey kOverride6x4[] = {PROD_ORVANE_P05, PROD_MORLA_KM400, PROD_ORVANE_P07, PROD_ORVANE_P03};
constexpr ProductKey kOverrideStereoOnly[] = {PROD_ORVANE_P04, PROD_ORVANE_P18};
constexpr ProductKey kOverride8x8[] = {PROD_ORVANE_P06};
constexpr ProductKey kOverride6x6[] = {PROD_ORVANE_VERDANT};
constexpr ProductKey kOverride4x4[] = {PROD_V42_P01};
constexpr ProductKey kOverrideV27P05[] = {PROD_V27_P05};
constexpr ProductKey kOverrideV27P03[] = {PROD_V27_P03};
constexpr ProductKey kOverrideV27P04[] = {PROD_V27_P04};
constexpr ProductKey kOverride16x4[] = {PROD_MORLA_P03, PROD_MORLA_P07, PROD_MORLA_P06};
constexpr ProductKey kOverrideP02[] = {PROD_ORVANE_P02};
constexpr ProductKey kOverrideP04[] = {PROD_MORLA_P04};
constexpr ProductKey kOverrideP08[] = {PROD_MORLA_P08};
constexpr ChannelOverride kChannelOverrides[] = {
    {kOverrideStereo, 2, 2, 2, 2, false},
    {kOverrideQuad, 4, 4, 2, 2, false},
    {kOverrideStereoInput, 2, kKeep, 2, kKeep, false},
    {kOverride6x4, 6, 4, 2, 2, false},
    {kOverrideStereoOnly, 2, 2, 2, 2, false},
    {kOverride8x8, 8, 8, 2, 2, false},
    {kOverride6x6, 6, 6, 2, 2, false},
    {kOverride4x4, 4, 4, 2, 2, false},
    {kOverrideV27P05, 2, 2, 2, 2, false},
    {kOverrideV27P03, 6, 4, 2, 2, false},
    {kOverrideV27P04, 10, 4, 2, 2, false},
    {kOverride16x4, 16, 4, 2, 2, false},
    {kOverrideP02, 16, 4, 2, 2, true},
    {kOverrideP04, 16, 2, 2, 2, false},
    {kOverrideP08, 2, 4, 2, 2, false},
};

// Formats tried after the search for the request found nothing; rate 0
// keeps the requested rate.
struct RetryFormat {
    ProductKey product;
    uint32_t rate, in, out, bits;
};
constexpr RetryFormat kRetryFormats[] = {
    {PROD_V20_P06, 0, 2, 4, 16},
    {PROD_V20_VEY, 44100, 16, 8, 24},
    {PROD_ORVANE_P19, 44100, 16, 16, 24},
    {PROD_ORVANE_P23, 44100, 8, 8, 24},
    {PROD_ORVANE_P22, 48000, 8, 8, 24},
    {PROD_ORVANE_P21, 44100, 16, 2, 24},
    {PROD_ORVANE_TARN_VALE_ZEPH_2D, 44100, 8, 10, 24},
    {PROD_ORVANE_TARN_VALE_ZEPH_4D, 44100, 10, 10, 24},
    {PROD_ORVANE_TARN_VALE_ZEPH_DX, 44100, 10, 10, 24},
    {PROD_V39_P02, 44100, 4, 4, 24},
    {PROD_SORVEL_P13, 44100, 4, 4, 16},
    {PROD_V40_P01, 44100, 2, 2, 24},
    {PROD_ORVANE_P14, 44100, 6, 6, 24},
    {PROD_V39_P03, 44100, 6, 6, 24},
    {PROD_ORVANE_VARSO_k64_USB, 96000, 16, 16, 24},
    {PROD_ORVANE_P01, 44100, 16, 8, 24},
    {PROD_SORVEL_P01, 96000, 4, 4, 24},
    {PROD_SORVEL_P02, 44100, 6, 6, 24},
    {PROD_SORVEL_P04, 44100, 6, 4, 24},
    {PROD_SORVEL_P08, 44100, 6, 4, 24},
    {PROD_SORVEL_P11, 44100, 6, 4, 24},
    {PROD_SORVEL_P05, 44100, 2, 10, 24},
    {PROD_ORVANE_P15, 44100, 2, 2, 24},
    {PROD_ORVANE_P16, 44100, 8, 16, 24},
    {PROD_V22_P01, 44100, 2, 4, 32},
};

constexpr uint32_t kDescendingRate = 44100;
constexpr uint32_t kDescendingBits = 16;

constexpr uint32_t kFullResolution = 24;

void logFormat(const char* text, const StreamTry& f) {
    DbgPrint(text, f.rate, f.inChannels, f.inBits, f.outChannels, f.outBits);
}

StreamTry workingOf(const StreamFormat& format) {
    return {format.Frequency, format.InChannels, format.OutChannels, format.InResolution, format.OutResolution};
}

void applyCount(uint32_t& count, int value, bool onlyZero) {
    if (value == kKeep || (onlyZero && count != 0)) return;
    count = static_cast<uint32_t>(value);
}

const ChannelLayout* channelLayoutOf(const RKDeviceId& id) {
    for (const ChannelLayout& row : kChannelLayouts)
        if (id.isAnyOf(row.products)) return &row;
    return nullptr;
}

}  // namespace

void RKDevice::logInterface(const char* label, const USBInterface* interface) const {
    DbgPrint(label, interface);
    if (!interface) return;
    DbgPrint("m_uNumber: %d\n", interface->number());
    DbgPrint("mNumAlternate: %d\n", interface->alternateSetting());
    DbgPrint("m_uNumEndpoints: %d\n", interface->numEndpoints());
    DbgPrint("m_uClass: %d\n", interface->interfaceClass());
    DbgPrint("m_uSubclass: %d\n", interface->interfaceSubclass());
    DbgPrint("m_uProtocol: %d\n", interface->interfaceProtocol());
    DbgPrint("m_uStringIndex: %d\n", interface->stringIndex());
}

void RKDevice::applyProductChannelRules(StreamTry& working) {
    const RKDeviceId id = deviceId();
    const bool hs = isHighSpeed();
    StreamFormat& format = getStreamFormat();
    const ChannelLayout* layout = channelLayoutOf(id);
    if (hs && layout && layout->highSpeedDefault) {
        if (working.inChannels == 0) working.inChannels = layout->in;
        if (working.outChannels == 0) working.outChannels = layout->out;
    }
    for (const ChannelOverride& row : kChannelOverrides) {
        if (!id.isAnyOf(row.products)) continue;
        const bool onlyZero = hs && row.onlyZeroAtHighSpeed;
        for (auto* f : {&working.inChannels, &format.InChannels}) applyCount(*f, hs ? row.hsIn : row.fsIn, onlyZero);
        for (auto* f : {&working.outChannels, &format.OutChannels})
            applyCount(*f, hs ? row.hsOut : row.fsOut, onlyZero);
        working.inBits = working.outBits = kFullResolution;
        format.InResolution = format.OutResolution = kFullResolution;
    }
    const uint32_t forcedIn = mDeviceSpecific.getInputChannels();
    const uint32_t forcedOut = mDeviceSpecific.getOutputChannels();
    if (forcedIn > 0 || forcedOut > 0) {
        working.inBits = working.outBits = kFullResolution;
        working.inChannels = forcedIn;
        working.outChannels = forcedOut;
    }
}

bool RKDevice::searchRetryFormats(USBInterface** in, USBInterface** out, StreamTry& working) {
    const RKDeviceId id = deviceId();
    for (const RetryFormat& row : kRetryFormats) {
        if (!id.is(row.product)) continue;
        working = {row.rate ? row.rate : working.rate, row.in, row.out, row.bits, row.bits};
        if (tryFindInterfaces(in, out, working)) return true;
    }
    return false;
}

bool RKDevice::searchDescending(USBInterface** in, USBInterface** out, StreamTry& working) {
    const ChannelLayout* layout = channelLayoutOf(deviceId());
    const uint32_t startIn = layout ? layout->in : kDescendingDefault;
    const uint32_t startOut = layout ? layout->out : kDescendingDefault;
    for (int i = static_cast<int>(startIn); i >= 0; i -= 2) {
        for (int o = static_cast<int>(startOut); o >= 0; o -= 2) {
            if (i == 0 && o == 0) continue;
            working = {kDescendingRate, static_cast<uint32_t>(i), static_cast<uint32_t>(o), kDescendingBits,
                       kDescendingBits};
            if (tryFindInterfaces(in, out, working)) return true;
        }
    }
    return false;
}

bool RKDevice::findInterfacesInConfig() {
    DbgPrint("RKDevice::findInterfacesInConfig\n");
    if (m_cKernelDevice && (m_cKernelDevice->m_bSurpriseRemovalCalled || m_cKernelDevice->m_bRemoving)) {
        DbgPrint("...leave device removal in progress\n");
        return false;
    }
    StreamFormat& format = getStreamFormat();
    logFormat("findInterfacesInConfig0 fr:%d in:%d/%d out:%d/%d\n", workingOf(format));
    const RKDeviceId id = deviceId();

    if (id.is(PROD_QUILSTAD_FIELD_BOX)) {
        DbgPrint("VENDOR_QUILSTAD -  use config #1\n");
        format.uConfiguration = 1;
    }
    USBConfiguration* configuration = configurationAt(static_cast<int>(format.uConfiguration));
    DbgPrint("getConfigurationDescriptor(%d) returned:%p\n", format.uConfiguration, configuration);
    if (!configuration) {
        configuration = configurationAt(0);
        format.uConfiguration = 0;
        DbgPrint("changed channels.uConfiguration to:%d\n", format.uConfiguration);
        if (!configuration) return false;
    }
    DbgPrint("m_uNumInterfaces: %d\n", configuration->numInterfaces());
    DbgPrint("m_uConfigurationValue: %d\n", configuration->configurationValue());
    DbgPrint("m_uConfiguration: %d\n", configuration->configurationString());
    DbgPrint("m_uAttributes: %d\n", configuration->attributes());
    DbgPrint("m_uMaxPower: %d\n", configuration->maxPower());

    m_pcMidiInterface = configuration->findMidiStreamingInterface();
    if (m_pcMidiInterface && id.isAnyOf(kSplitMidi)) {
        const uint8_t number = m_pcMidiInterface->number();
        m_pcMidiInterface = number ? configuration->findInterface(static_cast<uint8_t>(number - 1)) : nullptr;
    }
    if (!m_pcMidiInterface) {
        m_pcMidiInterface = configuration->findVendorSpecificInterface();
        if (!m_pcMidiInterface && (isBulkStreamingDevice() || id.isAnyOf(kMidiOnInterfaceZero)))
            m_pcMidiInterface = configuration->findAlternateSetting(0, 1);
    }
    logInterface("m_pcMidiInterface:%p\n", m_pcMidiInterface);
    m_pcControlInterface = configuration->findAudioControlInterface();
    logInterface("m_pcControlInterface:%p\n", m_pcControlInterface);
    m_pcHidInterface = configuration->findHidInterface();

    m_pcInInterface = m_pcOutInterface = nullptr;
    if (id.isAnyOf(kSplitMidi) && format.InChannels == kQuadInputChannels)
        m_pcInInterface = configuration->findInterface(kQuadInputInterface);
    if (isBulkStreamingDevice() || isMixedIsoBulkDevice()) {
        m_pcOutInterface = configuration->findInterface(0);
        m_pcInInterface = configuration->findInterface(1);
    }
    if (id.is(PROD_QUILSTAD_FIELD_BOX)) {
        DbgPrint("assign interfaces for VENDOR_QUILSTAD,PROD_QUILSTAD_FIELD_BOX\n");
        m_pcInInterface = configuration->findInterface(0);
        m_pcOutInterface = configuration->findInterface(1);
    }
    if (!m_pcInInterface) m_pcInInterface = configuration->findAudioStreamingInInterface();
    if (!m_pcOutInterface) m_pcOutInterface = configuration->findAudioStreamingOutInterface();
    logInterface("m_pcInInterface:%p\n", m_pcInInterface);
    logInterface("m_pcOutInterface:%p\n", m_pcOutInterface);

    StreamTry working = workingOf(format);
    logFormat("findInterfacesInConfig1 fr:%d in:%d/%d out:%d/%d\n", working);
    if (id.is(PROD_QUILSTAD_FIELD_BOX)) {
        if (working.inChannels == 0) working.inChannels = 2;
        if (working.outChannels == 0) working.outChannels = 2;
        logFormat("findInterfacesInConfig1 fr:%d in:%d/%d out:%d/%d\n", working);
    }
    applyProductChannelRules(working);

    USBInterface* in = nullptr;
    USBInterface* out = nullptr;
    logFormat("tryFindInterfaces fr:%d in:%d/%d out:%d/%d\n", working);
    bool found = tryFindInterfaces(&in, &out, working);
    DbgPrint("tryFindInterfaces(%d) fr:%d in:%d/%d out:%d/%d\n", found, working.rate, working.inChannels, working.inBits,
             working.outChannels, working.outBits);
    if (!found) found = searchRetryFormats(&in, &out, working);
    if (!found) found = searchDescending(&in, &out, working);

    format.Frequency = working.rate;
    format.InChannels = working.inChannels;
    format.OutChannels = working.outChannels;
    format.InResolution = working.inBits;
    format.OutResolution = working.outBits;
    DbgPrint("FindInterfaces(%d) fr:%d in:%d/%d out:%d/%d\n", found, working.rate, working.inChannels, working.inBits,
             working.outChannels, working.outBits);

    m_pcInInterface = in;
    m_pcOutInterface = out;
    if (id.isAnyOf(kFixedInput)) m_pcInInterface = configuration->findAlternateSetting(1, 1);
    if (id.is(PROD_QUILSTAD_FIELD_BOX) || (isFirmwareProtocolDevice() && !isQvMidiDevice() && !isQvOnMidiInterface()))
        m_pcMidiInterface = nullptr;
    reportUnavailable("QV::attach");
    if (isBulkStreamingDevice() && m_pcOutInterface) {
        m_pcOutPipeKeepAlive = m_pcOutInterface->findIsoOutPipeInRange(4, 4);
        DbgPrint("m_pcOutPipeKeepAlive is %p\n", m_pcOutPipeKeepAlive);
    }
    return true;
}

bool RKDevice::tryFindInterfaces(USBInterface** inAlternate, USBInterface** outAlternate, StreamTry& format) {
    const RKDeviceId id = deviceId();
    FormatFallback fallback(format);
    for (;;) {
        const StreamTry& t = fallback.current();
        USBInterface* in = nullptr;
        USBInterface* out = nullptr;
        const bool haveIn = m_pcInInterface != nullptr;
        const bool haveOut = m_pcOutInterface != nullptr;
        // More channels than a ring or frame holds are never chosen.
        const bool fits = t.inChannels <= kMaxStreamChannels && t.outChannels <= kMaxStreamChannels;
        if (fits && haveIn && t.inChannels > 0)
            in = m_pcInInterface->findAlternateForFormat(t.rate, t.inChannels, t.inBits, id);
        if (fits && haveOut && t.outChannels > 0)
            out = m_pcOutInterface->findAlternateForFormat(t.rate, t.outChannels, t.outBits, id);
        const bool success = fits && ((haveIn && in && !haveOut) || (!haveIn && haveOut && out) ||
                                      (haveIn && haveOut && in && out) || (!haveIn && !haveOut) ||
                                      (t.inChannels == 0 && out) || (t.outChannels == 0 && in));
        if (success) {
            format = t;
            if (!haveIn && !in && format.inChannels) format.inChannels = format.inBits = 0;
            if (!haveOut && !out && format.outChannels) format.outChannels = format.outBits = 0;
            *inAlternate = in;
            *outAlternate = out;
            return true;
        }
        if (!fallback.advance()) {
            format = fallback.current();
            *inAlternate = *outAlternate = nullptr;
            return false;
        }
    }
}

void RKDevice::clearInterfaces() {
    reportUnavailable("QV::detach");
    clearStreamingSelection();
    m_pcControlInterface = m_pcHidInterface = m_pcMidiInterface = nullptr;
}

void RKDevice::clearStreamingSelection() {
    mSelectedConfiguration = nullptr;
    m_pcInInterface = m_pcOutInterface = nullptr;
    m_pcInPipeBulk = m_pcOutPipeBulk = m_pcInPipeIsoc = m_pcInPipeFeedback = nullptr;
    m_pcOutPipeKeepAlive = m_pcOutPipe = m_pcInPipeInterrupt = nullptr;
}
