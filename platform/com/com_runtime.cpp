// The COM runtime of a user process. The apartment of each thread is its
// own (thread-local); the servers loaded for classes are the process's,
// kept by path under one lock, which is not held while a server's code runs
// (its DllGetClassObject may call back into the runtime).
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/combaseapi.h"

namespace {

// Counts COM initialisation per thread and keeps the loaded servers per process. The first
// CoInitializeEx of a thread adds it to initialisedThreads and its last CoUninitialize takes it
// off; when that number reaches 0 the servers are freed. An object is made by going from class id
// to registry path (serverPath), to module (serverModule), to the module's DllGetClassObject and
// the factory, which CoCreateInstance uses once and releases.
struct Apartment {
    int depth = 0;
    DWORD kind = 0;
};
thread_local Apartment tApartment;

// An entry owns one LoadLibrary reference, given back by one FreeLibrary when the entry leaves the
// list.
struct Server {
    std::u16string path;
    HMODULE module = nullptr;
};

struct Runtime {
    std::mutex lock;
    // Counts threads, not calls: a thread initialised three deep counts once.
    int initialisedThreads = 0;
    std::vector<Server> servers;
};

Runtime& R() {
    // Allocated and not deleted, so it stays usable for calls made while static objects are being
    // destroyed at exit.
    static auto* r = new Runtime;
    return *r;
}

void freeServers(std::vector<Server> servers) {
    for (const Server& s : servers) FreeLibrary(s.module);
}

// The default value of HKCR\CLSID\{clsid}\InprocServer32, empty when none.
std::u16string serverPath(REFCLSID clsid) {
    WCHAR text[40];
    StringFromGUID2(clsid, text, 40);
    std::u16string key = u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
    HKEY h;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return {};
    DWORD type = 0, size = 0;
    std::u16string path;
    // The first query asks only for type and size in bytes; a value that is not a string or holds
    // no full character leaves the path empty.
    if (RegQueryValueExW(h, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= 2) {
        // The extra element ends a value stored without its zero: 10 bytes give 6 characters, the
        // last still 0.
        std::vector<WCHAR> buffer(size / 2 + 1, 0);
        if (RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
            ERROR_SUCCESS)
            path = buffer.data();  // up to the first zero, whether or not the size counted it
    }
    RegCloseKey(h);
    return path;
}

// The server module for the path, loaded at its first use.
HRESULT serverModule(const std::u16string& path, HMODULE* module) {
    {
        // The lock covers only the search. It is released before LoadLibraryW, which runs the
        // server's DllMain.
        std::lock_guard<std::mutex> g(R().lock);
        for (const Server& s : R().servers)
            if (s.path == path) {
                *module = s.module;
                return S_OK;
            }
    }
    HMODULE m = LoadLibraryW(path.c_str());
    if (!m) return HRESULT_FROM_WIN32(GetLastError());
    std::lock_guard<std::mutex> g(R().lock);
    for (const Server& s : R().servers)
        if (s.path == path) {  // another thread loaded it meanwhile
            // Both loads refer to the same module, so this drops the surplus reference and the
            // list keeps its own.
            FreeLibrary(m);
            *module = s.module;
            return S_OK;
        }
    R().servers.push_back({path, m});
    *module = m;
    return S_OK;
}

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// `digits` hexadecimal digits at text[at].
bool hexField(LPCWSTR text, size_t at, int digits, uint64_t* value) {
    *value = 0;
    // There is no bounds check here; CLSIDFromString has verified the length first. "1F" goes 0x1,
    // then 0x1F.
    for (int i = 0; i < digits; ++i) {
        int v = hexValue(text[at + i]);
        if (v < 0) return false;
        *value = (*value << 4) | static_cast<uint64_t>(v);
    }
    return true;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    // Only this bit decides the kind; other flags are ignored in the comparison below.
    DWORD kind = coInit & COINIT_APARTMENTTHREADED;
    Apartment& a = tApartment;
    if (a.depth > 0) {
        // The depth is left alone, so a refused call must not be paired with a CoUninitialize.
        if (a.kind != kind) return RPC_E_CHANGED_MODE;
        ++a.depth;
        return S_FALSE;
    }
    a.depth = 1;
    a.kind = kind;
    std::lock_guard<std::mutex> g(R().lock);
    ++R().initialisedThreads;
    return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    Apartment& a = tApartment;
    // A call without a matching initialisation does nothing, and a nested one only lowers the
    // depth.
    if (a.depth == 0 || --a.depth > 0) return;
    std::vector<Server> servers;
    {
        std::lock_guard<std::mutex> g(R().lock);
        // The swap empties the list under the lock, and the modules are freed after it is
        // released. A thread that initialises afterwards loads its servers anew.
        if (--R().initialisedThreads == 0) servers.swap(R().servers);
    }
    freeServers(std::move(servers));
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (tApartment.depth == 0) return CO_E_NOTINITIALIZED;
    // A bit test: CLSCTX_ALL (0x17) passes, CLSCTX_LOCAL_SERVER (0x4) alone does not.
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    std::u16string path = serverPath(clsid);
    if (path.empty()) return REGDB_E_CLASSNOTREG;
    HMODULE module = nullptr;
    HRESULT hr = serverModule(path, &module);
    if (FAILED(hr)) return hr;
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (!get) return CO_E_ERRORINDLL;
    return get(clsid, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, iid, object);
    // Released whether or not the creation succeeded; a created object has its own reference.
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    std::vector<Server> servers;
    {
        std::lock_guard<std::mutex> g(R().lock);
        // Works on a copy, so that DllCanUnloadNow runs without the lock held.
        servers = R().servers;
    }
    std::vector<Server> unused;
    for (const Server& s : servers) {
        auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(s.module, "DllCanUnloadNow"));
        // A server without the export is kept loaded.
        if (canUnload && canUnload() == S_OK) unused.push_back(s);
    }
    {
        std::lock_guard<std::mutex> g(R().lock);
        auto& list = R().servers;
        for (const Server& s : unused) {
            auto it = std::find_if(list.begin(), list.end(), [&](const Server& x) { return x.path == s.path; });
            if (it == list.end()) continue;  // freed by CoUninitialize meanwhile
            list.erase(it);
            FreeLibrary(s.module);
        }
    }
}

int StringFromGUID2(REFGUID g, LPWSTR text, int size) {
    if (!text || size < 39) return 0;
    guidText(g, text);
    return 39;
}

HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid) {
    if (!clsid) return E_INVALIDARG;
    *clsid = GUID_NULL;
    if (!text) return CO_E_CLASSSTRING;
    size_t length = 0;
    while (length < 39 && text[length]) ++length;
    // The scan stops at 39, so longer text fails here as well. Exactly 38 characters keep every
    // index used below in range.
    if (length != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' ||
        text[19] != u'-' || text[24] != u'-')
        return CO_E_CLASSSTRING;
    uint64_t v;
    // Filled locally and copied out only at the end, so a bad digit leaves the caller's id
    // cleared, not half written.
    CLSID g{};
    if (!hexField(text, 1, 8, &v)) return CO_E_CLASSSTRING;
    g.Data1 = static_cast<uint32_t>(v);
    if (!hexField(text, 10, 4, &v)) return CO_E_CLASSSTRING;
    g.Data2 = static_cast<uint16_t>(v);
    if (!hexField(text, 15, 4, &v)) return CO_E_CLASSSTRING;
    g.Data3 = static_cast<uint16_t>(v);
    // Text positions of the last eight bytes; the step from 22 to 25 skips the dash at 24.
    static const size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hexField(text, at[i], 2, &v)) return CO_E_CLASSSTRING;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    *clsid = g;
    return S_OK;
}

HRESULT IIDFromString(LPCWSTR text, IID* iid) {
    HRESULT hr = CLSIDFromString(text, iid);
    // Only the malformed-text error is translated; success passes through unchanged.
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}
