// Starting a stream: the first-start steps of a configuration, the product
// requests, the running machinery with the processing mode chosen from the
// bound pipes, and the first requests. PASSIVE_LEVEL under the kernel
// device's dispatch mutex (attach requests, configuration done, the work
// thread), except that startStream is also the resume after a device write.
#include <cstring>

#include "common/client_shared_memory.h"
#include "common/device_settings.h"
#include "common/rk_device_id.h"
#include "driver/device/product_start_requests.h"
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"

namespace {

constexpr LONG kMetersAlwaysOnCount = 1000;
constexpr LONG kSettleBeforeStartMs = 300;

constexpr ULONG kFirstRequestLead = 4;
constexpr int kInitialFeedbackRequests = 9;
constexpr int kInitialInputRequests = 9;
constexpr int kInitialOutputRequests = 3;

constexpr ULONG kStartSmallestBuffer = 1024;
constexpr ULONG kStartMsPerRequest = 5;
constexpr ULONG kBulkOutMsPerRequest = 2;
constexpr ULONG kStartFramesAhead = 10;
constexpr ULONG kStartBlocksPerSecond = 4410;
constexpr ULONG kBlocksPerSecondDivisor = 10;

}  // namespace

void RKDevice::startStreaming() {
    DbgPrint("RKDevice::startStreaming\n");
    if (m_bStreamingStarted || StreamingSuspended) return;
    const RKDeviceId id = deviceId();
    if (hasTrait(ProductTrait::DockRateSequence)) setFrequencySpecial();
    if (hasTrait(ProductTrait::FirstStartEveryTime)) mStartedOnce = 0;
    if (id.is(PROD_SORVEL_PYROND_QCUBE44)) DbgPrint("*** VENDOR_SORVEL,PROD_SORVEL_PYROND_QCUBE44\n");

    const uint32_t rate = getStreamFormat().Frequency;
    if (!mStartedOnce) {
        mStartedOnce = 1;
        setPipeMaxTransfer(mIsocIn.m_pcInPipeIsoc, rate);
        setPipeMaxTransfer(mIsocOut.m_pcOutPipe, rate);
        if (const UCHAR code = clockCodeForRate(rate)) writeClockCode(code);
        if (hasTrait(ProductTrait::DockRateSequence)) {
            setFrequencySpecial();
        } else if (m_cKernelDevice) {
            DbgPrint("*** SETFREQ IN :%d\n", rate);
            m_cKernelDevice->setSamplingFrequency(mIsocIn.m_pcInPipeIsoc, mBulkIn.m_pcInPipeBulk, rate,
                                                  mDeviceSpecific);
            DbgPrint("*** SETFREQ OUT :%d\n", rate);
            m_cKernelDevice->setSamplingFrequency(mIsocOut.m_pcOutPipe, mBulkOut.m_pcOutPipeBulk, rate,
                                                  mDeviceSpecific);
        }
    }
    sendProductStartRequests(*this);
    if (hasTrait(ProductTrait::MetersAlwaysOn)) mLevelInfoExCount = kMetersAlwaysOnCount;
    if (hasTrait(ProductTrait::SettleBeforeStart)) waitMs(kSettleBeforeStartMs);
    writeSpdifChannelStatus();
    initFramePattern();
    startStream();
}

