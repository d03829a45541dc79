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
    if (mDevice) mDevice->forgetClientFile(this);
    releaseClientBuffer();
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
