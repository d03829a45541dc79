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
// count changes only by interlocked operations. This build has the slots'
// set-up and the lifecycle's view of them (allocate, bind, reset, the busy
// count); claiming, submitting and completing come with the isochronous
// engine.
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
    // Interlocked decrement of the busy count while it is positive.
    void release();
    bool isBusy() const { return __atomic_load_n(&mBusyCount, __ATOMIC_ACQUIRE) > 0; }
    // URB, IRP and buffer freed.
    void free();

    ULONG capacity() const { return mCapacity; }
    PIRP irp() const { return mIrp; }
    PURB urb() const { return mUrb; }
    ULONG urbSize() const { return mUrbSize; }
    void* buffer() const { return mBuffer; }
    ULONG bufferSize() const { return mBufferSize; }
    ULONG sequence() const { return mSequence; }
    bool microframe() const { return mMicroframe != 0; }
    bool done() const { return mDone != 0; }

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
