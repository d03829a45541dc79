// The Zw key routines: handles of the object kind "Key" over the machine's
// registry store. Callers run at PASSIVE_LEVEL; the store's lock is taken per
// operation, never across a call out.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/kernel/dbg.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/registry_store.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"

namespace {

// mapGeneric trades this bit for KEY_ALL_ACCESS, just as it does GENERIC_ALL, so the bit itself
// never reaches a handle's granted mask.
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;

// The body of a key object: the node it reaches, shared with the store.
struct KeyBody {
    plat::RegistryKeyRef node;
};

// Counterpart of the placement new in insertKeyHandle: the body is raw memory from the object
// manager, so the destructor has to be called by hand to drop the node reference. It releases no
// memory itself.
void deleteKeyBody(void* body) { static_cast<KeyBody*>(body)->~KeyBody(); }

// Registers the type on the first call and returns the same pointer afterwards. Being a local
// static, it is ready even when called during static initialisation, as gKeyType does.
OBJECT_TYPE* keyType() {
    static OBJECT_TYPE* t = plat::obRegisterType({"Key", deleteKeyBody, nullptr});
    return t;
}
// A variable rather than a call because CmKeyObjectType needs an address to point at. It is filled
// during static initialisation; code that runs earlier would read null through it.
POBJECT_TYPE gKeyType = keyType();

using plat::registryAtPassive;

// Turns generic rights into key rights and leaves specific ones alone: GENERIC_READ | DELETE
// becomes KEY_READ | DELETE. Execute means the same as read for a key.
ACCESS_MASK mapGeneric(ACCESS_MASK a) {
    ACCESS_MASK out = a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | kMaximumAllowed);
    if (a & (GENERIC_READ | GENERIC_EXECUTE)) out |= KEY_READ;
    if (a & GENERIC_WRITE) out |= KEY_WRITE;
    if (a & (GENERIC_ALL | kMaximumAllowed)) out |= KEY_ALL_ACCESS;
    return out;
}

