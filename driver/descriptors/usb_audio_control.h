// A copy of one class-specific interface descriptor (type 0x24) of an
// audio-control interface: header, terminals, units, clock entities.
// Owned by the audio-control list of its USBInterface.
#pragma once

#include "common/descriptor_reader.h"
#include "driver/frame/ke_ref.h"

class USBAudioControl : public KeRefObject {
public:
    static constexpr uint32_t kCopySize = 128;

    // Copies the descriptor at the reader and stands after it. A descriptor
    // longer than the copy keeps its first 128 bytes and is skipped whole;
    // a bLength of 0 consumes one byte. Fails, consuming nothing, when the
    // type is not 0x24.
    bool parse(DescriptorReader& reader);
    void clear();

    const uint8_t* bytes() const { return mCopy; }
    // Bytes held: the descriptor's bLength, at most the copy size. Read no
    // further than this; byte 0 still carries the device's own bLength.
    uint32_t length() const { return mLength; }
    uint8_t subtype() const { return mCopy[2]; }

private:
    uint8_t mCopy[kCopySize] = {};
    uint32_t mLength = 0;
};
