/*
 * Turns the 32-character field inside the patchable area into an 8-bit and a 16-bit driver name
 * held in static buffers. Either getter triggers the resolution, and gResolved makes later calls
 * return the same buffers without reading the field again.
 */
#include "common/asio_driver_name.h"

// The area an installer patches. `used` keeps it in the image even though
// only its field is read.
__attribute__((used)) static char gAsioNameArea[] =
    "#$LUASIONAMESTRT$#"
    "--------------------------------"
    "#$LUASIONAMESTOP$#";
static_assert(sizeof(gAsioNameArea) == 69, "two 18-character markers around a 32-character field");

namespace {
constexpr size_t kStartMarkerLength = 18;
char gName[33];
char16_t gNameW[32];
bool gResolved = false;

void initAsioDriverName() {
    if (gResolved) return;
    gResolved = true;
    resolveAsioDriverName(gAsioNameArea + kStartMarkerLength, gName, gNameW);
}
}  // namespace

void copyBytes(void* destination, const void* source, long n) {
    auto* d = static_cast<char*>(destination);
    auto* s = static_cast<const char*>(source);
    for (long i = 0; i < n; ++i) d[i] = s[i];
}

bool equalBytes(const void* a, const void* b, long n) {
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    for (long i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

size_t stringLength(const char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

void resolveAsioDriverName(const char* field, char name[33], char16_t wide[32]) {
    copyBytes(name, field, static_cast<long>(kAsioNameFieldLength));
    // The copy above filled all 32 bytes, so the terminators must be written after it.
    name[31] = 0;  // a patched name is cut at 31 characters
    name[32] = 0;
    static const char kDashes[] = "-------------------------------";
    // Only 31 characters are compared because the 32nd has just become zero.
    if (equalBytes(name, kDashes, 31)) {
        size_t n = stringLength(kBuiltInAsioDriverName);
        if (n > 31) n = 31;
        copyBytes(name, kBuiltInAsioDriverName, static_cast<long>(n));
        name[n] = 0;  // the bytes after keep the field's dashes
    }
    // Going through unsigned char keeps high bytes positive: 0xE9 becomes 0x00E9, not 0xFFE9. All
    // 32 units are copied, and the zero at index 31 ends the wide name too.
    for (size_t i = 0; i < 32; ++i) wide[i] = static_cast<unsigned char>(name[i]);
}

const char* getAsioDriverName() {
    initAsioDriverName();
    return gName;
}

const char16_t* getAsioDriverNameW() {
    initAsioDriverName();
    return gNameW;
}

const char* asioNameArea() { return gAsioNameArea; }
