/*
 * Serves registry requests by turning them into Zw calls on the machine's store. A request names
 * its key either by a predefined root, which becomes an absolute path, or by a handle, which must
 * first pass checkUserKey. Opening, creating and deleting go through openBelow, while the value
 * and enumeration requests use the caller's handle directly. A request that could not be read in
 * full is answered with STATUS_INVALID_PARAMETER, and replies keep the same fields on success and
 * failure.
 */
#include "platform/machine/user_registry.h"

#include <string>
#include <vector>

#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"

namespace plat {
namespace {

// Value names and sub-key paths as Win32 bounds them.
constexpr size_t kMaxNameChars = 16383;
// Also keeps the data size well within the ULONG that ZwSetValueKey takes.
constexpr size_t kMaxValueBytes = 1u << 20;

// The predefined keys as 64-bit Win32 writes them (sign-extended).
std::u16string predefinedPath(uint64_t root) {
    // An empty result means that root is not a predefined key, and openBelow then treats it as a
    // handle.
    switch (root) {
    case 0xFFFFFFFF80000000ull: return u"\\REGISTRY\\Machine\\SOFTWARE\\Classes";
    case 0xFFFFFFFF80000001ull: return u"\\REGISTRY\\User\\.DEFAULT";
    case 0xFFFFFFFF80000002ull: return u"\\REGISTRY\\Machine";
    case 0xFFFFFFFF80000003ull: return u"\\REGISTRY\\User";
    default: return {};
    }
}

// Borrows the string's buffer, so the string must outlive the result and stay unchanged. Length is
// in bytes: "Classes" gives 14. The name limit keeps this within a USHORT, as 16383 characters are
// 32766 bytes and the longest root path adds few more.
UNICODE_STRING counted(const std::u16string& s) {
    UNICODE_STRING u;
    u.Buffer = const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(s.data()));
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

// A key handle the caller named: one of its own process's key handles, never
// a kernel handle (the Zw routines below trust the handle they are given).
NTSTATUS checkUserKey(HANDLE key) {
    PVOID body = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(key, 0, *CmKeyObjectType, UserMode, &body, nullptr);
    // The status is all that is wanted, so the reference is dropped at once.
    if (NT_SUCCESS(s)) ObDereferenceObject(body);
    return s;
}

// Opens `name` below a root that is a predefined key or one of the caller's
// key handles.
NTSTATUS openBelow(uint64_t root, const std::u16string& subKey, ACCESS_MASK access, bool create, HANDLE* out,
                   ULONG* disposition) {
    if (subKey.size() > kMaxNameChars) return STATUS_OBJECT_NAME_INVALID;
    // One closing backslash names the same key, as the Win32 registry takes it.
    std::u16string name = subKey;
    if (!name.empty() && name.back() == u'\\') name.pop_back();
    std::u16string base = predefinedPath(root);
    HANDLE parent = nullptr;
    if (base.empty()) {
        parent = reinterpret_cast<HANDLE>(root);
        NTSTATUS s = checkUserKey(parent);
        if (!NT_SUCCESS(s)) return s;
    }
    if (!create) {
        // With a handle as root the path stays relative to it, and an empty name opens the
        // handle's own key a second time. The disposition is not written on this path.
        std::u16string path = base.empty() ? name : (name.empty() ? base : base + u"\\" + name);
        UNICODE_STRING u = counted(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE, parent, nullptr);
        return ZwOpenKey(out, access, &oa);
    }
    // RegCreateKeyEx makes every missing level: one ZwCreateKey per level,
    // starting from the root (opened first when it is a predefined key).
    std::vector<std::u16string> levels;
    size_t start = 0;
    // A\B gives A and B. The test is <= so that a name still ending in a backslash yields a final
    // empty level, which is refused below.
    while (start <= name.size() && !name.empty()) {
        size_t end = name.find(u'\\', start);
        if (end == std::u16string::npos) end = name.size();
        levels.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    for (auto& level : levels)
        if (level.empty()) return STATUS_OBJECT_NAME_INVALID;
    HANDLE current = parent;
    bool ownCurrent = false;
    if (!base.empty()) {
        UNICODE_STRING u = counted(base);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        // As a mere stepping stone the root is opened with the right to create sub-keys; the
        // caller's access is asked for when the root itself is the target.
        NTSTATUS s = ZwOpenKey(&current, levels.empty() ? access : KEY_CREATE_SUB_KEY, &oa);
        if (!NT_SUCCESS(s)) return s;
        ownCurrent = true;
        if (levels.empty()) {
            *out = current;
            if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
            return STATUS_SUCCESS;
        }
    } else if (levels.empty()) {
        // Added after the check for empty levels, which would refuse it.
        levels.push_back(u"");  // reopens the handle's own key
    }
    NTSTATUS s = STATUS_SUCCESS;
    // For SOFTWARE\A\B below the machine root this creates or opens SOFTWARE, A and B in turn. The
    // last level alone gets the caller's access and reports the disposition. Levels made before a
    // failure remain.
    for (size_t i = 0; i < levels.size(); ++i) {
        bool last = i + 1 == levels.size();
        UNICODE_STRING u = counted(levels[i]);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE, current, nullptr);
        HANDLE next = nullptr;
        s = ZwCreateKey(&next, last ? access : KEY_CREATE_SUB_KEY, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        last ? disposition : nullptr);
        // Closed before the status is looked at, so a failure leaves no handle open. A handle the
        // caller passed in is not owned here and stays open.
        if (ownCurrent) ZwClose(current);
        if (!NT_SUCCESS(s)) return s;
        current = next;
        ownCurrent = true;
    }
    *out = current;
    return s;
}

}  // namespace

void onRegOpenKey(ipc::Reader& r, ipc::Writer& w) {
    uint64_t root = r.get<uint64_t>();
    std::u16string name = r.text();
    ACCESS_MASK access = r.get<uint32_t>();
    bool create = r.get<uint8_t>() != 0;
    HANDLE h = nullptr;
    ULONG disposition = 0;
    NTSTATUS s = r.failed() ? STATUS_INVALID_PARAMETER : openBelow(root, name, access, create, &h, &disposition);
    // The disposition stays 0 for a plain open.
    w.put<int32_t>(s).put<uint64_t>(reinterpret_cast<uint64_t>(NT_SUCCESS(s) ? h : nullptr)).put<uint32_t>(disposition);
}

void onRegSetValue(ipc::Reader& r, ipc::Writer& w) {
    auto key = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    std::u16string name = r.text();
    ULONG type = r.get<uint32_t>();
    std::vector<uint8_t> data = r.bytes();
    NTSTATUS s = r.failed() ? STATUS_INVALID_PARAMETER : checkUserKey(key);
    // Tested after the handle, so a bad handle is reported ahead of an oversized name or value.
    if (NT_SUCCESS(s) && (name.size() > kMaxNameChars || data.size() > kMaxValueBytes)) s = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(s)) {
        UNICODE_STRING u = counted(name);
        s = ZwSetValueKey(key, &u, 0, type, data.empty() ? nullptr : data.data(), static_cast<ULONG>(data.size()));
    }
    w.put<int32_t>(s);
}

