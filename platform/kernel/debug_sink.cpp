/*
 * Turns kernel-style format strings into UTF-8 text and collects it in one process-wide buffer.
 * DbgPrint hands its arguments to vDbgPrint, which formats the whole message before
 * DebugSink::write takes the lock. DebugSink objects hold no data: the methods work on one static
 * SinkState under its mutex. Searches and line splitting run on a copy taken by text(), so they do
 * not hold up a thread that is printing.
 */
#include "platform/kernel/debug_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/ipc/ipc.h"
#include "platform/kernel/dbg.h"

namespace plat {
namespace {

struct SinkState {
    // Held through the file and stderr output too, so the kept text, the log file and the echo
    // show concurrent writes in the same order.
    std::mutex lock;
    std::string text;
    bool echo = false;
    FILE* file = nullptr;
};
SinkState& state() {
    static SinkState s;
    return s;
}

// Width is compared with the UTF-8 byte count, so a two-byte character at width 3 gets one space.
// A body longer than the width is kept whole.
void pad(std::string& out, const std::string& body, int width, bool left) {
    if (width > 0 && static_cast<int>(body.size()) < width) {
        if (left) {
            out += body;
            out.append(width - body.size(), ' ');
        } else {
            out.append(width - body.size(), ' ');
            out += body;
        }
    } else {
        out += body;
    }
}

}  // namespace

std::string formatKernel(const char* f, va_list ap) {
    std::string out;
    if (!f) return out;
    while (*f) {
        if (*f != '%') {
            out += *f++;
            continue;
        }
        // Remembered so that an unknown conversion can be copied back as written: "%q" prints
        // "%q".
        const char* specStart = f++;
        if (*f == '%') {
            out += '%';
            ++f;
            continue;
        }
        std::string flags;
        while (*f && std::strchr("-+ #0", *f)) flags += *f++;
        int width = -1;
        if (*f == '*') {
            width = va_arg(ap, int);
            ++f;
        } else if (*f >= '0' && *f <= '9') {
            width = 0;
            while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        }
        // -1 means no precision was given, while a dot without digits means 0, so "%.s" prints
        // nothing.
        int precision = -1;
        if (*f == '.') {
            ++f;
            precision = 0;
            if (*f == '*') {
                precision = va_arg(ap, int);
                ++f;
            } else {
                while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
            }
        }
        enum { None, Half, Char, Long64, Size, Wide } len = None;
        if (*f == 'h') {
            ++f;
            len = Half;
            if (*f == 'h') {
                ++f;
                len = Char;
            }
        } else if (*f == 'l') {
            ++f;
            len = None;  // long is 32 bits on Windows
            if (*f == 'l') {
                ++f;
                len = Long64;
            } else if (*f == 's' || *f == 'c') {
                // Before s or c the l selects UTF-16 text instead of an integer size, so %ls reads
                // the same argument type as %ws.
                len = Wide;
            }
        } else if (*f == 'w') {
            ++f;
            len = Wide;
        } else if (*f == 'z' || *f == 'j' || *f == 't') {
            ++f;
            len = Size;
        } else if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
            f += 3;
            len = Long64;
        } else if (f[0] == 'I' && f[1] == '3' && f[2] == '2') {
            f += 3;
        } else if (*f == 'I') {
            ++f;
            len = Size;
        }
        // At the end of the string f stays on the terminator and the default case copies the
        // fragment, so "50%" prints as it stands.
        char conv = *f ? *f++ : '\0';
        bool left = flags.find('-') != std::string::npos;
        switch (conv) {
        case 's':
        case 'S': {
            bool wide = (conv == 'S') || len == Wide;
            std::string body;
            if (wide) {
                const char16_t* s = va_arg(ap, const char16_t*);
                if (!s)
                    body = "(null)";
                else
                    ipc::appendUtf8(body, s, precision);
            } else {
                // With a precision the string needs no terminator within that many bytes: "%.4s"
                // of "abcdef" reads and prints "abcd".
                const char* s = va_arg(ap, const char*);
                if (!s)
                    body = "(null)";
                else
                    body.assign(s, precision >= 0 ? strnlen(s, precision) : std::strlen(s));
            }
            pad(out, body, width, left);
            break;
        }
        case 'Z': {
            const UNICODE_STRING* u = va_arg(ap, const UNICODE_STRING*);
            std::string body;
            // Length counts bytes, so half of it is the number of UTF-16 units: a Length of 10
            // gives 5. No terminator is relied on.
            if (!u || !u->Buffer)
                body = "(null)";
            else
                ipc::appendUtf8(body, u->Buffer, u->Length / 2);
            pad(out, body, width, left);
            break;
        }
        case 'c':
        case 'C': {
            int c = va_arg(ap, int);
            std::string body;
            if (len == Wide || conv == 'C') {
                char16_t w[2] = {static_cast<char16_t>(c), 0};
                ipc::appendUtf8(body, w, 1);
            } else {
                body = static_cast<char>(c);
            }
            pad(out, body, width, left);
            break;
        }
        case 'p': {
            void* p = va_arg(ap, void*);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
            pad(out, buf, width, left);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            bool isSigned = conv == 'd' || conv == 'i';
            long long sv = 0;
            unsigned long long uv = 0;
            switch (len) {
            case Long64:
                if (isSigned) sv = va_arg(ap, long long);
                else uv = va_arg(ap, unsigned long long);
                break;
            case Size:
                if (isSigned) sv = static_cast<long long>(va_arg(ap, ptrdiff_t));
                else uv = va_arg(ap, size_t);
                break;
            case Half:
                // Varargs promote short to int, so the cast restores the 16-bit value before
                // widening: 65535 under %hd prints -1.
                if (isSigned) sv = static_cast<short>(va_arg(ap, int));
                else uv = static_cast<unsigned short>(va_arg(ap, unsigned));
                break;
            case Char:
                if (isSigned) sv = static_cast<signed char>(va_arg(ap, int));
                else uv = static_cast<unsigned char>(va_arg(ap, unsigned));
                break;
            default:
                // Reads 32 bits before widening, so -1 under %x prints ffffffff and not sixteen
                // digits.
                if (isSigned) sv = va_arg(ap, int);
                else uv = va_arg(ap, unsigned);
                break;
            }
            std::string spec(specStart, f - specStart);
            // Rebuild a standard spec with the value widened to 64 bits.
            std::string std = "%" + flags;
            // A width or precision given as * is a plain number by now. "%08lx" with 0x1F is
            // rebuilt as "%08llx" and prints 0000001f.
            if (width >= 0) std += std::to_string(width);
            if (precision >= 0) std += "." + std::to_string(precision);
            std += "ll";
            std += conv;
            char buf[96];
            if (isSigned)
                std::snprintf(buf, sizeof buf, std.c_str(), sv);
            else
                std::snprintf(buf, sizeof buf, std.c_str(), uv);
            out += buf;
            break;
        }
        case 'f':
        case 'g':
        case 'e': {
            double d = va_arg(ap, double);
            std::string std = "%" + flags;
            if (width >= 0) std += std::to_string(width);
            if (precision >= 0) std += "." + std::to_string(precision);
            std += conv;
            char buf[128];
            std::snprintf(buf, sizeof buf, std.c_str(), d);
            out += buf;
            break;
        }
        default:
            out.append(specStart, f - specStart);
            break;
        }
    }
    return out;
}

