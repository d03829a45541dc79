// DevIO: the wire description of one stream direction. The device object
// keeps one per direction (mDeviceData.mIns, mDeviceData.mOuts), set by
// configuration done and read by the service passes while streaming, which
// is stopped or suspended while it changes.
#pragma once

#include <cstdint>

struct DevIO {
    uint32_t mFrameBytes;      // mBytesPerSample x mHWChannels
    uint32_t mBytesPerSample;  // 2 for 16 bits, 3 for 20 and 24, 4 for 32, else 0
    uint32_t mHWChannels;      // channels on the wire
    uint32_t mSWChannels;      // channels that clients see
    uint32_t mMaxChunkFrames;  // 0x10000 / mHWChannels (0x8000 without channels)

    // Fills the five fields; logs them.
    void initHardware(uint32_t swChannels, uint32_t hwChannels, uint32_t hwBits);
};
static_assert(sizeof(DevIO) == 20);

struct DeviceData {
    DevIO mIns;
    DevIO mOuts;
};
