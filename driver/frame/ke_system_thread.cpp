/*
 * Creates a system thread and turns its handle into a referenced thread object that a later stop
 * can wait on; after a failure both outputs are null.
 */
#include "driver/frame/ke_system_thread.h"

NTSTATUS startReferencedSystemThread(PKSTART_ROUTINE routine, PVOID context, UCHAR* stop, PKEVENT wake,
                                     HANDLE* handle, PKTHREAD* object) {
    *handle = nullptr;
    *object = nullptr;
    HANDLE created = nullptr;
    NTSTATUS status = PsCreateSystemThread(&created, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
    if (!NT_SUCCESS(status)) return status;
    PVOID referenced = nullptr;
    status = ObReferenceObjectByHandle(created, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &referenced, nullptr);
    if (!NT_SUCCESS(status)) {
        // The stop word is stored before the event is set, so the loop that wakes finds it.
        __atomic_store_n(stop, 1, __ATOMIC_RELEASE);
        KeSetEvent(wake, IO_NO_INCREMENT, FALSE);
        ZwClose(created);
        return status;
    }
    *handle = created;
    *object = static_cast<PKTHREAD>(referenced);
    return STATUS_SUCCESS;
}