void RKDevice::startStream() {
    DbgPrint("USB: start stream\n");
    if (!mpDriverSM) return;
    AudioSM* ring = mpDriverSM->inputRing();
    ring->clearSamples();
    memset(mInputPeaks, 0, sizeof mInputPeaks);
    memset(mOutputPeaks, 0, sizeof mOutputPeaks);
    memset(mPanelSnapshots, 0, sizeof mPanelSnapshots);
    mPanelSnapshotIndex = 0;
    // The KM2xx gain rows come with the matrix mixer.
    StreamingSuspended = 0;
    if (!mpDMAAudioInBuffer) {
        DbgPrint("mpDMAAudioInBuffer is NULL\n");
        return;
    }
    const StreamFormat& format = getStreamFormat();
    if (isFirmwareProtocolDevice() && m_cKernelDevice) {
        m_cKernelDevice->setSamplingFrequency(mIsocIn.m_pcInPipeIsoc, mBulkIn.m_pcInPipeBulk, format.Frequency,
                                              mDeviceSpecific);
        m_cKernelDevice->setSamplingFrequency(mIsocOut.m_pcOutPipe, mBulkOut.m_pcOutPipeBulk, format.Frequency,
                                              mDeviceSpecific);
    }

    {
        KeSpinLockHold hold(mStreamFilesLock);
        for (int i = 0; i < mStreamFiles.count(); ++i) {
            auto* file = static_cast<RKDeviceFile*>(mStreamFiles.get(i));
            if (!file->m_bIsFileReady) continue;
            file->m_bIsFileReady = 0;
            file->setFramePosIn(kClientNotAttached);
        }
    }

    mSmallestBuffer = kStartSmallestBuffer;
    mMsPerRequest = kStartMsPerRequest;
    mFramesAhead = kStartFramesAhead;
    mRtsLastFrame = mRtsOutPos = mLastBulkOutFrame = mLastBulkOutSequence = 0;
    // The driver's own copy of the ring's geometry and positions is set here
    // and is what every later write indexes with.
    ring->init(format.InChannels, static_cast<int32_t>(format.Frequency), mpDriverSM->inputState());
    mAttachPending = 1;
    mBulkIn.mBulkInSequence = mBulkOut.mBulkOutSequence = 1;
    mIsocIn.mInSequence = mIsocOut.mOutSequence = mFeedback.mFeedbackSequence = mKeepAlive.mKeepAliveSequence = 1;
    mIsocIn.mQuilstadFrameCounter = 0;
    stcNotify(STC_STREAM_STARTED, format.Frequency);
    computeBufferGeometry(mSettings, mDeviceSpecific);

    {
        KeSpinLockHold hold(mStreamFilesLock);
        for (int i = 0; i < mStreamFiles.count(); ++i)
            static_cast<RKDeviceFile*>(mStreamFiles.get(i))->initClientAudio();
    }

    // A rate the frame table does not list sizes the isochronous pipes to
    // nothing: such a format is refused, never started with empty requests.
    if ((mIsocIn.m_pcInPipeIsoc || mIsocOut.m_pcOutPipe) && isocFramesPerMs(format.Frequency) == 0) {
        DbgPrint("ALERT RKDevice::startStream - no isochronous transfer size for %u Hz: stream not started\n",
                 format.Frequency);
        return;
    }
    mFeedbackStartPhase = 1;
    mBlocksPerSecond = kStartBlocksPerSecond;
    for (RKIsocRBPool* pool : requestPools()) pool->reset();
    mbCallbackBasedProcessing = 0;
    if (hasTrait(ProductTrait::SynthesizerStream)) {
        mbCallbackBasedProcessing = 1;
        writeFieldboxChannelMaps(*this);
    }
    chooseProcessingMode();
    const uint32_t rate = format.Frequency;
    mBlocksPerSecond = mRtsBulkOutFramesPerBlock ? rate / mRtsBulkOutFramesPerBlock : rate / kBlocksPerSecondDivisor;
}

