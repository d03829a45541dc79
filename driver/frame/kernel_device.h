// RKKernelDevice: the per-device kernel object in the extension of the
// driver's function device object (FDO), which sits on the USB stack above
// the hub's PDO. Created by AddDevice, freed with the FDO at removal; it owns
// the RKDevice, the shared memory RkDriverSM, the work thread and the USB bus
// interfaces. Every dispatch path holds KeDispatchLock (the per-device
// dispatch mutex and an outstanding-I/O reference) or KeDispatchIOIncDec.
#pragma once

#include "driver/device/kernel_usb.h"
#include "driver/frame/ke_ref.h"
#include "driver/frame/ke_work_thread.h"
#include "platform/kernel/wdm.h"
#include "platform/usb/usb.h"

class RKDevice;
class RkDriverSM;
class KeFile;
class RKDeviceFile;
struct AudioSM;
struct LuIOCTL;
struct RKSubDeviceExtension;
struct DescriptorSnapshot;
struct DeviceSpecific;
class USBConfiguration;
class USBInterface;
class USBPipe;
class RKIsocRB;

constexpr DEVICE_TYPE RK_DEVICE_TYPE_KERNEL = 0x8002;
constexpr DEVICE_TYPE RK_DEVICE_TYPE_MME = 0x8003;
constexpr DEVICE_TYPE RK_DEVICE_TYPE_MIDI = 0x8004;

// The driver's device interface class, the same in all three deliverables.
constexpr GUID RK_DEVICE_INTERFACE_GUID = {0x6a3c1f52, 0x94d1, 0x4b7e, {0xa6, 0x18, 0x2f, 0x5d, 0x0c, 0x71, 0xe9, 0x43}};

// What getCurrentFrame answers when the bus cannot tell the frame.
constexpr ULONG kNoCurrentFrame = 0xFFFFFFFF;

class RKKernelDevice;

// Scoped guard of the dispatch mutex and an outstanding-I/O reference. Above
// PASSIVE_LEVEL it takes only the reference.
class KeDispatchLock {
public:
    KeDispatchLock() = default;
    KeDispatchLock(RKKernelDevice* device, const char* name) { lock(device, name); }
    ~KeDispatchLock() { unlock(); }
    KeDispatchLock(const KeDispatchLock&) = delete;
    KeDispatchLock& operator=(const KeDispatchLock&) = delete;
    void lock(RKKernelDevice* device, const char* name);
    // As lock, but the wait also ends when `event` is signalled first: false
    // then, with nothing held. At PASSIVE_LEVEL only (else as lock).
    bool lockOrEvent(RKKernelDevice* device, const char* name, PKEVENT event);
    void unlock();
    bool holdsMutex() const { return mMutex != nullptr; }

private:
    // The one body of both: a null `event` waits for the mutex alone.
    // Answers whether the mutex is held.
    bool acquire(RKKernelDevice* device, const char* name, PKEVENT event);

    KMUTEX* mMutex = nullptr;
    RKKernelDevice* mDevice = nullptr;
};

// Scoped outstanding-I/O reference without the mutex (internal device control).
class KeDispatchIOIncDec {
public:
    KeDispatchIOIncDec() = default;
    KeDispatchIOIncDec(RKKernelDevice* device, const char* name) { lock(device, name); }
    ~KeDispatchIOIncDec() { unlock(); }
    KeDispatchIOIncDec(const KeDispatchIOIncDec&) = delete;
    KeDispatchIOIncDec& operator=(const KeDispatchIOIncDec&) = delete;
    void lock(RKKernelDevice* device, const char* name);
    void unlock();

private:
    RKKernelDevice* mDevice = nullptr;
};

// Completes the request with the status and returns it: the first form
// leaves IoStatus.Information as it is (a request that went down keeps what
// the lower driver answered), the second sets the bytes answered.
NTSTATUS completeIrp(PIRP irp, NTSTATUS status);
NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);

