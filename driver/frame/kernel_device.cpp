/*
 * Builds the driver's device object on a USB stack, takes it through its Plug and Play states and
 * tears it down again. A PnP request enters through a scoped guard that takes the dispatch mutex
 * and a count in m_cIoCount, and removal waits for that count to drain before it frees the
 * RKDevice. The state bytes set along the way decide in isReady whether the device takes work.
 * Teardown ends the threads first, then deletes the RKDevice they use, then gives up the shared
 * memory.
 */
#include "driver/frame/kernel_device.h"

#include <new>

#include "driver/device/rk_device.h"
#include "driver/device/usb_control.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/ke_registry.h"
#include "driver/frame/ke_wait.h"
#include "driver/frame/rk_driver_sm.h"
#include "driver/frame/sub_device.h"

namespace {

constexpr const WCHAR* kSetupReenum = u"DRIVERSETUP_REENUM";
constexpr const WCHAR* kFirmwareUpdater = u"FWUPDATER";

// Caller numbers of this file's waits, printed by a refused wait.
constexpr int kWaitQueryRemoveIdle = 30;
constexpr int kWaitForward = 31;
constexpr int kWaitRemoved = 32;

// The clock code that device start writes, and the wait after it is taken.
constexpr UCHAR kStartClockCode = 129;
constexpr LONG kStartClockCodeSettleMs = 5000;

}  // namespace

// The status is returned from the parameter because the IRP may already be freed once
// IoCompleteRequest has run; callers must not touch it afterwards either.
NTSTATUS completeIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Information = information;
    return completeIrp(irp, status);
}

NTSTATUS onIrpCompleteSetEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // This status stops the I/O manager from finishing the IRP, so it belongs to the forwarding
    // routine again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// On success the caller frees the link with RtlFreeUnicodeString. On failure there is nothing to
// free, since a link whose interface could not be enabled is released here.
NTSTATUS registerDeviceInterface(PDEVICE_OBJECT pdo, PUNICODE_STRING symbolicLink) {
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &RK_DEVICE_INTERFACE_GUID, nullptr, symbolicLink);
    if (!NT_SUCCESS(status)) return status;
    status = IoSetDeviceInterfaceState(symbolicLink, TRUE);
    if (!NT_SUCCESS(status)) RtlFreeUnicodeString(symbolicLink);
    return status;
}

// Guards.

void KeDispatchLock::lock(RKKernelDevice* device, const char* name) { acquire(device, name, nullptr); }

bool KeDispatchLock::lockOrEvent(RKKernelDevice* device, const char* name, PKEVENT event) {
    return acquire(device, name, event);
}

// Counts the request first and then goes for the mutex, so a request still queued for it already
// holds back removal. Above PASSIVE_LEVEL the answer is false although the reference was taken,
// and unlock still has to drop it. A null device or a guard already in use changes nothing and
// answers with the state the guard had.
bool KeDispatchLock::acquire(RKKernelDevice* device, const char* name, PKEVENT event) {
    if (!device) {
        DbgPrint("KeDispatchLock::lock - pKDEV is NULL\n");
        return holdsMutex();
    }
    if (mMutex || mDevice) {
        DbgPrint("KeDispatchLock::lock - already locked\n");
        return holdsMutex();
    }
    mDevice = device;
    KIRQL irql = KeGetCurrentIrql();
    bool passive = irql == PASSIVE_LEVEL;
    if (!passive) DbgPrint("KeDispatchLock::lock - IRQ Level is %d - no Mutex %s\n", irql, name);
    device->ioInc();
    if (!passive) return false;
    // A zero time-out just tries the mutex, so that contention can be logged before the real wait
    // starts.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (KeWaitForSingleObject(&device->m_cDispatchMutex, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT) {
        DbgPrint("KeDispatchLock::lock(%s) - Mutex appears to be locked i'm waiting...\n", name);
        if (event) {
            PVOID objects[2] = {&device->m_cDispatchMutex, event};
            // WaitAny answers STATUS_WAIT_0 plus the index of the object that ended the wait: 0 is
            // the mutex, now owned, and 1 the event. In the second case mMutex is still null, so
            // unlock drops just the reference.
            if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) !=
                STATUS_WAIT_0) {
                unlock();
                return false;
            }
        } else {
            KeWaitForSingleObject(&device->m_cDispatchMutex, Executive, KernelMode, FALSE, nullptr);
        }
        DbgPrint("KeDispatchLock::lock(%s) - done waiting\n", name);
    }
    mMutex = &device->m_cDispatchMutex;
    return true;
}

