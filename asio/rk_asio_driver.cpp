/*
 * Connects an ASIO host to the current device of an RKDeviceManager. The host calls init,
 * createBuffers and start; after that processBuffers runs doBufferSwitch, which reads inputs into
 * one half, calls the host and writes the same half's outputs. mSettings is shared by the host
 * calls and the streaming path, and work on the current device is done under DeviceManagerLock. A
 * change that makes the host's buffers unfit stops the stream and asks the host for a reset, and
 * start refuses while mResetPending is set.
 */
#include "asio/rk_asio_driver.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "asio/asio_log.h"
#include "asio/format_text.h"
#include "asio/rk_win_device.h"
#include "common/asio_driver_name.h"
#include "common/control_interface.h"
#include "common/launcher.h"
#include "common/product_table.h"
#include "common/rk_device_id.h"

// {8C0A6E3D-51F4-4B9A-9E27-3D61B0C4A7F2}
const CLSID CLSID_RKAsioDriver = {0x8c0a6e3d, 0x51f4, 0x4b9a, {0x9e, 0x27, 0x3d, 0x61, 0xb0, 0xc4, 0xa7, 0xf2}};

extern "C" int32_t lu_GetAsioDriverVersion() { return static_cast<int32_t>(RK_DRIVER_VERSION); }

namespace {

constexpr uint32_t kDefaultChannelCount = 2;
// Upper bound of host switches in one processBuffers call; frames beyond it wait for the next
// call.
constexpr int kSwitchesPerCall = 3;
// Each poll sleeps about 1 ms, so a host that never reports ready holds up a switch for roughly
// 100 ms or more.
constexpr int kOutputReadyPolls = 100;
constexpr const char* kNoHardware =
    "USB hardware not found. (It's disconnected or the USB-Driver is not available.)";
constexpr const char* kNoHardwareShort = "USB hardware not found.";

// A host's rate as the integer the device is asked for; false for a value
// that has none (NaN, infinite, below 1 or beyond 32 bits).
bool integerRate(ASIOSampleRate rate, uint32_t* out) {
    // Written as a negated range because comparisons with NaN are false, which makes NaN fail
    // here. The upper bound of 2^31 keeps the result positive in the int32_t casts made later. A
    // fraction is cut off: 44100.7 becomes 44100.
    if (!(rate >= 1.0 && rate < 2147483648.0)) return false;
    *out = static_cast<uint32_t>(rate);
    return true;
}

void copyName(char (&out)[256], const char* text) {
    out[0] = 0;
    if (text) {
        // strncpy adds no terminator when the text fills the space, hence the explicit one below.
        // A null text leaves an empty name.
        strncpy(out, text, sizeof out - 1);
        out[sizeof out - 1] = 0;
    }
}

RKDeviceId deviceId(const RKWinDevice* device) {
    uint16_t vendor = 0, product = 0, release = 0;
    device->usbIds(&vendor, &product, &release);
    RKDeviceId id;
    id.set(vendor, product, release);
    return id;
}

}  // namespace

void asioSettingsKeyPath(char* out, size_t size) {
    formatText(out, size, "SOFTWARE\\ASIO\\%s\\Settings", getAsioDriverName());
}

namespace {
const char* settingsKeyPath() {
    // Static so that the returned pointer outlives the call; each call writes the same buffer
    // again.
    static char path[128];
    asioSettingsKeyPath(path, sizeof path);
    return path;
}
}  // namespace