// The handle's node, with `need` checked against the granted access.
NTSTATUS referenceKey(HANDLE handle, ACCESS_MASK need, plat::RegistryKeyRef* node, ACCESS_MASK* grantedOut = nullptr) {
    void* body = nullptr;
    ACCESS_MASK granted = 0;
    // Passing keyType() makes the lookup ask for a key object, which is what allows the cast of
    // the body to KeyBody below.
    NTSTATUS s = plat::obLookupHandle(handle, keyType(), &body, &granted);
    if (!NT_SUCCESS(s)) return s;
    *node = static_cast<KeyBody*>(body)->node;
    // The node reference has been copied out, so the object reference from the lookup can go now,
    // whether or not the access check passes.
    ObDereferenceObject(body);
    if (grantedOut) *grantedOut = granted;
    // Every bit of `need` must be granted. A need of 0 always passes, which ZwFlushKey and the
    // RootDirectory lookup use to accept a handle with whatever rights it has.
    return (granted & need) == need ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// A counted string as a view; false for a malformed one.
bool viewOf(PCUNICODE_STRING s, std::u16string_view* view) {
    // A null pointer counts as an empty string, so a missing object name or class is valid.
    // Routines for which a name is mandatory must test for null before calling.
    if (!s) {
        *view = {};
        return true;
    }
    // Length counts bytes, so an odd one would split a character. An empty string may have a null
    // Buffer. The resulting view points into the caller's buffer and copies nothing: Length 6
    // gives three characters.
    if ((s->Length & 1) || s->Length > s->MaximumLength || (s->Length && !s->Buffer)) return false;
    *view = std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
    return true;
}

// Wraps the node in a new key object and gives the caller a handle to it. Each open makes its own
// object, so two handles to one key share only the node.
NTSTATUS insertKeyHandle(const plat::RegistryKeyRef& node, ACCESS_MASK access, bool kernelHandle, PHANDLE key) {
    void* body = plat::obCreateObject(keyType(), sizeof(KeyBody));
    if (!body) return STATUS_INSUFFICIENT_RESOURCES;
    // Must come before any dereference of the object: deleteKeyBody runs the destructor and needs
    // a constructed KeyBody.
    new (body) KeyBody{node};
    // Generic rights are mapped before they are stored, because referenceKey later compares the
    // granted mask with specific KEY_ bits.
    NTSTATUS s = plat::obInsertHandle(body, mapGeneric(access), kernelHandle, key);
    ObDereferenceObject(body);  // the handle holds the object from here on
    return s;
}

// Shared path of ZwOpenKey and ZwCreateKey: check the arguments, resolve the root handle, split
// the name, reach the node in the store, then wrap it in a handle. `who` names the calling routine
// in messages.
NTSTATUS openOrCreate(const char* who, PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, bool create,
                      PUNICODE_STRING keyClass, ULONG options, PULONG disposition) {
    if (!registryAtPassive(who)) return STATUS_INVALID_LEVEL;
    if (!key || !attributes) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    // Both views, and the name handed on for splitting, refer to the caller's strings, which must
    // stay unchanged until the call returns.
    std::u16string_view name, cls;
    if (!viewOf(attributes->ObjectName, &name)) return STATUS_OBJECT_NAME_INVALID;
    if (!viewOf(keyClass, &cls)) return STATUS_INVALID_PARAMETER;
    // Known but unsupported options are told apart from unknown bits: 9 (volatile and open link)
    // stops here with STATUS_NOT_IMPLEMENTED, while 0x10 falls through to the next check and is an
    // invalid parameter.
    if (options & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK | REG_OPTION_BACKUP_RESTORE)) {
        DbgPrint("ALERT %s: options %X (links, backup) are not implemented\n", who, options);
        return STATUS_NOT_IMPLEMENTED;
    }
    if (options & ~REG_OPTION_VOLATILE) return STATUS_INVALID_PARAMETER;

    plat::RegistryKeyRef base;
    ACCESS_MASK baseGranted = 0;
    // No right is demanded of the root handle for opening; its granted mask is kept because
    // creating below it depends on KEY_CREATE_SUB_KEY.
    if (attributes->RootDirectory) {
        NTSTATUS s = referenceKey(attributes->RootDirectory, 0, &base, &baseGranted);
        if (!NT_SUCCESS(s)) return s;
    }
    std::vector<std::u16string_view> components;
    // The second argument tells the splitter whether there is no root handle, which decides
    // between an absolute and a relative name.
    NTSTATUS s = plat::registrySplitPath(name, base == nullptr, &components);
    if (s == STATUS_OBJECT_PATH_NOT_FOUND || s == STATUS_OBJECT_NAME_NOT_FOUND)
        DbgPrint("ALERT %s: %wZ is outside \\REGISTRY\n", who, attributes->ObjectName);
    if (!NT_SUCCESS(s)) return s;

    plat::RegistryStore& store = plat::registry();
    plat::RegistryKeyRef node;
    bool created = false;
    if (!create) {
        s = store.openKey(base, components, &node);
    } else if (base && !(baseGranted & KEY_CREATE_SUB_KEY)) {
        // Without the right to create below the handle's key only an
        // existing key opens.
        s = store.openKey(base, components, &node);
        // Separates a missing last component from a missing parent. For A\B with A present and B
        // absent, the call would have had to create B, so the answer is STATUS_ACCESS_DENIED; with
        // A absent too, the not-found status stands. The emptiness test also protects the end() -
        // 1 below.
        if (s == STATUS_OBJECT_NAME_NOT_FOUND && !components.empty()) {
            std::vector<std::u16string_view> parent(components.begin(), components.end() - 1);
            plat::RegistryKeyRef p;
            if (NT_SUCCESS(store.openKey(base, parent, &p))) s = STATUS_ACCESS_DENIED;
        }
    } else {
        // Reached for absolute paths and for roots that grant KEY_CREATE_SUB_KEY. `created` tells
        // a new key from one that already existed, for the disposition.
        s = store.createKey(base, components, cls, (options & REG_OPTION_VOLATILE) != 0, &node, &created);
    }
    if (!NT_SUCCESS(s)) return s;
    s = insertKeyHandle(node, access, (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0, key);
    if (!NT_SUCCESS(s)) return s;
    // The disposition is optional and is written only once the handle exists, so a failed call
    // leaves it untouched.
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

// ---- Information records ----

class Record {
public:
    // Builds a whole record in its own buffer, so its full size is known before the caller's
    // buffer is touched. The fixed part starts zeroed, which is why fields that are never put,
    // such as TitleIndex, read as 0.
    explicit Record(size_t fixed) : mBytes(fixed, 0) {}
    // Overwrites bytes already in the record, so offset plus the size of T must lie within it. The
    // width written is that of the argument's type, which therefore has to match the field; hence
    // the casts to ULONG at the callers.
    template <typename T>
    void put(size_t offset, T v) {
        memcpy(mBytes.data() + offset, &v, sizeof v);
    }
    void append(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        mBytes.insert(mBytes.end(), b, b + n);
    }
    // Pads with zeros relative to the start of the record, not to an address: 26 bytes padded to 8
    // become 32.
    void padTo(size_t alignment) {
        while (mBytes.size() % alignment) mBytes.push_back(0);
    }
    size_t size() const { return mBytes.size(); }

    // The size answers shared by every class: below the fixed part nothing
    // is written; a buffer that cuts the record gets the first
    // min(length, overflowLimit) bytes.
    NTSTATUS deliver(size_t fixed, size_t overflowLimit, PVOID info, ULONG length, PULONG resultLength) const {
        *resultLength = static_cast<ULONG>(mBytes.size());
        // The full size has already been stored in resultLength, so a caller can probe with a
        // short or empty buffer and retry with the right one.
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        if (length < mBytes.size()) {
            // Length is at least `fixed` here, and callers pass a limit no smaller than that, so
            // the fixed part always arrives whole. With a limit of 12, a 20-byte record and a
            // 16-byte buffer, 12 bytes are copied.
            memcpy(info, mBytes.data(), std::min<size_t>(length, overflowLimit));
            return STATUS_BUFFER_OVERFLOW;
        }
        memcpy(info, mBytes.data(), mBytes.size());
        return STATUS_SUCCESS;
    }

private:
    std::vector<uint8_t> mBytes;
};

// Lays out one key's information for both ZwQueryKey and ZwEnumerateKey. Name and class lengths
// are converted from characters to bytes first, as the records count bytes.
NTSTATUS keyRecord(const plat::RegistryKeyInfo& k, KEY_INFORMATION_CLASS cls, PVOID info, ULONG length,
                   PULONG resultLength) {
    ULONG nameBytes = static_cast<ULONG>(k.name.size() * sizeof(WCHAR));
    ULONG classBytes = static_cast<ULONG>(k.keyClass.size() * sizeof(WCHAR));
    switch (cls) {
    case KeyBasicInformation: {
        // The fixed part ends where the name begins. sizeof would also count the one-element array
        // and tail padding and so give the wrong boundary. A three-character name makes a record
        // of 16 + 6 = 22 bytes.
        constexpr size_t fixed = offsetof(KEY_BASIC_INFORMATION, Name);
        Record r(fixed);
        r.put(offsetof(KEY_BASIC_INFORMATION, LastWriteTime), k.lastWriteTime);
        r.put(offsetof(KEY_BASIC_INFORMATION, NameLength), nameBytes);
        r.append(k.name.data(), nameBytes);
        return r.deliver(fixed, r.size(), info, length, resultLength);
    }
    case KeyNodeInformation: {
        constexpr size_t fixed = offsetof(KEY_NODE_INFORMATION, Name);
        Record r(fixed);
        r.put(offsetof(KEY_NODE_INFORMATION, LastWriteTime), k.lastWriteTime);
        // The class follows the name directly: a two-character name puts it at 24 + 4 = 28.
        // Without a class the offset is 0xFFFFFFFF.
        r.put(offsetof(KEY_NODE_INFORMATION, ClassOffset), static_cast<ULONG>(classBytes ? fixed + nameBytes : 0xFFFFFFFF));
        r.put(offsetof(KEY_NODE_INFORMATION, ClassLength), classBytes);
        r.put(offsetof(KEY_NODE_INFORMATION, NameLength), nameBytes);
        r.append(k.name.data(), nameBytes);
        r.append(k.keyClass.data(), classBytes);
        return r.deliver(fixed, r.size(), info, length, resultLength);
    }
    case KeyFullInformation: {
        constexpr size_t fixed = offsetof(KEY_FULL_INFORMATION, Class);
        Record r(fixed);
        r.put(offsetof(KEY_FULL_INFORMATION, LastWriteTime), k.lastWriteTime);
        // This record carries no name, so a class starts right at the end of the fixed part, at
        // 44.
        r.put(offsetof(KEY_FULL_INFORMATION, ClassOffset), static_cast<ULONG>(classBytes ? fixed : 0xFFFFFFFF));
        r.put(offsetof(KEY_FULL_INFORMATION, ClassLength), classBytes);
        r.put(offsetof(KEY_FULL_INFORMATION, SubKeys), k.subKeys);
        r.put(offsetof(KEY_FULL_INFORMATION, MaxNameLen), k.maxSubKeyNameBytes);
        r.put(offsetof(KEY_FULL_INFORMATION, MaxClassLen), k.maxSubKeyClassBytes);
        r.put(offsetof(KEY_FULL_INFORMATION, Values), k.values);
        r.put(offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), k.maxValueNameBytes);
        r.put(offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), k.maxValueDataBytes);
        r.append(k.keyClass.data(), classBytes);
        return r.deliver(fixed, r.size(), info, length, resultLength);
    }
    }
    // The query routines refuse unknown classes in checkQuery beforehand; this answers for a value
    // that matches no case.
    return STATUS_INVALID_PARAMETER;
}

