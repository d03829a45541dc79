// The registry of a user process: every call is one request to the machine,
// whose key handles live in the process's handle table.
#include <cstring>

#include "platform/win32/machine_client.h"
#include "platform/win32/text.h"
#include "platform/win32/windows.h"

using plat::ipc::Msg;
using plat::ipc::Reader;
using plat::ipc::Writer;

namespace {

// Turns each registry call into one request and its NTSTATUS into a registry error code, which is
// returned and not left as the last error. Opening and creating share openKey and differ by one
// flag. Replies begin with the status, which machineRequest has already handed over, so the
// readers step over it before they take the data.
LSTATUS errorOf(NTSTATUS s) {
    if (NT_SUCCESS(s)) return ERROR_SUCCESS;
    if (s == STATUS_CANNOT_DELETE) return ERROR_ACCESS_DENIED;
    if (s == STATUS_KEY_DELETED) return ERROR_KEY_DELETED;
    if (s == STATUS_DEVICE_NOT_CONNECTED) return ERROR_DEVICE_NOT_CONNECTED;
    return static_cast<LSTATUS>(RtlNtStatusToDosError(s));
}

uint64_t raw(HKEY key) { return reinterpret_cast<uint64_t>(key); }

// The result is cleared before the request, so a caller that ignores an error holds a null key and
// not an old one.
LSTATUS openKey(HKEY key, LPCWSTR subKey, REGSAM access, bool create, PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Writer w;
    w.put<uint64_t>(raw(key)).text(win32::text(subKey)).put<uint32_t>(access).put<uint8_t>(create ? 1 : 0);
    std::vector<uint8_t> reply;
    NTSTATUS s;
    // The returned bool can be ignored: without a machine the status is
    // STATUS_DEVICE_NOT_CONNECTED, which errorOf translates.
    win32::machineRequest(Msg::RegOpenKey, w, &reply, &s);
    if (!NT_SUCCESS(s)) return errorOf(s);
    Reader r(reply);
    r.get<int32_t>();
    *result = reinterpret_cast<HKEY>(r.get<uint64_t>());
    uint32_t d = r.get<uint32_t>();
    if (disposition) *disposition = d;
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return openKey(key, subKey, access, false, result, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    if (options != 0) return ERROR_INVALID_PARAMETER;  // volatile and backup keys are not carried
    return openKey(key, subKey, access, true, result, disposition);
}

LSTATUS RegCloseKey(HKEY key) {
    // The predefined roots were not opened by openKey, so closing one succeeds without reaching
    // CloseHandle.
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_USERS)
        return ERROR_SUCCESS;
    return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : static_cast<LSTATUS>(GetLastError());
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
    // Null data is accepted with size 0, which stores an empty value.
    if (size && !data) return ERROR_NOACCESS;
    Writer w;
    w.put<uint64_t>(raw(key)).text(win32::text(valueName)).put<uint32_t>(type).bytes(data, size);
    std::vector<uint8_t> reply;
    NTSTATUS s;
    win32::machineRequest(Msg::RegSetValue, w, &reply, &s);
    return errorOf(s);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, BYTE* data, LPDWORD size) {
    if (data && !size) return ERROR_INVALID_PARAMETER;
    Writer w;
    w.put<uint64_t>(raw(key)).text(win32::text(valueName));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    win32::machineRequest(Msg::RegQueryValue, w, &reply, &s);
    if (!NT_SUCCESS(s)) return errorOf(s);
    Reader r(reply);
    r.get<int32_t>();
    DWORD valueType = r.get<uint32_t>();
    std::vector<uint8_t> bytes = r.bytes();
    if (r.failed()) return ERROR_GEN_FAILURE;
    if (type) *type = valueType;
    // Without a size the caller asks only for the type, or only whether the value exists.
    if (!size) return ERROR_SUCCESS;
    // The capacity is saved before *size is overwritten with the value's real length. For an
    // 8-byte value and a capacity of 4, the caller gets ERROR_MORE_DATA with *size at 8 and its
    // buffer untouched.
    DWORD capacity = *size;
    *size = static_cast<DWORD>(bytes.size());
    if (!data) return ERROR_SUCCESS;
    if (capacity < bytes.size()) return ERROR_MORE_DATA;
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPWSTR, LPDWORD, void*) {
    if (!name || !nameLength) return ERROR_INVALID_PARAMETER;
    Writer w;
    w.put<uint64_t>(raw(key)).put<uint32_t>(index);
    std::vector<uint8_t> reply;
    NTSTATUS s;
    win32::machineRequest(Msg::RegEnumKey, w, &reply, &s);
    if (!NT_SUCCESS(s)) return errorOf(s);
    Reader r(reply);
    r.get<int32_t>();
    std::u16string n = r.text();
    if (r.failed()) return ERROR_GEN_FAILURE;
    // On entry the length counts the terminator, on return it does not: a name of 5 units needs 6
    // and reports 5. When the buffer is too small the length is left as it was.
    if (*nameLength < n.size() + 1) return ERROR_MORE_DATA;
    memcpy(name, n.c_str(), (n.size() + 1) * sizeof(WCHAR));
    *nameLength = static_cast<DWORD>(n.size());
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    // The name goes to the writer without win32::text, which would turn null into an empty text,
    // so null has to be refused here.
    if (!subKey) return ERROR_INVALID_PARAMETER;
    Writer w;
    w.put<uint64_t>(raw(key)).text(subKey);
    std::vector<uint8_t> reply;
    NTSTATUS s;
    win32::machineRequest(Msg::RegDeleteKey, w, &reply, &s);
    return errorOf(s);
}
