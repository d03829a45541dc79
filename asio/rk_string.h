// A heap string of 8-bit text. The buffer is owned by the string, always
// zero-terminated, and every fresh allocation has 33 bytes of room beyond
// the text, zero-filled. Not for concurrent use of one instance.
#pragma once

#include <cstdint>

#include "asio/rk_object.h"

class RKString : public RKObject {
public:
    RKString();
    // A null text gives the empty string.
    explicit RKString(const char* text);
    // n copies of `c` (length 0 when c is the zero byte); n <= 0: empty.
    RKString(char c, int32_t n);
    RKString(const RKString& other);
    RKString& operator=(const RKString& other);
    ~RKString() override;

    // Slot 0: -1, 0 or 1 by byte-wise comparison; 0 when either text is
    // missing (or the other object is no string).
    int compare(const RKObject* other) const override;

    const char* c_str() const { return mText; }
    int32_t length() const { return mLength; }
    int32_t capacity() const { return mCapacity; }
    bool isEmpty() const { return mLength == 0; }

    // Frees the buffer: empty, with a fresh 33-byte buffer.
    void clear();
    // A null text assigns the empty text.
    void assign(const char* text);
    void copyFrom(const RKString& other) { assign(other.mText); }
    // A null text changes nothing.
    void append(const char* text);
    // Capacity at least n (negative: 0), kept text; the length is recomputed.
    void reserve(int32_t n);
    // Pads with spaces or cuts the text at n (negative: 0).
    void setLength(int32_t n);
    void toUpper();
    // printf rules into a 2,048-byte work buffer; a longer result is cut
    // there (the buffer bounds the formatting).
    void format(const char* format, ...) __attribute__((format(printf, 2, 3)));

    static constexpr int32_t kSlack = 33;
    static constexpr int32_t kFormatBuffer = 2048;

private:
    // A zeroed buffer of `capacity` bytes; the old one is the caller's.
    void allocate(int32_t capacity);

    char* mText = nullptr;
    int32_t mCapacity = 0;
    int32_t mLength = 0;
};