// Sets up defaults and the names and channel counts remembered in the registry without touching a
// device. init later replaces the settings with those of the device, if there is one.
RKAsioDriver::RKAsioDriver(IUnknown* outer)
    : CUnknown(getAsioDriverNameW(), outer, nullptr), mTimestampFilter(1), mSettingsRegistry(settingsKeyPath()) {
    asioLog("RKAsioDriver::RKAsioDriver\n");
    RKString text;
    mSettingsRegistry.getString("LastVendor", &text, "");
    copyName(mVendorName, text.c_str());
    RKString product;
    mSettingsRegistry.getString("LastProduct", &product, "");
    copyName(mProductName, product.c_str());

    mSettings.PerformanceMode = 4;
    mSettings.OutputWriteOffset = kInitialWriteOffset;
    mSettings.BufferSize = kInitialBufferSize;
    mSettings.PeriodCount = 2;
    mSettings.mStreamFormat = StreamFormat{kDefaultFrequency, kDefaultChannelCount, kDefaultChannelCount, 24, 24, 0};
    mSettings.mDeviceModeSettings.setDefaults();
    mSettingsRegistry.getDword("LastInputs", &mSettings.mStreamFormat.InChannels, kDefaultChannelCount);
    mSettingsRegistry.getDword("LastOutputs", &mSettings.mStreamFormat.OutChannels, kDefaultChannelCount);

    // Estimates that hold until updateLatencies reads real values from a device: a buffer of 256
    // frames gives 512 in and 256 out.
    mInputLatency = static_cast<int32_t>(2 * mSettings.BufferSize);
    mOutputLatency = static_cast<int32_t>(mSettings.BufferSize);
    // Only outputs need the spare buffer. An input channel beyond the set wraps to channel 0 in
    // createBuffers, while an output channel beyond it needs somewhere harmless to write.
    mOutputs.init(true);
    mInputs.init(false);
}

RKAsioDriver::~RKAsioDriver() {
    // Streaming ends before the buffers are freed, because a switch reads and writes them. The
    // manager goes last, since stop still calls it.
    stop();
    disposeBuffers();
    mInputs.release();
    mOutputs.release();
    delete mDeviceManager;  // closes every device
    mDeviceManager = nullptr;
}

RKAsioDriver* RKAsioDriver::createInstance(IUnknown* outer, HRESULT* result) {
    auto* driver = new (std::nothrow) RKAsioDriver(outer);
    // The result is written only on failure; on success the caller's value stays as it was.
    if (!driver && result) *result = E_OUTOFMEMORY;
    return driver;
}

