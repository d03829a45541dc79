// Interface and format choice: which configuration, interfaces and alternate
// settings the device uses and which stream format it can run, from the
// descriptor tree, the product tables below and the requested stream format.
// Runs at PASSIVE_LEVEL under the dispatch mutex with streaming stopped or
// suspended (configure-device, select configuration).
#include "common/alternate_search.h"
#include "common/product_table.h"
#include "driver/descriptors/usb_configuration.h"
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"
#include "driver/frame/kernel_device.h"

namespace {

// Product tables.

constexpr uint8_t kQuadInputInterface = 10;
constexpr uint32_t kQuadInputChannels = 4;

// Where the last-resort descending search starts for a product without a
// channel layout in the product table.
constexpr uint32_t kDescendingDefault = 8;

// Formats tried after the search for the request found nothing; rate 0
// keeps the requested rate.
struct RetryFormat {
    // One resolution serves both directions. Rows are matched by product, so their order matters
    // only between rows of the same product.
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

// The values go out as rate, input channels, input bits, output channels, output bits; each text
// passed in needs five integer fields in that order.
void logFormat(const char* text, const StreamTry& f) {
    DbgPrint(text, f.rate, f.inChannels, f.inBits, f.outChannels, f.outBits);
}

StreamTry workingOf(const StreamFormat& format) {
    return {format.Frequency, format.InChannels, format.OutChannels, format.InResolution, format.OutResolution};
}

// A count of the product's channel override; 0 keeps the count, and
// onlyZero replaces only a count of 0.
void applyCount(uint32_t& count, uint8_t value, bool onlyZero) {
    // With onlyZero and a value of 8, a count of 2 stays 2 and a count of 0 becomes 8.
    if (value == 0 || (onlyZero && count != 0)) return;
    count = value;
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

// The rules run from weakest to strongest: layout defaults for unset counts, the product's
// override for the bus speed, then the counts held in mDeviceSpecific. The override also changes
// the stored format at once; the other two change only the working copy, which
// findInterfacesInConfig writes back after its searches.
void RKDevice::applyProductChannelRules(StreamTry& working) {
    const bool hs = isHighSpeed();
    StreamFormat& format = getStreamFormat();
    const ProductNumbers& numbers = mProduct.numbers;
    if (hs && hasTrait(ProductTrait::LayoutDefaultsAtHighSpeed)) {
        if (working.inChannels == 0) working.inChannels = numbers.layout.in;
        if (working.outChannels == 0) working.outChannels = numbers.layout.out;
    }
    const ChannelPair override = hs ? numbers.highSpeedChannels : numbers.fullSpeedChannels;
    if (override.in || override.out) {
        const bool onlyZero = hs && hasTrait(ProductTrait::OverrideOnlyUnsetAtHighSpeed);
        // Working and stored counts are tested separately. With onlyZero, a working count already
        // filled from the layout stays, while a stored 0 still takes the override.
        for (auto* f : {&working.inChannels, &format.InChannels}) applyCount(*f, override.in, onlyZero);
        for (auto* f : {&working.outChannels, &format.OutChannels}) applyCount(*f, override.out, onlyZero);
        // An override for one direction is enough to set both directions to 24 bits.
        working.inBits = working.outBits = kFullResolution;
        format.InResolution = format.OutResolution = kFullResolution;
    }
    const uint32_t forcedIn = mDeviceSpecific.getInputChannels();
    const uint32_t forcedOut = mDeviceSpecific.getOutputChannels();
    // One forced count replaces both: 8 inputs and 0 outputs make the first try ask for no output
    // at all, even if the request had some.
    if (forcedIn > 0 || forcedOut > 0) {
        working.inBits = working.outBits = kFullResolution;
        working.inChannels = forcedIn;
        working.outChannels = forcedOut;
    }
}

// Each matching row is only a starting point: tryFindInterfaces runs its own fallback sequence
// from it, so a success may carry another rate, resolution or channel count than the row. The
// caller's format is overwritten even when no row succeeds.
bool RKDevice::searchRetryFormats(USBInterface** in, USBInterface** out, StreamTry& working) {
    const RKDeviceId id = deviceId();
    for (const RetryFormat& row : kRetryFormats) {
        if (!id.is(row.product)) continue;
        working = {row.rate ? row.rate : working.rate, row.in, row.out, row.bits, row.bits};
        if (tryFindInterfaces(in, out, working)) return true;
    }
    return false;
}

// Outputs step down fastest. A layout of 4 in and 2 out is tried as 4/2, 4/0, 2/2, 2/0 and 0/2. An
// odd start stays odd, so 5 goes to 3 and 1 and never reaches 0.
bool RKDevice::searchDescending(USBInterface** in, USBInterface** out, StreamTry& working) {
    const ChannelPair layout = mProduct.numbers.layout;
    const bool hasLayout = layout.in || layout.out;
    const uint32_t startIn = hasLayout ? layout.in : kDescendingDefault;
    const uint32_t startOut = hasLayout ? layout.out : kDescendingDefault;
    // The counters are signed so that stepping below 0 ends the loops; an unsigned count would
    // wrap to a huge value and go on.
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

// Returns false only when the device is being removed or no configuration exists. True does not
// mean that a format was found: callers have to look at the interface pointers, which the searches
// leave null when nothing matched.
bool RKDevice::findInterfacesInConfig() {
    DbgPrint("RKDevice::findInterfacesInConfig\n");
    if (m_cKernelDevice && (m_cKernelDevice->m_bSurpriseRemovalCalled || m_cKernelDevice->m_bRemoving)) {
        DbgPrint("...leave device removal in progress\n");
        return false;
    }
    StreamFormat& format = getStreamFormat();
    logFormat("findInterfacesInConfig0 fr:%d in:%d/%d out:%d/%d\n", workingOf(format));

    if (hasTrait(ProductTrait::SecondConfiguration)) {
        DbgPrint("VENDOR_QUILSTAD -  use config #1\n");
        // This writes the stored format, not a copy, so the chosen index outlasts the call. If the
        // device has no such configuration, the step below falls back to index 0 and stores that.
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
    // These products use the interface numbered one below the one found, so 4 becomes 3. Number 0
    // has nothing below it; the pointer is then null and the search below takes over.
    if (m_pcMidiInterface && hasTrait(ProductTrait::SplitMidi)) {
        const uint8_t number = m_pcMidiInterface->number();
        m_pcMidiInterface = number ? configuration->findInterface(static_cast<uint8_t>(number - 1)) : nullptr;
    }
    if (!m_pcMidiInterface) {
        m_pcMidiInterface = configuration->findVendorSpecificInterface();
        if (!m_pcMidiInterface && (isBulkStreamingDevice() || hasTrait(ProductTrait::MidiOnInterfaceZero)))
            m_pcMidiInterface = configuration->findAlternateSetting(0, 1);
    }
    logInterface("m_pcMidiInterface:%p\n", m_pcMidiInterface);
    m_pcControlInterface = configuration->findAudioControlInterface();
    logInterface("m_pcControlInterface:%p\n", m_pcControlInterface);
    m_pcHidInterface = configuration->findHidInterface();

    // From here to the searches the two pointers hold candidates, not the final choice. Later
    // assignments win over earlier ones, and the search by class fills only what is still null,
    // including a fixed interface that wasn't there.
    m_pcInInterface = m_pcOutInterface = nullptr;
    if (hasTrait(ProductTrait::SplitMidi) && format.InChannels == kQuadInputChannels)
        m_pcInInterface = configuration->findInterface(kQuadInputInterface);
    if (isBulkStreamingDevice() || isMixedIsoBulkDevice()) {
        m_pcOutInterface = configuration->findInterface(0);
        m_pcInInterface = configuration->findInterface(1);
    }
    if (hasTrait(ProductTrait::SwappedStreamingInterfaces)) {
        DbgPrint("assign interfaces for VENDOR_QUILSTAD,PROD_QUILSTAD_FIELD_BOX\n");
        m_pcInInterface = configuration->findInterface(0);
        m_pcOutInterface = configuration->findInterface(1);
    }
    if (!m_pcInInterface) m_pcInInterface = configuration->findAudioStreamingInInterface();
    if (!m_pcOutInterface) m_pcOutInterface = configuration->findAudioStreamingOutInterface();
    logInterface("m_pcInInterface:%p\n", m_pcInInterface);
    logInterface("m_pcOutInterface:%p\n", m_pcOutInterface);

    // The searches work on this copy and overwrite it with every attempt; the stored format takes
    // the result once, at the end.
    StreamTry working = workingOf(format);
    logFormat("findInterfacesInConfig1 fr:%d in:%d/%d out:%d/%d\n", working);
    // This has to come before the channel rules: a count set to 2 here no longer counts as unset
    // there.
    if (hasTrait(ProductTrait::StereoWhenUnset)) {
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
    // Each wider search runs only if the one before it failed. All three read the candidate
    // interfaces from the members, so those must stay in place until the last one is done.
    if (!found) found = searchRetryFormats(&in, &out, working);
    if (!found) found = searchDescending(&in, &out, working);

    // The result is stored even when nothing was found; the stored format is then the last one
    // tried, not the request.
    format.Frequency = working.rate;
    format.InChannels = working.inChannels;
    format.OutChannels = working.outChannels;
    format.InResolution = working.inBits;
    format.OutResolution = working.outBits;
    DbgPrint("FindInterfaces(%d) fr:%d in:%d/%d out:%d/%d\n", found, working.rate, working.inChannels, working.inBits,
             working.outChannels, working.outBits);

    // The candidates give way to the alternate settings that were chosen, null for a direction
    // that isn't used.
    m_pcInInterface = in;
    m_pcOutInterface = out;
    // This replaces the input after the search and whatever its outcome; the format stored above
    // is not worked out again.
    if (hasTrait(ProductTrait::FixedInputInterface)) m_pcInInterface = configuration->findAlternateSetting(1, 1);
    if (hasTrait(ProductTrait::NoMidi) || (isFirmwareProtocolDevice() && !isQvMidiDevice() && !isQvOnMidiInterface()))
        m_pcMidiInterface = nullptr;
    reportUnavailable("QV::attach");
    // The pipe is looked up in the chosen output alternate, so this has to follow the assignment
    // of m_pcOutInterface.
    if (isBulkStreamingDevice() && m_pcOutInterface) {
        mKeepAlive.m_pcOutPipeKeepAlive = m_pcOutInterface->findIsoOutPipeInRange(4, 4);
        DbgPrint("m_pcOutPipeKeepAlive is %p\n", mKeepAlive.m_pcOutPipeKeepAlive);
    }
    return true;
}

// Tries the request and then each fallback until one fits the candidate interfaces. On success the
// format is the one that fits, which may differ from the request; on failure it is the last one
// tried and both alternates are null.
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
        // Too many channels are not cut down to the limit: that try simply fails. Of the
        // fallbacks, only the first, with 2 inputs and 2 outputs, doesn't reuse the requested
        // counts.
        if (fits && haveIn && t.inChannels > 0)
            in = m_pcInInterface->findAlternateForFormat(t.rate, t.inChannels, t.inBits, id);
        if (fits && haveOut && t.outChannels > 0)
            out = m_pcOutInterface->findAlternateForFormat(t.rate, t.outChannels, t.outBits, id);
        // Each direction that has an interface must find an alternate, unless 0 channels were
        // asked of it: 0 in and 2 out succeeds with an output alone. With no interface in either
        // direction the first try that fits succeeds, with both alternates null.
        const bool success = fits && ((haveIn && in && !haveOut) || (!haveIn && haveOut && out) ||
                                      (haveIn && haveOut && in && out) || (!haveIn && !haveOut) ||
                                      (t.inChannels == 0 && out) || (t.outChannels == 0 && in));
        if (success) {
            format = t;
            // A direction without an interface is reported as empty. A request of 2/2 at 24 bits
            // on a device with only an output comes back as 0 inputs of 0 bits and 2 outputs of
            // 24.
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
    // The streaming part goes first; on its own it leaves the control, HID and MIDI interfaces
    // selected.
    clearStreamingSelection();
    m_pcControlInterface = m_pcHidInterface = m_pcMidiInterface = nullptr;
}

// The abort has to come first because abortInterruptIn does nothing once m_pcInPipeInterrupt is
// null. Nothing may return between holdPasses and releasePasses, or the hold would stay.
void RKDevice::clearStreamingSelection() {
    // Reads waiting on the interrupt pipe end before its handle goes.
    abortInterruptIn();
    // The service thread reads the pipes during its pass: none runs while
    // they are cleared, and the next one finds them cleared.
    mBank.holdPasses();
    mSelectedConfiguration = nullptr;
    m_pcInInterface = m_pcOutInterface = nullptr;
    mBulkIn.m_pcInPipeBulk = mBulkOut.m_pcOutPipeBulk = mIsocIn.m_pcInPipeIsoc = mFeedback.m_pcInPipeFeedback = nullptr;
    mKeepAlive.m_pcOutPipeKeepAlive = mIsocOut.m_pcOutPipe = m_pcInPipeInterrupt = nullptr;
    mBank.releasePasses();
}
