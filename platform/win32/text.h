// Text conversions of the user-mode substitute: the machine speaks UTF-16;
// the 8-bit ("A") entry points carry plain ASCII.
#pragma once

#include <string>

#include "platform/kernel/nt.h"

namespace win32 {

inline std::u16string widen(const char* s) {
    std::u16string out;
    if (s)
        for (; *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
    return out;
}

inline std::u16string text(const WCHAR* s) { return s ? std::u16string(s) : std::u16string(); }

// The 8-bit form of a UTF-16 text: ASCII as it is, anything else '?'.
inline std::string narrow(const WCHAR* s) {
    std::string out;
    if (s)
        for (; *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

}  // namespace win32
