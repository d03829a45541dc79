#include "driver/device/rk_device_file.h"

#include <atomic>

#include "common/client_shared_memory.h"
#include "common/shared_word.h"
#include "driver/device/rk_device.h"
#include "driver/frame/ke_file.h"

RKDeviceFile::RKDeviceFile(RKDevice* device, KeFile* file)
    : mDevice(device), mpKeFile(file), mOwnerToken(device ? device->newOwnerToken() : 0) {
    mClientBuffer.init();
}

RKDeviceFile::~RKDeviceFile() {
    if (mpKeFile) mpKeFile->statusTarget().unregister();
    stop();
    if (mDevice) mDevice->forgetClientFile(this);
    releaseClientBuffer();
}

NTSTATUS RKDeviceFile::attachClientBuffer(const CLIENT_ATTACH_REQUEST& request, KPROCESSOR_MODE requestorMode) {
    const bool run = request.mRun != 0;
    // Not served from here on: no pass reads a block that is being replaced.
    clearReady();
    if (!run) {
        // The reference keeps the file while the list lets go of it.
        addRef();
        mDevice->detachStreamFile(this);
    }
    releaseClientBuffer();
    const bool wanted = request.mAddress != 0;
    bool mapped = false;
    // The block holds 64-bit words the driver reads and writes whole: a
    // block that is not aligned for them is refused like one that cannot be
    // mapped.
    if (wanted && request.mAddress % alignof(RkClientSM) == 0) {
        mapped = mClientBuffer.map(reinterpret_cast<void*>(request.mAddress), sizeof(RkClientSM), requestorMode) !=
                 nullptr;
    }
    if (wanted && !mapped)
        DbgPrint("ALERT RKDeviceFile::attachClientBuffer - the block at %p cannot be mapped\n",
                 reinterpret_cast<void*>(request.mAddress));
    clearReady();
    if (run) {
        if (wanted && !mapped) {
            // Detached, as if never attached: a client attached to no block
            // would wait for buffer events that never come.
            mDevice->detachStreamFile(this);
            return STATUS_INVALID_PARAMETER;
        }
        initClientAudio();
        mDevice->attachStreamFile(this);
        return STATUS_SUCCESS;
    }
    mDevice->detachStreamFile(this);
    release();
    return STATUS_SUCCESS;
}

void RKDeviceFile::clearReady() {
    // Under the lock that the service pass holds while it walks the files.
    KeSpinLockHold hold(mDevice->streamFilesLock());
    m_bIsFileReady = 0;
}

void RKDeviceFile::stop() {
    CLIENT_ATTACH_REQUEST request{};
    attachClientBuffer(request, KernelMode);
}

void RKDeviceFile::initClientAudio() {
    auto* block = static_cast<RkClientSM*>(mClientBuffer.acquire());
    if (!block) return;
    const StreamFormat& format = mDevice->getStreamFormat();
    mOutChannels = format.OutChannels;
    mInChannels = format.InChannels;
    sharedStore(block->rtsFramePosIn, kClientNotAttached, std::memory_order_release);
    block->output.init(format.OutChannels, static_cast<int32_t>(format.Frequency), mOutputState);
    mClientBuffer.release();
}

void RKDeviceFile::setFramePosIn(uint32_t position) {
    auto* block = static_cast<RkClientSM*>(mClientBuffer.acquire());
    if (!block) return;
    sharedStore(block->rtsFramePosIn, position, std::memory_order_release);
    mClientBuffer.release();
}

void RKDeviceFile::releaseClientBuffer() {
    if (mpKeFile) mpKeFile->bufferSwitchTarget().unregister();
    mClientBuffer.unmap();
}

bool RKDeviceFile::rtsAttach(uint32_t position) {
    auto* block = static_cast<RkClientSM*>(mClientBuffer.acquire());
    if (!block) return false;
    const bool ready = sharedLoad(block->mClientReady, std::memory_order_acquire) != 0;
    if (ready) {
        DbgPrint("RKDeviceFile::rtsAttach rtsFramePosIn:%d mTriggerFrames:%d\n", position,
                 sharedLoad(block->mTriggerFrames));
        mOutputState.writePos = position;
        block->output.setWritePosition(position);
        sharedStore(block->rtsFramePosIn, position, std::memory_order_release);
    }
    mClientBuffer.release();
    return ready;
}

void RKDeviceFile::rtsCheckTrigger(const AudioSM& ring, ULONG& smallest) {
    auto* block = static_cast<RkClientSM*>(mClientBuffer.acquire());
    if (!block) return;
    const uint32_t trigger = sharedLoad(block->mTriggerFrames);
    if (trigger < smallest) smallest = trigger;
    const uint32_t readPosition = sharedLoad(block->rtsFramePosIn, std::memory_order_acquire);
    const auto available = static_cast<int32_t>(ring.availableFrames(readPosition));
    if (available >= static_cast<int32_t>(trigger)) {
        // Stamped once per period: the client clears it when it has read.
        if (sharedLoad(block->mTriggerTime) == 0)
            sharedStore(block->mTriggerTime, static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart));
        if (mpKeFile) mpKeFile->triggerAPC_BS();
    }
    mClientBuffer.release();
}

bool RKDeviceFile::rtsReadOutput(int32_t* destination, uint32_t position, uint32_t frames, AudioSMCopyRoutine copy) {
    auto* block = static_cast<const RkClientSM*>(mClientBuffer.acquire());
    if (!block) return false;
    uint32_t at = position;  // a copy: the caller's position does not move
    const bool read = block->output.read(mOutputState, at, destination, frames, nullptr, copy);
    mClientBuffer.release();
    return read;
}
