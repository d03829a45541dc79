/*
 * Reads the leading nine bytes of a HID descriptor, length and type first, into fields that are
 * cleared beforehand, so a rejected descriptor leaves zeros.
 */
#include "driver/descriptors/usb_hid_descriptor.h"

#include "platform/usb/usb_spec.h"

namespace {
constexpr uint8_t kHidDescriptorLength = 9;
}

void USBHidDescriptor::clear() {
    mBcdHID = 0;
    mCountryCode = mNumDescriptors = mDescriptorType = 0;
    mDescriptorLength = 0;
}

bool USBHidDescriptor::parse(DescriptorReader& reader) {
    clear();
    if (reader.readByte() < kHidDescriptorLength) return false;
    // Both bytes stay consumed when the type does not match.
    if (reader.readByte() != USB_HID_DESCRIPTOR_TYPE) return false;
    mBcdHID = reader.readWord();
    mCountryCode = reader.readByte();
    mNumDescriptors = reader.readByte();
    mDescriptorType = reader.readByte();
    mDescriptorLength = reader.readWord();
    return true;
}
