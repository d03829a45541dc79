// Registration of the driver class and of the ASIO driver key.
#include "asio/driver_registration.h"

#include <cstring>
#include <string>

#include "platform/win32/text.h"

namespace {

// In characters, the zero included; it serves module paths and key names alike.
constexpr DWORD kPathLimit = 360;
// Braced class id text needs 39 bytes: 38 characters and the zero.
constexpr DWORD kClassTextLimit = 100;

// A key collected for deletion: `key` is open below `parent`.
struct KeyEntry {
    // Below the top key this is the `key` of a later entry in the list, so it is still open when
    // this entry is deleted.
    HKEY parent;
    HKEY key;
    char name[kPathLimit];
    KeyEntry* next;
};

// Changes ASCII letters only, in place: 'A' (65) becomes 'a' (97), other bytes stay.
void lowerCase(char* s) {
    for (; *s; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 32);
}

// A null or empty parent gives `name` alone, without a leading backslash; "CLSID" and "{id}" give
// "CLSID\{id}".
std::string join(const char* parent, const char* name) {
    std::string path = parent ? parent : "";
    if (!path.empty()) path += '\\';
    return path + name;
}

// Null when the key does not open; otherwise the caller closes it.
HKEY openKey(HKEY root, const char* path, REGSAM access) {
    HKEY key = nullptr;
    std::u16string wide = win32::widen(path);
    return RegOpenKeyExW(root, wide.c_str(), 0, access, &key) == ERROR_SUCCESS ? key : nullptr;
}

// Appends `name` below `parent` and every key below it after `tail`, each
// key after all of its sub-keys; the new tail. `key` is the key already
// opened by the caller, or null to open it here.
KeyEntry* collectRegistrySubKeys(HKEY parent, HKEY key, DWORD index, const char* name, KeyEntry* tail) {
    if (!key) {
        std::u16string wide = win32::widen(name);
        // A key that does not open adds nothing. For the top key the list then stays empty, which
        // deleteRegistryTree answers with -1.
        if (RegOpenKeyExW(parent, wide.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return tail;
    }
    // Nothing is deleted during the walk, because removing a sub-key would shift the index of
    // those after it.
    for (;; ++index) {
        WCHAR child[kPathLimit];
        // Set anew on each pass, as RegEnumKeyExW replaces the buffer size with the length of the
        // name.
        DWORD length = kPathLimit;
        if (RegEnumKeyExW(key, index, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        char narrow[kPathLimit];
        DWORD i = 0;
        for (; i < length && i + 1 < kPathLimit; ++i) narrow[i] = child[i] < 0x80 ? static_cast<char>(child[i]) : '?';
        narrow[i] = 0;
        // Runs before this key's own entry is made. For A holding B and C, with D below B, the
        // list becomes D, B, C, A.
        tail = collectRegistrySubKeys(key, nullptr, 0, narrow, tail);
    }
    // The entry takes over the open handle, which deleteRegistryTree closes.
    auto* entry = new (std::nothrow) KeyEntry{parent, key, {}, nullptr};
    if (!entry) {
        RegCloseKey(key);
        return tail;
    }
    // The entry's name starts as all zeros, so copying at most 359 characters leaves a terminator.
    std::strncpy(entry->name, name, kPathLimit - 1);
    tail->next = entry;
    return entry;
}

// The class id as braced text in at most 100 bytes of 8-bit characters.
int classIdText(REFCLSID clsid, char* text) {
    WCHAR wide[64];
    if (StringFromGUID2(clsid, wide, 64) == 0) return REGERR_CLSID_STRING;
    DWORD i = 0;
    for (; wide[i]; ++i) {
        if (wide[i] >= 0x80 || i + 1 >= kClassTextLimit) return REGERR_CLSID_CONVERT;
        text[i] = static_cast<char>(wide[i]);
    }
    text[i] = 0;
    return 0;
}

// Steps shared by registration and unregistration: the module's lower-case
// path and the class id text.
int moduleAndClassText(REFCLSID clsid, const char* moduleName, char* path, char* text) {
    // This call takes no reference on the module, so there is nothing to release.
    HMODULE module = GetModuleHandleA(moduleName);
    if (!module) return REGERR_MODULE_HANDLE;
    // Emptied first so that a failed name query shows up as an empty path below.
    path[0] = 0;
    GetModuleFileNameA(module, path, kPathLimit);
    // Windows paths ignore case but registerDriverClass compares with strcmp, so both sides are
    // brought to lower case.
    lowerCase(path);
    if (!path[0]) return REGERR_MODULE_PATH;
    return classIdText(clsid, text);
}

void registerClass(const char* classKey, const char* text, const char* driverName, const char* path,
                   const char* threadingModel) {
    // Each key is created before its values are set, because setRegistryString opens existing keys
    // only. COM reads the library's path from the default value of InprocServer32.
    createRegistrySubKey(HKEY_CLASSES_ROOT, "CLSID", text);
    setRegistryString(HKEY_CLASSES_ROOT, classKey, nullptr, driverName);
    createRegistrySubKey(HKEY_CLASSES_ROOT, classKey, "InprocServer32");
    std::string server = join(classKey, "InprocServer32");
    setRegistryString(HKEY_CLASSES_ROOT, server.c_str(), nullptr, path);
    setRegistryString(HKEY_CLASSES_ROOT, server.c_str(), "ThreadingModel", threadingModel);
}

}  // namespace

int registryKeyExists(HKEY root, const char* path) {
    if (!path) return -1;
    // Opening is the test, so a key that exists but refuses read access counts as absent.
    HKEY key = openKey(root, path, KEY_READ);
    if (!key) return 0;
    RegCloseKey(key);
    return 1;
}

int createRegistrySubKey(HKEY root, const char* parentPath, const char* name) {
    std::string path = join(parentPath, name);
    // An existing key is answered here, before full access to the parent is needed.
    if (registryKeyExists(root, path.c_str()) == 1) return 0;
    HKEY parent = openKey(root, parentPath, KEY_ALL_ACCESS);
    if (!parent) return -1;
    HKEY key = nullptr;
    std::u16string wide = win32::widen(name);
    LSTATUS s = RegCreateKeyExW(parent, wide.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (s == ERROR_SUCCESS) RegCloseKey(key);
    RegCloseKey(parent);
    return s == ERROR_SUCCESS ? 0 : -1;
}

int setRegistryString(HKEY root, const char* path, const char* valueName, const char* text) {
    HKEY key = openKey(root, path, KEY_ALL_ACCESS);
    if (!key) return -1;
    std::u16string wide = win32::widen(text);
    std::u16string name = win32::widen(valueName);
    // In bytes, not characters: "Apartment" gives (9 + 1) * 2 = 20.
    auto size = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
    LSTATUS s = RegSetValueExW(key, valueName ? name.c_str() : nullptr, 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(wide.c_str()), size);
    RegCloseKey(key);
    return s == ERROR_SUCCESS ? 0 : -1;
}

int queryRegistryValue(HKEY root, const char* path, const char* valueName, char* buffer, DWORD size) {
    HKEY key = openKey(root, path, KEY_READ);
    if (!key) return -1;
    std::u16string name = win32::widen(valueName);
    LPCWSTR n = valueName ? name.c_str() : nullptr;
    DWORD type = 0, bytes = 0;
    int result = -1;
    // The first query passes no buffer and only learns type and size. A stored "Apartment" has 20
    // bytes, so 10 characters with its zero, and needs a `size` of at least 10.
    if (RegQueryValueExW(key, n, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_SZ &&
        bytes / sizeof(WCHAR) <= size) {
        // The extra element keeps the text terminated even when the stored value has no zero of
        // its own.
        std::u16string value(bytes / sizeof(WCHAR) + 1, u'\0');
        if (RegQueryValueExW(key, n, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) == ERROR_SUCCESS) {
            value.resize(std::char_traits<char16_t>::length(value.c_str()));
            // Strictly less, to leave a byte for the zero: 9 characters fit a `size` of 10 but not
            // of 9.
            if (value.size() < size) {
                for (size_t i = 0; i < value.size(); ++i)
                    buffer[i] = value[i] < 0x80 ? static_cast<char>(value[i]) : '?';
                buffer[value.size()] = 0;
                result = 0;
            }
        }
    }
    RegCloseKey(key);
    return result;
}

int deleteRegistryTree(HKEY root, const char* parentPath, const char* name) {
    HKEY parent = openKey(root, parentPath, KEY_ALL_ACCESS);
    if (!parent) return -1;
    // A placeholder on the stack that gives the collector a tail to append to; it holds no key and
    // is not deleted.
    KeyEntry head{};
    collectRegistrySubKeys(parent, nullptr, 0, name, &head);
    int result = head.next ? 0 : -1;
    // RegDeleteKeyW refuses a key that still has sub-keys, so the list is followed in order,
    // sub-keys first. `next` is read before the entry is freed. The result of a single deletion
    // does not change the answer.
    for (KeyEntry* e = head.next; e;) {
        KeyEntry* next = e->next;
        RegCloseKey(e->key);
        std::u16string wide = win32::widen(e->name);
        RegDeleteKeyW(e->parent, wide.c_str());
        delete e;
        e = next;
    }
    // Closed last, since the top key, the final entry, is deleted through this handle.
    RegCloseKey(parent);
    return result;
}

int registerDriverClass(REFCLSID clsid, const char* moduleName, const char* driverName, const char* description,
                        const char* threadingModel) {
    char path[kPathLimit];
    char text[kClassTextLimit];
    if (int r = moduleAndClassText(clsid, moduleName, path, text)) return r;

    std::string classKey = join("CLSID", text);
    // Leads to three outcomes: no class key, so it is written; a key with this module's path, so
    // it is left alone; a key with another path or none, so it is deleted and written again.
    if (registryKeyExists(HKEY_CLASSES_ROOT, classKey.c_str()) == 1) {
        char registered[kPathLimit] = {};  // a missing value differs from every path
        std::string server = join(classKey.c_str(), "InprocServer32");
        queryRegistryValue(HKEY_CLASSES_ROOT, server.c_str(), nullptr, registered, kPathLimit);
        lowerCase(registered);
        if (std::strcmp(registered, path) != 0) {
            // Removes the whole tree, so that nothing of the earlier registration stays beside the
            // new values.
            deleteRegistryTree(HKEY_CLASSES_ROOT, "CLSID", text);
            registerClass(classKey.c_str(), text, driverName, path, threadingModel);
        }
    } else {
        registerClass(classKey.c_str(), text, driverName, path, threadingModel);
    }

    std::string driverKey = join(kAsioKeyPath, driverName);
    // Without the ASIO key there can be no driver key to remove, so only the parent has to be
    // made.
    if (registryKeyExists(HKEY_LOCAL_MACHINE, kAsioKeyPath) == 1) {
        if (registryKeyExists(HKEY_LOCAL_MACHINE, driverKey.c_str()) == 1)
            deleteRegistryTree(HKEY_LOCAL_MACHINE, kAsioKeyPath, driverName);
    } else {
        createRegistrySubKey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
    }
    // Must come before the two writes below, which do not create the key. ASIO hosts list the keys
    // found here and create the driver from the "CLSID" value.
    createRegistrySubKey(HKEY_LOCAL_MACHINE, kAsioKeyPath, driverName);
    setRegistryString(HKEY_LOCAL_MACHINE, driverKey.c_str(), "CLSID", text);
    setRegistryString(HKEY_LOCAL_MACHINE, driverKey.c_str(), "Description", description);
    return 0;
}

int unregisterDriverClass(REFCLSID clsid, const char* moduleName, const char* driverName) {
    char path[kPathLimit];
    char text[kClassTextLimit];
    // Fails with the same codes as registration, before anything is deleted; only the class id
    // text is used afterwards.
    if (int r = moduleAndClassText(clsid, moduleName, path, text)) return r;
    std::string classKey = join("CLSID", text);
    if (registryKeyExists(HKEY_CLASSES_ROOT, classKey.c_str()) == 1) deleteRegistryTree(HKEY_CLASSES_ROOT, "CLSID", text);
    std::string driverKey = join(kAsioKeyPath, driverName);
    // The driver's own key goes while the ASIO key stays, as other drivers register below it.
    if (registryKeyExists(HKEY_LOCAL_MACHINE, kAsioKeyPath) == 1 &&
        registryKeyExists(HKEY_LOCAL_MACHINE, driverKey.c_str()) == 1)
        deleteRegistryTree(HKEY_LOCAL_MACHINE, kAsioKeyPath, driverName);
    return 0;
}
