// The HID class descriptor of a HID interface (HID 1.11, 6.2.1), first class
// descriptor only. Owned by the HID list of its USBInterface.
#pragma once

#include "common/descriptor_reader.h"
#include "driver/frame/ke_ref.h"

class USBHidDescriptor : public KeRefObject {
public:
    // Reads the first nine bytes; a descriptor that lists more class
    // descriptors leaves the rest to be read as the next descriptor.
    // Fails for a bLength below 9 or a type other than 0x21.
    virtual bool parse(DescriptorReader& reader);
    void clear();

    uint16_t bcdHID() const { return mBcdHID; }
    uint8_t countryCode() const { return mCountryCode; }
    uint8_t numDescriptors() const { return mNumDescriptors; }
    uint8_t classDescriptorType() const { return mDescriptorType; }
    uint16_t classDescriptorLength() const { return mDescriptorLength; }

private:
    uint16_t mBcdHID = 0;
    uint8_t mCountryCode = 0;
    uint8_t mNumDescriptors = 0;
    uint8_t mDescriptorType = 0;
    uint16_t mDescriptorLength = 0;
};
