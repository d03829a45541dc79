/*
 * Reads a process's /proc maps line by line and hands each parsed mapping to a callback. The list
 * and the range check are both built on that walk. The answer describes the moment of reading: the
 * process may map or unmap memory right after, so a result must not be kept for later.
 */
#include "platform/ipc/process_maps.h"

#include <cstdio>
#include <cstring>

namespace plat {

bool forEachProcessMapping(pid_t pid, const std::function<bool(const ProcessMapping&)>& visit) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        // A line without its newline filled the buffer; the numbers stand at its front, so they
        // still parse.
        bool whole = std::strchr(line, '\n') != nullptr;
        ProcessMapping m;
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        if (std::sscanf(line, "%llx-%llx %4s %llx %x:%x %llu", &start, &end, m.perms, &offset, &m.major, &m.minor,
                        &inode) == 7) {
            m.start = start;
            m.end = end;
            m.offset = offset;
            m.inode = inode;
            // Stopping early still counts as success.
            if (!visit(m)) break;
        }
        // The rest of an overlong line (a long file name).
        while (!whole && std::fgets(line, sizeof line, f)) whole = std::strchr(line, '\n') != nullptr;
    }
    std::fclose(f);
    return true;
}

std::vector<ProcessMapping> processMappings(pid_t pid) {
    std::vector<ProcessMapping> out;
    forEachProcessMapping(pid, [&](const ProcessMapping& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

bool processOwnsRange(pid_t pid, uint64_t address, uint64_t length, bool write) {
    if (length == 0) return true;
    // Also refuses a range ending exactly at 2^64, whose end would wrap to 0.
    if (address == 0 || length > UINT64_MAX - address) return false;
    uint64_t need = address;
    const uint64_t end = address + length;
    bool ok = false;
    // The maps are sorted by address: walk until the range is covered or a
    // hole or a refused mapping shows it is not.
    forEachProcessMapping(pid, [&](const ProcessMapping& m) {
        if (m.end <= need) return true;
        if (m.start > need || m.perms[0] != 'r' || (write && m.perms[1] != 'w')) return false;
        // For 0x1000 to 0x4000, a mapping up to 0x2000 moves `need` there; a neighbour up to
        // 0x5000 then covers the rest.
        need = m.end;
        ok = need >= end;
        return !ok;
    });
    return ok;
}

}  // namespace plat