// The mutex lies in the device extension, so it is released before the reference: dropping the
// last reference lets removal go on to delete the device. Both members end null, which makes a
// second call, such as the destructor's after an early unlock, do nothing.
void KeDispatchLock::unlock() {
    if (mMutex) KeReleaseMutex(mMutex, FALSE);
    mMutex = nullptr;
    if (mDevice) mDevice->ioDec();
    mDevice = nullptr;
}

void KeDispatchIOIncDec::lock(RKKernelDevice* device, const char*) {
    if (!device) {
        DbgPrint("KeDispatchIOIncDec::lock - pKDEV is NULL\n");
        return;
    }
    // A guard holds at most one reference; a second one would overwrite mDevice and leave the
    // first count without its decrement.
    if (mDevice) {
        DbgPrint("KeDispatchIOIncDec::lock - already locked\n");
        return;
    }
    mDevice = device;
    device->ioInc();
}

void KeDispatchIOIncDec::unlock() {
    if (mDevice) mDevice->ioDec();
    mDevice = nullptr;
}

// Counting and state.

void RKKernelDevice::ioInc() { m_cIoCount.increment(); }

// The device's own reference keeps the count at 1 while nothing is outstanding, so falling to 1
// means idle. It falls to 0 when removal has given that reference up and the last holder is gone.
void RKKernelDevice::ioDec() {
    LONG n = m_cIoCount.decrement();
    if (n == 1) KeSetEvent(&m_cIdleEvent, IO_NO_INCREMENT, FALSE);
    if (n == 0) KeSetEvent(&m_cRemovedEvent, IO_NO_INCREMENT, FALSE);
}

// A pending stop or removal query closes the device too, and cancelling the query opens it again.
// Between AddDevice and start the answer is false because m_bStarted is still 0.
bool RKKernelDevice::isReady() const {
    return m_bStarted && !m_bRemoved && !m_bSurpriseRemovalCalled && !m_bRemoving && !m_bRemovePending &&
           !m_bStopPending;
}

const DescriptorSnapshot* RKKernelDevice::deviceInfo() const {
    return m_pDevice ? m_pDevice->getDescriptorSnapshot() : nullptr;
}

// Does nothing once the name is empty. `forget` wipes the name after a disable, so the shutdown
// that follows a surprise removal does not disable the interface a second time; without it the
// interface can be enabled again later.
void RKKernelDevice::setInterfaceState(bool enable, bool forget) {
    if (!m_SymbolicLinkName[0]) return;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, m_SymbolicLinkName);
    IoSetDeviceInterfaceState(&link, enable ? TRUE : FALSE);
    if (!enable && forget) memset(m_SymbolicLinkName, 0, sizeof m_SymbolicLinkName);
}

// Initialisation and teardown.

