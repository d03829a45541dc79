// The module loader of a user process. A module is a shared object opened
// with every import bound at once (as Windows resolves an image's imports at
// load), kept in the process's module list with its load count; the loader
// lock is held while a module's DllMain runs, as on Windows, and is
// recursive so that DllMain may ask the loader again.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/ascii_case.h"
#include "platform/ipc/ipc.h"
#include "platform/win32/windows.h"

namespace {

// Carries out the Windows module calls on top of dlopen and dlsym. A name is put into one spelling
// and looked up in the list L() holds; only a name with no match there goes on to the file system
// and dlopen. An HMODULE is the address of a list entry and is looked up in the list before use,
// so an unknown one is refused without being dereferenced. System modules have no file behind
// them: their functions come from tables that addExports fills. Only Shared modules are counted,
// sent DllMain calls and unloaded.
enum class Kind { Program, System, Shared };

struct Module {
    Kind kind = Kind::Shared;
    std::string moduleName;  // the name the loader knows it by
    std::string path;        // full path; a system module's is its name
    void* image = nullptr;   // the dlopen handle
    // Compared in ownSymbol to tell the module's own symbols from those of its dependencies.
    const link_map* map = nullptr;
    // Null when the module has no ModuleExports symbol; lookups by ordinal then find nothing.
    const IMAGE_EXPORT_DIRECTORY* exports = nullptr;
    std::vector<win32::SystemExport> systemExports;
    // Used for Shared modules only; stays 0 for the others.
    unsigned loads = 0;
    DLLMAIN main = nullptr;
};

struct Loader {
    std::recursive_mutex lock;
    // Held by pointer because a handle is the Module's own address, which must not change as other
    // entries come and go. The front entry serves null handles and gives the folder that load
    // searches.
    std::list<std::unique_ptr<Module>> modules;  // the program first
};

std::string programPath() {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

// The first entry under a name wins: a later one with the same name is dropped, so registering
// again cannot replace a function.
void addExports(Module* m, const std::vector<win32::SystemExport>& exports) {
    for (const win32::SystemExport& e : exports) {
        bool known = std::any_of(m->systemExports.begin(), m->systemExports.end(),
                                 [&](const win32::SystemExport& x) { return strcmp(x.name, e.name) == 0; });
        if (!known) m->systemExports.push_back(e);
    }
}

Module* systemModule(std::list<std::unique_ptr<Module>>& modules, const char* name);

// Built once, on first use, and never destroyed, so it can still be used while static objects are
// torn down. The initializer passes its list to systemModule directly, since calling L() from
// inside it would re-enter the unfinished static.
Loader& L() {
    static auto* loader = [] {
        auto* l = new Loader;
        auto program = std::make_unique<Module>();
        program->kind = Kind::Program;
        program->path = programPath();
        program->moduleName = program->path.substr(program->path.find_last_of('/') + 1);
        program->image = dlopen(nullptr, RTLD_NOW);
        if (program->image) dlinfo(program->image, RTLD_DI_LINKMAP, &program->map);
        l->modules.push_back(std::move(program));
        for (const auto& [name, exports] : win32::builtInSystemModules()) addExports(systemModule(l->modules, name), exports);
        return l;
    }();
    return *loader;
}

// Finds the system module without regard to case, or appends an empty one. Appending keeps the
// program at the front.
Module* systemModule(std::list<std::unique_ptr<Module>>& modules, const char* name) {
    for (auto& x : modules)
        if (x->kind == Kind::System && plat::asciiSameText(x->moduleName, name)) return x.get();
    auto module = std::make_unique<Module>();
    module->kind = Kind::System;
    module->moduleName = module->path = name;
    modules.push_back(std::move(module));
    return modules.back().get();
}

// Without a slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole text is returned.
std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string utf8(const WCHAR* s) {
    std::string out;
    if (s) plat::ipc::appendUtf8(out, s);
    return out;
}

// Decodes by the lead byte: for E2 82 AC the lead gives c = 2 and n = 3, and the two following
// bytes make it 0x82, then 0x20AC.
std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80) c = b, n = 1;
        else if ((b >> 5) == 6) c = b & 0x1F, n = 2;
        else if ((b >> 4) == 14) c = b & 0x0F, n = 3;
        else c = b & 0x07, n = 4;
        // A sequence cut off by the end of the text is shortened, so the loop below never reads
        // past it.
        if (i + n > s.size()) n = s.size() - i;
        for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        // Above 0xFFFF a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which gives
        // 0xD83D and 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The path with each component that does not exist as written replaced by
// the one entry of its folder that matches it without regard to case; empty
// when a component has no match or more than one.
std::string resolveCaseless(const std::string& path) {
    // An exact spelling wins at once, even if other entries differ from it only in case.
    if (exists(path)) return path;
    // An absolute path starts from empty text, so its first component becomes "/usr"; a relative
    // one is built up from "./".
    std::string done = path[0] == '/' ? "" : ".";
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        std::string next = done + "/" + part;
        if (!exists(next)) {
            DIR* dir = opendir(done.empty() ? "/" : done.c_str());
            if (!dir) return {};
            std::string found;
            int matches = 0;
            while (dirent* e = readdir(dir)) {
                if (plat::asciiSameText(e->d_name, part)) {
                    found = e->d_name;
                    ++matches;
                }
            }
            closedir(dir);
            // With two entries that differ only in case, the choice would hang on readdir's order,
            // so neither is taken.
            if (matches != 1) return {};
            next = done + "/" + found;
        }
        done = next;
    }
    return done;
}

