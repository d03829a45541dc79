// ASCII case folding for the names that the machine and the user-mode
// substitute compare without regard to case (window classes, named objects,
// module names, folder prefixes). Only 'a' to 'z' fold; every other unit,
// ASCII or not, stands as it is. Header only: both sides include it.
#pragma once

#include <string>
#include <string_view>

namespace plat {

constexpr char16_t asciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::u16string asciiUpper(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = asciiUpper(c);
    return out;
}

template <typename C>
bool asciiSameText(std::basic_string_view<C> a, std::basic_string_view<C> b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
    return true;
}
inline bool asciiSameText(std::u16string_view a, std::u16string_view b) { return asciiSameText<char16_t>(a, b); }
inline bool asciiSameText(std::string_view a, std::string_view b) { return asciiSameText<char>(a, b); }

}  // namespace plat
