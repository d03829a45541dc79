// The firmware scan at device start: the version word, the channel counts
// that some products report, and the firmware name of one vendor's
// products. PASSIVE_LEVEL under the dispatch mutex, before the descriptors
// are read.
#include <cstring>

#include "driver/device/rk_device.h"
#include "driver/device/usb_control.h"

namespace {

constexpr ULONG kFirmwareInfoBytes = 16;
constexpr ULONG kFirmwareChannelBytes = 5;
constexpr ULONG kFirmwareNameRequestBytes = 15;

NTSTATUS readFirmwareInfo(RKKernelDevice* kd, void* data, ULONG length) {
    return deviceRequest(kd, kRequestDeviceToHost, kRequestTypeVendor, kRecipientDevice, VENDOR_REQ_FIRMWARE_INFO, 0,
                         0, data, &length, false, kDefaultRequestRetries, false);
}

}  // namespace

// The number in b[2] is split into its two decimal digits, one per byte. The bytes 0x05, 0x01, 23
// give 0x01020305: b[1] on top, then 2 and 3, then b[0].
ULONG firmwareVersionWord(const UCHAR* b) {
    return (static_cast<ULONG>(b[1]) << 24) | (static_cast<ULONG>(b[2] / 10) << 16) |
           (static_cast<ULONG>(b[2] % 10) << 8) | b[0];
}

// A failed version read leaves the version at 0 and the scan goes on. Only the status of the name
// read, made for one vendor, reaches the caller; the other paths return success.
NTSTATUS RKDevice::scanFirmwareVersion() {
    mFirmwareVersion = 0;
    const RKDeviceId id = deviceId();
    if (!isFirmwareProtocolDevice() && !hasTrait(ProductTrait::FirmwareScanWithoutProtocol)) return STATUS_SUCCESS;
    RKKernelDevice* kd = m_cKernelDevice;
    UCHAR info[kFirmwareInfoBytes] = {};
    if (NT_SUCCESS(readFirmwareInfo(kd, info, sizeof info))) {
        mFirmwareVersion = firmwareVersionWord(info);
        DbgPrint("Scanned Firmware Version is :%08X\n", mFirmwareVersion);
    }
    if (hasTrait(ProductTrait::FirmwareChannelCounts)) {
        UCHAR counts[kFirmwareChannelBytes] = {};
        // The device's numbers are doubled before they are stored: a 5 in byte 4 becomes 10. A
        // failed read leaves the counts as they were.
        if (NT_SUCCESS(readFirmwareInfo(kd, counts, sizeof counts)))
            mDeviceSpecific.setChannelCounts(static_cast<UCHAR>(2 * counts[4]), static_cast<UCHAR>(2 * counts[3]));
    }
    if (id.mVendorId != VENDOR_MORLA) return STATUS_SUCCESS;
    memset(mFirmwareName, 0, sizeof mFirmwareName);
    const NTSTATUS status = readFirmwareInfo(kd, mFirmwareName, kFirmwareNameRequestBytes);
    // The last byte is zeroed after the read, so the name ends inside its array whatever the
    // device sent.
    mFirmwareName[sizeof mFirmwareName - 1] = 0;
    return status;
}
