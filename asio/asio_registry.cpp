/*
 * Reads and writes single registry values below HKEY_LOCAL_MACHINE, working from the stored path
 * instead of a held handle. Both setters go through one helper that opens the key for writing and
 * creates it when that fails. The getters open the key read-only and check type and size before a
 * stored value reaches the caller. Text is stored as REG_BINARY, so a REG_SZ value written by
 * another program is not accepted as text.
 */
#include "asio/asio_registry.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/win32/windows.h"
#include "platform/win32/text.h"

namespace {

// The key of the path, opened for reading or (creating it if needed) for
// writing; null when it does not open.
HKEY openKey(const RKString& path, bool write) {
    std::u16string p = win32::widen(path.c_str());
    HKEY key = nullptr;
    if (write) {
        // Creation is tried after any failed open. RegCreateKeyExW also makes missing keys on the
        // way to the last one.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_WRITE, &key) == ERROR_SUCCESS) return key;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
            ERROR_SUCCESS)
            return key;
        return nullptr;
    }
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS ? key : nullptr;
}

bool writeValue(const RKString& path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = openKey(path, true);
    if (!key) return false;
    std::u16string n = win32::widen(name);
    LSTATUS s = RegSetValueExW(key, n.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return s == ERROR_SUCCESS;
}

}  // namespace

AsioRegistry::AsioRegistry(const char* path) : mPath(path) {}

AsioRegistry* AsioRegistry::openSubKey(const char* name) const {
    // Only the path grows and the registry is not touched, so the named key need not exist yet.
    auto* sub = new (std::nothrow) AsioRegistry(mPath.c_str());
    if (!sub) return nullptr;
    sub->mPath.append("\\");
    sub->mPath.append(name);
    return sub;
}

bool AsioRegistry::setDword(const char* name, uint32_t value) const {
    return writeValue(mPath, name, REG_DWORD, &value, sizeof value);
}

bool AsioRegistry::getDword(const char* name, uint32_t* out, uint32_t defaultValue) const {
    *out = defaultValue;
    // An empty path would open HKEY_LOCAL_MACHINE itself, so it ends here with the default.
    if (mPath.isEmpty()) return false;
    HKEY key = openKey(mPath, false);
    if (!key) return false;
    std::u16string n = win32::widen(name);
    DWORD type = 0, value = 0, size = sizeof value;
    LSTATUS s = RegQueryValueExW(key, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A value longer than 4 bytes already fails the query; a shorter one passes it and is caught
    // by the size check.
    if (s != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return false;
    *out = value;
    return true;
}

bool AsioRegistry::setString(const char* name, const char* text) const {
    if (!text) text = "";
    // The zero is counted: "abc" is stored as 4 bytes, a null text as one zero byte.
    return writeValue(mPath, name, REG_BINARY, text, static_cast<DWORD>(strlen(text) + 1));
}

bool AsioRegistry::getString(const char* name, RKString* out, const char* defaultValue) const {
    if (mPath.isEmpty()) {
        out->assign(defaultValue);
        return false;
    }
    HKEY key = openKey(mPath, false);
    if (!key) return false;
    std::u16string n = win32::widen(name);
    BYTE buffer[kStringLimit];
    DWORD type = REG_BINARY, size = sizeof buffer;
    LSTATUS s = RegQueryValueExW(key, n.c_str(), nullptr, &type, buffer, &size);
    RegCloseKey(key);
    if (s != ERROR_SUCCESS || type != REG_BINARY || size > kStringLimit) return false;
    // The text is what the value holds up to its first zero (setString
    // stores one): the length then matches the text.
    size_t text = strnlen(reinterpret_cast<const char*>(buffer), size);
    // Raised before the copy so the string has room for it: the 4 bytes of "abc" with its zero
    // give length 5 here and 3 after the copy.
    out->setLength(static_cast<int32_t>(size) + 1);
    memcpy(const_cast<char*>(out->c_str()), buffer, text);
    out->setLength(static_cast<int32_t>(text));
    return true;
}

bool AsioRegistry::createKey(const char* subKeyPath) {
    std::u16string p = win32::widen(subKeyPath);
    HKEY key = nullptr;
    // An existing key needs only read access; full access is asked for just when it must be
    // created.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS &&
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}