void onRegQueryValue(ipc::Reader& r, ipc::Writer& w) {
    auto key = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    std::u16string name = r.text();
    NTSTATUS s = r.failed() ? STATUS_INVALID_PARAMETER : checkUserKey(key);
    if (NT_SUCCESS(s) && name.size() > kMaxNameChars) s = STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> info(256);
    if (NT_SUCCESS(s)) {
        UNICODE_STRING u = counted(name);
        ULONG needed = 0;
        s = ZwQueryValueKey(key, &u, KeyValuePartialInformation, info.data(), static_cast<ULONG>(info.size()), &needed);
        // The buffer was too small, so the call is repeated with the size it reported: 300 bytes
        // of data need 312 with the 12-byte head. There is one retry; if the value grows in
        // between, the client gets the error.
        if (s == STATUS_BUFFER_OVERFLOW || s == STATUS_BUFFER_TOO_SMALL) {
            info.resize(needed);
            s = ZwQueryValueKey(key, &u, KeyValuePartialInformation, info.data(), static_cast<ULONG>(info.size()),
                                &needed);
        }
    }
    if (!NT_SUCCESS(s)) {
        w.put<int32_t>(s).put<uint32_t>(0).bytes(nullptr, 0);
        return;
    }
    const auto* v = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(info.data());
    w.put<int32_t>(s).put<uint32_t>(v->Type).bytes(v->Data, v->DataLength);
}

// The client steps the index up from 0 itself; the status that ends the enumeration is passed on
// with an empty name.
void onRegEnumKey(ipc::Reader& r, ipc::Writer& w) {
    auto key = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    ULONG index = r.get<uint32_t>();
    NTSTATUS s = r.failed() ? STATUS_INVALID_PARAMETER : checkUserKey(key);
    std::vector<uint8_t> info(512);
    if (NT_SUCCESS(s)) {
        ULONG needed = 0;
        s = ZwEnumerateKey(key, index, KeyBasicInformation, info.data(), static_cast<ULONG>(info.size()), &needed);
        if (s == STATUS_BUFFER_OVERFLOW || s == STATUS_BUFFER_TOO_SMALL) {
            info.resize(needed);
            s = ZwEnumerateKey(key, index, KeyBasicInformation, info.data(), static_cast<ULONG>(info.size()), &needed);
        }
    }
    std::u16string name;
    if (NT_SUCCESS(s)) {
        const auto* b = reinterpret_cast<const KEY_BASIC_INFORMATION*>(info.data());
        // NameLength is in bytes and the name has no terminator: 8 bytes make 4 characters.
        name.assign(reinterpret_cast<const char16_t*>(b->Name), b->NameLength / sizeof(WCHAR));
    }
    w.put<int32_t>(s).text(name);
}

// Deletes through a handle of its own, opened with DELETE access and closed whether or not the
// deletion succeeds. An empty name below a key handle means that key itself.
void onRegDeleteKey(ipc::Reader& r, ipc::Writer& w) {
    uint64_t root = r.get<uint64_t>();
    std::u16string name = r.text();
    HANDLE h = nullptr;
    NTSTATUS s = r.failed() ? STATUS_INVALID_PARAMETER : openBelow(root, name, DELETE, false, &h, nullptr);
    if (NT_SUCCESS(s)) {
        s = ZwDeleteKey(h);  // only a leaf: STATUS_CANNOT_DELETE while it has sub-keys
        ZwClose(h);
    }
    w.put<int32_t>(s);
}

}  // namespace plat
