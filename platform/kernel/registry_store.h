// The machine's registry: one tree of keys and typed values rooted at
// \REGISTRY, with Machine and User below it. Key and value names keep their
// case and compare case-insensitively; sub-keys enumerate in case-insensitive
// name order, values in the order they were first set.
//
// One store per process (registry()). Every operation takes the store's one
// mutex, so the Zw routines, the machine and tests may call from any thread;
// nothing here waits or calls out while holding it.
//
// Two faces:
// - the kernel side (zw_registry.cpp) works on key nodes that its handles hold
//   (RegistryKeyRef) and gets NTSTATUS answers with the Windows meaning;
// - the machine and tests work on absolute paths ("\REGISTRY\Machine\...").
//
// Key nodes are shared: a handle keeps its node alive after the key is
// deleted (or the tree is reset or replaced by loadFile), and every later
// operation on such a node answers STATUS_KEY_DELETED.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/nt.h"

namespace plat {

struct RegistryKey;  // a node of the tree; opaque outside the store
using RegistryKeyRef = std::shared_ptr<RegistryKey>;

struct RegistryValue {
    std::u16string name;
    ULONG type = 0;
    std::vector<uint8_t> data;
};

// What the key information classes report; sizes in bytes.
struct RegistryKeyInfo {
    std::u16string name;
    std::u16string keyClass;
    int64_t lastWriteTime = 0;  // system time, 100 ns units since 1601
    ULONG subKeys = 0;
    ULONG maxSubKeyNameBytes = 0;
    ULONG maxSubKeyClassBytes = 0;
    ULONG values = 0;
    ULONG maxValueNameBytes = 0;
    ULONG maxValueDataBytes = 0;
};

// Splits a kernel path into its components. With `absolute` the path must
// start with "\REGISTRY" (any case) and the components returned are those
// below it; otherwise it is relative (no leading backslash). An empty
// component (doubled or trailing backslash) is STATUS_OBJECT_NAME_INVALID; an
// absolute path outside \REGISTRY is STATUS_OBJECT_PATH_NOT_FOUND (or
// STATUS_OBJECT_NAME_NOT_FOUND for a single component), as the object
// manager answers for a name it does not have.
NTSTATUS registrySplitPath(std::u16string_view path, bool absolute, std::vector<std::u16string_view>* components);

// "HKEY_LOCAL_MACHINE\..." or "HKLM\..." to "\REGISTRY\Machine\...",
// "HKEY_USERS\..." or "HKU\..." to "\REGISTRY\User\...", and
// "HKEY_CLASSES_ROOT\..." or "HKCR\..." to the machine's classes key
// "\REGISTRY\Machine\SOFTWARE\Classes\...". Root names compare
// case-insensitively. Other roots (the per-user HKEY_CURRENT_USER among
// them) answer nullopt: the user-mode side decides what they mean.
std::optional<std::u16string> registryUserPathToKernel(std::u16string_view userPath);

// The file's integrity check (CRC-32, reflected 0xEDB88320) over `content`.
uint32_t registryChecksum(std::string_view content);

// The IRQL rule of the Zw and Rtl registry routines: true at PASSIVE_LEVEL,
// else a bug check naming the routine `who`.
bool registryAtPassive(const char* who);

class RegistryStore {
public:
    RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // ---- Machine and test side: absolute kernel paths. ----

    // Back to the empty tree with the standard keys: \REGISTRY\Machine with
    // System\CurrentControlSet\Services, System\CurrentControlSet\Control,
    // SOFTWARE\Classes and HARDWARE, and \REGISTRY\User\.DEFAULT. Open
    // handles of the old tree answer STATUS_KEY_DELETED from then on.
    void reset();

    bool keyExists(std::u16string_view path) const;
    // Creates every missing level; false for an invalid path.
    bool createKeyPath(std::u16string_view path);
    // Deletes the key with everything below it; false when it does not exist
    // or is one of the roots (\REGISTRY, Machine, User).
    bool deleteKeyTree(std::u16string_view path);
    // Sets a value, creating the key path first when it is missing.
    bool setValue(std::u16string_view path, std::u16string_view name, ULONG type, const void* data, size_t size);
    bool setDword(std::u16string_view path, std::u16string_view name, ULONG value);
    std::optional<RegistryValue> getValue(std::u16string_view path, std::u16string_view name) const;
    bool deleteValue(std::u16string_view path, std::u16string_view name);
    // Names in enumeration order; empty for a missing key.
    std::vector<std::u16string> subKeyNames(std::u16string_view path) const;
    std::vector<std::u16string> valueNames(std::u16string_view path) const;

    // A canonical text of the whole persistent tree (the file's body):
    // equal texts mean equal trees. For tests and diagnostics.
    std::string dump() const;

    // Replaces the tree with the file's content on top of the standard keys.
    // A file that cannot be read, or is damaged in any way (header, version,
    // checksum, truncation, a malformed line, bad hex, impossible sizes), is
    // refused: false, `error` names the file and the problem, the store stays
    // as it was and the file is not touched. Handles open before a successful
    // load answer STATUS_KEY_DELETED.
    bool loadFile(const std::string& path, std::string* error);
    // Writes the persistent tree (volatile keys are left out) to a temporary
    // file beside `path` and renames it over `path`, so a crash leaves either
    // the old file or the new one.
    bool saveFile(const std::string& path, std::string* error) const;

    // ---- Kernel side: nodes held by key handles. ----

    // Opens the key at `components` below `base` (the root \REGISTRY when
    // base is null). STATUS_OBJECT_NAME_NOT_FOUND when a level is missing,
    // STATUS_KEY_DELETED when base was deleted.
    NTSTATUS openKey(const RegistryKeyRef& base, const std::vector<std::u16string_view>& components,
                     RegistryKeyRef* key);
    // Opens the key, or creates it when only the last level is missing (the
    // parent must exist: STATUS_OBJECT_NAME_NOT_FOUND otherwise). A
    // non-volatile key cannot be created below a volatile one.
    NTSTATUS createKey(const RegistryKeyRef& base, const std::vector<std::u16string_view>& components,
                       std::u16string_view keyClass, bool isVolatile, RegistryKeyRef* key, bool* created);
    // STATUS_CANNOT_DELETE while the key has sub-keys or for the roots.
    NTSTATUS deleteKey(const RegistryKeyRef& key);
    NTSTATUS keyInfo(const RegistryKeyRef& key, RegistryKeyInfo* info) const;
    // STATUS_NO_MORE_ENTRIES when index is past the last sub-key.
    NTSTATUS subKeyInfo(const RegistryKeyRef& key, ULONG index, RegistryKeyInfo* info) const;
    NTSTATUS queryValue(const RegistryKeyRef& key, std::u16string_view name, RegistryValue* value) const;
    NTSTATUS valueAt(const RegistryKeyRef& key, ULONG index, RegistryValue* value) const;
    NTSTATUS setValue(const RegistryKeyRef& key, std::u16string_view name, ULONG type, const void* data,
                      size_t size);
    NTSTATUS deleteValue(const RegistryKeyRef& key, std::u16string_view name);
    // STATUS_KEY_DELETED for a deleted key, else success.
    NTSTATUS checkLive(const RegistryKeyRef& key) const;

private:
    RegistryKeyRef findLocked(std::u16string_view path) const;
    void dumpLocked(std::string* out) const;
    NTSTATUS deleteValueLocked(RegistryKey* key, std::u16string_view name);

    mutable std::mutex mLock;
    RegistryKeyRef mRoot;
};

RegistryStore& registry();

}  // namespace plat