// The processing mode by the pipes, first matching row first. The service
// function is installed before the first requests go out, so that no
// completion is counted before the counters are cleared.
void RKDevice::chooseProcessingMode() {
    mRequestsAsked = IsocRequestsAsked{};
    mStandInsReported = 0;
    mKm246MismatchLogged = 0;
    // Decided again at every start: a callback-based stream does not keep
    // the thread from serving a later thread-based one.
    mBank.enableThreadFunc();
    const bool isoIn = mIsocIn.m_pcInPipeIsoc != nullptr;
    const bool isoOut = mIsocOut.m_pcOutPipe != nullptr;
    const bool bulkIn = mBulkIn.m_pcInPipeBulk != nullptr;
    const bool bulkOut = mBulkOut.m_pcOutPipeBulk != nullptr;

    if (isoIn && bulkOut) {
        mProcessingMode = ProcessingMode::IsocInBulkOut;
        mBank.setRtsFunc(nullptr);
        mMsPerRequest = kBulkOutMsPerRequest;
        startBulkStreaming();
        issueInitialRequests(false);
        startMidi();
    } else if (isoIn && isoOut) {
        DbgPrint("PROCESSING ISOC IN + ISOC OUT\n");
        if (!isHighSpeed() || hasTrait(ProductTrait::CallbackBasedProcessing)) mbCallbackBasedProcessing = 1;
        const bool callback = mbCallbackBasedProcessing != 0;
        mProcessingMode = callback ? ProcessingMode::IsocInIsocOutCallback : ProcessingMode::IsocInIsocOut;
        mBank.setRtsFunc(callback ? nullptr : rtsServiceIsocOutIsocIn);
        if (callback) mBank.disableThreadFunc();
        issueInitialRequests(false);
        startMidi();
        if (callback) DbgPrint("switch to callback based processing\n");
    } else if (isoIn) {
        DbgPrint("PROCESSING ISOC IN\n");
        mProcessingMode = ProcessingMode::IsocIn;
        mBank.setRtsFunc(rtsServiceIsocIn);
        issueInitialRequests(false);
        startMidi();
    } else if (isoOut && bulkIn) {
        DbgPrint("MIXED PROCESSING ISOC OUT and BULK IN\n");
        mProcessingMode = ProcessingMode::IsocOutBulkIn;
        mBank.setRtsFunc(rtsServiceIsocOutBulkIn);
        startBulkStreaming();
        issueInitialRequests(false);
        startMidi();
    } else if (isoOut) {
        DbgPrint("PROCESSING ISOC OUT\n");
        mProcessingMode = ProcessingMode::IsocOut;
        mBank.setRtsFunc(nullptr);
        issueInitialRequests(true);
        startMidi();
    } else if (bulkIn || bulkOut) {
        DbgPrint("PROCESSING rtsServiceBulkOutBulkIn\n");
        mProcessingMode = ProcessingMode::Bulk;
        mBank.setRtsFunc(rtsServiceBulkOutBulkIn);
        mMsPerRequest = kBulkOutMsPerRequest;
        startBulkStreaming();
        startMidi();
    } else {
        mProcessingMode = ProcessingMode::None;
        mBank.setRtsFunc(nullptr);
    }
}

void RKDevice::issueInitialRequests(bool outputFilledAtOnce) {
    const ULONG frame = m_cKernelDevice ? m_cKernelDevice->getCurrentFrame() : kNoCurrentFrame;
    if (frame == kNoCurrentFrame) return;
    mIsocIn.mInNTF = mIsocOut.mOutNTF = mFeedback.mFeedbackNTF = frame + kFirstRequestLead;
    if (!mIsocIn.m_pcInPipeIsoc && !mIsocOut.m_pcOutPipe) return;
    m_bStreamingStarted = 1;
    mFeedback.mFeedbackErrors = 0;
    mIsocIn.mIsocInNumErrors = 0;
    // A format search that failed can leave the format naming a direction
    // without a pipe: nothing is issued for it.
    const StreamFormat& format = getStreamFormat();
    if (format.InChannels && !mIsocIn.m_pcInPipeIsoc && !mBulkIn.m_pcInPipeBulk)
        DbgPrint("RKDevice::issueInitialRequests - %u input channels without an input pipe: no input issued\n",
                 format.InChannels);
    if (format.OutChannels && !mIsocOut.m_pcOutPipe && !mBulkOut.m_pcOutPipeBulk)
        DbgPrint("RKDevice::issueInitialRequests - %u output channels without an output pipe: no output issued\n",
                 format.OutChannels);
    for (int i = 0; i < kInitialFeedbackRequests; ++i) requestIOFeedback();
    if (mIsocIn.m_pcInPipeIsoc) {
        const bool synthesizer = hasTrait(ProductTrait::SynthesizerStream);
        for (int i = 0; i < kInitialInputRequests; ++i) synthesizer ? requestIsocInQuilstad() : requestIsocIn();
    }
    if (!mIsocOut.m_pcOutPipe) return;
    // The first output requests all go out in this frame; the service gate
    // lets one pass a frame, so it is forced for them.
    mForceInitialOutputService = outputFilledAtOnce;
    for (int i = 0; i < kInitialOutputRequests; ++i) {
        if (outputFilledAtOnce)
            requestIsocOut_Pure();
        else if (mbCallbackBasedProcessing)
            requestIsocOut_CallbackBased();
        else
            requestIsocOut();
    }
    mForceInitialOutputService = 0;
}

void RKDevice::startMidi() {
    if (hasTrait(ProductTrait::ClassUnmuteAndOutputMode) && m_pcControlInterface) {
        UCHAR mode = getStreamFormat().OutChannels == 8 ? 2 : 1;
        classSetCur(*this, 0, 0x1F00, &mode, sizeof mode);
    }
    mQV.start();
}