// Completion routine of the synchronous forwarding: signals the event given as
// context and keeps the IRP.
NTSTATUS onIrpCompleteSetEvent(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// Registers the driver's device interface class on the PDO and enables it;
// the symbolic link is allocated for the caller.
NTSTATUS registerDeviceInterface(PDEVICE_OBJECT pdo, PUNICODE_STRING symbolicLink);

class RKKernelDevice : public RKKernelUsb {
public:
    // Dispatch entry points installed by the driver entry.
    static NTSTATUS DISPAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
    static NTSTATUS DISPProcessPnPIrp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DISPCreate(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DISPClose(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DISPIOCTL(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DISPInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DISPProcessPowerIrp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DISPProcessSysControlIrp(PDEVICE_OBJECT device, PIRP irp);

    // Called with the dispatch lock held; removal releases it early.
    NTSTATUS processPnPIrp(PIRP irp, KeDispatchLock& lock);
    void init();
    void shutdown();
    void shutdownOnRemove();
    NTSTATUS startDevice();
    NTSTATUS restartDevice();
    void setInterfaceState(bool enable, bool forget);
    void ioInc();
    void ioDec();
    bool isReady() const;
    const DescriptorSnapshot* deviceInfo() const;

    // Open files (create and close, driver/frame/file_dispatch.cpp): the
    // handle's client stream file, only while the device lists it among its
    // open client files.
    RKDeviceFile* clientFileFromStackLocation(PIO_STACK_LOCATION stack);
    // The generic request on a plain file, under the dispatch mutex
    // (driver/frame/generic_request.cpp).
    NTSTATUS onGenericRequest(KeFile* file, LuIOCTL* record);

    LONG getIoCount() const { return m_cIoCount.value(); }

    // Threaded work and stream-broken recovery (driver/frame/threaded_work.cpp).
    //
    // The work thread's handler: runs one code's work under the dispatch
    // mutex; dropped for a device that has no RKDevice, is not ready or is
    // in firmware-update mode.
    static void onDoThreadedWork(UCHAR code, RKKernelDevice* kd);
    // The recovery after a stream broke, on the real-time service thread,
    // which holds the dispatch mutex and posts STC_STREAM_BROKEN afterwards.
    void dispatchHandleStreamBroken();

    // Client triggers (driver/frame/client_trigger.cpp).
    //
    // Signals every ready client whose trigger size of frames is readable in
    // the driver's input ring and answers the smallest trigger size seen
    // (1024 without clients). On the real-time thread and in the position
    // DPC, without the dispatch mutex.
    ULONG triggerClients(const AudioSM* ring);
    // m_cPositionDpc's routine (context: this object): the trigger check
    // while the device streams, then the outstanding-I/O reference that the
    // queueing took is dropped.
    static void onPositionDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

    // The child devices: made at start (under the dispatch lock), deleted at removal.
    NTSTATUS createChildren();
    void deleteChildren();

    // Passes the IRP to the lower driver and waits for it to come back.
    NTSTATUS forwardAndWait(PIRP irp);
    // Passes the IRP down and leaves it to the lower driver.
    NTSTATUS passDown(PIRP irp);

    // Isochronous submissions (driver/stream/isoc_submit.cpp): the slot's
    // request at its start frame, on the pipe; true when the lower driver
    // took it (STATUS_PENDING). Up to DISPATCH_LEVEL.
    bool submitIsocIn(RKIsocRB* slot, ULONG startFrame, ULONG packets, USBPipe* pipe);
    bool submitIsocInQuilstad(RKIsocRB* slot, ULONG startFrame, ULONG packets, USBPipe* pipe);
    bool submitIsocOut(RKIsocRB* slot, ULONG startFrame, ULONG packets, const ULONG* lengths, USBPipe* pipe);
    bool submitIsocOut_Pure(RKIsocRB* slot, ULONG startFrame, ULONG packets, const ULONG* lengths, USBPipe* pipe);
    bool submitIsocOut_CallbackBased(RKIsocRB* slot, ULONG startFrame, ULONG packets, const ULONG* lengths,
                                     USBPipe* pipe);
    bool submitKeepAlive(RKIsocRB* slot, ULONG startFrame, ULONG packets, USBPipe* pipe);
    bool submitFeedback(RKIsocRB* slot, ULONG startFrame, ULONG packets, USBPipe* pipe);
    // Completion routines; the slot is the context.
    static NTSTATUS isocReadComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);
    static NTSTATUS isocReadCompleteQuilstad(PDEVICE_OBJECT, PIRP irp, PVOID context);
    static NTSTATUS isocWriteComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);
    static NTSTATUS isocWriteComplete_Pure(PDEVICE_OBJECT, PIRP irp, PVOID context);
    static NTSTATUS isocWriteComplete_CallbackBased(PDEVICE_OBJECT, PIRP irp, PVOID context);
    static NTSTATUS isocWriteCompleteKeepAlive(PDEVICE_OBJECT, PIRP irp, PVOID context);
    static NTSTATUS isocReadFeedbackComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

    RkDriverSM* m_pDriverSM;
    KDPC m_cPositionDpc;
    // Created by init, stopped by shutdown; posts fail outside that span.
    KeWorkThread m_cWorkThread;
    KMUTEX m_cDispatchMutex;
    PDEVICE_OBJECT m_pLowerDriver;
    RKDevice* m_pDevice;
    RKKernelDevice* m_pSelf;
    PDRIVER_OBJECT m_pDriverObject;
    PDEVICE_OBJECT m_pPhysicalDeviceObject;
    PDEVICE_OBJECT m_pDeviceObject;
    UCHAR m_bSurpriseRemovalCalled;
    UCHAR m_bDescriptorsRead;
    UCHAR m_bStarted;
    UCHAR m_bRemoved;
    UCHAR m_bRemoving;
    UCHAR m_bPoweredDown;
    KeAtomicCounter m_cIoCount;
    KEVENT m_cIdleEvent;
    KEVENT m_cRemovedEvent;
    UCHAR m_bRemovePending;
    UCHAR m_bStopPending;
    ULONG m_DevicePowerState;
    PIRP m_pPendingSystemPowerIrp;
    WCHAR m_SymbolicLinkName[256];
    RKSubDeviceExtension* m_pMmeSubDevice;
    RKSubDeviceExtension* m_pMidiSubDevice;
    ULONG mFirmwareUpdaterOpen;
    ULONG mDriverSetupActive;
    // Guards the notification targets and pending words of the device's
    // open files and the in-use bytes of the RkDriverSM slots; taken at up
    // to DISPATCH_LEVEL, never while taking another lock. In the extension,
    // so it outlives every open file (an open file holds the FDO).
    KSPIN_LOCK m_cNotifyLock;

private:
    bool canSubmit(const RKIsocRB* slot, const USBPipe* pipe) const;
    bool submitSlot(RKIsocRB* slot, PIO_COMPLETION_ROUTINE routine);
    bool submitOutput(RKIsocRB* slot, ULONG packets, const ULONG* lengths, USBPipe* pipe,
                      PIO_COMPLETION_ROUTINE routine);
    static NTSTATUS completeOutput(PIRP irp, RKIsocRB* slot, const char* notStartedLog,
                                   void (RKDevice::*handler)(RKIsocRB*));
    NTSTATUS queryBusRelations(PIRP irp);
    NTSTATUS stopSequence(PIRP irp);
    NTSTATUS surpriseRemovalSequence(PIRP irp);
    NTSTATUS removalSequence(PIRP irp, KeDispatchLock& lock);
    NTSTATUS reportChildren(PIRP irp);
    void releaseBusInterfaces();
};

static_assert(sizeof(RKKernelDevice::m_SymbolicLinkName) == 512);

// The kernel device of a function device object, or null for another kind.
inline RKKernelDevice* kernelDeviceOf(PDEVICE_OBJECT device) {
    if (!device || device->DeviceType != RK_DEVICE_TYPE_KERNEL) return nullptr;
    return static_cast<RKKernelDevice*>(device->DeviceExtension);
}

// The service-key path copied at load, read by every routine that reads or
// writes values directly under the driver's service key.
extern WCHAR gServiceKeyPath[1024];
