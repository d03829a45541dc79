/*
 * Stores 8-bit text in one owned, growing buffer and keeps a cached length beside it. The
 * constructors, assign, append and reserve get their memory from allocate, whose zero fill
 * supplies the terminator; setLength and toUpper edit in place, and format builds its result on
 * the stack before handing it to append. mText, mCapacity and mLength have to change together,
 * with mLength below mCapacity so that the terminator fits.
 */
#include "asio/rk_string.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// An old buffer is not freed here: the caller deletes it first or, as reserve does, keeps its
// pointer until the text is copied. The zero fill terminates a text that is copied in without its
// zero byte.
void RKString::allocate(int32_t capacity) {
    mText = new char[static_cast<size_t>(capacity)]();
    mCapacity = capacity;
}

RKString::RKString() {
    allocate(kSlack);
    mLength = 0;
}

RKString::RKString(const char* text) {
    int32_t n = text ? static_cast<int32_t>(strlen(text)) : 0;
    allocate(n + kSlack);
    if (n) memcpy(mText, text, static_cast<size_t>(n));
    mLength = n;
}

RKString::RKString(char c, int32_t n) {
    if (n <= 0) {
        allocate(kSlack);
        mLength = 0;
        return;
    }
    allocate(n + kSlack);
    memset(mText, c, static_cast<size_t>(n));
    mLength = c ? n : 0;
}

RKString::RKString(const RKString& other) : RKObject(other) {
    allocate(other.mLength + kSlack);
    memcpy(mText, other.mText, static_cast<size_t>(other.mLength));
    mLength = other.mLength;
}

RKString& RKString::operator=(const RKString& other) {
    if (this != &other) assign(other.mText);
    return *this;
}

RKString::~RKString() { delete[] mText; }

int RKString::compare(const RKObject* other) const {
    auto* s = dynamic_cast<const RKString*>(other);
    if (!s || !mText || !s->mText) return 0;
    int c = strcmp(mText, s->mText);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void RKString::clear() {
    delete[] mText;
    allocate(kSlack);
    mLength = 0;
}

void RKString::assign(const char* text) {
    if (!text) text = "";
    int32_t n = static_cast<int32_t>(strlen(text));
    if (text >= mText && text < mText + mCapacity) {
        // Its own text (or a part of it): moved within the buffer.
        memmove(mText, text, static_cast<size_t>(n) + 1);
        mLength = n;
        return;
    }
    if (mCapacity < n + 1) {
        delete[] mText;
        allocate(n + kSlack);
    }
    memcpy(mText, text, static_cast<size_t>(n) + 1);
    mLength = n;
}

void RKString::append(const char* text) {
    if (!text) return;
    int32_t n = static_cast<int32_t>(strlen(text));
    // The terminator needs a byte too: with capacity 33, 32 characters still fit an empty string,
    // while 33 lead to reserve(35).
    if (mLength + n >= mCapacity) {
        // reserve frees the old buffer, so a text that points into it is kept as an offset and
        // found again in the new one.
        bool own = text >= mText && text < mText + mCapacity;
        int32_t offset = own ? static_cast<int32_t>(text - mText) : 0;
        reserve(mLength + n + 2);
        if (own) text = mText + offset;
    }
    memmove(mText + mLength, text, static_cast<size_t>(n));
    mText[mLength + n] = '\0';
    mLength = static_cast<int32_t>(strlen(mText));
}

void RKString::reserve(int32_t n) {
    if (n < 0) n = 0;
    if (mCapacity >= n) return;
    char* old = mText;
    allocate(n + 1);
    memcpy(mText, old, strnlen(old, static_cast<size_t>(n)));
    delete[] old;
    mLength = static_cast<int32_t>(strlen(mText));
}

void RKString::setLength(int32_t n) {
    if (n < 0) n = 0;
    if (n > mLength) {
        if (n >= mCapacity) reserve(n + 1);
        memset(mText + mLength, ' ', static_cast<size_t>(n - mLength));
    }
    mText[n] = '\0';
    mLength = n;
}

void RKString::toUpper() {
    for (int32_t i = 0; i < mLength; ++i) mText[i] = static_cast<char>(toupper(static_cast<unsigned char>(mText[i])));
}

void RKString::format(const char* format, ...) {
    char work[kFormatBuffer];
    work[0] = '\0';
    va_list args;
    va_start(args, format);
    int n = format ? vsnprintf(work, sizeof work, format, args) : 0;
    va_end(args);
    if (n < 0) work[0] = '\0';
    // The old text is dropped after the formatting, so an argument may point into this string.
    setLength(0);
    append(work);
}
