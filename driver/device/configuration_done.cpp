// Configuration done: after select configuration has bound the pipes, the
// chosen stream format becomes what the streaming engine needs (wire
// description, converters, post-processor, pools) and the product start-up
// requests are sent. PASSIVE_LEVEL, under the dispatch mutex, with
// streaming stopped or suspended.
#include "common/rk_device_id.h"
#include "driver/descriptors/usb_interface.h"
#include "driver/descriptors/usb_pipe.h"
#include "driver/device/mode_conditions.h"
#include "driver/device/product_start_requests.h"
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"
#include "driver/device/usb_control.h"

namespace {

// Wire channel counts of the products whose wire differs from what clients
// see; the first row of the product whose condition holds applies.
struct HardwareChannels {
    ProductKey product;
    ModeCondition condition;
    const char* log;
    int in;  // kKeep: the stream format's count
    int out;
};
constexpr int kKeep = -1;
constexpr HardwareChannels kHardwareChannels[] = {
    {PROD_MORLA_KM246, ModeCondition::Km246StereoMix, "...mKm2xxData.isStereoMixMode()\n", 2, 2},
    {PROD_MORLA_KM246, ModeCondition::Km246SixOut, "...mKm2xxData.is6ChannelOutMode()\n", 4, 6},
    {PROD_MORLA_KM246, ModeCondition::Always, "...mKm2xxData 4 ChannelOutMode\n", 6, 4},
    {PROD_MORLA_KH500, ModeCondition::StereoMixWord, "...StereoMixMode\n", 2, 2},
    {PROD_MORLA_KH500, ModeCondition::Always, "...4/4 Mode\n", 4, 4},
    {PROD_MORLA_KM810, ModeCondition::StereoMixWord, "...KM810 StereoMixMode\n", 2, 2},
    {PROD_MORLA_KM810, ModeCondition::Always, "...mKm2xxData 6/2 Mode\n", 6, 2},
    {PROD_ORVANE_VERDANT, ModeCondition::RateAtLeast176400, "...4 channel out only\n", kKeep, 4},
};

// Mute off on feature unit 0x12 of the one product that starts muted.
constexpr USHORT kMuteControl = 0x0100;
constexpr USHORT kFeatureUnit12 = 0x1200;

}  // namespace

void RKDevice::applyHardwareChannels(uint32_t& inHw, uint32_t& outHw) const {
    const RKDeviceId id = deviceId();
    for (const HardwareChannels& row : kHardwareChannels) {
        if (!id.is(row.product) || !holds(*this, row.condition)) continue;
        DbgPrint("%s", row.log);
        if (row.in != kKeep) inHw = static_cast<uint32_t>(row.in);
        if (row.out != kKeep) outHw = static_cast<uint32_t>(row.out);
        return;
    }
}

void RKDevice::configurationDone(CHAR) {
    mSettings.mDeviceModeSettings.mDigitalInputRate = 0;
    DbgPrint("RKDevice::configurationDone\n");
    updateQvInputSelector(nullptr, false);
    writeSyncMode();
    if (hasHardwareFailure()) return;

    reportUnavailable("RKDevice::WM8776Load");
    selectIdleAlternates();
    const StreamFormat& format = mSettings.mStreamFormat;
    DbgPrint("RKDevice::configurationDone in:%d/%d out:%d/%d\n", format.InChannels, format.InResolution,
             format.OutChannels, format.OutResolution);
    reportUnavailable("RKDevice::resendStereoMixWord");
    if (hasTrait(ProductTrait::VendorProtocolFamily)) reportUnavailable("RKDevice::km2xxMixerEff_WRITE");

    uint32_t inHw = format.InChannels;
    uint32_t outHw = format.OutChannels;
    applyHardwareChannels(inHw, outHw);
    mDeviceData.mIns.initHardware(format.InChannels, inHw, format.InResolution);
    mDeviceData.mOuts.initHardware(format.OutChannels, outHw, format.OutResolution);

    chooseIsoOutEncoder();
    chooseInputPostprocessor();
    chooseIsoInDecoder();

    USBPipe* in = mIsocIn.m_pcInPipeIsoc;
    USBPipe* out = mIsocOut.m_pcOutPipe;
    mIsocIn.mInPool.bindPipe(in && in->isIsoInData() ? in : nullptr);
    mIsocOut.mOutPool.bindPipe(out && out->isIsoOutData() ? out : nullptr);
    mFeedback.mFeedbackPool.bindPipe(mFeedback.m_pcInPipeFeedback);
    mKeepAlive.mKeepAlivePool.bindPipe(mKeepAlive.m_pcOutPipeKeepAlive);
    if (mBulkIn.m_pcInPipeBulk || mBulkOut.m_pcOutPipeBulk) reportUnavailable("RKDevice::initBulkTransfers");
    if (hasTrait(ProductTrait::ClassUnmuteAndOutputMode) && m_pcControlInterface) {
        UCHAR unmuted = 0;
        classSetCur(*this, kMuteControl, kFeatureUnit12, &unmuted, sizeof unmuted);
    }
    configureMixerLayout();
    if (hasTrait(ProductTrait::RateSentAgainAtConfiguration)) {
        const uint32_t rate = mSettings.mStreamFormat.Frequency;
        mSettings.mStreamFormat.Frequency = 0;
        changeSampleRate(rate);
    }
    if (m_pcHidInterface) m_pcInPipeInterrupt = m_pcHidInterface->findInterruptInPipe();
    reportUnavailable("QV::configure");
    // The register byte is written again by the setter, which compares it
    // with the stored one; the byte is kept until that setter exists.
    setCpldByte(VeyCPLDByte);
    refreshGeometryAndNotify();
    if (StreamingSuspended) {
        StreamingSuspended = 0;
        startStreaming();
    }
}
