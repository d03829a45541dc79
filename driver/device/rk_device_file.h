// RKDeviceFile: the driver's side of one streaming client (a \IO_ASIO or
// \IO_SINGLE_INSTANCE open, or the audio-adapter client): the link between
// the client's open file (KeFile, not owned), the device object and the
// client's own block RkClientSM, which the driver maps while the client is
// attached.
//
// Ownership: created by the device at the open of its handle and listed in
// the device's mAllFiles; mStreamFiles holds it while it is attached to
// streaming. Each list holds one reference; the file is deleted once no list
// holds it. Created, attached and deleted at PASSIVE_LEVEL under the kernel
// device's dispatch mutex; the service pass reads m_bIsFileReady without a
// lock and touches the block only between KeClientBuffer::acquire and
// release.
//
// This build has the stream-start side of the file (the ring and position
// set-up, dropping the block); the attach request that maps a block, the
// per-pass handshake, output read and buffer trigger come with the client
// stream files.
#pragma once

#include "common/audio_sm.h"
#include "driver/frame/ke_client_buffer.h"
#include "driver/frame/ke_ref.h"
#include "platform/kernel/wdm.h"

class KeFile;
class RKDevice;

class RKDeviceFile : public KeRefObject {
public:
    // Channel counts 2 and 2, client id 0, not ready, no block.
    RKDeviceFile(RKDevice* device, KeFile* file);
    // Drops the block; the file stops owning the device's input ring and
    // being its exclusive output file.
    ~RKDeviceFile() override;

    // Stream start: with the block acquired, the channel counts become the
    // device's current ones, rtsFramePosIn -1 and the block's output ring is
    // initialised for the output channels and rate, with the driver's own
    // copy of its geometry in mOutputState. Without a block nothing changes.
    // At up to DISPATCH_LEVEL (it takes no lock of its own).
    void initClientAudio();
    // Puts rtsFramePosIn of a mapped block to `position`; nothing without one.
    void setFramePosIn(uint32_t position);
    // Unregisters the buffer-switch notification of the file and unmaps the
    // block (waiting for the service pass to give it back). PASSIVE_LEVEL.
    void releaseClientBuffer();
    // The same; called when the device stops and drops every client's block.
    void dropClientBuffer() { releaseClientBuffer(); }

    RKDevice* mDevice;
    uint32_t mOutChannels = 2;
    uint32_t mInChannels = 2;
    uint32_t mClientId = 0;
    KeFile* mpKeFile;
    KeClientBuffer mClientBuffer;
    // The driver's trusted geometry of the block's output ring, set by
    // initClientAudio.
    AudioSMState mOutputState;
    // Attached to the running stream; cleared by every attach request and
    // at every stream start.
    UCHAR m_bIsFileReady = 0;
    // What the input ring's owner word holds while this file owns the ring:
    // given by the device at construction (0 without a device).
    uint64_t mOwnerToken;
};
