/*
 * Formats into the caller's buffer and answers the characters that fit: a 12-character result in 8
 * bytes is cut to 7.
 */
#include "asio/format_text.h"

#include <cstdarg>
#include <cstdio>

int formatText(char* buffer, size_t size, const char* format, ...) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    if (!format) return 0;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}
