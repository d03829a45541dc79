// The machine's debug sink: what the kernel side prints with DbgPrint. It
// keeps the most recent output only (a ring of whole lines, kKeptBytes at
// most), so a long run costs bounded memory; the full log goes to a file
// when one is set.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

namespace plat {

class DebugSink {
public:
    static constexpr size_t kKeptBytes = 4u << 20;

    void write(const std::string& text);
    std::string text() const;                // what is kept of the output since the last clear
    std::vector<std::string> lines() const;  // text split at line ends
    bool contains(const std::string& fragment) const;
    size_t count(const std::string& fragment) const;  // occurrences in the text
    void clear();
    // Echo every write to standard error as it arrives (the tools' live log).
    void setEcho(bool on);
    // Appends every write to the file from now on (empty: no file); false
    // with a message when it cannot be opened.
    bool setLogFile(const std::string& path, std::string* error = nullptr);
};

DebugSink& debugSink();

// printf-style formatting with the kernel's conversions (%ws, %S, %wZ, l as
// 32 bits, %p as 16 upper-case hex digits). Shared by DbgPrint and the user
// side's debugger output.
std::string formatKernel(const char* format, va_list args);

}  // namespace plat
