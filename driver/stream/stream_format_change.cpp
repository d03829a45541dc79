// Applying a new stream format and changing the rate in place: the format
// request of a client, the rate change without reconfiguration, the pipes'
// transfer sizes, the frame pattern, the docking product's rate sequence and
// the streaming and idle alternate settings. PASSIVE_LEVEL under the
// dispatch mutex, streaming stopped or suspended.
#include "common/bytes_per_sample.h"
#include "common/rk_device_id.h"
#include "driver/descriptors/usb_interface.h"
#include "driver/descriptors/usb_pipe.h"
#include "driver/device/product_start_requests.h"
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"
#include "driver/device/usb_control.h"
#include "driver/frame/kernel_device.h"

namespace {

struct FramesPerMs {
    uint32_t rate;
    uint32_t frames;
};
// Each row leaves headroom above the nominal frames per millisecond: 44.1 becomes 46, 48 becomes
// 50 and 192 becomes 196.
constexpr FramesPerMs kFramesPerMs[] = {{32000, 34},  {44100, 46},  {48000, 50},  {64000, 66},  {88200, 90},
                                        {96000, 98},  {128000, 132}, {176400, 180}, {192000, 196}};


constexpr UCHAR kV24AlternateRequest = 1;
constexpr USHORT kV24AlternateIndex = 6;
constexpr UCHAR kV24Streaming = 3;
constexpr UCHAR kV24Idle = 0;

constexpr USHORT kDockitInputGroupIndex = 0x0500;
constexpr UCHAR kDockitDigitalSelection = 2;

// MIDI forwarding of the MIDI child is held around a reconfiguration; the
// forwarding pool comes with the MIDI child's client interface, and until
// then nothing is forwarded that could be held.
void holdMidiForwarding(RKKernelDevice*) { reportUnavailable("RKKernelDevice::holdMidiForwarding"); }
void releaseMidiForwarding(RKKernelDevice*) { reportUnavailable("RKKernelDevice::releaseMidiForwarding"); }

// Used twice by setCurrentConfig: to see whether anything changed, and, against a copy of the
// current format with the new rate, whether only the rate did.
bool sameFormat(const StreamFormat& a, const StreamFormat& b) {
    return a.Frequency == b.Frequency && a.InResolution == b.InResolution && a.OutResolution == b.OutResolution &&
           a.InChannels == b.InChannels && a.OutChannels == b.OutChannels && a.uConfiguration == b.uConfiguration;
}

// A direction without channels is never refused, whatever its resolution says.
bool resolutionRefused(uint32_t channels, uint32_t bits) { return channels != 0 && bytesPerSample(bits) == 0; }

}  // namespace

