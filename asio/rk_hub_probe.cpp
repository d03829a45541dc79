/*
 * Finds out whether a device hangs below a USB 2.0 hub that is itself plugged into another hub.
 * probeHubChain climbs from the device through its parents; probeHub opens each hub interface of a
 * level, asks its ports for a hub with the looked-for ids, then replaces those ids with the hub's
 * own for the next level up. For a device on USB 2.0 hub A on hub B, A's ports show no matching
 * hub, the ids become A's, and B's ports then show A, which sets behindHub and ends the climb.
 */
#include "asio/rk_hub_probe.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/usb/usbioctl.h"
#include "platform/win32/text.h"

namespace {

constexpr ULONG kDeviceIdBytes = 2048;
constexpr uint8_t kHubClass = 9;
constexpr uint16_t kUsb20 = 0x0200;
// Descriptor type 1 (device) in the high byte, index 0 in the low one.
constexpr uint16_t kDeviceDescriptorValue = 0x0100;
constexpr uint8_t kDeviceDescriptorLength = 18;
constexpr uint8_t kGetDescriptor = 6;

// The descriptor request with room for a device descriptor: 30 bytes.
constexpr DWORD kRequestBytes = offsetof(USB_DESCRIPTOR_REQUEST, Data) + kDeviceDescriptorLength;
// 12 bytes of connection index and setup packet plus 18 of descriptor.
static_assert(kRequestBytes == 30);

// USB descriptor words are little-endian: bytes 00 02 give 0x0200.
uint16_t word(const UCHAR* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The hexadecimal number behind `tag` in `text`, or false.
bool hexAfter(const std::string& text, const char* tag, uint16_t* out) {
    // strtoul stops at the first character that is no hex digit, so VID_12AB&PID_0034 gives 0x12AB
    // for the tag VID_.
    size_t at = text.find(tag);
    if (at == std::string::npos) return false;
    *out = static_cast<uint16_t>(std::strtoul(text.c_str() + at + strlen(tag), nullptr, 16));
    return true;
}

// The paths of the present hub interfaces of one device.
std::vector<std::u16string> hubInterfaces(const char* instanceId) {
    std::vector<std::u16string> paths;
    std::u16string id = win32::widen(instanceId);
    // With DIGCF_DEVICEINTERFACE the second argument is a device instance id, which limits the set
    // to that device.
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, id.c_str(), nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_HUB, i, &data)) break;
        DWORD needed = 0;
        // This call is expected to fail; it only delivers the size the buffer needs, path
        // included.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        // cbSize is the fixed structure size, not the buffer's, or the call fails.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr))
            paths.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

}  // namespace

uint32_t hubPortCount(HANDLE hub) {
    USB_NODE_INFORMATION info{};
    info.NodeType = UsbHub;
    DWORD returned = 0;
    if (!DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &info, sizeof info, &info, sizeof info, &returned,
                         nullptr))
        return 0;
    return info.u.HubInformation.HubDescriptor.bNumberOfPorts;
}

bool hubPortHasHub(HANDLE hub, uint32_t port, uint16_t vendorId, uint16_t productId, uint32_t* hubCount) {
    alignas(USB_DESCRIPTOR_REQUEST) UCHAR buffer[kRequestBytes] = {};
    auto* request = reinterpret_cast<USB_DESCRIPTOR_REQUEST*>(buffer);
    request->ConnectionIndex = port;
    request->SetupPacket.bRequest = kGetDescriptor;
    request->SetupPacket.wValue = kDeviceDescriptorValue;
    request->SetupPacket.wLength = kDeviceDescriptorLength;
    DWORD returned = 0;
    if (!DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, buffer, sizeof buffer, buffer,
                         sizeof buffer, &returned, nullptr))
        return false;
    const UCHAR* d = buffer + offsetof(USB_DESCRIPTOR_REQUEST, Data);
    if (returned != kRequestBytes || d[0] != kDeviceDescriptorLength) return false;
    if (d[4] != kHubClass || word(d + 8) != vendorId || word(d + 10) != productId) return false;
    // Counted before the version test, so a USB 1.1 hub raises the count but returns false.
    if (hubCount) ++*hubCount;
    return word(d + 2) >= kUsb20;
}

void probeHub(const char* instanceId, uint16_t* vendorId, uint16_t* productId, uint8_t* behindHub,
              uint32_t* hubCount) {
    for (const std::u16string& path : hubInterfaces(instanceId)) {
        HANDLE hub = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
        if (hub == INVALID_HANDLE_VALUE) continue;
        const uint32_t ports = hubPortCount(hub);
        // A failed port count gives 0, and port 0 is still asked.
        for (uint32_t port = 0; port <= ports; ++port)
            if (hubPortHasHub(hub, port, *vendorId, *productId, hubCount)) {
                *behindHub = 1;
                break;
            }
        std::string upper;
        for (char16_t c : path) upper += static_cast<char>(std::toupper(c < 0x80 ? static_cast<int>(c) : '?'));
        // Done only after the ports were asked with the old ids; a path lacking either tag leaves
        // the ids alone.
        uint16_t vendor = 0, product = 0;
        if (hexAfter(upper, "VID_", &vendor) && hexAfter(upper, "&PID_", &product)) {
            *vendorId = vendor;
            *productId = product;
        }
        CloseHandle(hub);
    }
}

void probeHubChain(const RKConfigManager& cm, DEVINST devInst, uint8_t* behindHub, uint16_t vendorId,
                   uint16_t productId, uint32_t* hubCount) {
    if (!cm.getDeviceId || !cm.getParent) return;
    while (!*behindHub) {
        std::vector<char> id(kDeviceIdBytes, 0);
        if (cm.getDeviceId(devInst, id.data(), kDeviceIdBytes, 0) != CR_SUCCESS) return;
        id[kDeviceIdBytes - 1] = 0;
        // The by-value ids are this walk's own copy, and probeHub updates them from level to
        // level.
        probeHub(id.data(), &vendorId, &productId, behindHub, hubCount);
        if (*behindHub) return;
        DEVINST parent = 0;
        if (cm.getParent(&parent, devInst, 0) != CR_SUCCESS || parent == 0) return;
        devInst = parent;
    }
}
