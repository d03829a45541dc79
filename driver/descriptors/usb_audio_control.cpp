/*
 * Keeps up to 128 bytes of one descriptor and records how many bytes the reader delivered.
 */
#include "driver/descriptors/usb_audio_control.h"

#include <cstring>

#include "platform/usb/usb_spec.h"

void USBAudioControl::clear() {
    std::memset(mCopy, 0, sizeof(mCopy));
    mLength = 0;
}

bool USBAudioControl::parse(DescriptorReader& reader) {
    clear();
    const uint8_t length = reader.peek(0);
    if (reader.peek(1) != USB_CS_INTERFACE_DESCRIPTOR_TYPE) return false;
    const uint32_t kept = length < kCopySize ? length : kCopySize;
    mLength = reader.read(mCopy, kept);
    // A bLength of 200 keeps 128 bytes and skips the other 72.
    if (length > kept) reader.skip(length - kept);
    if (length == 0) reader.skip(1);
    return true;
}