// The caller's format is edited in place, so it sees the adjusted rate and resolutions even when
// the request ends early.
void RKDevice::setCurrentConfig(StreamFormat& format) {
    StreamFormat& current = getStreamFormat();
    // A direction without channels takes the current resolution, so a stray value there does not
    // count as a change.
    if (format.InChannels == 0) format.InResolution = current.InResolution;
    if (format.OutChannels == 0) format.OutResolution = current.OutResolution;
    const bool takesMeasuredRate =
        (isFirmwareProtocolDevice() && !isLenientInputDevice()) || hasTrait(ProductTrait::MeasuredRate);
    const uint32_t measured = mSettings.mDeviceModeSettings.mDigitalInputRate;
    // For these products a nonzero measured rate replaces the requested one: with 48000 measured,
    // a request for 44100 goes on as 48000.
    if (takesMeasuredRate && measured && measured != format.Frequency) format.Frequency = measured;

    if (sameFormat(format, current)) return;
    StreamFormat rateOnly = current;
    rateOnly.Frequency = format.Frequency;
    const bool onlyRateChanged = sameFormat(format, rateOnly);

    // Done after the comparisons, which needed the current resolutions. From here an unused
    // direction carries the resolution of the other one.
    if (format.InChannels == 0) format.InResolution = format.OutResolution;
    if (format.OutChannels == 0) format.OutResolution = format.InResolution;
    // Refused before anything is touched, so the running stream and the saved settings stay as
    // they were.
    if (resolutionRefused(format.InChannels, format.InResolution) ||
        resolutionRefused(format.OutChannels, format.OutResolution))
        return;

    // Records whether the stream was running before stopStreaming is called. While this is set,
    // rtsPrepareService turns every service pass away.
    StreamingSuspended = m_bStreamingStarted;
    stopStreaming(true);
    // current refers to the live format, so the comparison has to come before the assignment below
    // overwrites it.
    const bool sameConfiguration = format.uConfiguration == current.uConfiguration;
    current = format;
    saveSettings();

    RKKernelDevice* kd = m_cKernelDevice;
    // With the same configuration, a pure rate change is made in place where the product allows
    // it, and any other change restarts the device. A new configuration, or a product with the
    // ReconfiguredAtEveryFormat trait, goes on to the reset below.
    if (sameConfiguration && !hasTrait(ProductTrait::ReconfiguredAtEveryFormat)) {
        if (onlyRateChanged && hasTrait(ProductTrait::RateChangedInPlace)) {
            // Zeroed only after saveSettings has run; changeSampleRate stores the rate again once
            // the pipes are sized.
            current.Frequency = 0;
            changeSampleRate(format.Frequency);
            // No restart follows on this path, so the suspension is lifted here.
            StreamingSuspended = 0;
            return;
        }
        DbgPrint("------------ CALLING RESTART DEVICE\n");
        mStartedOnce = 0;
        if (!kd) return;
        holdMidiForwarding(kd);
        kd->restartDevice();
        releaseMidiForwarding(kd);
        return;
    }
    if (!hasTrait(ProductTrait::StartedOnceKept)) mStartedOnce = 0;
    if (!kd) return;
    holdMidiForwarding(kd);
    if (hasTrait(ProductTrait::DeconfiguredAtFormatChange)) kd->deconfigure();
    kd->resetAndReconfigure();
    releaseMidiForwarding(kd);
}

// A rate missing from the table gives 0, which setPipeMaxTransfer turns into a transfer size of 0
// bytes.
uint32_t isocFramesPerMs(uint32_t rate) {
    for (const FramesPerMs& row : kFramesPerMs)
        if (row.rate == rate) return row.frames;
    return 0;
}

bool RKDevice::changeSampleRate(uint32_t rate) {
    const bool inSized = setPipeMaxTransfer(mIsocIn.m_pcInPipeIsoc, rate);
    const bool outSized = setPipeMaxTransfer(mIsocOut.m_pcOutPipe, rate);
    if (!inSized || !outSized) {
        setPipeMaxTransfer(mIsocIn.m_pcInPipeIsoc, 0);
        setPipeMaxTransfer(mIsocOut.m_pcOutPipe, 0);
        return false;
    }
    // Has to precede initFramePattern, which takes its rate from the stream format and not from an
    // argument.
    getStreamFormat().Frequency = rate;
    // A code of 0 means there is no clock code to write for this rate.
    if (const UCHAR code = clockCodeForRate(rate)) writeClockCode(code);
    if (m_cKernelDevice) {
        m_cKernelDevice->setSamplingFrequency(mIsocIn.m_pcInPipeIsoc, mBulkIn.m_pcInPipeBulk, rate, mDeviceSpecific);
        m_cKernelDevice->setSamplingFrequency(mIsocOut.m_pcOutPipe, mBulkOut.m_pcOutPipeBulk, rate, mDeviceSpecific);
    }
    initFramePattern();
    return true;
}

