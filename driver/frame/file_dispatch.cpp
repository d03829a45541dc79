// Create and close of the function device object. Both run at PASSIVE_LEVEL
// under the device's dispatch mutex. Each open file of the FDO holds one
// outstanding-I/O reference from its create to its close; its KeFile is the
// file object's FsContext and its kind the FsContext2.
#include "driver/frame/file_dispatch.h"

#include "driver/device/rk_device.h"
#include "driver/frame/ke_file.h"
#include "driver/frame/rk_control_file.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"

namespace {

bool nameIs(const UNICODE_STRING& name, const char16_t* suffix) {
    UNICODE_STRING wanted;
    RtlInitUnicodeString(&wanted, suffix);
    return RtlEqualUnicodeString(&name, &wanted, FALSE);
}

RK_CREATE_FILE_KIND kindOf(PFILE_OBJECT file) {
    return static_cast<RK_CREATE_FILE_KIND>(reinterpret_cast<ULONG_PTR>(file->FsContext2));
}

void attachFile(PFILE_OBJECT file, KeFile* keFile, RK_CREATE_FILE_KIND kind) {
    file->FsContext = keFile;
    file->FsContext2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(kind));
}

// The open of one file on a device that is ready; the IRP is completed by
// the caller with the status.
NTSTATUS openFile(RKKernelDevice* kd, PFILE_OBJECT file) {
    RK_CREATE_FILE_KIND kind = classifyCreateFileName(file);
    file->FsContext = nullptr;
    file->FsContext2 = nullptr;
    RKDevice* device = kd->m_pDevice;
    // A device whose removal gave up waiting has neither RKDevice nor shared
    // memory any more; it is not ready either.
    if (!kd->isReady() || !device || !kd->m_pDriverSM) return STATUS_DELETE_PENDING;
    if (device->mFirmwareUpdateMode && kind != CREATE_FILE_FW_UPDATE) return STATUS_DELETE_PENDING;

    if (kind == CREATE_FILE_UNKNOWN) return STATUS_INVALID_PARAMETER;
    if (kind == CREATE_FILE_GENERIC) {
        KeFile* slot = kd->m_pDriverSM->fileCreate();
        if (!slot) return STATUS_INVALID_PARAMETER;
        DbgPrint("Driver Opened**************************\n");
        kd->ioInc();  // the file's
        slot->mGeneric = 1;
        attachFile(file, slot, kind);
        return STATUS_SUCCESS;
    }

    // Stream files and the firmware updater's file are refused while a
    // hardware failure is recorded; control files still open.
    if (device->hasHardwareFailure() && kind != CREATE_FILE_CONTROL) return STATUS_INVALID_PARAMETER;
    auto* keFile = new KeFile(&kd->m_cNotifyLock);
    if (!keFile) return STATUS_INVALID_PARAMETER;
    switch (kind) {
    case CREATE_FILE_ASIO:
    case CREATE_FILE_SINGLE_INSTANCE: {
        RKDeviceFile* clientFile = device->createFile(keFile, kind == CREATE_FILE_SINGLE_INSTANCE);
        if (!clientFile) break;
        kd->ioInc();  // the file's
        attachFile(file, keFile, kind);
        keFile->setClientFile(clientFile);
        return STATUS_SUCCESS;
    }
    case CREATE_FILE_CONTROL: {
        RKControlFile* controlFile = device->openControlFile();
        if (!controlFile) break;
        kd->ioInc();  // the file's
        attachFile(file, keFile, kind);
        keFile->linkControlFile(controlFile);
        return STATUS_SUCCESS;
    }
    case CREATE_FILE_FW_UPDATE:
        kd->ioInc();  // the file's
        keFile->mFirmwareUpdater = 1;
        attachFile(file, keFile, kind);
        return STATUS_SUCCESS;
    default:
        break;
    }
    delete keFile;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS closeFile(RKKernelDevice* kd, PFILE_OBJECT file) {
    auto* keFile = static_cast<KeFile*>(file->FsContext);
    if (!keFile) return STATUS_SUCCESS;
    RK_CREATE_FILE_KIND kind = kindOf(file);
    file->FsContext = nullptr;
    file->FsContext2 = nullptr;

    if (!kd->m_pDevice || !kd->m_pDriverSM) {
        // The removal gave up waiting for this file and freed the shared
        // memory, and with it every slot: only a pool record is left to free.
        DbgPrint("ALERT RKKernelDevice::DISPClose - the device is gone\n");
        if (kind != CREATE_FILE_GENERIC) {
            keFile->term();
            delete keFile;
        }
        kd->ioDec();  // the file's
        return STATUS_DELETE_PENDING;
    }

    RKDevice* device = kd->m_pDevice;
    device->onLevelinfoExDetach(keFile->mLevelInfoCount);
    keFile->mLevelInfoCount = 0;
    if (RKDeviceFile* clientFile = keFile->clientFile()) {
        device->deleteFile(clientFile);
        keFile->setClientFile(nullptr);
    }
    if (RKControlFile* controlFile = keFile->controlFile()) device->closeControlFile(controlFile);

    if (kind == CREATE_FILE_GENERIC) {
        DbgPrint("Closing Generic File\n");
        kd->m_pDriverSM->fileClose(keFile);  // unmaps, unregisters and frees the slot
    } else {
        keFile->term();
        delete keFile;
    }
    kd->ioDec();  // the file's
    return STATUS_SUCCESS;
}

}  // namespace

