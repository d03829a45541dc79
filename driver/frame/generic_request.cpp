// The generic request (RKIOCTL_GENERIC_REQUEST) on a plain file: mapping the
// driver's shared memory into the caller and reading the file's pending
// notification. Called by the dispatcher under the dispatch mutex with a
// kernel copy of the caller's 24-byte record, which it answers whole on
// success.
#include "driver/frame/ke_file.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"

NTSTATUS RKKernelDevice::onGenericRequest(KeFile* file, LuIOCTL* record) {
    if (!file) {
        DbgPrint("RKKernelDevice::onGenericRequest - !pKeFile\n");
        return STATUS_INVALID_HANDLE;
    }
    if (!record) {
        DbgPrint("RKKernelDevice::onGenericRequest - !pBuffer \n");
        return STATUS_INVALID_PARAMETER;
    }
    if (record->mSize != sizeof(LuIOCTL)) {
        DbgPrint("RKKernelDevice::onGenericRequest - pBuffer->mSize(%d) != sizeof(LuIOCTL)(%d)\n", record->mSize,
                 static_cast<ULONG>(sizeof(LuIOCTL)));
        return STATUS_INVALID_PARAMETER;
    }
    switch (record->mCommand) {
    case LUIOCTL_MAP_SHARED_MEMORY:
        return RkDriverSM::mapToUser(m_pDriverSM, file, record);
    case LUIOCTL_GET_NOTIFICATION:
        file->getNotificationCode(record);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}
