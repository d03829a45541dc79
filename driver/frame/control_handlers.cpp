/*
 * Carries out the control codes once the dispatcher has found the device ready. A handler takes
 * its input from the system buffer, calls the device, the kernel device or the open file, and
 * writes the answer over the same buffer. The answer count starts at 0, so a handler that leaves
 * it alone answers nothing, and the dispatcher drops the count on an error status. Handlers rely
 * on the table row for buffer sizes and file pointers, so a row must require what its handler
 * uses. The two firmware-update handlers release the dispatch mutex early; the others keep it
 * until they return.
 */
#include "driver/frame/control_handlers.h"

#include "common/descriptor_snapshot.h"
#include "common/device_settings.h"
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"
#include "driver/device/usb_control.h"
#include "driver/frame/ke_file.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"

namespace control_handlers {

namespace {

// The copy writes four bytes whatever the output length is, so a row whose handler ends here must
// require at least four. The dispatcher caps only the reported count, not this write.
NTSTATUS answerWord(ControlRequest& request, uint32_t word) {
    memcpy(request.buffer, &word, sizeof word);
    request.answer = sizeof word;
    return STATUS_SUCCESS;
}

}  // namespace

// One function can serve many rows because both names in the log line come from the row. The error
// status makes the dispatcher skip the copy back to the caller and report 0 bytes.
NTSTATUS notAvailable(ControlRequest& request) {
    DbgPrint("ALERT RKKernelDevice::DISPIOCTL - %s: %s is not available in this build\n", request.row->name,
             request.row->work);
    return STATUS_NOT_IMPLEMENTED;
}

// Runs a USB control transfer from the setup record at the start of the buffer. The data sits
// directly behind that record, for reads and writes alike, so an answer overwrites the caller's
// data in place.
NTSTATUS vendorOrClassRequest(ControlRequest& request) {
    // The data length comes from the output length; a setup packet cannot
    // describe more than 65,535 data bytes.
    ULONG dataLength = request.outputLength - sizeof(VENDOR_OR_CLASS_REQUEST);
    // An output length below the setup size is refused here too: the unsigned subtraction wraps,
    // to 0xFFFFFFFF when one byte is missing, which is far above the limit.
    if (dataLength > RK_VENDOR_REQUEST_MAX_DATA) {
        DbgPrint("ALERT RKIOCTL_STD_VENDOR_REQUEST - %u data bytes do not fit a setup packet\n", dataLength);
        return STATUS_INVALID_PARAMETER;
    }
    VENDOR_OR_CLASS_REQUEST setup;
    memcpy(&setup, request.buffer, sizeof setup);
    UCHAR* data = request.buffer + sizeof setup;
    // Bit 7 of bmRequestType is the direction, bits 6-5 the type and bits 4-0 the recipient. For
    // example, 0xC0 splits into 0x80 (device to host), 0x40 (vendor) and 0 (the device itself).
    UCHAR direction = setup.bmRequestType & 0x80;
    // Goes in as the room for data and is read afterwards as the number of bytes transferred.
    ULONG moved = dataLength;
    NTSTATUS status = deviceRequest(request.device, direction, setup.bmRequestType & 0x60, setup.bmRequestType & 0x1F,
                                    setup.bRequest, setup.wValue, setup.wIndex, dataLength ? data : nullptr, &moved,
                                    true, 5, false);
    DbgPrint("RKIOCTL_STD_VENDOR_REQUEST deviceRequest returned:%08X\n", status);
    // Only a read has data to hand back. The setup record in front counts as part of the answer,
    // so 18 bytes moved give the setup size plus 18; a write leaves the count at 0.
    if (NT_SUCCESS(status) && direction == 0x80) {
        ULONG answer = sizeof setup + moved;
        if (answer > request.outputLength) {
            DbgPrint("pIrp->IoStatus.Information > uBufferLength uUserLength:%08X uBufferLength:%08X "
                     "sizeof(VENDOR_OR_CLASS_REQUEST):%08X\n",
                     answer, request.outputLength, static_cast<ULONG>(sizeof setup));
            answer = request.outputLength;
        }
        request.answer = answer;
    }
    return status;
}

NTSTATUS manufacturerString(ControlRequest& request) {
    request.answer = answerDeviceText(request.buffer, request.outputLength, request.device->m_pDevice->mManufacturerString);
    return STATUS_SUCCESS;
}

NTSTATUS productString(ControlRequest& request) {
    request.answer = answerDeviceText(request.buffer, request.outputLength, request.device->m_pDevice->mProductString);
    return STATUS_SUCCESS;
}

// The snapshot is filled directly in the system buffer, so the row must guarantee room for a whole
// DescriptorSnapshot.
NTSTATUS deviceDescription(ControlRequest& request) {
    auto* record = reinterpret_cast<DescriptorSnapshot*>(request.buffer);
    request.device->m_pDevice->fillDescriptorSnapshot(*record);
    request.answer = sizeof(DescriptorSnapshot);
    return STATUS_SUCCESS;
}

NTSTATUS streamSettings(ControlRequest& request) {
    request.device->m_pDevice->getSettings(reinterpret_cast<DeviceSettings*>(request.buffer));
    request.answer = sizeof(DeviceSettings);
    return STATUS_SUCCESS;
}

// Streaming stops and the device is deconfigured before the port is cycled, all under the dispatch
// mutex. The caller sees only the status of the port cycle.
NTSTATUS cyclePort(ControlRequest& request) {
    RKKernelDevice* kd = request.device;
    kd->m_pDevice->stopStreaming(true);
    kd->deconfigure();
    return kd->cyclePort();
}

NTSTATUS deviceIds(ControlRequest& request) {
    memcpy(request.buffer, &request.device->m_pDevice->mDeviceDescriptor, sizeof(DeviceDescriptorRecord));
    request.answer = sizeof(DeviceDescriptorRecord);
    return STATUS_SUCCESS;
}

NTSTATUS highSpeed(ControlRequest& request) {
    return answerWord(request, request.device->m_pDevice->isHighSpeed() ? 1 : 0);
}

// Unlike enterFirmwareUpdate, this stops streaming while still holding the mutex, and configures
// the device again afterwards.
NTSTATUS enterFirmwareUpdateReconfigure(ControlRequest& request) {
    RKKernelDevice* kd = request.device;
    RKDevice* device = kd->m_pDevice;
    if (device->mFirmwareUpdateMode) return STATUS_SUCCESS;
    // Set before the mutex is released, so a second request that gets in meanwhile sees the mode
    // and returns success without repeating the work.
    device->mFirmwareUpdateMode = 1;
    device->stopStreaming(true);
    request.lock->unlock();
    kd->deconfigure();
    // Configuration is tried only with freshly read descriptors. A failure of either step is not
    // reported: the request succeeds once the mode is set.
    if (NT_SUCCESS(kd->readDescriptors())) configureDevice(kd, true, device->mDeviceSpecific);
    return STATUS_SUCCESS;
}

NTSTATUS genericRequest(ControlRequest& request) {
    auto* record = reinterpret_cast<LuIOCTL*>(request.buffer);
    NTSTATUS status = request.device->onGenericRequest(request.file, record);
    if (NT_SUCCESS(status)) request.answer = sizeof(LuIOCTL);
    return status;
}

NTSTATUS queuePositionDpc(ControlRequest& request) {
    RKKernelDevice* kd = request.device;
    // The reference keeps the device alive until the DPC routine drops it; it
    // is taken before the DPC can run, and given back when the DPC was
    // already queued (that one holds its own).
    kd->ioInc();
    // KeInsertQueueDpc returns false when the DPC is already queued, so two requests in quick
    // succession can share one run, and both report success.
    if (!KeInsertQueueDpc(&kd->m_cPositionDpc, reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(2))) kd->ioDec();
    return STATUS_SUCCESS;
}

NTSTATUS readInterruptIn(ControlRequest& request) {
    auto* answer = reinterpret_cast<RK_INTERRUPT_STATUS_ANSWER*>(request.buffer);
    // The IRP goes along so that the routine can pend it. After STATUS_PENDING the IRP and its
    // buffer may already be gone, so nothing below may touch them in that case.
    NTSTATUS status = request.device->m_pDevice->readInterruptStatusByte(request.irp, answer);
    // A pended request is completed with its answer when the transfer ends.
    if (status != STATUS_PENDING) request.answer = sizeof *answer;
    return status;
}

NTSTATUS getNotification(ControlRequest& request) {
    RK_NOTIFICATION_ANSWER answer = request.file->readNotification();
    memcpy(request.buffer, &answer, sizeof answer);
    request.answer = sizeof answer;
    return STATUS_SUCCESS;
}

NTSTATUS getInterfaceVersion(ControlRequest& request) { return answerWord(request, RK_INTERFACE_VERSION); }

NTSTATUS getDriverVersion(ControlRequest& request) { return answerWord(request, RK_DRIVER_VERSION); }

NTSTATUS enterFirmwareUpdate(ControlRequest& request) {
    RKKernelDevice* kd = request.device;
    RKDevice* device = kd->m_pDevice;
    if (device->mFirmwareUpdateMode) return STATUS_SUCCESS;
    device->mFirmwareUpdateMode = 1;
    // The slow part runs without the dispatch mutex; the dispatcher's own
    // outstanding-I/O reference keeps the device until the request completes.
    request.lock->unlock();
    device->stopStreaming(true);
    kd->deconfigure();
    return STATUS_SUCCESS;
}

// The flag is cleared before the bus relations are invalidated, so one setting of it leads to one
// invalidation; later requests only get their buffer back.
NTSTATUS invalidateDeviceRelations(ControlRequest& request) {
    RKKernelDevice* kd = request.device;
    DbgPrint("RKIOCTL_IoInvalidateDeviceRelations mDriverSetupActive:%d\n", kd->mDriverSetupActive);
    if (kd->mDriverSetupActive) {
        kd->mDriverSetupActive = 0;
        IoInvalidateDeviceRelations(kd->m_pPhysicalDeviceObject, BusRelations);
    }
    // The buffer holds only the caller's input and zeros.
    request.answer = request.outputLength;
    return STATUS_SUCCESS;
}

// The requestor mode is passed on with the record, so the file knows whether a user-mode or a
// kernel-mode caller registered.
NTSTATUS registerBufferSwitch(ControlRequest& request) {
    return request.file->registerAPC_BS(reinterpret_cast<const REGISTER_APC_REQUEST*>(request.buffer),
                                        request.irp->RequestorMode);
}

NTSTATUS registerStatusNotification(ControlRequest& request) {
    return request.file->registerAPC_Notify(reinterpret_cast<const REGISTER_APC_REQUEST*>(request.buffer),
                                            request.irp->RequestorMode);
}

NTSTATUS attachClientBuffer(ControlRequest& request) {
    CLIENT_ATTACH_REQUEST attach;
    memcpy(&attach, request.buffer, sizeof attach);
    // The block this request names is the calling process's own memory,
    // whatever mode the request was sent in: a kernel-mode sender does not
    // make an address it copied from a user record safe to map unprobed.
    // Only the audio adapter's block in driver memory is mapped in kernel
    // mode, and it does not come through here.
    return request.clientFile->attachClientBuffer(attach, UserMode);
}

NTSTATUS setClientId(ControlRequest& request) {
    memcpy(&request.clientFile->mClientId, request.buffer, sizeof(uint32_t));
    return STATUS_SUCCESS;
}

// Looks the client file up itself, because request.clientFile is set only for rows that demand
// one.
NTSTATUS countSameClientId(ControlRequest& request) {
    RKKernelDevice* kd = request.device;
    return answerWord(request, kd->m_pDevice->countSameClientId(kd->clientFileFromStackLocation(request.stack)));
}

NTSTATUS clientCount(ControlRequest& request) { return answerWord(request, request.device->m_pDevice->clientFileCount()); }

NTSTATUS peakLevels(ControlRequest& request) {
    request.device->m_pDevice->readPeakLevels(request.buffer);
    request.answer = kPeakLevelBytes;
    return STATUS_SUCCESS;
}

// Attachments are counted per file as well as reported to the device: a file that attached twice
// must detach twice, and a third detach does nothing.
NTSTATUS levelInfoAttach(ControlRequest& request) {
    ++request.file->mLevelInfoCount;
    request.device->m_pDevice->onLevelinfoExAttach(1);
    return STATUS_SUCCESS;
}

NTSTATUS levelInfoDetach(ControlRequest& request) {
    // A file detaches only what it attached: another file's attachment
    // keeps the meters running.
    if (request.file->mLevelInfoCount <= 0) return STATUS_SUCCESS;
    --request.file->mLevelInfoCount;
    request.device->m_pDevice->onLevelinfoExDetach(1);
    return STATUS_SUCCESS;
}

NTSTATUS levelInfo(ControlRequest& request) {
    request.device->m_pDevice->readLevelInfo(request.buffer);
    request.answer = kLevelInfoBytes;
    return STATUS_SUCCESS;
}

NTSTATUS levelInfoEx(ControlRequest& request) {
    RKDevice* device = request.device->m_pDevice;
    device->readLevelInfo(request.buffer);
    // The panel snapshot follows the peaks at offset 256, which makes the answer 256 + 64 = 320
    // bytes.
    device->readPanelSnapshot(request.buffer + kLevelInfoBytes);
    request.answer = kLevelInfoExBytes;
    return STATUS_SUCCESS;
}

// The format is worked on in a local copy and then put back into the buffer, from where the
// dispatcher returns it to the caller if the row has updatesRecord set. The answer count stays 0.
NTSTATUS setStreamFormat(ControlRequest& request) {
    StreamFormat format;
    memcpy(&format, request.buffer, sizeof format);
    request.device->m_pDevice->setCurrentConfig(format);
    memcpy(request.buffer, &format, sizeof format);
    return STATUS_SUCCESS;
}

NTSTATUS setMixerLayout(ControlRequest& request) {
    auto* record = reinterpret_cast<MixerControlLayout*>(request.buffer);
    request.device->m_pDevice->setMixerLayout(*record);
    return STATUS_SUCCESS;
}

NTSTATUS getMixerLayout(ControlRequest& request) {
    request.device->m_pDevice->getMixerLayout(reinterpret_cast<MixerControlLayout*>(request.buffer));
    request.answer = sizeof(MixerControlLayout);
    return STATUS_SUCCESS;
}

NTSTATUS extraLatency(ControlRequest& request) {
    return answerWord(request, request.device->m_pDevice->getExtraLatency());
}

// The record is command and answer in one: it is handled in place and returned whole, but only on
// success.
NTSTATUS eluCommand(ControlRequest& request) {
    NTSTATUS status = request.device->m_pDevice->onEluCommand(*reinterpret_cast<ELU_COMMAND*>(request.buffer));
    if (NT_SUCCESS(status)) request.answer = sizeof(ELU_COMMAND);
    return status;
}

NTSTATUS eluFileCommand(ControlRequest& request) {
    RKKernelDevice* kd = request.device;
    RKDeviceFile* file = kd->clientFileFromStackLocation(request.stack);
    NTSTATUS status = kd->m_pDevice->onEluFileCommand(file, *reinterpret_cast<ELU_COMMAND*>(request.buffer));
    if (NT_SUCCESS(status)) request.answer = sizeof(ELU_COMMAND);
    return status;
}

ULONG answerDeviceText(UCHAR* buffer, ULONG length, const char* text) {
    if (!buffer || length == 0) return 0;
    memset(buffer, 0, length);
    size_t textBytes = text ? strlen(text) + 1 : 0;
    // The smaller of text plus terminator and buffer wins. "ABCDE" needs 6 bytes; with a length of
    // 4, n is 4, "ABCD" is copied and the last byte is then overwritten, leaving "ABC" and a
    // return value of 4. A null text gives n = 0 and a cleared buffer.
    ULONG n = textBytes < length ? static_cast<ULONG>(textBytes) : length;
    if (n == 0) return 0;
    memcpy(buffer, text, n);
    buffer[n - 1] = 0;
    return n;
}

}  // namespace control_handlers
