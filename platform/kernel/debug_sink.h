// The machine's debug sink: everything the kernel side prints with DbgPrint.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

namespace plat {

class DebugSink {
public:
    void write(const std::string& text);
    std::string text() const;                // everything since the last clear
    std::vector<std::string> lines() const;  // text split at line ends
    bool contains(const std::string& fragment) const;
    size_t count(const std::string& fragment) const;  // occurrences in the text
    void clear();
    // Echo every write to standard error as it arrives (the tools' live log).
    void setEcho(bool on);
};

DebugSink& debugSink();

// printf-style formatting with the kernel's conversions (%ws, %S, %wZ, l as
// 32 bits, %p as 16 upper-case hex digits). Shared by DbgPrint and the user
// side's debugger output.
std::string formatKernel(const char* format, va_list args);

}  // namespace plat
