// KeFile: the record behind every open file of the function device object,
// kept in the file object's FsContext (FsContext2 holds the file kind, so a
// close can tell a shared-memory slot from a pool record without reading
// either). A plain (shared-memory) file's record is one of the 16 slots of
// RkDriverSM; every other kind's is a pool record owned by the open file.
//
// Each file has two notification targets, the buffer switch (triggered by
// the service pass for stream files) and the status notification, and a
// pending notification word. Targets and word are guarded by the device's
// notification spin lock, because notifications are raised at up to
// DISPATCH_LEVEL while files open and close. Created, registered, closed and
// terminated at PASSIVE_LEVEL under the device's dispatch mutex.
#pragma once

#include "common/control_interface.h"
#include "driver/frame/ke_apc.h"
#include "driver/frame/ke_pool.h"
#include "platform/kernel/wdm.h"

class RKDeviceFile;
class RKControlFile;
class RkDriverSM;

class KeFile : public KePoolObject {
public:
    // Both targets empty, no pending notification, level-info count 0.
    // `notifyLock` is the device's notification spin lock; it outlives the
    // record (it lies in the device extension, which an open file holds).
    explicit KeFile(KSPIN_LOCK* notifyLock = nullptr);

    // The KeFile of the request's file object, or null.
    static KeFile* fromStackLocation(PIO_STACK_LOCATION stack);
    // The same, only for an in-use slot of `driverSM` (a plain file).
    static KeFile* genericFromStackLocation(PIO_STACK_LOCATION stack, RkDriverSM* driverSM);

    // Unregisters both targets. PASSIVE_LEVEL.
    void term();

    // The buffer-switch target raises its thread to priority 31 while
    // registered; the status target does not. `mode` is the requester's.
    NTSTATUS registerAPC_BS(const REGISTER_APC_REQUEST* request, KPROCESSOR_MODE mode);
    NTSTATUS registerAPC_Notify(const REGISTER_APC_REQUEST* request, KPROCESSOR_MODE mode);
    // At up to DISPATCH_LEVEL.
    void triggerAPC_BS();
    void triggerAPC_Notify();

    // ORs the bits into the pending bits, stores the value and triggers the
    // status target. At up to DISPATCH_LEVEL; the Locked form with the
    // notification lock held (RkDriverSM's walk over its slots).
    void stcNotify(ULONG bits, ULONG value);
    void stcNotifyLocked(ULONG bits, ULONG value);
    // Answers the pending word (bits low, value high) in the record's
    // mResult and clears it.
    void getNotificationCode(LuIOCTL* record);
    // The pending word as the 8-byte answer of RKIOCTL_GET_NOTIFICATION, then
    // cleared.
    RK_NOTIFICATION_ANSWER readNotification();

    RKDeviceFile* clientFile() const { return mClientFile; }
    void setClientFile(RKDeviceFile* file) { mClientFile = file; }
    RKControlFile* controlFile() const { return mControlFile; }
    // Links the control file and this record both ways; null unlinks.
    void linkControlFile(RKControlFile* file);

    KeAPC_Info& bufferSwitchTarget() { return mBufferSwitch; }
    KeAPC_Info& statusTarget() { return mStatus; }

    UCHAR mInUse = 0;              // slots of RkDriverSM: 1 while an open file holds the slot
    ULONG mFirmwareUpdater = 0;    // 1 for a \FW_UPDATE file
    UCHAR mGeneric = 0;            // 1 for a plain file (the record is an RkDriverSM slot)
    LONG mLevelInfoCount = 0;      // level-meter attachments of this file
    // This file's user-mode view of RkDriverSM (plain files only): its
    // descriptor, its address and the process it lies in; null when not
    // mapped. Only that process is told the address, and the unmap runs in it.
    PMDL mMapMdl = nullptr;
    PVOID mMapAddress = nullptr;
    PEPROCESS mMapProcess = nullptr;

private:
    ULONG64 takeNotification();

    KSPIN_LOCK* mLock;
    KeAPC_Info mBufferSwitch;
    KeAPC_Info mStatus;
    RKDeviceFile* mClientFile = nullptr;
    RKControlFile* mControlFile = nullptr;
    // Pending bits (low half) and the last value (high half).
    ULONG64 mNotification = 0;
};
