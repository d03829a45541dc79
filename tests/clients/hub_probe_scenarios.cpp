/*
 * Prints what the configuration manager and a USB hub answer, for the test that started the
 * process to compare. One scenario climbs the device tree from the driver's device and then runs
 * probeHubChain from the same starting point, so the walk and the probe's verdict can be set side
 * by side. The other sends deliberately bad or short requests next to good ones and prints the raw
 * results. Both are found by name through kScenarios, and their return values reach the caller
 * through *result.
 */
#include "tests/clients/hub_probe_scenarios.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asio/rk_hub_probe.h"
#include "platform/usb/usbioctl.h"
#include "platform/win32/cfgmgr32.h"
#include "platform/win32/windows.h"
#include "tests/clients/asio_device_scenarios.h"
#include "tests/clients/client_output.h"

namespace {

using client_output::say;

// Anything outside ASCII becomes '?', so the output has one byte per UTF-16 unit; a surrogate pair
// gives two.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

DEVINST firstDevice() {
    DWORD devInst = 0;
    firstDriverInterface(&devInst);
    return devInst;
}

// The walk the configuration manager gives from the driver's device up:
// "id <instance id>" per level, then the probe with the ids given as the
// arguments (hexadecimal): "behind 0|1" and "hubs <count>".
int hubProbe(int argc, char** argv) {
    DEVINST devInst = firstDevice();
    say("device", devInst ? "found" : "none");
    // Ends at the first node whose id can't be read or that has no parent; a devInst of 0 skips
    // the walk, but the probe below still runs.
    for (DEVINST d = devInst; d;) {
        char id[MAX_DEVICE_ID_LEN];
        if (CM_Get_Device_IDA(d, id, sizeof id, 0) != CR_SUCCESS) break;
        say("id", id);
        DEVINST parent = 0;
        CONFIGRET r = CM_Get_Parent(&parent, d, 0);
        if (r != CR_SUCCESS) say("parent-end", static_cast<long long>(r));
        d = r == CR_SUCCESS ? parent : 0;
    }
    // Base 16 with or without a 0x prefix: "1d6b" gives 7531. A missing argument counts as 0, and
    // the cast keeps the low 16 bits.
    uint16_t vendor = static_cast<uint16_t>(argc > 0 ? std::strtoul(argv[0], nullptr, 16) : 0);
    uint16_t product = static_cast<uint16_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 16) : 0);
    uint8_t behind = 0;
    uint32_t hubs = 0;
    probeHubChain(RKConfigManager{CM_Get_Device_IDA, CM_Get_Parent}, devInst, &behind, vendor, product, &hubs);
    say("behind", behind);
    say("hubs", hubs);
    return 0;
}

// The configuration manager's refusals and the hub node requests on the
// root hub, raw: "cm-*" results, then per request its success, bytes and
// what it answered.
int hubRequests(int, char**) {
    char small[4];
    DEVINST parent = 0;
    say("cm-null-buffer", static_cast<long long>(CM_Get_Device_IDA(firstDevice(), nullptr, 10, 0)));
    say("cm-small", static_cast<long long>(CM_Get_Device_IDA(firstDevice(), small, sizeof small, 0)));
    say("cm-unknown", static_cast<long long>(CM_Get_Device_IDA(0x7777, small, sizeof small, 0)));
    say("cm-null-parent", static_cast<long long>(CM_Get_Parent(nullptr, firstDevice(), 0)));
    say("cm-unknown-parent", static_cast<long long>(CM_Get_Parent(&parent, 0x7777, 0)));

    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    std::vector<std::u16string> paths;
    // An invalid set skips the loop, which leaves paths empty and ends the scenario with 1 further
    // down.
    for (DWORD i = 0; set != INVALID_HANDLE_VALUE; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_HUB, i, &data)) break;
        DWORD needed = 0;
        // Called without a buffer only to learn the size, since the path's length varies; the
        // second call fills the buffer.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        // SetupAPI expects the size of the fixed structure here, not of the whole buffer, and
        // refuses the call otherwise.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr))
            paths.push_back(detail->DevicePath);
    }
    if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    for (auto& p : paths) say("hub", narrow(p));
    if (paths.empty()) return 1;
    HANDLE hub = CreateFileW(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    say("open", hub != INVALID_HANDLE_VALUE ? 1 : 0);
    say("ports", hubPortCount(hub));
    DWORD got = 0;
    USB_NODE_INFORMATION info{};
    // Offers only 10 bytes for the answer, less than the structure holds.
    BOOL ok = DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, nullptr, 0, &info, 10, &got, nullptr);
    say("node-short", std::to_string(ok) + " " + std::to_string(GetLastError()));
    // The high byte of wValue is the descriptor type, 1 for device and 2 for configuration. An out
    // size of 30 is the 12-byte request head plus an 18-byte device descriptor; 20 leaves room for
    // 8 descriptor bytes, and 8 doesn't even cover the head.
    struct Case {
        const char* name;
        ULONG connection;
        USHORT wValue;
        DWORD out;
    } cases[] = {
        {"port-0", 0, 0x0100, 30}, {"port-1", 1, 0x0100, 30}, {"port-9", 9, 0x0100, 30},
        {"config", 1, 0x0200, 30}, {"short-out", 1, 0x0100, 20}, {"head-only", 1, 0x0100, 8},
    };
    for (const Case& c : cases) {
        uint8_t buffer[30] = {};
        auto* r = reinterpret_cast<USB_DESCRIPTOR_REQUEST*>(buffer);
        r->ConnectionIndex = c.connection;
        r->SetupPacket.wValue = c.wValue;
        r->SetupPacket.wLength = 18;
        // Cleared for each case so that a count from the previous request can't be printed again.
        got = 0;
        ok = DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, buffer, sizeof buffer, buffer, c.out,
                             &got, nullptr);
        // The error is printed as 0 on success, when GetLastError may hold an old value. Bytes 12
        // and 16 are offsets 0 and 4 of the descriptor behind the head: its length, then the class
        // of a device descriptor or the interface count of a configuration one.
        say(c.name, std::to_string(ok) + " " + std::to_string(ok ? 0 : GetLastError()) + " " + std::to_string(got) +
                        " " + std::to_string(buffer[12]) + " " + std::to_string(buffer[16]));
    }
    CloseHandle(hub);
    return 0;
}

struct Row {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Row kScenarios[] = {
    {"hub-probe", hubProbe},
    {"hub-requests", hubRequests},
};

}  // namespace

// An unknown name leaves *result untouched, so the caller can offer the name to another group of
// scenarios.
bool runHubProbeScenario(const std::string& name, int argc, char** argv, int* result) {
    for (const Row& row : kScenarios)
        if (name == row.name) {
            *result = row.run(argc, argv);
            return true;
        }
    return false;
}
