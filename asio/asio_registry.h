// Values of one key below HKEY_LOCAL_MACHINE, kept by path: every operation
// opens the key, works and closes it again, so no key stays open. Failures
// never raise: reads keep the caller's default, writes answer false.
// Not for concurrent use of one instance.
#pragma once

#include <cstdint>

#include "asio/rk_string.h"

class AsioRegistry {
public:
    // `path` below HKEY_LOCAL_MACHINE, e.g. "SOFTWARE\ASIO\<driver>\Settings".
    explicit AsioRegistry(const char* path);
    virtual ~AsioRegistry() = default;

    // An accessor for path + "\" + name, or null when it cannot be
    // allocated; the caller deletes it.
    AsioRegistry* openSubKey(const char* name) const;
    // REG_DWORD of 4 bytes; the key is created when it does not open.
    bool setDword(const char* name, uint32_t value) const;
    // True only for a REG_DWORD of exactly 4 bytes; otherwise `out` holds
    // the default. A read never creates the key.
    bool getDword(const char* name, uint32_t* out, uint32_t defaultValue) const;
    // The text with its zero as REG_BINARY; the key is created when needed.
    bool setString(const char* name, const char* text) const;
    // An empty path gives the default; a key that does not open leaves `out`
    // as it was. A REG_BINARY value of at most 2,048 bytes becomes the text
    // up to its first zero byte.
    bool getString(const char* name, RKString* out, const char* defaultValue) const;
    // Opens or creates the key at `subKeyPath` below HKEY_LOCAL_MACHINE.
    static bool createKey(const char* subKeyPath);

    const RKString& path() const { return mPath; }

    static constexpr uint32_t kStringLimit = 2048;

private:
    RKString mPath;
};
