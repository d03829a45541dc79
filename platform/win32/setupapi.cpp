// SetupAPI device-interface enumeration: the machine lists the interfaces of
// a class whose device has started and whose interface is enabled.
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/machine_client.h"
#include "platform/win32/windows.h"

namespace {

// Gives callers a snapshot of a class's device interfaces to walk. SetupDiGetClassDevsW fetches
// the whole list in one request and returns the address of a heap object as the handle; the
// enumeration and detail calls then read that object without asking the machine again.
// SetupDiEnumDeviceInterfaces leaves a position in the caller's data, which
// SetupDiGetDeviceInterfaceDetailW needs to find the path. The caller ends with
// SetupDiDestroyDeviceInfoList, which frees the object.
constexpr DWORD kSetMagic = 0x44564946;  // "FIVD"

// The two vectors run in parallel: entry i of both belongs to the same interface, so they must
// grow together.
struct DeviceInfoSet {
    DWORD magic = kSetMagic;
    GUID interfaceClass{};
    std::vector<std::u16string> paths;
    std::vector<DWORD> devInsts;  // of each path's device
};

DeviceInfoSet* setOf(HDEVINFO h) {
    auto* s = static_cast<DeviceInfoSet*>(h);
    // Null and INVALID_HANDLE_VALUE, the result of a failed SetupDiGetClassDevsW, are ruled out
    // before the magic is read through the pointer.
    return (s && h != INVALID_HANDLE_VALUE && s->magic == kSetMagic) ? s : nullptr;
}

constexpr DWORD SPINT_ACTIVE = 0x1;

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, void*, DWORD flags) {
    if (!classGuid || !(flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new DeviceInfoSet;
    set->interfaceClass = *classGuid;
    plat::ipc::Writer w;
    w.put<GUID>(*classGuid);
    // A device instance id as the enumerator keeps that one device's interfaces.
    w.text(enumerator ? std::u16string(enumerator) : std::u16string());
    std::vector<uint8_t> reply;
    // Without a machine the set is empty, as on a system without the device.
    if (win32::machineCall(plat::ipc::Msg::ListInterfaces, w, &reply)) {
        plat::ipc::Reader r(reply);
        r.get<int32_t>();
        uint32_t n = r.get<uint32_t>();
        for (uint32_t i = 0; i < n && !r.failed(); ++i) {
            std::u16string p = r.text();
            uint32_t devInst = r.get<uint32_t>();
            // An entry cut short is dropped before either vector grows; the whole entries before
            // it are kept.
            if (r.failed()) break;
            set->paths.push_back(p);
            set->devInsts.push_back(devInst);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA, const GUID* interfaceClass, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    DeviceInfoSet* set = setOf(h);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // A class other than the set's own ends the enumeration in the same way as an index past the
    // last path.
    if (!interfaceClass || !(*interfaceClass == set->interfaceClass) || index >= set->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = set->interfaceClass;
    data->Flags = SPINT_ACTIVE;
    // Index 0 is stored as 1, so that 0 can mean data no enumeration has filled in.
    data->Reserved = index + 1;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      LPDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo) {
    DeviceInfoSet* set = setOf(h);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > set->paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string& path = set->paths[data->Reserved - 1];
    // A path of 20 units needs the offset of DevicePath plus 42 bytes, terminator included.
    DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                      (path.size() + 1) * sizeof(WCHAR));
    // This is set before the buffer is looked at, so a size query with a null detail learns the
    // size although the call returns FALSE.
    if (requiredSize) *requiredSize = needed;
    // cbSize holds the fixed size of the structure; the room in the caller's buffer is detailSize.
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (deviceInfo && deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // The device's data comes with the size query too, as on Windows.
    if (deviceInfo) {
        deviceInfo->ClassGuid = GUID{};
        deviceInfo->DevInst = set->devInsts[data->Reserved - 1];
        deviceInfo->Reserved = 0;
    }
    if (!detail || detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO h) {
    DeviceInfoSet* set = setOf(h);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    set->magic = 0;
    delete set;
    return TRUE;
}