HRESULT RKAsioDriver::NonDelegatingQueryInterface(REFIID iid, void** object) {
    // ASIO hosts pass the class id as the interface id too, so it is answered with the IASIO
    // pointer.
    if (iid == CLSID_RKAsioDriver) return getInterface(static_cast<IASIO*>(this), object);
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// The three IUnknown methods go to the owner, so that under COM aggregation identity and reference
// count belong to the outer object.
HRESULT RKAsioDriver::QueryInterface(REFIID iid, void** object) { return getOwner()->QueryInterface(iid, object); }
ULONG RKAsioDriver::AddRef() { return getOwner()->AddRef(); }
ULONG RKAsioDriver::Release() { return getOwner()->Release(); }

// --- IASIO ---------------------------------------------------------------

ASIOBool RKAsioDriver::init(void* sysHandle) {
    // Taken on every call, also a repeated one, so controlPanel uses the latest window.
    mHostWindow = static_cast<HWND>(sysHandle);
    if (mInitialised) return ASIOTrue;
    formatText(mErrorText, sizeof mErrorText, "%s", kNoHardware);
    if (!mDeviceManager) {
        // Its window is this thread's: the host pumps it here.
        mDeviceManager = new (std::nothrow) RKDeviceManager(&mManagerOwner);
        if (mDeviceManager) mDeviceManager->firstScan();
        formatText(mErrorText, sizeof mErrorText, "%s", kNoHardwareShort);
    }
    DeviceManagerLock hold(mDeviceManager);
    DeviceSettings read;
    RKWinDevice* device = currentDevice();
    // Three cases: a device that can be read supplies the settings; without a device the default
    // rate and the remembered channel counts apply; a device whose read fails leaves the present
    // settings alone.
    if (device && device->readStreamSettings(&read)) {
        mSettings = read;
    } else if (!device) {
        mSettings.mStreamFormat.Frequency = kDefaultFrequency;
        mSettingsRegistry.getDword("LastInputs", &mSettings.mStreamFormat.InChannels, kDefaultChannelCount);
        mSettingsRegistry.getDword("LastOutputs", &mSettings.mStreamFormat.OutChannels, kDefaultChannelCount);
    }
    // Saved so that a later run without hardware can offer the host the same channel counts.
    mSettingsRegistry.setDword("LastInputs", mSettings.mStreamFormat.InChannels);
    mSettingsRegistry.setDword("LastOutputs", mSettings.mStreamFormat.OutChannels);
    // Without notification: the host has passed no callbacks yet and asks through getLatencies.
    updateLatencies(false);
    mInitialised = true;
    return ASIOTrue;
}

void RKAsioDriver::getDriverName(char* name) {
    if (!name) return;
    memset(name, 0, 32);
    strncpy(name, getAsioDriverName(), 31);
    name[31] = 0;
}

int32_t RKAsioDriver::getDriverVersion() { return static_cast<int32_t>(RK_DRIVER_VERSION); }

void RKAsioDriver::getErrorMessage(char* text) {
    if (!text) return;
    // The host's buffer holds 124 bytes, so at most 123 characters and the terminator are written.
    size_t n = strnlen(mErrorText, 123);
    memcpy(text, mErrorText, n);
    text[n] = 0;
}

ASIOError RKAsioDriver::start() {
    mHostQueried = true;
    // Callbacks exist only after a successful createBuffers. A pending reset means the present
    // buffers no longer suit the device.
    if (!mCallbacks.load() || mResetPending) return ASE_NotPresent;
    // Lowered while the index and the filter are reset, so a switch that arrives meanwhile returns
    // early in doBufferSwitch.
    mStarted = false;
    mOutputReady = true;
    mBufferIndex = 0;
    mTimestampFilter.reset(static_cast<int32_t>(mSettings.BufferSize),
                           static_cast<int32_t>(mSettings.mStreamFormat.Frequency), mInputLatency);
    // Raised before the device starts, because doBufferSwitch drops switches for as long as this
    // is false.
    mStarted = true;
    startDevice(false);
    return ASE_OK;
}

ASIOError RKAsioDriver::stop() {
    // Cleared first, so a switch that begins from here on returns before it reaches the host.
    mStarted = false;
    if (mDeviceManager) mDeviceManager->stopStreaming();
    return ASE_OK;
}

ASIOError RKAsioDriver::getChannels(int32_t* inputs, int32_t* outputs) {
    int32_t in = static_cast<int32_t>(mSettings.mStreamFormat.InChannels);
    int32_t out = static_cast<int32_t>(mSettings.mStreamFormat.OutChannels);
    // Counts are rounded up to pairs: 1 input is reported as 2 and 3 outputs as 4. No outputs
    // become 2, whereas no inputs stay 0. createBuffers deals with the channels that this adds.
    if (out == 0) out = 2;
    in += in & 1;
    out += out & 1;
    if (inputs) *inputs = in;
    if (outputs) *outputs = out;
    return ASE_OK;
}

ASIOError RKAsioDriver::getLatencies(int32_t* input, int32_t* output) {
    if (input) *input = mInputLatency;
    if (output) *output = mOutputLatency;
    return ASE_OK;
}

ASIOError RKAsioDriver::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                      int32_t* granularity) {
    // Remembers that the host may now hold a buffer size, which makes setSampleRate request a
    // reset when that size changes.
    mHostQueried = true;
    int32_t frames = static_cast<int32_t>(mSettings.BufferSize);
    // All three sizes are equal, so the host has a single choice, and createBuffers refuses any
    // other size.
    for (int32_t* p : {minSize, maxSize, preferredSize})
        if (p) *p = frames;
    if (granularity) *granularity = 0;
    return ASE_OK;
}

ASIOError RKAsioDriver::canSampleRate(ASIOSampleRate rate) {
    uint32_t r = 0;
    if (!integerRate(rate, &r)) return ASE_NoClock;
    if (!mDeviceManager) return ASE_NoClock;
    DeviceManagerLock hold(mDeviceManager);
    RKWinDevice* device = currentDevice();
    // Without hardware only the default rate is accepted, the one init stores in that case.
    if (!device) return r == kDefaultFrequency ? ASE_OK : ASE_NoClock;
    if (!device->supportsRate(r)) return ASE_NoClock;
    // Some products are refused these two rates although the device itself reports them as
    // supported.
    if ((r == 32000 || r == 88200) && hasProductTrait(deviceId(device), ProductTrait::NoAsio32kAnd88k))
        return ASE_NoClock;
    return ASE_OK;
}

ASIOError RKAsioDriver::getSampleRate(ASIOSampleRate* rate) {
    if (rate) *rate = static_cast<double>(mSettings.mStreamFormat.Frequency);
    return ASE_OK;
}

