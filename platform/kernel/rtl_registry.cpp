// RtlQueryRegistryValues, RtlWriteRegistryValue and RtlDeleteRegistryValue,
// built on the Zw key routines as the system builds them, so handles, access
// and path rules are the same. PASSIVE_LEVEL only. Query routines are called
// with no lock held: they may use the registry themselves.
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/dbg.h"
#include "platform/kernel/registry_store.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"

namespace {

constexpr ULONG kTypeCheckShift = 24;  // the expected type sits in DefaultType's top byte with TYPECHECK
constexpr ULONG kNotImplementedBases[] = {3, 4, 5};  // WINDOWS_NT, DEVICEMAP, USER

// The fixed bases, relative to which `path` is read.
struct Base {
    ULONG relativeTo;
    const char16_t* prefix;
};
constexpr Base kBases[] = {
    {RTL_REGISTRY_SERVICES, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services"},
    {RTL_REGISTRY_CONTROL, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control"},
};

using plat::registryAtPassive;

// A key handle: either opened here (closed at the end) or the caller's.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { close(); }

    HANDLE get() const { return mHandle; }
    void adopt(HANDLE callers) {
        close();
        mHandle = callers;
        mOwned = false;
    }
    NTSTATUS open(HANDLE root, std::u16string_view name, ACCESS_MASK access, bool create) {
        close();
        if (name.size() * sizeof(WCHAR) > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
        UNICODE_STRING us;
        us.Buffer = const_cast<PWCH>(name.data());
        us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &us, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root, nullptr);
        NTSTATUS s = create ? ZwCreateKey(&mHandle, access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr)
                            : ZwOpenKey(&mHandle, access, &oa);
        if (!NT_SUCCESS(s)) mHandle = nullptr;
        mOwned = NT_SUCCESS(s);
        return s;
    }
    void close() {
        if (mOwned && mHandle) ZwClose(mHandle);
        mHandle = nullptr;
        mOwned = false;
    }

private:
    HANDLE mHandle = nullptr;
    bool mOwned = false;
};

// Resolves relativeTo and path to the key they name: opened (or created, for
// the last level) into `key`.
NTSTATUS openTarget(const char* who, ULONG relativeTo, PCWSTR path, ACCESS_MASK access, bool create, Key* key) {
    ULONG base = relativeTo & ~RTL_REGISTRY_OPTIONAL;
    if (base == RTL_REGISTRY_HANDLE) {
        key->adopt(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)));
        return STATUS_SUCCESS;
    }
    std::u16string_view tail = path ? std::u16string_view(path) : std::u16string_view();
    if (base == RTL_REGISTRY_ABSOLUTE) return key->open(nullptr, tail, access, create);
    for (const auto& b : kBases) {
        if (b.relativeTo != base) continue;
        std::u16string full(b.prefix);
        if (!tail.empty()) {
            full += u'\\';
            full += tail;
        }
        return key->open(nullptr, full, access, create);
    }
    for (ULONG n : kNotImplementedBases)
        if (n == base) DbgPrint("ALERT %s: relative-to %u is not implemented\n", who, base);
    return STATUS_INVALID_PARAMETER;
}

// Runs a Zw query into `buffer`, which grows to the size the query asks for
// (again when the value grew between the size probe and the read).
template <class Query>
NTSTATUS queryGrowing(std::vector<uint8_t>* buffer, Query query) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG needed = 0;
        NTSTATUS s = query(buffer->data(), static_cast<ULONG>(buffer->size()), &needed);
        if (s != STATUS_BUFFER_OVERFLOW && s != STATUS_BUFFER_TOO_SMALL) return s;
        buffer->resize(needed);
    }
    return STATUS_INTERNAL_ERROR;
}

// Reads one value through the handle.
NTSTATUS readValue(HANDLE key, PCWSTR name, plat::RegistryValue* value) {
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, name);
    std::vector<uint8_t> buffer(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 16);
    NTSTATUS s = queryGrowing(&buffer, [&](PVOID info, ULONG length, PULONG needed) {
        return ZwQueryValueKey(key, &us, KeyValuePartialInformation, info, length, needed);
    });
    if (!NT_SUCCESS(s)) return s;
    KEY_VALUE_PARTIAL_INFORMATION p;
    memcpy(&p, buffer.data(), offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
    const uint8_t* data = buffer.data() + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    value->name = std::u16string(us.Buffer ? std::u16string_view(us.Buffer, us.Length / 2) : u"");
    value->type = p.Type;
    value->data.assign(data, data + p.DataLength);
    return STATUS_SUCCESS;
}