// Compares addresses only, so any handle value may be passed. The caller holds the loader lock.
Module* find(HMODULE handle) {
    for (auto& m : L().modules)
        if (m.get() == reinterpret_cast<Module*>(handle)) return m.get();
    return nullptr;
}

// Both names are tried because a module's export table may give it a name other than its file's.
// The program is never found this way.
Module* findByName(const std::string& name) {
    for (auto& m : L().modules)
        if (m->kind != Kind::Program && (plat::asciiSameText(m->moduleName, name) || plat::asciiSameText(baseName(m->path), name)))
            return m.get();
    return nullptr;
}

// An exact comparison is enough: stored and requested paths have both been through realpath.
Module* findByPath(const std::string& path) {
    for (auto& m : L().modules)
        if (m->kind == Kind::Shared && m->path == path) return m.get();
    return nullptr;
}

HMODULE handleOf(Module* m) { return reinterpret_cast<HMODULE>(m); }

// A symbol of the module itself, not of the objects it depends on.
void* ownSymbol(const Module& m, const char* name) {
    if (!m.image) return nullptr;
    void* symbol = dlsym(m.image, name);
    if (!symbol) return nullptr;
    Dl_info info;
    link_map* map = nullptr;
    // dlsym on a handle also searches the object's dependencies; dladdr1 tells which object holds
    // the address, and a symbol from another one is refused.
    if (!dladdr1(symbol, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || map != m.map) return nullptr;
    return symbol;
}

HMODULE fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

void logLine(const std::string& text) { OutputDebugStringA((text + "\n").c_str()); }

// A bare name is sought among the loaded modules, then in the program's folder only; a name with a
// slash is taken as a path. Either way the real path is checked against the list before anything
// is opened.
HMODULE load(std::string name) {
    if (name.empty()) return fail(ERROR_INVALID_PARAMETER);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::lock_guard<std::recursive_mutex> g(L().lock);
    std::string path;
    if (name.find('/') == std::string::npos) {
        if (name.find('.') == std::string::npos) name += ".dll";
        if (Module* m = findByName(name)) {
            if (m->kind == Kind::Shared) ++m->loads;
            return handleOf(m);
        }
        std::string folder = L().modules.front()->path;
        folder = folder.substr(0, folder.find_last_of('/'));
        path = resolveCaseless(folder + "/" + name);
        // A module asked for as "codec.dll" may be on disk as "codec.so". The size test keeps a
        // bare ".dll" from becoming ".so".
        if (path.empty() && name.size() > 4 && plat::asciiSameText(name.substr(name.size() - 4), ".dll"))
            path = resolveCaseless(folder + "/" + name.substr(0, name.size() - 4) + ".so");
    } else {
        path = resolveCaseless(name);
    }
    if (path.empty()) return fail(ERROR_MOD_NOT_FOUND);
    char real[PATH_MAX];
    // Links and differing spellings of one file come down to one path, so the file gets one entry
    // and one count.
    if (!realpath(path.c_str(), real)) return fail(ERROR_MOD_NOT_FOUND);
    path = real;
    // Catches what the name lookup missed, such as "codec.dll" when codec.so is already loaded
    // under its file name.
    if (Module* m = findByPath(path)) {
        ++m->loads;
        return handleOf(m);
    }

    void* image = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image) {
        const char* why = dlerror();
        std::string text = why ? why : "";
        logLine("LoadLibrary " + path + ": " + text);
        // Set after the logging, so that the log call cannot overwrite the last error.
        return fail(text.find("undefined symbol") != std::string::npos ? ERROR_PROC_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
    }
    auto module = std::make_unique<Module>();
    Module* m = module.get();
    m->image = image;
    m->path = path;
    m->loads = 1;
    // Must come before the ownSymbol calls: they compare with map and would refuse every symbol
    // while it is null.
    dlinfo(image, RTLD_DI_LINKMAP, &m->map);
    m->exports = static_cast<const IMAGE_EXPORT_DIRECTORY*>(ownSymbol(*m, "ModuleExports"));
    m->moduleName = m->exports && m->exports->moduleName ? m->exports->moduleName : baseName(path);
    m->main = reinterpret_cast<DLLMAIN>(ownSymbol(*m, "DllMain"));
    // Listed before DllMain runs, so that DllMain can already use its own handle in other loader
    // calls.
    L().modules.push_back(std::move(module));
    if (m->main && !m->main(handleOf(m), DLL_PROCESS_ATTACH, nullptr)) {
        m->main(handleOf(m), DLL_PROCESS_DETACH, nullptr);
        // Destroys *m; only the local image may be used after this.
        L().modules.remove_if([m](const std::unique_ptr<Module>& x) { return x.get() == m; });
        dlclose(image);
        return fail(ERROR_DLL_INIT_FAILED);
    }
    SetLastError(ERROR_SUCCESS);
    return handleOf(m);
}

// size counts characters of type C, terminator included. A 7-character name with size 8 is copied
// whole and returns 7; with size 7 it is cut to 6 characters and also returns 7, so a result equal
// to size means a cut name.
template <typename C>
DWORD copyName(const std::basic_string<C>& name, C* out, DWORD size) {
    if (!out || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (name.size() >= size) {
        std::copy_n(name.begin(), size - 1, out);
        out[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(name.size());
}

// The module's path, or empty (with the error set) for an unknown handle.
bool pathOf(HMODULE handle, std::string* path) {
    // The path is copied out under the lock, so the caller can go on using it if another thread
    // frees the module.
    std::lock_guard<std::recursive_mutex> g(L().lock);
    Module* m = handle ? find(handle) : L().modules.front().get();
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    *path = m->path;
    return true;
}

// Only looks: nothing is loaded and no count is raised, so the handle lasts only as long as the
// loads others hold.
HMODULE handleByName(const char* name) {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    if (!name) return handleOf(L().modules.front().get());
    std::string n = name;
    std::replace(n.begin(), n.end(), '\\', '/');
    if (n.find('.') == std::string::npos) n += ".dll";
    Module* m = n.find('/') == std::string::npos ? findByName(n) : nullptr;
    if (!m) {
        char real[PATH_MAX];
        // Resolved the same way as in load, so that the result can equal a stored path.
        std::string resolved = n.find('/') == std::string::npos ? std::string() : resolveCaseless(n);
        if (!resolved.empty() && realpath(resolved.c_str(), real)) m = findByPath(real);
    }
    if (!m) return fail(ERROR_MOD_NOT_FOUND);
    SetLastError(ERROR_SUCCESS);
    return handleOf(m);
}

}  // namespace

// Null becomes empty text, which load refuses with ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryA(LPCSTR fileName) { return load(fileName ? fileName : ""); }
HMODULE LoadLibraryW(LPCWSTR fileName) { return load(utf8(fileName)); }

BOOL FreeLibrary(HMODULE handle) {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    Module* m = find(handle);
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The kind is tested first, so only Shared counts go down; freeing the program or a system
    // module succeeds and does nothing. After two loads, the first free leaves 1 and returns, the
    // second unloads.
    if (m->kind != Kind::Shared || --m->loads > 0) return TRUE;
    if (m->main) m->main(handle, DLL_PROCESS_DETACH, nullptr);
    // Saved because removing the entry destroys m, while dlclose must wait until DllMain has
    // returned.
    void* image = m->image;
    L().modules.remove_if([m](const std::unique_ptr<Module>& x) { return x.get() == m; });
    dlclose(image);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE handle, LPCSTR procName) {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    Module* m = handle ? find(handle) : L().modules.front().get();
    if (!m) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    FARPROC proc = nullptr;
    auto value = reinterpret_cast<ULONG_PTR>(procName);
    // A value below 0x10000 is an ordinal carried in the pointer and must not be read as text; a
    // null name is thus ordinal 0.
    if (value >> 16 == 0) {
        auto ordinal = static_cast<WORD>(value);
        if (m->kind == Kind::System) {
            // Ordinal 0 marks an export that has none, so it never matches. If two entries share
            // an ordinal, the later one wins.
            for (const auto& e : m->systemExports)
                if (e.ordinal != 0 && e.ordinal == ordinal) proc = e.proc;
        } else if (m->exports && ordinal >= m->exports->base && ordinal - m->exports->base < m->exports->count) {
            // With base 5 and count 3, ordinals 5 to 7 are valid and 6 reads names[1]. The test
            // against base comes first so that the subtraction cannot go below zero.
            const char* name = m->exports->names[ordinal - m->exports->base];
            if (name) proc = reinterpret_cast<FARPROC>(ownSymbol(*m, name));
        }
    } else if (m->kind == Kind::System) {
        for (const auto& e : m->systemExports)
            if (strcmp(e.name, procName) == 0) proc = e.proc;
    } else {
        proc = reinterpret_cast<FARPROC>(ownSymbol(*m, procName));
    }
    SetLastError(proc ? ERROR_SUCCESS : ERROR_PROC_NOT_FOUND);
    return proc;
}

HMODULE GetModuleHandleA(LPCSTR moduleName) { return handleByName(moduleName); }

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    // Null has to stay null to mean the program; utf8 would turn it into empty text.
    if (!moduleName) return handleByName(nullptr);
    std::string name = utf8(moduleName);
    return handleByName(name.c_str());
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    std::string path;
    return pathOf(module, &path) ? copyName(path, fileName, size) : 0;
}

// Converted before copying, so size and the result count UTF-16 units, not UTF-8 bytes.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::string path;
    return pathOf(module, &path) ? copyName(utf16(path), fileName, size) : 0;
}

// Only checks the handle: this loader calls DllMain for process attach and detach alone, so there
// are no thread calls to turn off. A null handle is refused here, not taken as the program.
BOOL DisableThreadLibraryCalls(HMODULE module) {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    Module* m = find(module);
    if (!m || m->kind != Kind::Shared) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

namespace win32 {

// Adds to the module if it exists, else creates it. Built-in exports are already in place once L()
// returns, so they win over a later one of the same name.
void registerSystemModule(const char* moduleName, std::initializer_list<SystemExport> exports) {
    std::lock_guard<std::recursive_mutex> g(L().lock);
    addExports(systemModule(L().modules, moduleName), exports);
}

}  // namespace win32