void RKKernelDevice::init() {
    m_pSelf = this;
    KeInitializeDpc(&m_cPositionDpc, onPositionDpc, this);
    KeInitializeSpinLock(&m_cNotifyLock);
    // create is handed the lock's address, so the lock is initialised first.
    m_pDriverSM = RkDriverSM::create(&m_cNotifyLock);
    memset(&m_cBusInterface0, 0, sizeof m_cBusInterface0);
    memset(&m_cBusInterface1, 0, sizeof m_cBusInterface1);
    KeInitializeMutex(&m_cDispatchMutex, 1);
    // The MIDI handle table, the audio-adapter attachment and the forwarding
    // pool come with the child devices' clients.
    // A device without work thread runs on; every post then fails.
    if (!m_cWorkThread.create(onDoThreadedWork, this)) DbgPrint("ALERT RKKernelDevice::init - no work thread\n");

    // The registry values act as one-shot requests: read here, then reset to 0, so a later init
    // sees 0 unless they are written again. DRIVERSETUP_REENUM is just cleared, so a non-zero
    // value that queryBusRelations finds was written after this point.
    mDriverSetupActive = registryGetLong(gServiceKeyPath, kDriverSetupActiveValue, 0);
    registrySetLong(gServiceKeyPath, kDriverSetupActiveValue, 0);
    registrySetLong(gServiceKeyPath, kSetupReenum, 0);
    if (mDriverSetupActive) DbgPrint("mDriverSetupActive:%d\n", mDriverSetupActive);
    mFirmwareUpdaterOpen = registryGetLong(gServiceKeyPath, kFirmwareUpdater, 0);
    registrySetLong(gServiceKeyPath, kFirmwareUpdater, 0);
    DbgPrint("mFirmwareUpdaterOpen is %d\n", mFirmwareUpdaterOpen);

    m_bSurpriseRemovalCalled = m_bDescriptorsRead = m_bStarted = 0;
    m_bRemoved = m_bRemoving = m_bPoweredDown = 0;
    m_bRemovePending = m_bStopPending = 0;
    // The count starts at 0; AddDevice adds the device's own reference as its last step.
    m_cIoCount.clear();
    m_pLowerDriver = nullptr;
    m_DevicePowerState = 0;
    m_pPendingSystemPowerIrp = nullptr;

    // The RKDevice is handed the shared memory created above, which is why shutdown deletes it
    // before terminating m_pDriverSM.
    m_pDevice = new RKDevice(m_pDriverSM, this, mDriverSetupActive != 0);
    m_pMidiSubDevice = nullptr;
    m_pMmeSubDevice = nullptr;
}

// A non-null InterfaceDereference marks an interface that is held. Clearing both structures makes
// a repeated call do nothing, which removal relies on: it calls this directly and again through
// shutdownOnRemove.
void RKKernelDevice::releaseBusInterfaces() {
    if (m_cBusInterface0.InterfaceDereference) m_cBusInterface0.InterfaceDereference(m_cBusInterface0.BusContext);
    if (m_cBusInterface1.InterfaceDereference) m_cBusInterface1.InterfaceDereference(m_cBusInterface1.BusContext);
    memset(&m_cBusInterface0, 0, sizeof m_cBusInterface0);
    memset(&m_cBusInterface1, 0, sizeof m_cBusInterface1);
}

// The service thread stops while the RKDevice it belongs to still exists. The pointers are nulled
// after use, so a second call finds nothing to delete and other code can test for a device that is
// gone.
void RKKernelDevice::shutdown() {
    if (m_pDevice) m_pDevice->stopServiceThread();
    setInterfaceState(false, true);
    // The work routine reaches the RKDevice: the thread ends first.
    m_cWorkThread.stop();
    delete m_pDevice;
    m_pDevice = nullptr;
    if (m_pDriverSM) RkDriverSM::term(m_pDriverSM);
    m_pDriverSM = nullptr;
}

void RKKernelDevice::shutdownOnRemove() {
    shutdown();
    releaseBusInterfaces();
}

// AddDevice.