// Applies a new rate and reads back what the device made of it. If buffer size or channels moved,
// the host is asked for a reset and the stream stays stopped; otherwise a running stream is
// started again. The present rate returns ASE_OK without touching the device.
ASIOError RKAsioDriver::setSampleRate(ASIOSampleRate rate) {
    uint32_t r = 0;
    bool valid = integerRate(rate, &r);
    asioLog("RKAsioDriver::setSampleRate :%d\n", valid ? static_cast<int>(r) : 0);
    if (!valid || static_cast<IASIO*>(this)->canSampleRate(rate) != ASE_OK) return ASE_NoClock;
    DeviceManagerLock hold(mDeviceManager);
    RKWinDevice* device = currentDevice();
    if (r != mSettings.mStreamFormat.Frequency) {
        if (!device) return ASE_NoClock;
        // Kept for comparison after the readback, since a new rate can bring a new buffer size,
        // channel count or latency with it.
        const DeviceSettings before = mSettings;
        mSettings.mStreamFormat.Frequency = r;
        bool changed = false;
        // Should no format be chosen, the device is asked for the rate in
        // the layout it runs.
        StreamFormat format = mSettings.mStreamFormat;
        device->chooseStreamFormat(r, &changed, &format, mSettingsRegistry);

        updateLatencies(true);
        // Read before stop, which clears the flag.
        const bool wasStarted = mStarted;
        static_cast<IASIO*>(this)->stop();
        mTimestampFilter.reset(static_cast<int32_t>(mSettings.BufferSize), static_cast<int32_t>(r), mInputLatency);

        DeviceSettings scratch = mSettings;
        device->setStreamFormat(format, mSettingsRegistry, &scratch);
        // Replaced only when the read succeeds; after a failed one mSettings keeps the requested
        // rate and the earlier sizes.
        if (device->readStreamSettings(&scratch)) mSettings = scratch;

        // Catches changes that chooseStreamFormat did not flag: if 256 frames have become 512, the
        // host's buffers no longer fit.
        if (mSettings.bufferSizeDiffers(before) || mSettings.channelsDiffer(before)) changed = true;
        bool latencyChanged = false;
        if (mSettings.latenciesDiffer(before)) {
            updateLatencies(true);
            latencyChanged = true;
        }
        // A host that has not yet asked for sizes, created buffers or started holds nothing
        // outdated, so no reset is needed.
        if ((changed || mSettings.getPerformanceMode() == 1) && mHostQueried) {
            mResetPending = true;
            requestReset();
        }
        if (!mResetPending && wasStarted) {
            static_cast<IASIO*>(this)->start();
            if (latencyChanged) updateLatencies(true);
        }
    }
    asioLog("EXIT RKAsioDriver::setSampleRate\n");
    return ASE_OK;
}

ASIOError RKAsioDriver::getClockSources(ASIOClockSource* clocks, int32_t* count) {
    if (!count) return ASE_InvalidParameter;
    // The count comes in as the room in the array and goes out as the number filled, here one. Its
    // index 0 is the only one setClockSource accepts.
    if (*count < 1 || !clocks) return ASE_InvalidParameter;
    memset(clocks, 0, sizeof *clocks);
    clocks->index = 0;
    // Minus one marks the clock as tied to no channel or group.
    clocks->associatedChannel = -1;
    clocks->associatedGroup = -1;
    clocks->isCurrentSource = ASIOTrue;
    strncpy(clocks->name, "Hardware", sizeof clocks->name - 1);
    *count = 1;
    return ASE_OK;
}

ASIOError RKAsioDriver::setClockSource(int32_t index) { return index == 0 ? ASE_OK : ASE_NotPresent; }

ASIOError RKAsioDriver::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) {
    ASIOTime time;
    // The filter takes a plain double to read and update, so the atomic is copied out and stored
    // back. callBufferSwitchTimeInfo shares this value, so a rate reported through one path counts
    // for the other.
    double lastRate = mLastReportedRate.load();
    mTimestampFilter.fillAsioTime(&time, &lastRate);
    mLastReportedRate = lastRate;
    if (position) *position = time.timeInfo.samplePosition;
    if (timeStamp) *timeStamp = time.timeInfo.systemTime;
    return ASE_OK;
}

bool RKAsioDriver::inActiveList(bool input, int32_t channel) const {
    const int32_t* list = input ? mActiveInputs : mActiveOutputs;
    int32_t n = input ? mActiveInputCount : mActiveOutputCount;
    for (int32_t i = 0; i < n; ++i)
        if (list[i] == channel) return true;
    return false;
}

