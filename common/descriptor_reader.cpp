/*
 * Walks a borrowed byte range with one cursor that stays at or below the length, so remaining()
 * cannot wrap.
 */
#include "common/descriptor_reader.h"

#include <cstring>

void DescriptorReader::reset(const uint8_t* data, uint32_t length) {
    mData = data;
    mLength = data ? length : 0;
    mPosition = 0;
}

void DescriptorReader::clear() { reset(nullptr, 0); }

// Comparing with remaining() before adding keeps a huge n from wrapping the position.
void DescriptorReader::skip(uint32_t n) { mPosition = n >= remaining() ? mLength : mPosition + n; }

uint8_t DescriptorReader::peek(uint32_t i) const {
    if (i >= remaining()) return 0;
    return mData[mPosition + i];
}

uint32_t DescriptorReader::read(void* destination, uint32_t n) {
    if (!destination || !mData) return 0;
    if (n > remaining()) n = remaining();
    std::memcpy(destination, mData + mPosition, n);
    mPosition += n;
    return n;
}

uint8_t DescriptorReader::readByte() {
    if (remaining() == 0) return 0;
    return mData[mPosition++];
}

uint16_t DescriptorReader::readWord() {
    // Separate statements fix the read order: hex bytes 34 12 give 0x1234.
    uint16_t low = readByte();
    uint16_t high = readByte();
    return static_cast<uint16_t>(low | (high << 8));
}