NTSTATUS readValueAt(HANDLE key, ULONG index, plat::RegistryValue* value) {
    std::vector<uint8_t> buffer(256);
    NTSTATUS s = queryGrowing(&buffer, [&](PVOID info, ULONG length, PULONG needed) {
        return ZwEnumerateValueKey(key, index, KeyValueFullInformation, info, length, needed);
    });
    if (!NT_SUCCESS(s)) return s;
    KEY_VALUE_FULL_INFORMATION f;
    memcpy(&f, buffer.data(), offsetof(KEY_VALUE_FULL_INFORMATION, Name));
    value->name.resize(f.NameLength / sizeof(WCHAR));
    memcpy(value->name.data(), buffer.data() + offsetof(KEY_VALUE_FULL_INFORMATION, Name), f.NameLength);
    value->type = f.Type;
    value->data.assign(buffer.data() + f.DataOffset, buffer.data() + f.DataOffset + f.DataLength);
    return STATUS_SUCCESS;
}

// Calls the entry's routine with one value. Without NOEXPAND a REG_MULTI_SZ
// reaches the routine one string at a time as REG_SZ, and a REG_EXPAND_SZ as
// REG_SZ (the kernel side has no environment to expand with).
NTSTATUS callRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type, PVOID data, ULONG length,
                     PVOID context) {
    bool expand = !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) && data;
    if (expand && type == REG_MULTI_SZ) {
        const auto* units = static_cast<const WCHAR*>(data);
        size_t count = length / sizeof(WCHAR), i = 0;
        while (i < count) {
            size_t end = i;
            while (end < count && units[end]) ++end;
            if (end == i) break;  // the empty string ends the list
            std::u16string one(units + i, end - i);
            NTSTATUS s = entry.QueryRoutine(name, REG_SZ, one.data(), static_cast<ULONG>((one.size() + 1) * 2),
                                            context, entry.EntryContext);
            if (!NT_SUCCESS(s)) return s;
            i = end + 1;
        }
        return STATUS_SUCCESS;
    }
    if (expand && type == REG_EXPAND_SZ) {
        std::u16string_view text(static_cast<const WCHAR*>(data), length / sizeof(WCHAR));
        if (text.find(u'%') != std::u16string_view::npos)
            DbgPrint("ALERT RtlQueryRegistryValues: %ws passed unexpanded (no environment)\n", name ? name : u"");
        type = REG_SZ;
    }
    return entry.QueryRoutine(name, type, data, length, context, entry.EntryContext);
}

// The routine with a stored value; an empty value still gets a non-null
// data pointer, as on the system.
NTSTATUS deliver(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, plat::RegistryValue& v, PVOID context) {
    uint64_t empty = 0;
    PVOID data = v.data.empty() ? static_cast<PVOID>(&empty) : static_cast<PVOID>(v.data.data());
    return callRoutine(entry, name, v.type, data, static_cast<ULONG>(v.data.size()), context);
}

// The default's length: a zero DefaultLength of a string type means the
// terminated text (and for REG_MULTI_SZ the list up to its empty string).
ULONG defaultLength(ULONG type, PVOID data, ULONG length) {
    if (!data) return 0;
    if (length || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) return length;
    const auto* u = static_cast<const WCHAR*>(data);
    size_t n = 0;
    if (type == REG_MULTI_SZ) {
        while (u[n] || u[n + 1]) ++n;
        n += 2;
    } else {
        while (u[n]) ++n;
        n += 1;
    }
    return static_cast<ULONG>(n * sizeof(WCHAR));
}