ASIOError RKAsioDriver::getChannelInfo(ASIOChannelInfo* info) {
    if (!info) return ASE_InvalidParameter;
    int32_t inputs = 0, outputs = 0;
    static_cast<IASIO*>(this)->getChannels(&inputs, &outputs);
    const bool input = info->isInput != ASIOFalse;
    // Checked against the rounded counts of getChannels, so a device with one input also answers
    // for channel 1.
    if (info->channel < 0 || info->channel >= (input ? inputs : outputs)) return ASE_InvalidParameter;
    memset(info->name, 0, sizeof info->name);
    info->type = ASIOSTInt32LSB;
    info->channelGroup = 0;
    info->isActive = inActiveList(input, info->channel) ? ASIOTrue : ASIOFalse;
    // Names count from 1: input channel 0 is "In 1".
    formatText(info->name, sizeof info->name, "%s %d", input ? "In" : "Out", info->channel + 1);
    return ASE_OK;
}

// Sizes both sets, hands each record its two halves and only then publishes the callbacks. A
// refusal inside the loop goes through disposeBuffers, which leaves no active channels or
// callbacks behind.
ASIOError RKAsioDriver::createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t bufferSize,
                                      ASIOCallbacks* callbacks) {
    mHostQueried = true;
    int32_t available[2] = {0, 0};  // outputs, inputs
    static_cast<IASIO*>(this)->getChannels(&available[1], &available[0]);
    // Zeroed before the checks, so a refused call leaves no channel marked active.
    mActiveInputCount = 0;
    mActiveOutputCount = 0;
    int32_t frames = 0;
    static_cast<IASIO*>(this)->getBufferSize(nullptr, nullptr, &frames, nullptr);
    if (bufferSize != frames || count < 0 || (count > 0 && !infos)) return ASE_InvalidParameter;

    mSettings.BufferSize = static_cast<uint32_t>(bufferSize);
    DeviceManagerLock hold(mDeviceManager);
    if (RKWinDevice* device = currentDevice()) device->setCurrentFormat(mSettings);
    // The sets take the device's own counts, not the rounded ones. With 1 output the host sees 2:
    // channel 0 gets the real buffer and channel 1 the spare. Where the device count is 0, the
    // reported count is used.
    uint32_t inputs = mSettings.mStreamFormat.InChannels ? mSettings.mStreamFormat.InChannels
                                                          : static_cast<uint32_t>(available[1]);
    uint32_t outputs = mSettings.mStreamFormat.OutChannels ? mSettings.mStreamFormat.OutChannels
                                                            : static_cast<uint32_t>(available[0]);
    bool allocated = mInputs.resize(inputs, static_cast<uint32_t>(bufferSize), true);
    // resize stands left of the && so that the outputs are sized even when the inputs failed.
    allocated = mOutputs.resize(outputs, static_cast<uint32_t>(bufferSize), true) && allocated;

    for (int32_t i = 0; i < count; ++i) {
        ASIOBufferInfo& record = infos[i];
        const bool input = record.isInput != ASIOFalse;
        if (record.channelNum < 0) {
            static_cast<IASIO*>(this)->disposeBuffers();
            return ASE_InvalidParameter;
        }
        // A channel past the reported count does not fail the call: its record gets null buffers
        // and it is not listed as active.
        if (record.channelNum >= available[input ? 1 : 0]) {
            record.buffers[0] = record.buffers[1] = nullptr;
            continue;
        }
        int32_t* list = input ? mActiveInputs : mActiveOutputs;
        int32_t& active = input ? mActiveInputCount : mActiveOutputCount;
        // A repeated channel or more than the list holds is refused before
        // it is written.
        if (active >= available[input ? 1 : 0] || active >= static_cast<int32_t>(kMaxActiveChannels)) {
            static_cast<IASIO*>(this)->disposeBuffers();
            return ASE_InvalidParameter;
        }
        list[active++] = record.channelNum;
        const RKAsioBufferSet& set = input ? mInputs : mOutputs;
        // The last argument makes inputs wrap to channel 0; outputs get the spare buffer instead.
        record.buffers[0] = set.channelBuffer(0, record.channelNum, input);
        record.buffers[1] = set.channelBuffer(1, record.channelNum, input);
        if (!record.buffers[0] || !record.buffers[1]) {
            static_cast<IASIO*>(this)->disposeBuffers();
            // A missing buffer after a failed resize is reported as lack of memory, otherwise as a
            // bad request.
            return allocated ? ASE_InvalidParameter : ASE_NoMemory;
        }
    }

    mLastReportedRate = static_cast<double>(mSettings.mStreamFormat.Frequency);
    // The host is asked once here, and doBufferSwitch then relies on the stored answer at each
    // switch.
    mTimeInfoMode = callbacks && callbacks->asioMessage &&
                    callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
    // Stored after every record has its buffers, because this pointer is what allows start and the
    // switches to go ahead. updateLatencies also needs it to notify the host.
    mCallbacks = callbacks;
    updateLatencies(true);
    mTimestampFilter.reset(static_cast<int32_t>(mSettings.BufferSize),
                           static_cast<int32_t>(mSettings.mStreamFormat.Frequency), mInputLatency);
    return ASE_OK;
}

