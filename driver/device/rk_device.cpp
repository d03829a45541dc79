#include "driver/device/rk_device.h"

#include "driver/descriptors/usb_configuration.h"
#include "driver/frame/ke_registry.h"
#include "driver/frame/ke_wait.h"
#include "driver/frame/kernel_device.h"

namespace {
constexpr uint32_t kInitialChannels = 2;
constexpr uint32_t kInitialBits = 16;
constexpr const WCHAR* kVeyCpldByteValue = u"VeyCPLDByte";
constexpr ULONG kMixBufferTag = poolTag("QBmx");
constexpr ULONG kDmaAudioInTag = poolTag("QBin");
constexpr ULONG kDescriptorSnapshotTag = poolTag("QBds");
}  // namespace

uint32_t IsocRequestsAsked::total() const {
    uint32_t n = 0;
    for (uint32_t c : count) n += c;
    return n;
}

RKDevice::RKDevice(RkDriverSM* driverSM, RKKernelDevice* kernelDevice, bool driverSetupActive)
    : mpDriverSM(driverSM), m_cKernelDevice(kernelDevice), mQV(this), mDriverSetupActive(driverSetupActive ? 1 : 0) {
    // Flags, counters, pipe and interface slots, the identity records and the
    // firmware fields start cleared from their member initialisers; what
    // follows is the set-up that is more than zero.
    mDeviceData.mIns.initHardware(kInitialChannels, kInitialChannels, kInitialBits);
    mDeviceData.mOuts.initHardware(kInitialChannels, kInitialChannels, kInitialBits);
    // The live KM2xx mixer record is set up with the device's identity, at
    // the first device-descriptor intake.
    mpDMAAudioInBuffer = KePoolBuffer(kDmaAudioInBytes, kDmaAudioInTag);
    mInputPostProcessor.init();
    mOutputPostProcessor.init();
    // Read for every device (its identity is not known yet); only the product
    // that has the register writes it back.
    VeyCPLDByte = static_cast<UCHAR>(registryGetLong(gServiceKeyPath, kVeyCpldByteValue, 0));
    mIsocIn.mInPool.init(kInputPoolSlots);
    mIsocOut.mOutPool.init(kOutputPoolSlots);
    mFeedback.mFeedbackPool.init(kFeedbackPoolSlots);
    mKeepAlive.mKeepAlivePool.init(kKeepAlivePoolSlots);
    mSettings.mDeviceModeSettings.setDefaults();
    initRuntimeState();
    mDescriptorSnapshot = KePoolBuffer(sizeof(DescriptorSnapshot), kDescriptorSnapshotTag);
    mMixBuffer = KePoolBuffer(kMixBufferBytes, kMixBufferTag);
    mMatrixMixBuffer = KePoolBuffer(kMixBufferBytes, kMixBufferTag);
    mAllFiles = new KeRefList;
}

void RKDevice::initRuntimeState() {
    mStreamBrokenCount = 0;
    mKm2xxData.mSwitchByte = 0;
    mKm2xxData.mStatusWord = 0;
    mKm2xxData.swStartCplState = 0;
    mLevelInfoExCount = 0;
    for (RKControlFile*& slot : mControlFiles) slot = nullptr;
    mBank.init(this, true);
}

RKDevice::~RKDevice() {
    mQV.term();
    // A device whose descriptor was never read holds no settings of its own:
    // saving them would overwrite the stored ones with zeros.
    if (!mFirstDescriptorCall) saveSettings();
    {
        KeSpinLockHold hold(mStreamFilesLock);
        mStreamFiles.clear();
    }
    if (mAllFiles) {
        mAllFiles->clearAndDelete();
        delete mAllFiles;
        mAllFiles = nullptr;
    }
    releaseConfigurations();
    term();
    // The mix, input and snapshot buffers give themselves back with their members.
}

void RKDevice::term() {
    mBank.stopThread();
    if (hasTrait(ProductTrait::RegisterByte)) registrySetLong(gServiceKeyPath, kVeyCpldByteValue, VeyCPLDByte);
    // The bulk transfer blocks come with the bulk engine; none is held.
    for (RKIsocRBPool* pool : requestPools()) pool->freeAll();
}

void RKDevice::initRequestPools(CHAR stackSize) {
    for (RKIsocRBPool* pool : requestPools()) pool->allocate(isHighSpeed(), stackSize);
}

void RKDevice::releaseConfigurations() {
    clearInterfaces();
    // The pools must not keep pipes of the tree that goes.
    for (RKIsocRBPool* pool : requestPools()) pool->bindPipe(nullptr);
    mConfigurations.clearAndDelete();
}

USBConfiguration* RKDevice::configurationAt(int index) const {
    if (index < 0 || index >= mConfigurations.count()) return nullptr;
    return static_cast<USBConfiguration*>(mConfigurations.get(index));
}

void RKDevice::waitMs(LONG ms) { KeSleep(ms); }
