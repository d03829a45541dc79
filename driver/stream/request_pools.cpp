/*
 * Hands out preallocated isochronous requests so that the streaming path itself allocates nothing.
 * A slot is built by allocate, prepared by bindPipe, claimed by take or takeWithUrb, and becomes
 * claimable again once release has dropped its busy count and finish has cleared its sequence.
 * These two conditions are separate because the transfer can complete before its data has been
 * handled. The pool has no lock of its own: it walks its slots in index order and relies on each
 * slot's atomic claim to settle competing callers.
 */
#include "driver/stream/request_pools.h"

#include <cstring>

#include "driver/descriptors/usb_pipe.h"
#include "driver/frame/ke_pool.h"

namespace {

// Slot buffers lie below 4 GB.
constexpr ULONG64 kHighestBufferAddress = 0xFFFFFFFF;

}  // namespace

// allocate and buildUrb size the URB from these constants, so a structure layout that differs must
// stop the build. For 40 packets the size is 152 + 12 x 40 = 632 bytes.
static_assert(sizeof(_URB_ISOCH_TRANSFER) == RKIsocRB::kUrbHeaderBytes);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == RKIsocRB::kPacketDescriptorBytes);

// The IRP and URB pointers are overwritten without being freed, so this is for a slot that owns
// neither; free is the call for one that does.
void RKIsocRB::clear() {
    mContext = nullptr;
    mCapacity = 0;
    mPackets = nullptr;
    mIrp = nullptr;
    mUrb = nullptr;
    mUrbSize = 0;
    mBuffer = nullptr;
    mBufferSize = 0;
    InterlockedExchange(&mBusyCount, 0);
    mSequence = 0;
    mStartFrame = 0;
    mProcessed = 0;
    mDone = 1;
    mMicroframe = 0;
    mFramesPerRequest = 0;
    mStackSize = 0;
    mMemory = KeContiguousBuffer();
}

bool RKIsocRB::allocate(bool highSpeed, CHAR stackSize) {
    const ULONG capacity = highSpeed ? kHighSpeedPackets : kFullSpeedPackets;
    if (isValid() && mCapacity == capacity && mStackSize == static_cast<UCHAR>(stackSize)) return true;
    // Must run before mUrbSize changes, because poolFree is given the old size. Going from 5 to 40
    // packets frees 212 bytes and then allocates 632. The busy count is not checked here, so the
    // slot must not be in flight.
    free();
    mContext = nullptr;
    mCapacity = capacity;
    mStackSize = static_cast<UCHAR>(stackSize);
    mUrbSize = kUrbHeaderBytes + kPacketDescriptorBytes * capacity;
    mBufferSize = kPacketBytes * capacity;
    mIrp = IoAllocateIrp(stackSize, FALSE);
    mUrb = static_cast<PURB>(poolAllocZeroed(mUrbSize));
    // The descriptors lie inside the URB's own allocation and are never freed separately.
    mPackets = mUrb ? mUrb->UrbIsochronousTransfer.IsoPacket : nullptr;
    mBuffer = mMemory.obtain(kHighestBufferAddress, mBufferSize);
    if (mBuffer) memset(mBuffer, 0, mBufferSize);
    // After a partial failure the parts that were obtained stay in the slot. The next allocate
    // finds it not valid and frees them before trying again.
    return isValid();
}

bool RKIsocRB::initForStream(bool microframe) {
    mMicroframe = microframe ? 1 : 0;
    if (!isValid()) {
        DbgPrint("RKIsocRB::initForStream -  not initialized\n");
        return false;
    }
    // Unlike reset, this clears the busy count without looking at it, so no request may be in
    // flight when a pipe is bound.
    InterlockedExchange(&mBusyCount, 0);
    mSequence = 0;
    mFramesPerRequest = 0;
    return true;
}

void RKIsocRB::reset() {
    if (isBusy()) return;
    mSequence = 0;
    mStartFrame = 0;
    mProcessed = 0;
    mDone = 1;
    mFramesPerRequest = 0;
}

