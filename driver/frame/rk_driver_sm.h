// RkDriverSM: the device's shared memory. Its head (the interface version and
// the driver's input sample ring, common/driver_shared_memory.h) lies in
// pages that are mapped read-only into a client's process on request; the
// kernel-only part (this object: the pages' descriptor, the trusted state of
// the input ring and the 16 KeFile slots of the plain files) is a separate
// non-paged object, so a client mapping never covers a byte of it.
//
// Created at device initialisation and terminated at shutdown (both at
// PASSIVE_LEVEL); it holds the input ring for the device's whole life. The
// slots' in-use bytes change under the device's notification spin lock, so
// that a notification walking the slots at DISPATCH_LEVEL never meets a
// slot that is being taken or given back. Slots are taken, mapped, unmapped
// and given back under the device's dispatch mutex.
#pragma once

#include "common/driver_shared_memory.h"
#include "driver/frame/ke_file.h"
#include "driver/frame/ke_pool.h"
#include "platform/kernel/wdm.h"

class RkDriverSM : public KePoolObject {
public:
    static constexpr ULONG kHeadBytes = RK_DRIVER_SM_MAPPED_BYTES;
    static constexpr int kFileSlots = 16;

    // The block with its head zeroed, the version written and the input ring
    // set up for 2 channels at 44,100 Hz; or null with a log line.
    // `notifyLock` is the device's notification spin lock (it outlives the
    // block).
    static RkDriverSM* create(KSPIN_LOCK* notifyLock);
    // Unmaps every slot's client view, unregisters every slot's targets and
    // frees the pages and the block. Accepts null (logged).
    static void term(RkDriverSM* block);

    RkDriverSMHead* head() const { return mHead; }
    AudioSM* inputRing() const { return &mHead->input; }
    // The driver's own copy of the input ring's geometry and write state.
    AudioSMState& inputState() { return mInputState; }
    PMDL pages() const { return mPages; }

    // The first free slot, fresh and marked in use; null when all 16 are held.
    KeFile* fileCreate();
    // Undoes the slot's client view, unregisters its targets and frees it;
    // a pointer that is not an in-use slot is logged and ignored.
    void fileClose(KeFile* file);
    // Unmaps the slot's client view in the process that made it.
    void unmapFile(KeFile* slot);
    // Whether `file` is one of the 16 slots and in use.
    bool isFileSlot(const KeFile* file) const;
    int slotsInUse() const;

    // LUIOCTL_MAP_SHARED_MEMORY for a plain file: checks the record, maps the
    // head into the calling process once per file and answers its address
    // (to the mapping process only). STATUS_SUCCESS also when the mapping
    // failed: the answer is then 0.
    static NTSTATUS mapToUser(RkDriverSM* block, KeFile* file, LuIOCTL* record);

    // Posts a status notification to every in-use slot. At up to
    // DISPATCH_LEVEL.
    void stcNotify(ULONG bits, ULONG value);

private:
    explicit RkDriverSM(KSPIN_LOCK* notifyLock);

    RkDriverSMHead* mHead = nullptr;
    PMDL mPages = nullptr;
    KSPIN_LOCK* mLock;
    AudioSMState mInputState;
    KeFile mFiles[kFileSlots];
};