NTSTATUS RKKernelDevice::DISPAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING link{0, 0, nullptr};
    NTSTATUS status = registerDeviceInterface(pdo, &link);
    if (!NT_SUCCESS(status)) return status;
    auto dropLink = [&] {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    };

    PDEVICE_OBJECT fdo = nullptr;
    status = IoCreateDevice(driver, sizeof(RKKernelDevice), nullptr, RK_DEVICE_TYPE_KERNEL,
                            FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        dropLink();
        return status;
    }
    if (!fdo->DeviceExtension) {
        dropLink();
        IoDeleteDevice(fdo);
        return STATUS_UNSUCCESSFUL;
    }
    auto* kd = new (fdo->DeviceExtension) RKKernelDevice();
    kd->init();
    kd->m_pDriverObject = driver;
    kd->m_pDeviceObject = fdo;

    // The link is kept with its terminator; one that does not fit fails the
    // device instead of being cut.
    memset(kd->m_SymbolicLinkName, 0, sizeof kd->m_SymbolicLinkName);
    // Length counts bytes without the terminator. The array holds 256 units, so 255 is the longest
    // link that fits: 510 bytes give 255 units and pass, 512 bytes give 256 and fail.
    size_t units = link.Length / sizeof(WCHAR);
    bool fits = link.Buffer && units < sizeof kd->m_SymbolicLinkName / sizeof(WCHAR);
    if (fits) memcpy(kd->m_SymbolicLinkName, link.Buffer, units * sizeof(WCHAR));
    // When the name was copied, shutdown disables the interface through it and just the string is
    // left to free. When it was not, the copy is empty, shutdown skips the interface, and dropLink
    // has to do both.
    auto undo = [&](NTSTATUS failure) {
        if (!fits) dropLink();
        else RtlFreeUnicodeString(&link);
        kd->shutdownOnRemove();
        kd->m_pDeviceObject = nullptr;
        IoDeleteDevice(fdo);
        return failure;
    };
    if (!fits) {
        DbgPrint("ALERT RKKernelDevice::DISPAddDevice - symbolic link of %u characters does not fit\n",
                 static_cast<ULONG>(units));
        return undo(STATUS_NAME_TOO_LONG);
    }

    KeInitializeEvent(&kd->m_cRemovedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&kd->m_cIdleEvent, NotificationEvent, FALSE);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;

    kd->m_pPhysicalDeviceObject = pdo;
    // The answer is the device that was on top of the stack, which may be a filter above the PDO;
    // requests are sent there and not to the PDO.
    kd->m_pLowerDriver = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!kd->m_pLowerDriver) {
        DbgPrint("ALERT RKKernelDevice::DISPAddDevice - no device to attach to\n");
        return undo(STATUS_NO_SUCH_DEVICE);
    }
    RtlFreeUnicodeString(&link);
    kd->ioInc();  // the device's own reference, released at removal
    return STATUS_SUCCESS;
}

// Forwarding.

NTSTATUS RKKernelDevice::forwardAndWait(PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, onIrpCompleteSetEvent, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(m_pLowerDriver, irp);
    if (status == STATUS_PENDING) {
        KeWaitForEvent(&event, -1, kWaitForward);
        status = irp->IoStatus.Status;
    }
    return status;
}

// The lower driver reuses this stack location and no completion routine is set, so the IRP must
// not be touched after the call; IoStatus has to be set before it.
NTSTATUS RKKernelDevice::passDown(PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(m_pLowerDriver, irp);
}

// Plug and Play.

NTSTATUS RKKernelDevice::DISPProcessPnPIrp(PDEVICE_OBJECT device, PIRP irp) {
    switch (device->DeviceType) {
    case RK_DEVICE_TYPE_KERNEL: {
        auto* kd = static_cast<RKKernelDevice*>(device->DeviceExtension);
        KeDispatchLock lock(kd, "RKKernelDevice::DISPProcessPnPIrp");
        return kd->processPnPIrp(irp, lock);
    }
    case RK_DEVICE_TYPE_MME:
    case RK_DEVICE_TYPE_MIDI: {
        RKSubDeviceExtension* sub = subDeviceOf(device);
        KeDispatchLock lock(sub->parent(), device->DeviceType == RK_DEVICE_TYPE_MME
                                               ? "RKKernelDevice::DISPProcessPnPIrp-MME"
                                               : "RKKernelDevice::DISPProcessPnPIrp-MIDI");
        return sub->processPnPIrp(irp);
    }
    default:
        return completeIrp(irp, STATUS_INVALID_PARAMETER);
    }
}