bool RKIsocRB::claim(ULONG sequence, ULONG startFrame, ULONG framesPerRequest) {
    // Counting first and checking afterwards lets one of several racing callers see 1. A second
    // caller sees 2, takes its increment back and leaves the holder's 1 in place. The sequence
    // passed in must not be 0, since 0 marks a finished slot.
    if (InterlockedIncrement(&mBusyCount) != 1 || !mBuffer || this->sequence() != 0) {
        InterlockedDecrement(&mBusyCount);
        return false;
    }
    // Done stays 1 until setInFlight, so oldestUnprocessed passes over a slot that is claimed but
    // not yet submitted.
    __atomic_store_n(&mDone, 1, __ATOMIC_RELEASE);
    mStartFrame = startFrame;
    mProcessed = 0;
    __atomic_store_n(&mSequence, sequence, __ATOMIC_RELEASE);
    mFramesPerRequest = framesPerRequest;
    return true;
}

bool RKIsocRB::claimWithUrb(ULONG sequence, ULONG startFrame, ULONG packets, ULONG framesPerRequest,
                            USBD_PIPE_HANDLE pipe, ULONG packetLength) {
    if (!claim(sequence, startFrame, framesPerRequest)) return false;
    // The product is formed in 64 bits so that a large packet length cannot wrap and pass. These
    // are also the checks buildUrb makes for input, so the call below does not fail with the slot
    // still claimed.
    if (!mUrb || packets == 0 || packets > mCapacity || static_cast<ULONG64>(packets) * packetLength > mBufferSize) {
        // The sequence is cleared while the busy count is still held, so the slot becomes
        // claimable only when release drops the count.
        __atomic_store_n(&mSequence, 0, __ATOMIC_RELEASE);
        release();
        return false;
    }
    return buildUrb(pipe, true, packets, nullptr, packetLength);
}

bool RKIsocRB::buildUrb(USBD_PIPE_HANDLE pipe, bool in, ULONG packets, const ULONG* lengths, ULONG length) {
    if (!mUrb || packets == 0 || packets > mCapacity) return false;
    ULONG64 total = 0;
    // For input, lengths is not read and may be null; for output it must hold an entry for each
    // packet.
    for (ULONG i = 0; i < packets; ++i) total += in ? length : lengths[i];
    if (total > mBufferSize) return false;
    _URB_ISOCH_TRANSFER& t = mUrb->UrbIsochronousTransfer;
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    // Covers the packets in use, not the capacity: 8 packets give 152 + 96 = 248 bytes.
    t.Hdr.Length = static_cast<USHORT>(kUrbHeaderBytes + kPacketDescriptorBytes * packets);
    t.Hdr.Status = USBD_STATUS_SUCCESS;
    t.Hdr.UsbdDeviceHandle = nullptr;
    t.Hdr.UsbdFlags = 0;
    t.PipeHandle = pipe;
    // The start frame is always explicit: never USBD_START_ISO_TRANSFER_ASAP.
    t.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
    t.TransferBuffer = mBuffer;
    t.TransferBufferLength = static_cast<ULONG>(total);
    t.TransferBufferMDL = nullptr;
    t.UrbLink = nullptr;
    t.StartFrame = mStartFrame;
    t.NumberOfPackets = packets;
    t.ErrorCount = 0;
    ULONG offset = 0;
    for (ULONG i = 0; i < packets; ++i) {
        const ULONG n = in ? length : lengths[i];
        // Packets are packed without gaps: output lengths 100, 104 and 100 get offsets 0, 100 and
        // 204.
        mPackets[i].Offset = offset;
        mPackets[i].Length = n;
        mPackets[i].Status = USBD_STATUS_SUCCESS;
        offset += n;
    }
    return true;
}

void RKIsocRB::release() {
    LONG count = __atomic_load_n(&mBusyCount, __ATOMIC_ACQUIRE);
    // A failed exchange reloads count with the current value, so the loop retests it. A surplus
    // release finds 0 and leaves it there instead of going negative.
    while (count > 0 && !__atomic_compare_exchange_n(&mBusyCount, &count, count - 1, false, __ATOMIC_ACQ_REL,
                                                     __ATOMIC_ACQUIRE)) {
    }
}