// Lays out one value for both ZwQueryValueKey and ZwEnumerateValueKey. The three classes differ in
// what a short buffer receives, set by the limit given to deliver.
NTSTATUS valueRecord(const plat::RegistryValue& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID info, ULONG length,
                     PULONG resultLength) {
    ULONG nameBytes = static_cast<ULONG>(v.name.size() * sizeof(WCHAR));
    ULONG dataBytes = static_cast<ULONG>(v.data.size());
    switch (cls) {
    case KeyValueBasicInformation: {
        constexpr size_t fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        Record r(fixed);
        r.put(offsetof(KEY_VALUE_BASIC_INFORMATION, Type), v.type);
        r.put(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nameBytes);
        r.append(v.name.data(), nameBytes);
        return r.deliver(fixed, r.size(), info, length, resultLength);
    }
    case KeyValuePartialInformation: {
        constexpr size_t fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        Record r(fixed);
        r.put(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), v.type);
        r.put(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataBytes);
        r.append(v.data.data(), dataBytes);
        // Using the fixed size as the limit means a short buffer gets type and length but no data
        // bytes.
        return r.deliver(fixed, fixed, info, length, resultLength);  // data is never cut
    }
    case KeyValueFullInformation: {
        constexpr size_t fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        Record r(fixed);
        // The name goes in before the fields because DataOffset is read from the record's size
        // after padding and before the data is added. A four-character name ends at 20 + 8 = 28,
        // so the data starts at 32.
        r.append(v.name.data(), nameBytes);
        r.padTo(8);
        r.put(offsetof(KEY_VALUE_FULL_INFORMATION, Type), v.type);
        r.put(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), static_cast<ULONG>(r.size()));
        r.put(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataBytes);
        r.put(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nameBytes);
        r.append(v.data.data(), dataBytes);
        // A short buffer can receive the name but neither padding nor data. With that same name
        // and 4 data bytes the record is 36 bytes, and a 34-byte buffer gets the first 28.
        return r.deliver(fixed, fixed + nameBytes, info, length, resultLength);
    }
    }
    return STATUS_INVALID_PARAMETER;
}

