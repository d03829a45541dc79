// Descriptor reads of the kernel device: the device descriptor, the string
// descriptors and every configuration descriptor set, handed to the device
// object's intake. PASSIVE_LEVEL, under the dispatch mutex, during device
// start and the firmware-update reconfiguration.
#include "common/descriptor_reader.h"
#include "driver/device/rk_device.h"
#include "driver/device/usb_control.h"
#include "driver/frame/ke_pool.h"
#include "driver/frame/ke_wait.h"
#include "driver/frame/kernel_device.h"

namespace {

constexpr ULONG kDeviceDescriptorBytes = 18;
constexpr ULONG kFirstConfigurationFetch = 1033;
// wTotalLength sits in bytes 2 and 3.
constexpr ULONG kConfigurationHeaderBytes = 4;
constexpr USHORT kNoLanguage = 0;
constexpr ULONG kMostStringCharacters = 255;

// GET_DESCRIPTOR from the device; the bytes delivered in *delivered (0 on
// failure).
NTSTATUS getDescriptor(PDEVICE_OBJECT lower, UCHAR type, UCHAR index, void* buffer, ULONG length, ULONG* delivered) {
    *delivered = 0;
    // The request block is freed at the single exit below, so any new return in between would have
    // to free it too.
    auto* urb = static_cast<PURB>(poolAllocZeroed(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, kNoLanguage, buffer,
                                 nullptr, length, nullptr);
    NTSTATUS status = submitUrbSync(urb, lower);
    USBD_STATUS urbStatus = urb->UrbHeader.Status;
    // The request can complete with success while the URB carries its own error, so both are
    // looked at. A transaction error is turned into a device error here, and other combinations go
    // through statusOfTransfer.
    if (NT_SUCCESS(status) && urbStatus == USBD_STATUS_XACT_ERROR) {
        status = STATUS_IO_DEVICE_ERROR;
    } else {
        status = statusOfTransfer(status, urbStatus);
    }
    if (NT_SUCCESS(status)) {
        // The USB stack writes the moved byte count back into the URB. Capping it at length lets
        // callers use the delivered count as a bound for their buffer.
        const ULONG moved = urb->UrbControlDescriptorRequest.TransferBufferLength;
        *delivered = moved < length ? moved : length;
    }
    poolFree(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    return status;
}

}  // namespace

// The buffer must have room for the 18 bytes of a USB device descriptor. The call waits for the
// transfer, hence the check for PASSIVE_LEVEL.
NTSTATUS readDeviceDescriptor(RKKernelDevice* kd, void* buffer) {
    if (!kd || !kd->m_pLowerDriver) return STATUS_NO_SUCH_DEVICE;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    ULONG delivered;
    NTSTATUS status =
        getDescriptor(kd->m_pLowerDriver, USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, kDeviceDescriptorBytes, &delivered);
    if (!NT_SUCCESS(status)) DbgPrint("...get device descriptor returned %08X\n", status);
    return status;
}

// A string that the device does not deliver is no error: destination stays empty and the result is
// success. Failures are reported only for a bad argument, a raised IRQL or a failed allocation of
// the transfer buffer.
NTSTATUS RKKernelUsb::readStringDescriptor(UCHAR index, char* destination, ULONG length) {
    if (!destination || length == 0) return STATUS_INVALID_PARAMETER;
    memset(destination, 0, length);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    // Index 0 names no string: the display-name defaults apply.
    if (index == 0 || !kernel().m_pLowerDriver) return STATUS_SUCCESS;
    // A string descriptor holds at most 126 characters; the text kept is at
    // most 255.
    const ULONG characters = length < kMostStringCharacters + 1 ? length : kMostStringCharacters + 1;
    // Two bytes more than are asked for, so that the terminator fits even after a full answer: a
    // length of 64 asks for 130 bytes and allocates 132.
    const ULONG bufferBytes = characters * 2 + 4;
    const ULONG asked = characters * 2 + 2;
    auto* buffer = static_cast<UCHAR*>(poolAllocZeroed(bufferBytes));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG delivered = 0;
    NTSTATUS status = getDescriptor(kernel().m_pLowerDriver, USB_STRING_DESCRIPTOR_TYPE, index, buffer, asked, &delivered);
    if (NT_SUCCESS(status) && delivered >= 2 && buffer[0] >= 2) {
        // The text ends at the descriptor's own length, at what came back and
        // at the buffer, whichever is first.
        ULONG end = buffer[0] < delivered ? buffer[0] : delivered;
        // An odd length would cut a UTF-16 unit in half. A length of 27 becomes 26, which is the
        // 2-byte header and 12 characters.
        end &= ~1u;
        buffer[end] = 0;
        buffer[end + 1] = 0;
        ULONG size = 0;
        char* text = wideToAnsiCopy(reinterpret_cast<const WCHAR*>(buffer + 2), nullptr, &size);
        if (text) {
            ULONG i = 0;
            // The test on i + 1 keeps the last byte of destination free for the terminator.
            for (; i + 1 < length && i < kMostStringCharacters && text[i]; ++i) destination[i] = text[i];
            destination[i] = 0;
            poolFree(text, size);
        }
    }
    poolFree(buffer, bufferBytes);
    return STATUS_SUCCESS;
}

// Needs the device descriptor parsed beforehand, since the string indexes and the configuration
// count come from it. Only a failed allocation ends the reading early; a configuration that cannot
// be read is skipped and the next one is tried.
NTSTATUS RKKernelUsb::readDescriptors() {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    if (!kernel().m_pDevice) return STATUS_INVALID_DEVICE_STATE;
    RKDevice* device = kernel().m_pDevice;
    // A new reading replaces the tree; nothing of the old one stays chosen.
    device->releaseConfigurations();

    const DeviceDescriptorRecord& dd = device->mDeviceDescriptor;
    NTSTATUS status = readStringDescriptor(dd.iManufacturer, device->mManufacturerString, RKDevice::kStringBytes);
    // Other failures are let through, so a device with unreadable names still gets its
    // configurations read.
    if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
    status = readStringDescriptor(dd.iProduct, device->mProductString, RKDevice::kStringBytes);
    if (status == STATUS_INSUFFICIENT_RESOURCES) return status;
    status = readStringDescriptor(dd.iSerialNumber, device->mSerialNumberString, RKDevice::kStringBytes);
    if (status == STATUS_INSUFFICIENT_RESOURCES) return status;

    for (UCHAR index = 0; index < dd.bNumConfigurations; ++index) {
        // One fetch is enough for sets of up to 1033 bytes. A set with a total of 1500 is read
        // again from the start into a buffer of 1500 bytes.
        ULONG size = kFirstConfigurationFetch;
        auto* buffer = static_cast<UCHAR*>(poolAllocZeroed(size));
        if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
        ULONG delivered = 0;
        status = getDescriptor(kernel().m_pLowerDriver, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, buffer, size, &delivered);
        // Without wTotalLength there is nothing to read.
        bool usable = NT_SUCCESS(status) && delivered >= kConfigurationHeaderBytes;
        // The total is little-endian: bytes 0x2C and 0x01 give 0x012C, or 300.
        ULONG total = usable ? static_cast<ULONG>(buffer[2] | (buffer[3] << 8)) : 0;
        if (usable && total > size) {
            poolFree(buffer, size);
            size = total;
            buffer = static_cast<UCHAR*>(poolAllocZeroed(size));
            if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
            status = getDescriptor(kernel().m_pLowerDriver, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, buffer, size, &delivered);
            // The second fetch has to bring the whole set, whereas a first fetch that comes up
            // short is still passed on with the bytes that arrived.
            usable = NT_SUCCESS(status) && delivered >= total;
        }
        if (usable) {
            ULONG readable = total < delivered ? total : delivered;
            if (readable > size) readable = size;
            DescriptorReader reader(buffer, readable);
            // The reader only points into buffer, which is freed right after, so the intake must
            // be finished with the bytes when it returns. Its result is not used, and a refused
            // set does not stop the loop.
            device->addConfigurationDescriptor(reader);
        }
        poolFree(buffer, size);
    }
    // Set once the loop has run through, even if no configuration was usable, and before the
    // device object finishes its formats and names.
    kernel().m_bDescriptorsRead = 1;
    device->onDescriptorsRead();
    return STATUS_SUCCESS;
}