NTSTATUS RKKernelDevice::processPnPIrp(PIRP irp, KeDispatchLock& lock) {
    // A case that ends in break has this reference dropped at the end. A new case that returns
    // early must drop it itself, or the count never reaches 0 and removal waits out its full time.
    ioInc();  // this request's reference
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The drivers below must have started the device before it can take the descriptor request
        // that startDevice sends. startDevice also refuses a power state other than D0, hence the
        // assignment before it.
        forwardAndWait(irp);
        m_DevicePowerState = PowerDeviceD0;
        status = completeIrp(irp, startDevice());
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (m_bStarted) {
            m_bRemovePending = 1;
            KeWaitForEvent(&m_cIdleEvent, -1, kWaitQueryRemoveIdle);
            // A PnP IRP arrives with STATUS_NOT_SUPPORTED, meaning not handled; a driver that
            // agrees to the request sets success before passing it on.
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        status = passDown(irp);
        break;
    case IRP_MN_REMOVE_DEVICE:
        // Releases this request's reference and the lock itself.
        return removalSequence(irp, lock);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (m_bStarted) {
            m_bRemovePending = 0;
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        status = passDown(irp);
        break;
    case IRP_MN_STOP_DEVICE:
        status = stopSequence(irp);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        if (!m_bStarted) {
            status = passDown(irp);
        } else if (m_cIoCount.value() > 2) {
            // The device's own reference, the lock's and this request's: a
            // started device always refuses.
            status = completeIrp(irp, STATUS_UNSUCCESSFUL);
        } else {
            m_bStopPending = 1;
            irp->IoStatus.Status = STATUS_SUCCESS;
            status = passDown(irp);
        }
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (m_bStarted) {
            m_bStopPending = 0;
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        status = passDown(irp);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = queryBusRelations(irp);
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        // The drivers below fill the structure first, so they cannot overwrite the two flags set
        // afterwards. SurpriseRemovalOK tells the system that the device may be unplugged without
        // a warning to the user.
        forwardAndWait(irp);
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps) {
            caps->Removable = 1;
            caps->SurpriseRemovalOK = 1;
        }
        status = completeIrp(irp, STATUS_SUCCESS);
        break;
    }
    case IRP_MN_SURPRISE_REMOVAL:
        status = surpriseRemovalSequence(irp);
        break;
    default:
        status = passDown(irp);
        break;
    }
    ioDec();
    return status;
}

// The setup check comes before the relation type is looked at, so a query of another type can
// trigger it too. A non-zero DRIVERSETUP_REENUM ends setup mode for this device and is reset, so
// it acts once.
NTSTATUS RKKernelDevice::queryBusRelations(PIRP irp) {
    if (mDriverSetupActive) {
        DbgPrint("IRP_MN_QUERY_DEVICE_RELATIONS Setup:%d\n", mDriverSetupActive);
        if (registryGetLong(gServiceKeyPath, kSetupReenum, 0) != 0) {
            DbgPrint("IRP_MN_QUERY_DEVICE_RELATIONS Force Reenumerate(DRIVERSETUP_REENUM)\n");
            registrySetLong(gServiceKeyPath, kSetupReenum, 0);
            mDriverSetupActive = 0;
        }
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) return passDown(irp);
    return reportChildren(irp);
}

