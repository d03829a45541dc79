#include "driver/device/rk_device_file.h"

#include <atomic>

#include "common/client_shared_memory.h"
#include "driver/device/rk_device.h"
#include "driver/frame/ke_file.h"

namespace {

// The block's words that the client may write as well are stored through
// atomic references.
void storeWord(uint32_t& word, uint32_t value) {
    std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}

}  // namespace

RKDeviceFile::RKDeviceFile(RKDevice* device, KeFile* file) : mDevice(device), mpKeFile(file) { mClientBuffer.init(); }

RKDeviceFile::~RKDeviceFile() { releaseClientBuffer(); }

void RKDeviceFile::initClientAudio() {
    auto* block = static_cast<RkClientSM*>(mClientBuffer.acquire());
    if (!block) return;
    const StreamFormat& format = mDevice->getStreamFormat();
    mOutChannels = format.OutChannels;
    mInChannels = format.InChannels;
    storeWord(block->rtsFramePosIn, kClientNotAttached);
    block->output.init(format.OutChannels, static_cast<int32_t>(format.Frequency), mOutputState);
    mClientBuffer.release();
}

void RKDeviceFile::setFramePosIn(uint32_t position) {
    auto* block = static_cast<RkClientSM*>(mClientBuffer.acquire());
    if (!block) return;
    storeWord(block->rtsFramePosIn, position);
    mClientBuffer.release();
}

void RKDeviceFile::releaseClientBuffer() {
    if (mpKeFile) mpKeFile->bufferSwitchTarget().unregister();
    mClientBuffer.unmap();
}
