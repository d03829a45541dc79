/*
 * Turns the bytes of a USB device descriptor into a fixed record, clearing it first so that each
 * early return leaves zeros.
 */
#include "common/device_descriptor_record.h"

#include <cstring>

namespace {
constexpr uint8_t kDeviceDescriptorLength = 18;
constexpr uint8_t kDeviceDescriptorType = 0x01;
}  // namespace

void DeviceDescriptorRecord::clear() { std::memset(this, 0, sizeof(*this)); }

void DeviceDescriptorRecord::parse(DescriptorReader& reader) {
    clear();
    if (reader.readByte() < kDeviceDescriptorLength) return;
    if (reader.readByte() != kDeviceDescriptorType) return;
    // With two header bytes consumed, an 18-byte descriptor has 16 left, the record's size.
    if (reader.remaining() < sizeof(*this)) {
        reader.skipToEnd();
        return;
    }
    // The reads must follow the descriptor's byte order, since each advances the reader.
    bcdUSB = reader.readWord();
    bDeviceClass = reader.readByte();
    bDeviceSubClass = reader.readByte();
    bDeviceProtocol = reader.readByte();
    bMaxPacketSize0 = reader.readByte();
    idVendor = reader.readWord();
    idProduct = reader.readWord();
    bcdDevice = reader.readWord();
    iManufacturer = reader.readByte();
    iProduct = reader.readByte();
    iSerialNumber = reader.readByte();
    bNumConfigurations = reader.readByte();
}