// Has to list the same classes as the switch in keyRecord; a class added only there would still be
// refused by checkQuery.
bool knownKeyClass(KEY_INFORMATION_CLASS c) {
    return c == KeyBasicInformation || c == KeyNodeInformation || c == KeyFullInformation;
}
// Likewise tied to the switch in valueRecord.
bool knownValueClass(KEY_VALUE_INFORMATION_CLASS c) {
    return c == KeyValueBasicInformation || c == KeyValueFullInformation || c == KeyValuePartialInformation;
}

// Common checks of the query routines: IRQL, the out pointers, the class.
NTSTATUS checkQuery(const char* who, PVOID info, ULONG length, PULONG resultLength, bool classKnown, int cls) {
    if (!registryAtPassive(who)) return STATUS_INVALID_LEVEL;
    // A null info is accepted when length is 0, which allows a pure size query. resultLength is
    // mandatory because deliver writes it unconditionally.
    if (!resultLength || (length && !info)) return STATUS_INVALID_PARAMETER;
    if (!classKnown) {
        DbgPrint("ALERT %s: information class %d is not implemented\n", who, cls);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

}  // namespace

POBJECT_TYPE* CmKeyObjectType = &gKeyType;

// Options of 0 and no class or disposition: opening uses none of them, and the false flag keeps
// the store from creating anything.
NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    return openOrCreate("ZwOpenKey", key, access, attributes, false, nullptr, 0, nullptr);
}

// The title index is accepted and ignored.
NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG, PUNICODE_STRING keyClass,
                     ULONG options, PULONG disposition) {
    return openOrCreate("ZwCreateKey", key, access, attributes, true, keyClass, options, disposition);
}

