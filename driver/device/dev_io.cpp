/*
 * Derives the frame size in bytes and the chunk limit in frames from the channel counts and sample
 * width of a stream.
 */
#include "driver/device/dev_io.h"

#include "common/bytes_per_sample.h"
#include "platform/kernel/wdm.h"

namespace {
constexpr uint32_t kChunkSamples = 0x10000;
constexpr uint32_t kChunkFramesWithoutChannels = 0x8000;
}  // namespace

void DevIO::initHardware(uint32_t swChannels, uint32_t hwChannels, uint32_t hwBits) {
    DbgPrint("DevIO::initHardware sw_channels:%d hw_channels:%d hw_bits:%d\n", swChannels, hwChannels, hwBits);
    mBytesPerSample = bytesPerSample(hwBits);
    mHWChannels = hwChannels;
    mSWChannels = swChannels;
    mFrameBytes = mBytesPerSample * mHWChannels;
    // Eight wire channels give 65536 / 8 = 8192 frames; zero channels take the fixed value, which
    // avoids a division by zero.
    mMaxChunkFrames = hwChannels ? kChunkSamples / hwChannels : kChunkFramesWithoutChannels;
}