ASIOError RKAsioDriver::disposeBuffers() {
    // Stopped first, so no switch reads the callbacks once they are gone.
    static_cast<IASIO*>(this)->stop();
    mCallbacks = nullptr;
    mSwitchCallback = nullptr;
    mSwitchUserData = nullptr;
    // The sample memory stays allocated in both sets, so the next createBuffers can reuse it if it
    // is large enough.
    mActiveInputCount = 0;
    mActiveOutputCount = 0;
    return ASE_OK;
}

ASIOError RKAsioDriver::controlPanel() { return openControlPanel(mHostWindow) ? ASE_OK : ASE_HWMalfunction; }

ASIOError RKAsioDriver::future(int32_t selector, void* parameters) {
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        return ASE_NotPresent;
    case kAsioDisableTimeCodeRead:
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        // ASIO expects ASE_SUCCESS, not ASE_OK, as the positive answer from future.
        return ASE_SUCCESS;
    case kAsioSetInputMonitor: {
        auto* monitor = static_cast<const ASIOInputMonitor*>(parameters);
        DeviceManagerLock hold(mDeviceManager);
        RKWinDevice* device = currentDevice();
        if (!monitor || !device || !device->canInputMonitor()) return ASE_NotPresent;
        // Monitoring goes on only for a state of exactly ASIOTrue; other values turn it off.
        device->setInputMonitor(monitor->input, monitor->state == ASIOTrue);
        return ASE_SUCCESS;
    }
    case kAsioCanInputMonitor: {
        DeviceManagerLock hold(mDeviceManager);
        RKWinDevice* device = currentDevice();
        return device && device->canInputMonitor() ? ASE_SUCCESS : ASE_NotPresent;
    }
    case kAsioPrivateSetFormat:
        applyPrivateFormat(parameters);
        return ASE_SUCCESS;
    case kAsioPrivateCommand:
        return privateCommand(parameters);
    default:
        return ASE_NotPresent;
    }
}

// Finds out whether the host reports finished outputs. The first call only sets mOutputReadySeen
// and returns ASE_NotPresent. A later call made while doBufferSwitch has mOutputReady cleared
// turns the mode on, and from then on switches wait for the host's report.
ASIOError RKAsioDriver::outputReady() {
    if (mOutputReadyMode) {
        mOutputReady = true;
        return ASE_OK;
    }
    if (!mOutputReady && mOutputReadySeen) {
        mOutputReadyMode = true;
        mOutputReady = true;
        return ASE_OK;
    }
    mOutputReadySeen = true;
    mOutputReady = true;
    return ASE_NotPresent;
}

// --- The private selectors -------------------------------------------------

void RKAsioDriver::applyPrivateFormat(void*) { asioReportUnavailable("RKAsioDriver::applyPrivateFormat"); }

ASIOError RKAsioDriver::privateCommand(void*) {
    asioReportUnavailable("RKAsioDriver::privateCommand");
    return ASE_NotPresent;
}

// --- Streaming -----------------------------------------------------------

void RKAsioDriver::startDevice(bool clearNotification) {
    if (mDeviceManager) mDeviceManager->startStreaming(mSettings, clearNotification);
}