// Arguments are checked before the handle, so a bad class is reported even for a bad handle. The
// other query routines keep the same order: check, reference the node, read from the store,
// format.
NTSTATUS ZwQueryKey(HANDLE key, KEY_INFORMATION_CLASS cls, PVOID info, ULONG length, PULONG resultLength) {
    NTSTATUS s = checkQuery("ZwQueryKey", info, length, resultLength, knownKeyClass(cls), cls);
    if (!NT_SUCCESS(s)) return s;
    plat::RegistryKeyRef node;
    if (!NT_SUCCESS(s = referenceKey(key, KEY_QUERY_VALUE, &node))) return s;
    plat::RegistryKeyInfo k;
    if (!NT_SUCCESS(s = plat::registry().keyInfo(node, &k))) return s;
    return keyRecord(k, cls, info, length, resultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS cls, PVOID info, ULONG length,
                        PULONG resultLength) {
    NTSTATUS s = checkQuery("ZwEnumerateKey", info, length, resultLength, knownKeyClass(cls), cls);
    if (!NT_SUCCESS(s)) return s;
    plat::RegistryKeyRef node;
    // The right is checked on the parent handle alone; the sub-key described needs no handle of
    // its own.
    if (!NT_SUCCESS(s = referenceKey(key, KEY_ENUMERATE_SUB_KEYS, &node))) return s;
    plat::RegistryKeyInfo k;
    if (!NT_SUCCESS(s = plat::registry().subKeyInfo(node, index, &k))) return s;
    return keyRecord(k, cls, info, length, resultLength);
}

// Values are picked by position, yet the right needed is KEY_QUERY_VALUE, not
// KEY_ENUMERATE_SUB_KEYS, which covers sub-keys only.
NTSTATUS ZwEnumerateValueKey(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS cls, PVOID info, ULONG length,
                             PULONG resultLength) {
    NTSTATUS s = checkQuery("ZwEnumerateValueKey", info, length, resultLength, knownValueClass(cls), cls);
    if (!NT_SUCCESS(s)) return s;
    plat::RegistryKeyRef node;
    if (!NT_SUCCESS(s = referenceKey(key, KEY_QUERY_VALUE, &node))) return s;
    plat::RegistryValue v;
    if (!NT_SUCCESS(s = plat::registry().valueAt(node, index, &v))) return s;
    return valueRecord(v, cls, info, length, resultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS cls, PVOID info,
                         ULONG length, PULONG resultLength) {
    NTSTATUS s = checkQuery("ZwQueryValueKey", info, length, resultLength, knownValueClass(cls), cls);
    if (!NT_SUCCESS(s)) return s;
    std::u16string_view name;
    // The explicit null test is needed because viewOf would take null for an empty name. A present
    // but empty name passes and is looked up as such.
    if (!valueName || !viewOf(valueName, &name)) return STATUS_INVALID_PARAMETER;
    plat::RegistryKeyRef node;
    if (!NT_SUCCESS(s = referenceKey(key, KEY_QUERY_VALUE, &node))) return s;
    plat::RegistryValue v;
    if (!NT_SUCCESS(s = plat::registry().queryValue(node, name, &v))) return s;
    return valueRecord(v, cls, info, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG size) {
    if (!registryAtPassive("ZwSetValueKey")) return STATUS_INVALID_LEVEL;
    std::u16string_view name;
    // Null data is allowed only with size 0, which sets a value without data. The type is handed
    // to the store unchecked.
    if (!valueName || !viewOf(valueName, &name) || (size && !data)) return STATUS_INVALID_PARAMETER;
    plat::RegistryKeyRef node;
    NTSTATUS s = referenceKey(key, KEY_SET_VALUE, &node);
    if (!NT_SUCCESS(s)) return s;
    return plat::registry().setValue(node, name, type, data, size);
}

NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING valueName) {
    if (!registryAtPassive("ZwDeleteValueKey")) return STATUS_INVALID_LEVEL;
    std::u16string_view name;
    if (!valueName || !viewOf(valueName, &name)) return STATUS_INVALID_PARAMETER;
    plat::RegistryKeyRef node;
    // Removing a value needs the same right as setting one.
    NTSTATUS s = referenceKey(key, KEY_SET_VALUE, &node);
    if (!NT_SUCCESS(s)) return s;
    return plat::registry().deleteValue(node, name);
}

NTSTATUS ZwDeleteKey(HANDLE key) {
    if (!registryAtPassive("ZwDeleteKey")) return STATUS_INVALID_LEVEL;
    plat::RegistryKeyRef node;
    // Needs DELETE on the handle itself. The handle is not closed here, so the caller still has to
    // close it after success.
    NTSTATUS s = referenceKey(key, DELETE, &node);
    if (!NT_SUCCESS(s)) return s;
    return plat::registry().deleteKey(node);
}

NTSTATUS ZwFlushKey(HANDLE key) {
    if (!registryAtPassive("ZwFlushKey")) return STATUS_INVALID_LEVEL;
    plat::RegistryKeyRef node;
    NTSTATUS s = referenceKey(key, 0, &node);
    if (!NT_SUCCESS(s)) return s;
    // The only work left is to report whether the key still exists, so flushing through a handle
    // to a deleted key fails.
    return plat::registry().checkLive(node);
}
