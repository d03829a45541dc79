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
// device's dispatch mutex; the service pass and the position DPC read
// m_bIsFileReady without a lock, walk mStreamFiles under its spin lock and
// touch the block only between KeClientBuffer::acquire and release, so an
// unmap waits for them and a file leaves the list before it is deleted.
//
// Every word of the block may change under us: each is read once into a
// local; the block's ring is read by the driver's own copy of its geometry
// (mOutputState), never by its header.
#pragma once

#include "common/audio_sm.h"
#include "common/control_interface.h"
#include "driver/frame/ke_client_buffer.h"
#include "driver/frame/ke_ref.h"
#include "platform/kernel/wdm.h"

class KeFile;
class RKDevice;

class RKDeviceFile : public KeRefObject {
public:
    // Channel counts 2 and 2, client id 0, not ready, no block.
    RKDeviceFile(RKDevice* device, KeFile* file);
    // Unregisters the status notification and stops the file; the file stops
    // owning the device's input ring and being its exclusive output file;
    // drops the block.
    ~RKDeviceFile() override;

    // RKIOCTL_ATTACH_CLIENT_BUFFER, in UserMode whatever mode the request
    // came in (and the audio adapter's attach, with its block in driver
    // memory and KernelMode). Run 1 maps the block at the
    // address (probed in `requestorMode`), sets it up for the stream and
    // attaches the file, which starts streaming for the first file; run 0
    // detaches it. A run whose block cannot be mapped fails with
    // STATUS_INVALID_PARAMETER and leaves the file detached without a block.
    NTSTATUS attachClientBuffer(const CLIENT_ATTACH_REQUEST& request, KPROCESSOR_MODE requestorMode);
    // An attach request with run 0 and no address.
    void stop();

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

    // The per-pass steps, on the real-time thread or in the position DPC
    // (up to DISPATCH_LEVEL), with the stream-files lock held.
    //
    // The attach handshake: once the client is ready, its output ring and
    // rtsFramePosIn are put on `position` (the input ring's write position);
    // false while the client is not ready or without a block.
    bool rtsAttach(uint32_t position);
    // Lowers `smallest` to the client's trigger size and fires its buffer
    // switch when that many frames are readable in `ring` from rtsFramePosIn,
    // stamping mTriggerTime while it is 0.
    void rtsCheckTrigger(const AudioSM& ring, ULONG& smallest);
    // Reads `frames` frames of the client's output at `position` through
    // `copy`; false (nothing read) without a block.
    bool rtsReadOutput(int32_t* destination, uint32_t position, uint32_t frames, AudioSMCopyRoutine copy);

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

private:
    void clearReady();
};
