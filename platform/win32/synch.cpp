// Mutexes of a user process, kept by the machine; their waits go through the
// machine's Wait like every object that is not a local event.
#include "platform/win32/machine_client.h"
#include "platform/win32/text.h"
#include "platform/win32/windows.h"

using plat::ipc::Msg;
using plat::ipc::Reader;
using plat::ipc::Writer;

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    Writer w;
    w.put<uint8_t>(initialOwner ? 1 : 0).text(win32::text(name));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::CreateMutex, w, &reply, &s) || !NT_SUCCESS(s)) {
        SetLastError(RtlNtStatusToDosError(s));
        return nullptr;
    }
    Reader r(reply);
    r.get<int32_t>();
    auto h = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    bool existed = r.get<uint8_t>() != 0;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name) {
    if (!name) return CreateMutexW(security, initialOwner, nullptr);
    std::u16string wide = win32::widen(name);
    return CreateMutexW(security, initialOwner, wide.c_str());
}

BOOL ReleaseMutex(HANDLE mutex) {
    win32::objectSignalled(mutex);  // the next owner's wait returns after this
    Writer w;
    w.put<uint64_t>(reinterpret_cast<uint64_t>(mutex));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    win32::machineRequest(Msg::ReleaseMutex, w, &reply, &s);
    if (NT_SUCCESS(s)) return TRUE;
    SetLastError(s == STATUS_MUTANT_NOT_OWNED ? ERROR_NOT_OWNER : RtlNtStatusToDosError(s));
    return FALSE;
}
