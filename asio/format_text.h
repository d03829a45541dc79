// printf-style formatting into a caller's buffer, bounded by its size: a
// longer result is cut and still zero-terminated.
#pragma once

#include <cstddef>

// Returns the characters written, without the terminating zero (0 for a
// zero-sized buffer).
int formatText(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
