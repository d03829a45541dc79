// The USB device descriptor as the driver keeps and reports it: without its
// bLength and bDescriptorType bytes. Crosses to user mode (the control panel
// reads the ids at bytes 6, 8 and 10), so the layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/descriptor_reader.h"
#include "common/rk_device_id.h"

struct DeviceDescriptorRecord {
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;

    void clear();
    // Reads one device descriptor at the reader's position. A descriptor
    // shorter than 18 bytes, of another type, or cut short by the end of the
    // reader leaves the record zero, so no product test matches it.
    void parse(DescriptorReader& reader);
    RKDeviceId id() const { return RKDeviceId{idVendor, idProduct, bcdDevice}; }
};
static_assert(sizeof(DeviceDescriptorRecord) == 16);
static_assert(offsetof(DeviceDescriptorRecord, bMaxPacketSize0) == 5);
static_assert(offsetof(DeviceDescriptorRecord, idVendor) == 6);
static_assert(offsetof(DeviceDescriptorRecord, idProduct) == 8);
static_assert(offsetof(DeviceDescriptorRecord, bcdDevice) == 10);
static_assert(offsetof(DeviceDescriptorRecord, iManufacturer) == 12);
static_assert(offsetof(DeviceDescriptorRecord, bNumConfigurations) == 15);
