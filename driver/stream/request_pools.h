// The isochronous request slots and their pools: one RKIsocRB per transfer
// with its own IRP, URB and physically contiguous buffer, one RKIsocRBPool
// per pipe.
//
// Ownership and lifetime: RKDevice holds four pools (input 10 slots, output
// 5, feedback 10, keep-alive 10). The constructor initialises them, device
// start allocates them for the bus speed and the IRP stack size
// (RKDevice::initRequestPools), configuration done binds them to their
// pipes, stream start resets them, stop and suspend wait until no slot is
// busy, teardown frees them. Allocation, binding and freeing run at
// PASSIVE_LEVEL under the dispatch mutex with streaming stopped.
//
// A slot is busy from its claim until its completion releases it; the busy
// count changes only by interlocked operations. A claim is an interlocked
// increment that must produce 1; the sequence keeps a completed slot from
// being claimed again until whoever handles its data has finished it (done
// 1, sequence 0). The done flag and the sequence are plain stores made in a
// fixed order by whoever holds the request: the claimer (done 1), the
// submitter once the lower driver took the IRP (done 0), the finisher (done
// 1, then sequence 0). Claims, submissions and completions run at up to
// DISPATCH_LEVEL.
#pragma once

#include "driver/frame/ke_contiguous_buffer.h"
#include "platform/kernel/wdm.h"
#include "platform/usb/usb.h"

class USBPipe;
class RKKernelDevice;

class RKIsocRB {
public:
    static constexpr ULONG kFullSpeedPackets = 5;
    static constexpr ULONG kHighSpeedPackets = 40;
    static constexpr ULONG kPacketBytes = 1024;
    static constexpr ULONG kUrbHeaderBytes = 152;
    static constexpr ULONG kPacketDescriptorBytes = 12;

    // No IRP, URB or buffer; free (busy 0, sequence 0, done 1).
    void clear();
    // Capacity 5, or 40 at high speed; the IRP (no quota), the URB of
    // 152 + 12 x capacity bytes and a zeroed buffer of 1,024 x capacity
    // bytes below 4 GB. A slot that already holds all three for the same
    // speed and stack size keeps them (device start runs again at every
    // restart); one allocated otherwise is freed first. Answers isValid.
    bool allocate(bool highSpeed, CHAR stackSize);
    bool isValid() const { return mIrp && mUrb && mBuffer && mCapacity > 0; }
    // Binding to a pipe: the microframe flag; free again. False, with a log
    // line, for a slot that is not valid.
    bool initForStream(bool microframe);
    // Free again for a new stream. A slot still in flight (busy) is left as
    // it is: its IRP belongs to the lower driver until it completes, and it
    // is not claimed again before the next reset.
    void reset();
    // Claims the free slot for a request of that sequence starting at that
    // frame: false, with nothing changed, when another claimer holds it, it
    // has no buffer, or its last request is not finished.
    bool claim(ULONG sequence, ULONG startFrame, ULONG framesPerRequest);
    // The claim, then the isochronous IN URB of `packets` packets of
    // `packetLength` bytes for the pipe; false (and the slot given back)
    // when the request would not fit the slot.
    bool claimWithUrb(ULONG sequence, ULONG startFrame, ULONG packets, ULONG framesPerRequest, USBD_PIPE_HANDLE pipe,
                      ULONG packetLength);
    // The isochronous URB of the claimed request at its start frame: for
    // input every packet `length` bytes at i x length; for output packet i
    // lengths[i] bytes after the ones before it. False, with the URB left
    // alone, when the request would describe more packets or bytes than the
    // slot holds.
    bool buildUrb(USBD_PIPE_HANDLE pipe, bool in, ULONG packets, const ULONG* lengths, ULONG length);
    // Interlocked decrement of the busy count while it is positive.
    void release();
    // Done 1, then sequence 0: the slot's data has been handled.
    void finish() {
        __atomic_store_n(&mDone, 1, __ATOMIC_RELEASE);
        __atomic_store_n(&mSequence, 0, __ATOMIC_RELEASE);
    }
    // The lower driver accepted the request: in flight.
    void setInFlight() { __atomic_store_n(&mDone, 0, __ATOMIC_RELEASE); }
    void setContext(RKKernelDevice* context) { mContext = context; }
    RKKernelDevice* getContext() const { return mContext; }
    bool isBusy() const { return __atomic_load_n(&mBusyCount, __ATOMIC_ACQUIRE) > 0; }
    // URB, IRP and buffer freed.
    void free();

