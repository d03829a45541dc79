#include "driver/frame/ke_system_thread.h"

NTSTATUS startReferencedSystemThread(PKSTART_ROUTINE routine, PVOID context, void (*abandon)(PVOID context),
                                     HANDLE* handle, PKTHREAD* object) {
    *handle = nullptr;
    *object = nullptr;
    HANDLE created = nullptr;
    NTSTATUS status = PsCreateSystemThread(&created, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
    if (!NT_SUCCESS(status)) return status;
    PVOID referenced = nullptr;
    status = ObReferenceObjectByHandle(created, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &referenced, nullptr);
    if (!NT_SUCCESS(status)) {
        abandon(context);
        ZwClose(created);
        return status;
    }
    *handle = created;
    *object = static_cast<PKTHREAD>(referenced);
    return STATUS_SUCCESS;
}