// Reads the device descriptor, asks about the bus, then configures the device and makes its
// children. The outcome of the descriptor read stays in `status` while the bus and pool steps run
// and is tested after the firmware-updater branch, so a device in that mode starts even when the
// read failed.
NTSTATUS RKKernelDevice::startDevice() {
    if (m_bRemoved || m_DevicePowerState != PowerDeviceD0) return STATUS_INVALID_DEVICE_STATE;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    if (!m_pDevice || !m_pDriverSM) return STATUS_INSUFFICIENT_RESOURCES;
    // A stop ended the service thread; a start after it needs it again.
    if (!m_pDevice->startServiceThread()) DbgPrint("ALERT RKKernelDevice::startDevice - no service thread\n");

    NTSTATUS status;
    auto* urb = static_cast<PURB>(poolAllocZeroed(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (!urb) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // A standard USB device descriptor is 18 bytes long.
        UCHAR descriptor[18];
        memset(descriptor, 0, sizeof descriptor);  // a short answer leaves zeros, not stack bytes
        UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                     0, descriptor, nullptr, sizeof descriptor, nullptr);
        // The stack carries a failed transfer out with success; its outcome
        // is the URB's.
        status = submitUrbSync(urb, m_pLowerDriver);
        status = statusOfTransfer(status, urb->UrbHeader.Status);
        DescriptorReader reader(descriptor, sizeof descriptor);
        m_pDevice->setDeviceDescriptor(reader);
        poolFree(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    }

    queryControllerInterface();
    if (m_bHighSpeed) m_pDevice->setUSB2Device();
    // The pools are told one stack location more than the lower device asks for: a StackSize of 3
    // gives 4.
    m_pDevice->initRequestPools(static_cast<CHAR>(m_pLowerDriver->StackSize + 1));
    if (m_pDevice->needsHighSpeedBus() && !m_bHighSpeed) m_pDevice->onHardwareDeviceFailure(STATUS_NOT_SUPPORTED);
    m_pDevice->scanFirmwareVersion();

    if (mFirmwareUpdaterOpen == 1) {
        // The device runs unconfigured for the firmware updater.
        m_bStarted = 1;
        return STATUS_SUCCESS;
    }
    // A device whose descriptor could not be read does not start.
    if (!NT_SUCCESS(status)) return status;
    status = readDescriptors();
    if (!NT_SUCCESS(status)) return status;
    status = configureDevice(this, false, m_pDevice->mDeviceSpecific);
    if (!NT_SUCCESS(status)) return status;
    m_bStarted = 1;
    // The wait is spent just when the write succeeded. A PnP start holds the dispatch mutex
    // through these 5 seconds, so other requests that need it are held up as long.
    if (m_pDevice->writeClockCode(kStartClockCode)) m_pDevice->waitMs(kStartClockCodeSettleMs);
    return createChildren();
}

// The result of deconfigureDevice is not used: startDevice goes through its whole sequence again,
// and its status is the answer.
NTSTATUS RKKernelDevice::restartDevice() {
    deconfigureDevice();
    return startDevice();
}

// Streaming ends first, then the service thread, and after a pause of 500 ms the configuration is
// taken away. If that fails, the IRP is completed here with the error and does not reach the lower
// driver. A later start brings the service thread back.
NTSTATUS RKKernelDevice::stopSequence(PIRP irp) {
    DbgPrint("IRP_MN_STOP_DEVICE\n");
    m_bStopPending = 1;
    if (m_pDevice) {
        m_pDevice->stopStreaming(false);
        m_pDevice->stopServiceThread();
        m_pDevice->waitMs(500);
    }
    NTSTATUS status = deconfigureDevice();
    if (!NT_SUCCESS(status)) return completeIrp(irp, status);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return passDown(irp);
}

// The flag goes up first, which makes isReady false for the steps that follow. The device is
// already gone, so a failing deconfigureDevice changes nothing. The RKDevice and the children stay
// until the IRP_MN_REMOVE_DEVICE that the PnP manager sends later.
NTSTATUS RKKernelDevice::surpriseRemovalSequence(PIRP irp) {
    DbgPrint("IRP_MN_SURPRISE_REMOVAL\n");
    m_bSurpriseRemovalCalled = 1;
    if (m_pDevice) m_pDevice->stopAndCloseFiles();
    abortAudioPipes();
    deconfigureDevice();
    setInterfaceState(false, true);
    irp->IoStatus.Status = STATUS_SUCCESS;
    forwardAndWait(irp);
    return completeIrp(irp, STATUS_SUCCESS);
}

// With no other request the count enters at 3 (device, guard, this request), the two ioDec calls
// take it to 1 and lock.unlock to 0, which sets m_cRemovedEvent. A request still queued for the
// mutex keeps the count above 0 until it is done.
NTSTATUS RKKernelDevice::removalSequence(PIRP irp, KeDispatchLock& lock) {
    DbgPrint("IRP_MN_REMOVE_DEVICE\n");
    m_bRemoving = 1;
    if (m_pDevice) m_pDevice->stopAndCloseFiles();
    abortAudioPipes();
    deconfigureDevice();
    deleteChildren();

    ioDec();  // the device's own reference from AddDevice
    m_bRemoved = 1;
    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = passDown(irp);
    ioDec();  // this request's reference
    releaseBusInterfaces();

    // Let requests that wait for the mutex finish, so the count can reach 0.
    lock.unlock();
    // Ten waits of 2000 ms at most: after 20 seconds removal goes on even if the count has not
    // reached 0.
    for (int i = 0; i < 10; ++i)
        if (KeWaitForEvent(&m_cRemovedEvent, 2000, kWaitRemoved) != STATUS_TIMEOUT) break;

    // This waits for the work thread, whose handler takes the dispatch mutex; with the guard still
    // holding it, the two could wait for each other.
    shutdownOnRemove();
    IoDetachDevice(m_pLowerDriver);
    // The members are used up to here. IoDeleteDevice may free the extension, so the result comes
    // from a local, and the caller's guard, already unlocked, does not touch the device again.
    PDEVICE_OBJECT fdo = m_pDeviceObject;
    m_pDeviceObject = nullptr;
    // The extension stays readable while open files still hold the FDO; its
    // device and shared memory are gone, which create, close and device
    // control check.
    IoDeleteDevice(fdo);
    return status;
}