bool RKDevice::setPipeMaxTransfer(USBPipe* pipe, uint32_t rate) {
    // A missing pipe counts as success, so a device with only one direction can still change its
    // rate.
    if (!pipe || pipe->maxPacketsOnly()) return true;
    // Rate 0 asks for the size at the current stream rate.
    if (rate == 0) rate = getStreamFormat().Frequency;
    AlternateSummary summary = {};
    if (const USBInterface* alternate = pipe->owner()) alternate->summarizeFormat(summary, deviceId(), 0);
    // At 48000 with 3 bytes per sample and 2 channels this is 50 x 3 x 2 = 300 bytes. With 8
    // channels it would be 1200, which a pipe with 1024-byte packets cuts to 1024.
    ULONG bytes = isocFramesPerMs(rate) * bytesPerSample(summary.format.bitResolution) * summary.format.channels;
    if (bytes > pipe->maxPacketSize()) bytes = pipe->maxPacketSize();
    // The kernel device applies the size when there is one; otherwise it is only stored in the
    // pipe object.
    if (m_cKernelDevice)
        m_cKernelDevice->setPipeMaxTransferSize(pipe, bytes);
    else
        pipe->setMaxTransferSize(bytes);
    return true;
}

// The pattern depends on the rate, the channel setup and the bus speed, so it has to be built
// again after any of them changes.
void RKDevice::initFramePattern() {
    mFramePattern.initFromDevIO(getStreamFormat().Frequency, mDeviceData.mIns, mDeviceData.mOuts, isHighSpeed(),
                                deviceId());
}

void RKDevice::setFrequencySpecial() {
    if (!hasTrait(ProductTrait::DockRateSequence) || !m_cKernelDevice) return;
    if (mMixerControlLayout.input.selection == kDockitDigitalSelection) {
        UCHAR value = kDockitDigitalSelection;
        classSetCur(*this, 0, kDockitInputGroupIndex, &value, sizeof value);
    }
    const uint32_t rate = getStreamFormat().Frequency;
    RKKernelDevice* kd = m_cKernelDevice;
    // Each direction is set twice. At 44100 the second call sends 0 when the sync selection is
    // digital, and 44100 again otherwise.
    const uint32_t second = mMixerControlLayout.syncSelection == kDockitDigitalSelection ? 0 : rate;
    kd->setSamplingFrequency(mIsocIn.m_pcInPipeIsoc, mBulkIn.m_pcInPipeBulk, rate, mDeviceSpecific);
    kd->setSamplingFrequency(mIsocIn.m_pcInPipeIsoc, mBulkIn.m_pcInPipeBulk, second, mDeviceSpecific);
    kd->setSamplingFrequency(mIsocOut.m_pcOutPipe, mBulkOut.m_pcOutPipeBulk, rate, mDeviceSpecific);
    kd->setSamplingFrequency(mIsocOut.m_pcOutPipe, mBulkOut.m_pcOutPipeBulk, second, mDeviceSpecific);
}

namespace {

// Input is switched before output, and products with the vendor trait then also get a one-byte
// request carrying 3 for streaming or 0 for idle. Without a kernel device nothing is sent.
void selectAlternates(RKDevice& device, bool streaming) {
    RKKernelDevice* kd = device.m_cKernelDevice;
    if (!kd) return;
    kd->selectInterfaceAlternate(streaming, device.m_pcInInterface, device.mIsocIn.m_pcInPipeIsoc);
    kd->selectInterfaceAlternate(streaming, device.m_pcOutInterface, device.mIsocOut.m_pcOutPipe);
    if (!device.hasTrait(ProductTrait::VendorAlternateRequest)) return;
    UCHAR value = streaming ? kV24Streaming : kV24Idle;
    ULONG length = sizeof value;
    deviceRequest(kd, kRequestHostToDevice, kRequestTypeVendor, kRecipientInterface, kV24AlternateRequest, 0,
                  kV24AlternateIndex, &value, &length, false, kDefaultRequestRetries, false);
}

}  // namespace

void RKDevice::selectStreamingAlternates() { selectAlternates(*this, true); }

void RKDevice::selectIdleAlternates() { selectAlternates(*this, false); }