void RKIsocRB::free() {
    if (mUrb) poolFree(mUrb, mUrbSize);
    mUrb = nullptr;
    mPackets = nullptr;
    if (mIrp) IoFreeIrp(mIrp);
    mIrp = nullptr;
    // The buffer belongs to mMemory, so the pointer is only dropped here and the next line frees
    // the memory.
    mBuffer = nullptr;
    mMemory.free();
    mCapacity = 0;
}

void RKIsocRBPool::init(int count) {
    mCount = count < kMinSlots ? kMinSlots : count > kMaxSlots ? kMaxSlots : count;
    mHighSpeed = 0;
    mPipe = nullptr;
    // Clears all 20 slots, not only those in use, because freeAll later walks them all.
    for (RKIsocRB& slot : mSlots) slot.clear();
}

bool RKIsocRBPool::allocate(bool highSpeed, CHAR stackSize) {
    mHighSpeed = highSpeed ? 1 : 0;
    bool all = true;
    // The call stands left of the && so that the remaining slots are still allocated after one has
    // failed.
    for (int i = 0; i < mCount; ++i) all = mSlots[i].allocate(highSpeed, stackSize) && all;
    return all;
}

void RKIsocRBPool::bindPipe(USBPipe* pipe) {
    mPipe = pipe;
    if (!pipe) return;
    // Reads the speed stored by allocate, which therefore has to run before the pipe is bound.
    const bool microframe = mHighSpeed && pipe->interval() == 1;
    for (int i = 0; i < mCount; ++i) mSlots[i].initForStream(microframe);
}

void RKIsocRBPool::reset() {
    for (int i = 0; i < mCount; ++i) mSlots[i].reset();
}

RKIsocRB* RKIsocRBPool::take(ULONG sequence, ULONG startFrame, ULONG framesPerRequest) {
    for (int i = 0; i < mCount; ++i)
        if (mSlots[i].claim(sequence, startFrame, framesPerRequest)) return &mSlots[i];
    return nullptr;
}

// A request too large for the slots is claimed and given back by each free one in turn, so null
// can mean either that no slot is free or that the request does not fit.
RKIsocRB* RKIsocRBPool::takeWithUrb(ULONG sequence, ULONG startFrame, ULONG packets, ULONG framesPerRequest,
                                    ULONG packetLength) {
    USBD_PIPE_HANDLE handle = mPipe ? mPipe->handle() : nullptr;
    for (int i = 0; i < mCount; ++i)
        if (mSlots[i].claimWithUrb(sequence, startFrame, packets, framesPerRequest, handle, packetLength))
            return &mSlots[i];
    return nullptr;
}

RKIsocRB* RKIsocRBPool::oldestUnprocessed() {
    RKIsocRB* oldest = nullptr;
    for (int i = 0; i < mCount; ++i) {
        RKIsocRB& slot = mSlots[i];
        if (!slot.isValid() || slot.done()) continue;
        // Start frame 0xFFFFFFFE against 2 gives a difference of -4, so the frame from before the
        // wrap counts as older.
        if (!oldest || static_cast<LONG>(slot.startFrame() - oldest->startFrame()) < 0) oldest = &slot;
    }
    return oldest;
}

bool RKIsocRBPool::anyPending() const {
    for (int i = 0; i < mCount; ++i) {
        if (mSlots[i].isBusy()) {
            DbgPrint("...found pending RKIsocRB\n");
            return true;
        }
    }
    return false;
}

int RKIsocRBPool::countPending() const {
    int n = 0;
    for (int i = 0; i < mCount; ++i) n += mSlots[i].isValid() && mSlots[i].isBusy() ? 1 : 0;
    return n;
}

int RKIsocRBPool::validSlots() const {
    int n = 0;
    for (int i = 0; i < mCount; ++i) n += mSlots[i].isValid() ? 1 : 0;
    return n;
}

// Afterwards the count is 0 and allocate would walk no slot and still answer true, so init has to
// run before the pool is used again.
void RKIsocRBPool::freeAll() {
    for (RKIsocRB& slot : mSlots) slot.free();
    mCount = 0;
    mHighSpeed = 0;
    mPipe = nullptr;
}