NTSTATUS queryDirect(HANDLE key, const RTL_QUERY_REGISTRY_TABLE& entry) {
    if (!entry.Name || !entry.EntryContext) return STATUS_INVALID_PARAMETER;
    plat::RegistryValue v;
    NTSTATUS s = readValue(key, entry.Name, &v);
    ULONG defaultType = entry.DefaultType;
    if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) defaultType &= (1u << kTypeCheckShift) - 1;
    if (s == STATUS_OBJECT_NAME_NOT_FOUND) {
        if (defaultType == REG_DWORD && entry.DefaultLength == sizeof(ULONG) && entry.DefaultData) {
            memcpy(entry.EntryContext, entry.DefaultData, sizeof(ULONG));
            return STATUS_SUCCESS;
        }
        return (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(s)) return s;
    if ((entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) && (entry.DefaultType >> kTypeCheckShift) != v.type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Only a 4-byte REG_DWORD has a destination whose size is known.
    if (v.type != REG_DWORD || v.data.size() != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    memcpy(entry.EntryContext, v.data.data(), sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS queryNamed(HANDLE key, const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context) {
    plat::RegistryValue v;
    NTSTATUS s = readValue(key, entry.Name, &v);
    if (s == STATUS_OBJECT_NAME_NOT_FOUND) {
        if (entry.DefaultType == REG_NONE)
            return (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
        return callRoutine(entry, entry.Name, entry.DefaultType, entry.DefaultData,
                           defaultLength(entry.DefaultType, entry.DefaultData, entry.DefaultLength), context);
    }
    if (!NT_SUCCESS(s)) return s;
    return deliver(entry, entry.Name, v, context);
}

// The routine for every value of the key, in value order.
NTSTATUS queryAll(HANDLE key, const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context) {
    if (entry.Flags & RTL_QUERY_REGISTRY_DELETE) {
        DbgPrint("ALERT RtlQueryRegistryValues: DELETE on an entry for all values is not implemented\n");
        return STATUS_NOT_IMPLEMENTED;
    }
    ULONG index = 0;
    for (;; ++index) {
        plat::RegistryValue v;
        NTSTATUS s = readValueAt(key, index, &v);
        if (s == STATUS_NO_MORE_ENTRIES) break;
        if (!NT_SUCCESS(s)) return s;
        std::u16string name = v.name;  // terminated copy for the routine
        s = deliver(entry, name.data(), v, context);
        if (!NT_SUCCESS(s)) return s;
    }
    if (index == 0) {
        if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE)
            return entry.QueryRoutine(nullptr, REG_NONE, nullptr, 0, context, entry.EntryContext);
    }
    return STATUS_SUCCESS;
}

// The table ends at an entry with no routine, no name and no flag that gives
// it a meaning of its own (DIRECT, SUBKEY, TOPKEY).
bool endOfTable(const RTL_QUERY_REGISTRY_TABLE& e) {
    constexpr ULONG kMeaningful = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY;
    return !e.QueryRoutine && !e.Name && !(e.Flags & kMeaningful);
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, PVOID context,
                                PVOID) {
    if (!registryAtPassive("RtlQueryRegistryValues")) return STATUS_INVALID_LEVEL;
    if (!table) return STATUS_INVALID_PARAMETER;
    ACCESS_MASK access = KEY_READ;
    for (auto* e = table; !endOfTable(*e); ++e)
        if (e->Flags & RTL_QUERY_REGISTRY_DELETE) access |= KEY_SET_VALUE;

    Key top;
    NTSTATUS s = openTarget("RtlQueryRegistryValues", relativeTo, path, access, false, &top);
    if (!NT_SUCCESS(s)) {
        // An optional key that is missing is no error: there is nothing to read.
        bool missing = s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND;
        return (missing && (relativeTo & RTL_REGISTRY_OPTIONAL)) ? STATUS_SUCCESS : s;
    }
    Key sub;
    HANDLE current = top.get();
    for (auto* e = table; !endOfTable(*e); ++e) {
        const RTL_QUERY_REGISTRY_TABLE& entry = *e;
        if (entry.Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY)) {
            // The key switch lasts until the next SUBKEY or TOPKEY entry; a
            // SUBKEY name is relative to the top key. With a routine the
            // entry also reads every value of its key.
            sub.close();
            current = top.get();
            if (entry.Flags & RTL_QUERY_REGISTRY_SUBKEY) {
                if (!entry.Name) return STATUS_INVALID_PARAMETER;
                if (!NT_SUCCESS(s = sub.open(top.get(), entry.Name, access, false))) return s;
                current = sub.get();
            }
            if (entry.QueryRoutine && !NT_SUCCESS(s = queryAll(current, entry, context))) return s;
            continue;
        }
        if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
            s = queryDirect(current, entry);
        } else if (!entry.QueryRoutine) {
            return STATUS_INVALID_PARAMETER;  // a name with neither routine nor DIRECT
        } else if (entry.Name) {
            s = queryNamed(current, entry, context);
        } else {
            s = queryAll(current, entry, context);
        }
        if (!NT_SUCCESS(s)) return s;
        if ((entry.Flags & RTL_QUERY_REGISTRY_DELETE) && entry.Name) {
            UNICODE_STRING us;
            RtlInitUnicodeString(&us, entry.Name);
            s = ZwDeleteValueKey(current, &us);
            if (!NT_SUCCESS(s) && s != STATUS_OBJECT_NAME_NOT_FOUND) return s;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType, PVOID valueData,
                               ULONG valueLength) {
    if (!registryAtPassive("RtlWriteRegistryValue")) return STATUS_INVALID_LEVEL;
    Key key;
    NTSTATUS s = openTarget("RtlWriteRegistryValue", relativeTo, path, KEY_SET_VALUE, true, &key);
    if (!NT_SUCCESS(s)) return s;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    return ZwSetValueKey(key.get(), &name, 0, valueType, valueData, valueLength);
}

NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName) {
    if (!registryAtPassive("RtlDeleteRegistryValue")) return STATUS_INVALID_LEVEL;
    Key key;
    NTSTATUS s = openTarget("RtlDeleteRegistryValue", relativeTo, path, KEY_SET_VALUE, false, &key);
    if (!NT_SUCCESS(s)) return s;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    return ZwDeleteValueKey(key.get(), &name);
}
