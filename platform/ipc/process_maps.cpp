#include "platform/ipc/process_maps.h"

#include <cstdio>
#include <cstring>

namespace plat {

bool processOwnsRange(pid_t pid, uint64_t address, uint64_t length, bool write) {
    if (length == 0) return true;
    if (address == 0 || length > UINT64_MAX - address) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    uint64_t need = address;
    uint64_t end = address + length;
    bool ok = false;
    char line[512];
    // The maps are sorted by address: walk until the range is covered.
    while (std::fgets(line, sizeof line, f)) {
        bool whole = std::strchr(line, '\n') != nullptr;
        unsigned long long s, e;
        char perms[8] = {};
        if (std::sscanf(line, "%llx-%llx %7s", &s, &e, perms) == 3 && e > need) {
            if (s > need || perms[0] != 'r' || (write && perms[1] != 'w')) break;
            need = e;
            if (need >= end) {
                ok = true;
                break;
            }
        }
        // The rest of an overlong line (a long file name).
        while (!whole && std::fgets(line, sizeof line, f)) whole = std::strchr(line, '\n') != nullptr;
    }
    std::fclose(f);
    return ok;
}

}  // namespace plat