void RKAsioDriver::processBuffers(RKWinDevice* device, uint32_t availableFrames) {
    if (!device) return;
    // The library's switches per call; written once, so that a host thread
    // copying the settings meanwhile does not meet a store on every wake.
    if (mSettings.PeriodCount != kSwitchesPerCall) mSettings.PeriodCount = kSwitchesPerCall;
    const uint32_t frames = mSettings.BufferSize;
    // A size of 0 would pass the frame test every round and call the host three times for no
    // audio.
    if (frames == 0) return;
    int switches = 0;
    // With 256-frame buffers and 700 frames available, two switches use 512. The 188 left are too
    // few, so the device is asked again, and a third switch runs only if at least 256 are there by
    // now.
    while (switches < kSwitchesPerCall && availableFrames >= frames) {
        doBufferSwitch(device);
        ++switches;
        availableFrames -= frames;
        if (availableFrames < frames && switches < kSwitchesPerCall) availableFrames = device->availableFrames();
    }
}

void RKAsioDriver::doBufferSwitch(RKWinDevice* device) {
    // One read: disposeBuffers may clear the pointer meanwhile, but only
    // after it has stopped this thread's switches.
    const ASIOCallbacks* callbacks = mCallbacks.load();
    const RKSwitchCallback switchCallback = mSwitchCallback.load();
    // Either kind of callback is enough to run a switch; without both, or when stopped, no audio
    // is moved.
    if (!mStarted || (!callbacks && !switchCallback)) return;
    mTimestampFilter.advance();
    // In this mode the host may finish its outputs after its callback has returned, so its report
    // is awaited before the next switch. The wait is bounded, and the switch goes on when it runs
    // out.
    if (mOutputReadyMode)
        for (int i = 0; i < kOutputReadyPolls && !mOutputReady; ++i) Sleep(1);
    // Cleared before the host is called, so that a true value afterwards is its report for this
    // half.
    mOutputReady = false;
    // One copy for the whole switch: inputs, host call and outputs must all use the same half.
    const int32_t index = mBufferIndex;
    readInputs(device, index);
    // Only one callback runs per switch: time info first, then the private callback, then plain
    // bufferSwitch.
    if (mTimeInfoMode && callbacks && callbacks->bufferSwitchTimeInfo) {
        callBufferSwitchTimeInfo(callbacks, index);
    } else if (switchCallback) {
        switchCallback(mSwitchUserData.load(), index, 1);
    } else if (callbacks && callbacks->bufferSwitch) {
        callbacks->bufferSwitch(index, ASIOTrue);
    }
    // Without the mode, returning from the callback counts as finished, and writeOutputs needs the
    // flag to be set.
    if (!mOutputReadyMode) mOutputReady = true;
    writeOutputs(device, index);
    // Flipped last, so the halves alternate 0, 1, 0 from the 0 that start sets.
    mBufferIndex = 1 - index;
}

void RKAsioDriver::callBufferSwitchTimeInfo(const ASIOCallbacks* callbacks, int32_t index) {
    ASIOTime time;
    double lastRate = mLastReportedRate.load();
    mTimestampFilter.fillAsioTime(&time, &lastRate);
    mLastReportedRate = lastRate;
    // ASIOTrue tells the host it may process directly inside the callback.
    callbacks->bufferSwitchTimeInfo(&time, index, ASIOTrue);
}

void RKAsioDriver::readInputs(RKWinDevice* device, int32_t index) {
    if (!device) return;
    // Without inputs nothing is copied, but the read still moves the
    // client's input position on by a buffer: the driver's triggers and the
    // available frames count from it.
    const bool inputs = mInputs.channels() != 0 && mSettings.mStreamFormat.InChannels != 0;
    device->readInput(inputs ? mInputs.scratch() : nullptr, inputs ? mInputs.channels() : 0,
                      inputs ? mInputs.frames() : mSettings.BufferSize);
    // Must follow the read, which has just filled the scratch buffer with this switch's samples.
    if (inputs) mInputs.deinterleave(index);
}

void RKAsioDriver::writeOutputs(RKWinDevice* device, int32_t index) {
    // An unset flag means the host has not finished this half, so it is not sent.
    if (!device || !mOutputReady || mSettings.mStreamFormat.OutChannels == 0) return;
    // Overwrites the outputs' own scratch buffer. The sample count is not needed, as channels and
    // frames are passed on separately.
    const int32_t* interleaved = mOutputs.interleaveOutput(index, nullptr);
    if (!interleaved) return;
    device->writeOutput(interleaved, mOutputs.channels(), mOutputs.frames(), mSettings.OutputWriteOffset);
}