void DebugSink::write(const std::string& t) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.text += t;
    // Going over 4,194,304 bytes cuts the text to at most 3,145,728. If those last bytes hold no
    // line end, the cut falls inside a line, so the bound still holds.
    if (s.text.size() > kKeptBytes) {
        // Drops the oldest quarter at once, at a line end, so trimming stays
        // rare and the text starts with a whole line.
        size_t cut = s.text.find('\n', s.text.size() - kKeptBytes * 3 / 4);
        s.text.erase(0, cut == std::string::npos ? s.text.size() - kKeptBytes * 3 / 4 : cut + 1);
    }
    if (s.file) {
        std::fwrite(t.data(), 1, t.size(), s.file);
        // Flushed on each write, so the lines already printed reach the file even if the process
        // aborts next.
        std::fflush(s.file);
    }
    if (s.echo) {
        std::fwrite(t.data(), 1, t.size(), stderr);
        std::fflush(stderr);
    }
}

std::string DebugSink::text() const {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.text;
}

// "a\n\nb" gives "a", "" and "b". A final line end adds no empty entry, and an unfinished last
// line is returned as it is.
std::vector<std::string> DebugSink::lines() const {
    std::vector<std::string> out;
    std::string t = text();
    size_t start = 0;
    while (start < t.size()) {
        size_t nl = t.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(t.substr(start));
            break;
        }
        out.push_back(t.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

bool DebugSink::contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

size_t DebugSink::count(const std::string& fragment) const {
    std::string t = text();
    size_t n = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa". An empty fragment counts as 0, since
    // the search position would not move on and the loop would not end.
    for (size_t pos = t.find(fragment); pos != std::string::npos && !fragment.empty();
         pos = t.find(fragment, pos + fragment.size()))
        ++n;
    return n;
}

void DebugSink::clear() {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.text.clear();
}

void DebugSink::setEcho(bool on) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.echo = on;
}

bool DebugSink::setLogFile(const std::string& path, std::string* error) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The old file is closed before the new one is opened, so a failed open leaves no log file at
    // all. Append mode keeps what the file already holds.
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    if (path.empty()) return true;
    s.file = std::fopen(path.c_str(), "ae");
    if (!s.file && error) *error = "cannot write the log file " + path + ": " + std::strerror(errno);
    return s.file != nullptr;
}

DebugSink& debugSink() {
    static DebugSink sink;
    return sink;
}

}  // namespace plat

ULONG vDbgPrint(PCSTR format, va_list args) {
    plat::debugSink().write(plat::formatKernel(format, args));
    return 0;
}

ULONG DbgPrint(PCSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    vDbgPrint(format, ap);
    va_end(ap);
    return 0;
}