RK_CREATE_FILE_KIND classifyCreateFileName(PFILE_OBJECT file) {
    const UNICODE_STRING& name = file->FileName;
    if (name.Length == 0 || !name.Buffer) return CREATE_FILE_GENERIC;
    // The name is counted, not terminated: it prints by its length.
    DbgPrint("CreateFile Name: %wZ\n", &name);
    if (name.Length % sizeof(WCHAR) != 0) return CREATE_FILE_UNKNOWN;
    if (nameIs(name, RK_SUFFIX_IO_ASIO)) return CREATE_FILE_ASIO;
    if (nameIs(name, RK_SUFFIX_SINGLE_INSTANCE)) return CREATE_FILE_SINGLE_INSTANCE;
    if (nameIs(name, RK_SUFFIX_CONTROL)) return CREATE_FILE_CONTROL;
    if (nameIs(name, RK_SUFFIX_FW_UPDATE)) return CREATE_FILE_FW_UPDATE;
    return CREATE_FILE_UNKNOWN;
}

NTSTATUS RKKernelDevice::DISPCreate(PDEVICE_OBJECT device, PIRP irp) {
    // A child device's open gets no KeFile.
    if (device->DeviceType != RK_DEVICE_TYPE_KERNEL) return completeIrp(irp, STATUS_SUCCESS, 0);
    auto* kd = static_cast<RKKernelDevice*>(device->DeviceExtension);
    if (!kd) return completeIrp(irp, STATUS_INVALID_PARAMETER, 0);

    KeDispatchLock lock(kd, "RKKernelDevice::DISPCreate");
    if (kd->m_bPoweredDown) return completeIrp(irp, STATUS_UNSUCCESSFUL, 0);
    kd->ioInc();  // the create's
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    NTSTATUS status = file ? openFile(kd, file) : STATUS_INVALID_PARAMETER;
    kd->ioDec();
    return completeIrp(irp, status, 0);
}

NTSTATUS RKKernelDevice::DISPClose(PDEVICE_OBJECT device, PIRP irp) {
    if (device->DeviceType != RK_DEVICE_TYPE_KERNEL) return completeIrp(irp, STATUS_SUCCESS, 0);
    auto* kd = static_cast<RKKernelDevice*>(device->DeviceExtension);
    if (!kd) return completeIrp(irp, STATUS_INVALID_PARAMETER, 0);

    kd->ioInc();  // the close's
    KeDispatchLock lock(kd, "RKKernelDevice::DISPClose");
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    NTSTATUS status = file ? closeFile(kd, file) : STATUS_SUCCESS;
    completeIrp(irp, status, 0);
    kd->ioDec();
    return status;
}

RKDeviceFile* RKKernelDevice::clientFileFromStackLocation(PIO_STACK_LOCATION stack) {
    KeFile* keFile = KeFile::fromStackLocation(stack);
    if (!keFile || !keFile->clientFile() || !m_pDevice) return nullptr;
    // Only while the device lists the file among its open client files.
    return m_pDevice->isClientFile(keFile->clientFile()) ? keFile->clientFile() : nullptr;
}