    ULONG capacity() const { return mCapacity; }
    PIRP irp() const { return mIrp; }
    PURB urb() const { return mUrb; }
    ULONG urbSize() const { return mUrbSize; }
    void* buffer() const { return mBuffer; }
    ULONG bufferSize() const { return mBufferSize; }
    ULONG sequence() const { return __atomic_load_n(&mSequence, __ATOMIC_ACQUIRE); }
    bool microframe() const { return mMicroframe != 0; }
    bool done() const { return __atomic_load_n(&mDone, __ATOMIC_ACQUIRE) != 0; }
    ULONG startFrame() const { return mStartFrame; }
    ULONG framesPerRequest() const { return mFramesPerRequest; }
    ULONG processed() const { return mProcessed; }
    void setProcessed(ULONG packets) { mProcessed = packets; }
    CHAR stackSize() const { return static_cast<CHAR>(mStackSize); }
    PUSBD_ISO_PACKET_DESCRIPTOR packets() const { return mPackets; }
    _URB_ISOCH_TRANSFER& isoUrb() const { return mUrb->UrbIsochronousTransfer; }

private:
    RKKernelDevice* mContext = nullptr;
    ULONG mCapacity = 0;
    PUSBD_ISO_PACKET_DESCRIPTOR mPackets = nullptr;
    ULONG mStartFrame = 0;
    ULONG mProcessed = 0;
    volatile LONG mBusyCount = 0;
    ULONG mSequence = 0;
    PIRP mIrp = nullptr;
    PURB mUrb = nullptr;
    ULONG mUrbSize = 0;
    void* mBuffer = nullptr;
    ULONG mBufferSize = 0;
    UCHAR mDone = 1;
    UCHAR mMicroframe = 0;
    KeContiguousBuffer mMemory;
    ULONG mFramesPerRequest = 0;
    UCHAR mStackSize = 0;
};

class RKIsocRBPool {
public:
    static constexpr int kMinSlots = 4;
    static constexpr int kMaxSlots = 20;

    // The count clamped to 4..20; not high speed, no pipe, every slot cleared.
    void init(int count);
    // Stores the speed and allocates every slot in use; false when one
    // could not be allocated (the others keep theirs).
    bool allocate(bool highSpeed, CHAR stackSize);
    // Stores the pipe (null unbinds); with a pipe every slot is prepared for
    // it, microframes when the pool is high speed and the pipe's bInterval
    // is 1.
    void bindPipe(USBPipe* pipe);
    // Every slot reset (stream start).
    void reset();
    // The first slot, in index order, that claim (claimWithUrb) accepts, else null.
    RKIsocRB* take(ULONG sequence, ULONG startFrame, ULONG framesPerRequest);
    RKIsocRB* takeWithUrb(ULONG sequence, ULONG startFrame, ULONG packets, ULONG framesPerRequest,
                          ULONG packetLength);
    // Among the valid slots whose request is in flight or completed but not
    // finished, the one with the earliest start frame (signed difference, so
    // the 2^32 wrap changes nothing); the lower index wins a tie.
    RKIsocRB* oldestUnprocessed();
    // A slot is busy (logs "...found pending RKIsocRB").
    bool anyPending() const;
    // Valid busy slots.
    int countPending() const;
    // Every slot freed; count 0, not high speed, no pipe.
    void freeAll();

    int count() const { return mCount; }
    bool isHighSpeed() const { return mHighSpeed != 0; }
    USBPipe* pipe() const { return mPipe; }
    RKIsocRB& slot(int index) { return mSlots[index]; }
    const RKIsocRB& slot(int index) const { return mSlots[index]; }
    // Slots holding an IRP, URB and buffer.
    int validSlots() const;

private:
    int mCount = 0;
    UCHAR mHighSpeed = 0;
    RKIsocRB mSlots[kMaxSlots];
    USBPipe* mPipe = nullptr;
};
