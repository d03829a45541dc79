// The first present device interface of a class, as the test programs look
// it up through SetupAPI.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/windows.h"

namespace device_interface {

// The device path of the first interface of the class, or empty; its
// device instance in *devInst when asked (0 without one).
inline std::u16string firstPath(const GUID& cls, DWORD* devInst = nullptr) {
    if (devInst) *devInst = 0;
    std::u16string path;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return path;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &data)) {
        DWORD needed = 0;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, &device);
        if (devInst) *devInst = device.DevInst;
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (needed && SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr))
            path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

}  // namespace device_interface
