// A bounded byte reader over a USB descriptor set. It does not own its bytes.
// Reads past the end yield nothing (peek and readByte answer 0), so a
// truncated set ends every parse loop instead of reading beyond it.
#pragma once

#include <cstdint>

class DescriptorReader {
public:
    DescriptorReader() = default;
    DescriptorReader(const uint8_t* data, uint32_t length) { reset(data, length); }

    // Point at the bytes, position 0. Null data is an empty reader.
    void reset(const uint8_t* data, uint32_t length);
    void clear();

    const uint8_t* data() const { return mData; }
    uint32_t length() const { return mLength; }
    uint32_t position() const { return mPosition; }
    uint32_t remaining() const { return mLength - mPosition; }

    // Advance by n; when fewer than n bytes remain, move to the end.
    void skip(uint32_t n);
    void skipToEnd() { mPosition = mLength; }
    // The byte at position + i, without advancing; 0 at or beyond the end.
    uint8_t peek(uint32_t i) const;
    // Copies up to n bytes, stopping at the end, and advances past them;
    // nothing when the destination or the data is null. Answers the count.
    uint32_t read(void* destination, uint32_t n);
    uint8_t readByte();
    uint16_t readWord();  // little-endian

private:
    const uint8_t* mData = nullptr;
    uint32_t mLength = 0;
    uint32_t mPosition = 0;
};
