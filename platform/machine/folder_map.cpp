/*
 * Translates Windows paths into Linux ones through a single process-wide table guarded by one
 * mutex. Configuring replaces the whole table and stores folder names without trailing separators,
 * a form the prefix test relies on. Lookups take the same lock and return copies, so a later
 * reconfiguration cannot disturb a result.
 */
#include "platform/machine/folder_map.h"

#include <mutex>

#include "platform/ipc/ascii_case.h"

namespace plat {
namespace {

struct Map {
    std::mutex lock;
    std::u16string windowsDirectory = u"C:\\Windows";
    std::vector<FolderMapping> folders;
};

Map& M() {
    // Never deleted, so threads still running at process exit can use the map and its lock.
    static auto* m = new Map;
    return *m;
}

std::u16string withoutTrailingSlash(std::u16string s) {
    while (!s.empty() && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
    return s;
}

// Whether `path` starts with `folder` followed by a separator or its end.
bool covers(const std::u16string& folder, const std::u16string& path) {
    if (folder.empty() || path.size() < folder.size()) return false;
    for (size_t i = 0; i < folder.size(); ++i) {
        char16_t a = folder[i] == u'/' ? u'\\' : asciiUpper(folder[i]);
        char16_t b = path[i] == u'/' ? u'\\' : asciiUpper(path[i]);
        if (a != b) return false;
    }
    // The boundary check keeps "C:\Win" from covering "C:\Windows".
    return path.size() == folder.size() || path[folder.size()] == u'\\' || path[folder.size()] == u'/';
}

}  // namespace

void folderMapConfigure(const std::u16string& windowsDirectory, const std::vector<FolderMapping>& folders) {
    std::lock_guard<std::mutex> g(M().lock);
    M().windowsDirectory = withoutTrailingSlash(windowsDirectory.empty() ? u"C:\\Windows" : windowsDirectory);
    M().folders.clear();
    for (auto f : folders) {
        // With "C:\Games\" kept as it is, covers would look for a separator after the final
        // backslash and miss "C:\Games\a".
        f.windowsFolder = withoutTrailingSlash(f.windowsFolder);
        M().folders.push_back(f);
    }
}

std::u16string folderMapWindowsDirectory() {
    std::lock_guard<std::mutex> g(M().lock);
    return M().windowsDirectory;
}

std::string folderMapToLinux(const std::u16string& windowsPath) {
    std::lock_guard<std::mutex> g(M().lock);
    const FolderMapping* best = nullptr;
    for (const auto& f : M().folders)
        if (covers(f.windowsFolder, windowsPath) && (!best || f.windowsFolder.size() > best->windowsFolder.size()))
            best = &f;
    if (!best) return {};
    std::string out = best->linuxDirectory;
    // A folder may be named with its trailing separator ("C:\Windows\x\").
    std::u16string rest = withoutTrailingSlash(windowsPath.substr(best->windowsFolder.size()));
    size_t pos = 0;
    while (pos < rest.size()) {
        // covers guarantees that a non-empty rest begins with a separator. For "\a\b.exe", the
        // first pass takes "a" from 1 to 2, the second "b.exe" from 3 to 8, appending "/a/b.exe".
        size_t start = pos + 1;  // past the separator
        size_t end = rest.find_first_of(u"\\/", start);
        if (end == std::u16string::npos) end = rest.size();
        std::u16string part = rest.substr(start, end - start);
        if (part.empty() || part == u"." || part == u"..") return {};
        out += '/';
        for (char16_t c : part) {
            if (c == 0 || c >= 0x80) return {};  // the mapped trees hold plain names
            out += static_cast<char>(c);
        }
        pos = end;
    }
    return out;
}

}  // namespace plat