// --- Latencies, resets, device changes -------------------------------------

void RKAsioDriver::updateLatencies(bool notify) {
    // Starts from the present values, so without a device or a successful read nothing counts as
    // changed.
    int32_t input = mInputLatency;
    int32_t output = mOutputLatency;
    DeviceSettings read;
    // setSampleRate already holds this lock when it calls here, so the lock has to nest within one
    // thread.
    DeviceManagerLock hold(mDeviceManager);
    if (RKWinDevice* device = currentDevice(); device && device->readStreamSettings(&read)) {
        input = static_cast<int32_t>(read.InputLatency);
        output = static_cast<int32_t>(read.OutputLatency);
    }
    const bool changed = input != mInputLatency || output != mOutputLatency;
    mInputLatency = input;
    mOutputLatency = output;
    const ASIOCallbacks* callbacks = mCallbacks.load();
    // The message is sent only on a real change that is to be notified. An answer of 0 means the
    // host does not handle it, and a reset is requested to make it read the latencies again.
    if (changed && notify && callbacks && callbacks->asioMessage &&
        callbacks->asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr) == 0)
        requestReset();
}

void RKAsioDriver::requestReset() {
    // Only passes the request on; the host does the rebuilding. Without callbacks the request is
    // dropped.
    const ASIOCallbacks* callbacks = mCallbacks.load();
    if (callbacks && callbacks->asioMessage) callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

void RKAsioDriver::onDeviceChanged() {
    DeviceManagerLock hold(mDeviceManager);
    // With no device the names and settings stay as they were, so the last known hardware is still
    // remembered.
    if (RKWinDevice* device = currentDevice()) {
        const DeviceSettings before = mSettings;
        copyName(mVendorName, device->vendorName().c_str());
        copyName(mProductName, device->productName().c_str());
        mSettingsRegistry.setString("LastVendor", mVendorName);
        mSettingsRegistry.setString("LastProduct", mProductName);
        DeviceSettings read;
        if (device->readStreamSettings(&read)) mSettings = read;
        // Before init the host has been told no format, so a difference then needs neither a stop
        // nor a reset.
        if (mInitialised && (mSettings.channelsDiffer(before) || mSettings.bufferSizeDiffers(before) ||
                             mSettings.mStreamFormat.Frequency != before.mStreamFormat.Frequency)) {
            static_cast<IASIO*>(this)->stop();
            requestReset();
        }
    }
    // Done with or without a device, so that the filter matches whatever mSettings now holds.
    mTimestampFilter.reset(static_cast<int32_t>(mSettings.BufferSize),
                           static_cast<int32_t>(mSettings.mStreamFormat.Frequency), mInputLatency);
}

// Brings the device in line with mStarted. When the device is gone, stop also clears that flag, so
// hardware that returns does not stream until the host calls start again.
void RKAsioDriver::syncStreaming() {
    DeviceManagerLock hold(mDeviceManager);
    if (currentDevice() && mStarted)
        startDevice(false);
    else
        static_cast<IASIO*>(this)->stop();
}

void RKAsioDriver::onSampleRateChanged(RKWinDevice* device, uint32_t rate) {
    const ASIOCallbacks* callbacks = mCallbacks.load();
    DeviceManagerLock hold(mDeviceManager);
    // Reports from a device other than the current one are ignored. Without a sampleRateDidChange
    // callback nothing is stored either, and mSettings keeps the old rate.
    if (!device || device != currentDevice() || !callbacks || !callbacks->sampleRateDidChange) return;
    mSettings.mStreamFormat.Frequency = rate;
    // Starts from the format the device has, so only the rate differs in what is handed back to
    // it.
    StreamFormat format = device->currentFormat();
    format.Frequency = rate;
    DeviceSettings withRate{};
    withRate.mStreamFormat = format;
    device->setCurrentFormat(withRate);
    // Called last, so a host that asks getSampleRate from inside the callback already gets the new
    // rate.
    callbacks->sampleRateDidChange(static_cast<double>(rate));
}
