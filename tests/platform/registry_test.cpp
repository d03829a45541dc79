// The registry: store, Zw key routines, Rtl query and write routines, and the
// store's file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "tests/support/platform_checks.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/registry_store.h"
#include "platform/kernel/wdm.h"
#include "platform/kernel/zw.h"

namespace {

// RTL_REGISTRY_SERVICES stands for this key in the Rtl routines, so a test can write through the
// relative path "QbTest" and check the result through the absolute kTest.
const std::u16string kServices = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services";
// SetUp() makes this key again after each reset of the store, so a test finds it present and
// without values.
const std::u16string kTest = kServices + u"\\QbTest";

// Turns each UTF-16 unit into one char, which is right for ASCII only. The tests use it just for
// trace messages.
std::string narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

// Gives each test a freshly booted kernel and a reset store with kTest in it. At the end the
// number of live kernel objects must be back at its starting value, so a test has to close every
// handle it opens, including handles to deleted keys.
struct RegistryTest : ::testing::Test {
    void SetUp() override {
        plat::debugSink().clear();
        plat::kernelBoot(plat::ClockMode::Virtual, true);
        plat::registry().reset();
        ASSERT_TRUE(plat::registry().createKeyPath(kTest));
        // Counted last, so that objects made by the boot belong to the baseline and are not taken
        // for handles left open.
        mObjects = plat::obLiveObjects();
    }
    void TearDown() override {
        // Both checks come before kernelShutdown(), while the state they look at still belongs to
        // the running kernel.
        EXPECT_EQ(plat::obLiveObjects(), mObjects) << "a key handle was left open";
        testing_support::expectNoViolation();
        plat::kernelShutdown();
    }

    // With a null root the path has to be absolute; with a root handle it is taken relative to
    // that key. The UNICODE_STRING only points into path, which outlives the call.
    static NTSTATUS open(HANDLE* h, const std::u16string& path, ACCESS_MASK access = KEY_ALL_ACCESS,
                         HANDLE root = nullptr) {
        UNICODE_STRING us;
        RtlInitUnicodeString(&us, path.c_str());
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &us, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root, nullptr);
        return ZwOpenKey(h, access, &oa);
    }
    // Works like open() but goes through ZwCreateKey. The default options of 0 ask for a
    // persistent key, and a null disposition means the caller does not want to know whether the
    // key was created or opened.
    static NTSTATUS create(HANDLE* h, const std::u16string& path, ACCESS_MASK access = KEY_ALL_ACCESS,
                           HANDLE root = nullptr, ULONG* disposition = nullptr, ULONG options = 0) {
        UNICODE_STRING us;
        RtlInitUnicodeString(&us, path.c_str());
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &us, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root, nullptr);
        return ZwCreateKey(h, access, &oa, 0, nullptr, options, disposition);
    }
    // The size is in bytes, so a caller storing text must count the terminator itself, as sizeof
    // on an array does. The cast is needed because the routine takes a non-const pointer.
    static NTSTATUS setValue(HANDLE h, const char16_t* name, ULONG type, const void* data, ULONG size) {
        UNICODE_STRING us;
        RtlInitUnicodeString(&us, name);
        return ZwSetValueKey(h, &us, 0, type, const_cast<void*>(data), size);
    }
    // Reports the status and drops the data. The partial record has a 12-byte header, so 64 bytes
    // hold values of up to 52 bytes; a longer one would answer with a buffer status instead of
    // success.
    static NTSTATUS queryPartial(HANDLE h, const char16_t* name) {
        UNICODE_STRING us;
        RtlInitUnicodeString(&us, name);
        uint8_t buffer[64];
        ULONG needed = 0;
        return ZwQueryValueKey(h, &us, KeyValuePartialInformation, buffer, sizeof buffer, &needed);
    }
    // Returns the name of the sub-key at this index, or an empty string when the call fails.
    // Callers must look at status to tell the end of the list from another error.
    static std::u16string subKeyName(HANDLE h, ULONG index, NTSTATUS* status) {
        // The bytes are read as a KEY_BASIC_INFORMATION, which starts with a 64-bit time, hence
        // the alignment.
        alignas(8) uint8_t buffer[600];
        ULONG needed = 0;
        *status = ZwEnumerateKey(h, index, KeyBasicInformation, buffer, sizeof buffer, &needed);
        if (!NT_SUCCESS(*status)) return {};
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        // NameLength is in bytes and the name has no terminator, so the length has to be halved
        // and passed explicitly.
        return std::u16string(info->Name, info->NameLength / 2);
    }

    size_t mObjects = 0;
};

// ---- Size answers of the information classes ----

struct SizeCase {
    int which;  // 0: KeyBasicInformation of sub-key "alpha"; 1: value "Gain" partial; 2: value "Gain" basic
    // The buffer length told to the routine. The real buffer stays 64 bytes, which leaves room to
    // notice a write beyond the stated length.
    ULONG length;
    NTSTATUS status;
    // How many leading bytes must equal the complete answer; everything after them must be
    // untouched.
    ULONG written;
};

// Fetches the complete answer of each class once, then repeats the calls with shorter lengths and
// compares what was written against the start of that answer.
TEST_F(RegistryTest, InformationClassesAnswerBySize) {
    // Zeta is made before alpha, so finding alpha at index 0 shows that enumeration sorts and does
    // not follow the order of creation.
    ASSERT_TRUE(plat::registry().createKeyPath(kTest + u"\\Zeta"));
    ASSERT_TRUE(plat::registry().createKeyPath(kTest + u"\\alpha"));
    const uint8_t gain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(plat::registry().setValue(kTest, u"Gain", REG_BINARY, gain, sizeof gain));
    HANDLE h;
    ASSERT_EQ(open(&h, kTest), STATUS_SUCCESS);

    // Needed sizes: basic key record 16 + 10, partial value 12 + 8, basic value 12 + 8.
    const SizeCase cases[] = {
        {0, 0, STATUS_BUFFER_TOO_SMALL, 0},   {0, 15, STATUS_BUFFER_TOO_SMALL, 0},
        {0, 16, STATUS_BUFFER_OVERFLOW, 16},  {0, 21, STATUS_BUFFER_OVERFLOW, 21},
        {0, 25, STATUS_BUFFER_OVERFLOW, 25},  {0, 26, STATUS_SUCCESS, 26},
        {0, 40, STATUS_SUCCESS, 26},          {1, 11, STATUS_BUFFER_TOO_SMALL, 0},
        {1, 12, STATUS_BUFFER_OVERFLOW, 12},  {1, 19, STATUS_BUFFER_OVERFLOW, 12},
        {1, 20, STATUS_SUCCESS, 20},          {2, 11, STATUS_BUFFER_TOO_SMALL, 0},
        {2, 15, STATUS_BUFFER_OVERFLOW, 15},  {2, 20, STATUS_SUCCESS, 20},
    };
    // Indexed by SizeCase::which. For class 0 the name "alpha" takes 5 x 2 = 10 bytes after a
    // 16-byte header, giving 26. The routine must report this full size even when the buffer was
    // too small.
    const ULONG needed[] = {26, 20, 20};
    // Gives the three information classes one signature, so that the same loop can drive them. The
    // value is stored as "Gain" and asked for as "GAIN", so each value query also relies on
    // comparison without case.
    auto call = [&](int which, void* buffer, ULONG length, ULONG* result) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"GAIN");
        if (which == 0) return ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, length, result);
        return ZwQueryValueKey(h, &name, which == 1 ? KeyValuePartialInformation : KeyValueBasicInformation, buffer,
                               length, result);
    };
    // Each row is 64 bytes, a multiple of 8, so the alignment of the array holds for all three
    // rows.
    alignas(8) uint8_t full[3][64];
    for (int which = 0; which < 3; ++which) {
        ULONG result = 0;
        ASSERT_EQ(call(which, full[which], sizeof full[which], &result), STATUS_SUCCESS);
    }
    auto* basic = reinterpret_cast<KEY_BASIC_INFORMATION*>(full[0]);
    EXPECT_EQ(basic->NameLength, 10u);
    EXPECT_EQ(std::u16string(basic->Name, 5), u"alpha");  // sorted ahead of "Zeta" without regard to case
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(full[1]);
    EXPECT_EQ(partial->Type, REG_BINARY);
    EXPECT_EQ(partial->DataLength, 8u);
    EXPECT_EQ(memcmp(partial->Data, gain, 8), 0);

    for (const auto& c : cases) {
        SCOPED_TRACE("class " + std::to_string(c.which) + " length " + std::to_string(c.length));
        alignas(8) uint8_t buffer[64];
        // The fill pattern makes every written byte visible. In case {0, 21} the record is cut at
        // the given length, 16 header bytes and 5 bytes of the name, so bytes 21 to 63 must still
        // be 0xCC. In case {1, 19} only the 12-byte header is written although 7 more bytes would
        // fit: partial data is not handed out for that class.
        memset(buffer, 0xCC, sizeof buffer);
        ULONG result = 0;
        EXPECT_EQ(call(c.which, buffer, c.length, &result), c.status);
        // Checked for failures too, since callers use this size to allocate the buffer for their
        // second call.
        EXPECT_EQ(result, needed[c.which]);
        EXPECT_EQ(memcmp(buffer, full[c.which], c.written), 0);
        for (size_t i = c.written; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xCC) << "byte " << i;
    }
    ULONG result = 0;
    uint8_t buffer[64];
    // There are two sub-keys and one value, so index 2 here and index 1 below are the first ones
    // past the end.
    EXPECT_EQ(ZwEnumerateKey(h, 2, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwEnumerateValueKey(h, 1, KeyValueFullInformation, buffer, sizeof buffer, &result),
              STATUS_NO_MORE_ENTRIES);
    ZwClose(h);
}

TEST_F(RegistryTest, FullInformationCountsSubKeysAndValues) {
    ASSERT_TRUE(plat::registry().createKeyPath(kTest + u"\\LongerName"));
    ASSERT_TRUE(plat::registry().createKeyPath(kTest + u"\\B"));
    ASSERT_TRUE(plat::registry().setDword(kTest, u"Check", 0));
    HANDLE h;
    ASSERT_EQ(open(&h, kTest, KEY_READ), STATUS_SUCCESS);
    alignas(8) uint8_t buffer[128];
    ULONG result = 0;
    ASSERT_EQ(ZwQueryKey(h, KeyFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->SubKeys, 2u);
    // The maximum lengths are in bytes: "LongerName" is 10 characters and gives 20, "Check" is 5
    // and gives 10. The data maximum of 4 is the one dword.
    EXPECT_EQ(full->MaxNameLen, 20u);
    EXPECT_EQ(full->Values, 1u);
    EXPECT_EQ(full->MaxValueNameLen, 10u);
    EXPECT_EQ(full->MaxValueDataLen, 4u);

    ASSERT_EQ(ZwEnumerateValueKey(h, 0, KeyValueFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto* value = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(std::u16string(value->Name, value->NameLength / 2), u"Check");
    // DataOffset counts from the start of the record. The 20 header bytes and 10 name bytes end at
    // 30, so 32 is the first offset that can hold the data on an 8-byte boundary, and the total
    // would then be 36.
    EXPECT_EQ(value->DataOffset % 8, 0u);
    EXPECT_EQ(value->DataLength, 4u);
    // The reported total has to include the padding between name and data, not just the sum of the
    // parts.
    EXPECT_EQ(result, value->DataOffset + 4);
    ZwClose(h);
}

// ---- Names and paths ----

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
    // The names are made out of order and in mixed case, so the order read back below comes from
    // the store's sorting alone.
    for (const char16_t* name : {u"beta", u"Alpha", u"_under", u"GAMMA", u"\u00E9t\u00E9"})
        ASSERT_TRUE(plat::registry().createKeyPath(kTest + u"\\" + name));
    HANDLE h;
    ASSERT_EQ(open(&h, kTest), STATUS_SUCCESS);
    std::vector<std::u16string> order;
    NTSTATUS s;
    // The loop has no bound of its own. It ends at STATUS_NO_MORE_ENTRIES, and any other failure
    // stops the test at the ASSERT.
    for (ULONG i = 0;; ++i) {
        std::u16string name = subKeyName(h, i, &s);
        if (s == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(s, STATUS_SUCCESS);
        order.push_back(name);
    }
    // Upper-cased order: '_' (0x5F) after the letters, 'É' (0xC9) last.
    EXPECT_EQ(order, (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA", u"_under", u"\u00E9t\u00E9"}));

    HANDLE k;
    // Every component, including the fixed ones, is spelled in a different case from the path the
    // key was made with.
    ASSERT_EQ(open(&k, u"\\registry\\MACHINE\\system\\currentcontrolset\\SERVICES\\qbtest\\ALPHA"), STATUS_SUCCESS);
    ZwClose(k);
    // Folding reaches beyond ASCII: U+00C9 has to find the key stored with U+00E9. The name is
    // relative to h.
    ASSERT_EQ(open(&k, u"\u00C9T\u00C9", KEY_READ, h), STATUS_SUCCESS);
    ZwClose(k);
    ULONG disposition = 0;
    // Creating a name that exists in another case opens the existing key, and the disposition is
    // what tells the caller so.
    ASSERT_EQ(create(&k, u"aLpHa", KEY_ALL_ACCESS, h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ULONG v1 = 1, v2 = 2;
    EXPECT_EQ(setValue(k, u"Volume", REG_DWORD, &v1, 4), STATUS_SUCCESS);
    // The second write lands on the value made by the first. Below, one name is left in its first
    // spelling, "Volume", with the data of the second write, 2 as a little-endian dword.
    EXPECT_EQ(setValue(k, u"VOLUME", REG_DWORD, &v2, 4), STATUS_SUCCESS);
    ZwClose(k);
    ZwClose(h);
    // The handle was closed on the line before, so the call must fail on the handle itself and the
    // helper returns an empty name.
    EXPECT_EQ(subKeyName(h, 0, &s), u"");
    EXPECT_EQ(s, STATUS_INVALID_HANDLE);
    EXPECT_EQ(plat::registry().subKeyNames(kTest)[0], u"Alpha");
    EXPECT_EQ(plat::registry().valueNames(kTest + u"\\alpha"), std::vector<std::u16string>{u"Volume"});
    auto v = plat::registry().getValue(kTest + u"\\ALPHA", u"volume");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->data, (std::vector<uint8_t>{2, 0, 0, 0}));
}

TEST_F(RegistryTest, PathRules) {
    HANDLE software;
    // Serves as the root for the relative rows, so it has to stay open until the loop is done.
    ASSERT_EQ(open(&software, u"\\REGISTRY\\Machine\\SOFTWARE"), STATUS_SUCCESS);
    // Each row is opened either absolutely or below SOFTWARE. A doubled or trailing backslash
    // makes a name invalid, and so does a leading one when a root is given. A well-formed path
    // outside \REGISTRY answers "path not found", while a missing key inside it answers "name not
    // found".
    struct Case {
        const char16_t* name;
        bool relative;
        NTSTATUS status;
    } cases[] = {
        {u"\\REGISTRY", false, STATUS_SUCCESS},
        {u"\\registry\\machine\\software\\classes", false, STATUS_SUCCESS},
        {u"\\REGISTRY\\Machine\\SOFTWARE\\", false, STATUS_OBJECT_NAME_INVALID},
        {u"\\REGISTRY\\\\Machine", false, STATUS_OBJECT_NAME_INVALID},
        {u"REGISTRY\\Machine", false, STATUS_OBJECT_NAME_INVALID},
        {u"", false, STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\Foo", false, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\REGISTRY\\Machine\\NoSuch\\Sub", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"Classes", true, STATUS_SUCCESS},
        {u"", true, STATUS_SUCCESS},
        {u"\\Classes", true, STATUS_OBJECT_NAME_INVALID},
        {u"Classes\\", true, STATUS_OBJECT_NAME_INVALID},
        {u"NoSuch", true, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        HANDLE h = nullptr;
        EXPECT_EQ(open(&h, c.name, KEY_READ, c.relative ? software : nullptr), c.status);
        // Only a successful open yields a handle to close. A failed one that still left an object
        // behind would show up in the count at TearDown().
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        }
    }
    UNICODE_STRING odd;
    RtlInitUnicodeString(&odd, u"\\REGISTRY");
    // Length is in bytes and a character takes two, so an odd length cannot describe a whole
    // string. The text itself is still the valid \REGISTRY.
    odd.Length = 3;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &odd, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_OBJECT_NAME_INVALID);
    // The message comes from the \Device\Foo row of the loop. SetUp() cleared the sink, so it
    // cannot be left over from an earlier test.
    EXPECT_TRUE(plat::debugSink().contains("ALERT ZwOpenKey: \\Device\\Foo is outside \\REGISTRY"));
    ZwClose(software);
}

TEST_F(RegistryTest, CreateKeyMakesOnlyTheLastLevel) {
    HANDLE h;
    ULONG disposition = 0;
    // Two levels are missing here. The call must fail without leaving the upper one behind, which
    // the next line checks.
    EXPECT_EQ(create(&h, kTest + u"\\A\\B", KEY_ALL_ACCESS, nullptr, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(plat::registry().keyExists(kTest + u"\\A"));
    ASSERT_EQ(create(&h, kTest + u"\\A", KEY_ALL_ACCESS, nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HANDLE b;
    // Now that A exists, B is the last level and can be made, this time by a name relative to the
    // handle of A.
    ASSERT_EQ(create(&b, u"B", KEY_ALL_ACCESS, h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ZwClose(b);
    // The same key again by its absolute path: it is found, so the disposition changes to opened.
    ASSERT_EQ(create(&b, kTest + u"\\A\\B", KEY_ALL_ACCESS, nullptr, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ZwClose(b);
    // A persistent key cannot sit below a volatile one.
    HANDLE v, child;
    ASSERT_EQ(create(&v, u"Volatile", KEY_ALL_ACCESS, h, nullptr, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    EXPECT_EQ(create(&child, u"Child", KEY_ALL_ACCESS, v), STATUS_CHILD_MUST_BE_VOLATILE);
    ZwClose(v);
    ZwClose(h);
}

// ---- Deletion ----

TEST_F(RegistryTest, DeleteKeyRefusedWithSubKeysAndDeletedHandlesAnswerKeyDeleted) {
    // setDword() also makes the keys on the way to the value; Parent and Child are not created
    // anywhere else in this test.
    ASSERT_TRUE(plat::registry().setDword(kTest + u"\\Parent\\Child", u"Value", 5));
    HANDLE parent, child, other;
    ASSERT_EQ(open(&parent, kTest + u"\\Parent"), STATUS_SUCCESS);
    ASSERT_EQ(open(&child, u"Child", KEY_ALL_ACCESS, parent), STATUS_SUCCESS);
    // A second handle to Child, opened by another spelling. It shows that a deletion made through
    // one handle is seen through the others.
    ASSERT_EQ(open(&other, kTest + u"\\PARENT\\child"), STATUS_SUCCESS);
    // The refusal must leave the tree as it was, so the child is looked up right after.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
    EXPECT_TRUE(plat::registry().keyExists(kTest + u"\\Parent\\Child"));

    // The key is gone from the store at once, although child and other are both still open on it.
    EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    EXPECT_FALSE(plat::registry().keyExists(kTest + u"\\Parent\\Child"));
    ULONG v = 1, result = 0;
    uint8_t buffer[64];
    // Each routine that takes a key handle is tried on the deleted key. They all have to answer
    // STATUS_KEY_DELETED, so that a holder can tell a deleted key from a bad handle or a missing
    // value.
    EXPECT_EQ(queryPartial(other, u"Value"), STATUS_KEY_DELETED);
    EXPECT_EQ(setValue(other, u"Value", REG_DWORD, &v, 4), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwEnumerateKey(other, 0, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwQueryKey(other, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwFlushKey(other), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(other), STATUS_KEY_DELETED);
    HANDLE below;
    // A deleted key cannot serve as a root either, so nothing can be created below it.
    EXPECT_EQ(create(&below, u"Below", KEY_ALL_ACCESS, other), STATUS_KEY_DELETED);
    // Closing still succeeds. The handle outlives its key and counts as a live object until it is
    // closed.
    EXPECT_EQ(ZwClose(other), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);

    // The same call that was refused above now succeeds, because the last sub-key is gone.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(parent), STATUS_SUCCESS);
    EXPECT_FALSE(plat::registry().keyExists(kTest + u"\\Parent"));
    // A key of the same name can be made again; old handles do not reach it.
    EXPECT_TRUE(plat::registry().createKeyPath(kTest + u"\\Parent"));

    HANDLE machine;
    ASSERT_EQ(open(&machine, u"\\REGISTRY\\Machine"), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(machine), STATUS_CANNOT_DELETE);
    ZwClose(machine);
}

// A reset drops the whole tree and puts the basic keys back, so Services and SOFTWARE exist
// afterwards while kTest, made by SetUp(), does not.
TEST_F(RegistryTest, ResetTurnsOpenHandlesIntoDeletedKeys) {
    HANDLE h;
    ASSERT_EQ(open(&h, kTest), STATUS_SUCCESS);
    plat::registry().reset();
    // No value "Any" was ever set, so this status also shows that the deleted key is noticed
    // before the value is looked up.
    EXPECT_EQ(queryPartial(h, u"Any"), STATUS_KEY_DELETED);
    EXPECT_FALSE(plat::registry().keyExists(kTest));
    EXPECT_TRUE(plat::registry().keyExists(kServices));
    EXPECT_TRUE(plat::registry().keyExists(u"\\REGISTRY\\Machine\\SOFTWARE"));
    ZwClose(h);
}

// ---- Access and IRQL ----

enum class Op { Query, Set, DeleteValue, EnumerateKeys, EnumerateValues, DeleteKey, CreateNewSubKey, OpenSubKey };

// Opens the same key once per row with the given access, tries one operation and compares the
// status. The granted mask belongs to the handle, so each row needs a new one.
TEST_F(RegistryTest, GrantedAccessIsCheckedPerOperation) {
    ASSERT_TRUE(plat::registry().setDword(kTest + u"\\Sub", u"Value", 1));
    // Gives the EnumerateKeys rows an entry at index 0; without it a permitted call would answer
    // STATUS_NO_MORE_ENTRIES.
    ASSERT_TRUE(plat::registry().createKeyPath(kTest + u"\\Sub\\Child"));
    // Listing values goes by KEY_QUERY_VALUE and listing sub-keys by KEY_ENUMERATE_SUB_KEYS. The
    // generic rights are mapped to key rights: GENERIC_READ allows both kinds of reading but no
    // write, and GENERIC_WRITE allows setting a value but not querying it.
    struct Case {
        ACCESS_MASK access;
        Op op;
        NTSTATUS status;
    } cases[] = {
        {KEY_QUERY_VALUE, Op::Query, STATUS_SUCCESS},
        {KEY_QUERY_VALUE, Op::Set, STATUS_ACCESS_DENIED},
        {KEY_QUERY_VALUE, Op::DeleteValue, STATUS_ACCESS_DENIED},
        {KEY_QUERY_VALUE, Op::EnumerateKeys, STATUS_ACCESS_DENIED},
        {KEY_QUERY_VALUE, Op::EnumerateValues, STATUS_SUCCESS},
        {KEY_QUERY_VALUE, Op::DeleteKey, STATUS_ACCESS_DENIED},
        {KEY_QUERY_VALUE, Op::CreateNewSubKey, STATUS_ACCESS_DENIED},
        {KEY_QUERY_VALUE, Op::OpenSubKey, STATUS_SUCCESS},
        {KEY_SET_VALUE, Op::Query, STATUS_ACCESS_DENIED},
        {KEY_SET_VALUE, Op::EnumerateValues, STATUS_ACCESS_DENIED},
        {KEY_SET_VALUE, Op::Set, STATUS_SUCCESS},
        {KEY_ENUMERATE_SUB_KEYS, Op::EnumerateKeys, STATUS_SUCCESS},
        {KEY_CREATE_SUB_KEY, Op::CreateNewSubKey, STATUS_SUCCESS},
        {GENERIC_READ, Op::Query, STATUS_SUCCESS},
        {GENERIC_READ, Op::EnumerateKeys, STATUS_SUCCESS},
        {GENERIC_READ, Op::Set, STATUS_ACCESS_DENIED},
        {GENERIC_WRITE, Op::Set, STATUS_SUCCESS},
        {GENERIC_WRITE, Op::Query, STATUS_ACCESS_DENIED},
        {KEY_ALL_ACCESS, Op::DeleteValue, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("access " + std::to_string(c.access) + " op " + std::to_string(static_cast<int>(c.op)));
        // sub starts as null so that the clean-up can tell whether the operation opened a second
        // handle.
        HANDLE h, sub = nullptr;
        ASSERT_EQ(open(&h, kTest + u"\\Sub", c.access), STATUS_SUCCESS);
        ULONG v = 2, result = 0;
        uint8_t buffer[64];
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"Value");
        // No row expects this status, so an operation that the switch did not carry out could not
        // pass.
        NTSTATUS s = STATUS_UNSUCCESSFUL;
        switch (c.op) {
        case Op::Query: s = queryPartial(h, u"Value"); break;
        case Op::Set: s = setValue(h, u"Value", REG_DWORD, &v, 4); break;
        case Op::DeleteValue: s = ZwDeleteValueKey(h, &name); break;
        case Op::EnumerateKeys: s = ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, sizeof buffer, &result); break;
        case Op::EnumerateValues:
            s = ZwEnumerateValueKey(h, 0, KeyValueBasicInformation, buffer, sizeof buffer, &result);
            break;
        // Tried only with KEY_QUERY_VALUE, where it is denied. Sub therefore survives the loop,
        // which the last check of the test confirms.
        case Op::DeleteKey: s = ZwDeleteKey(h); break;
        case Op::CreateNewSubKey: s = create(&sub, u"New", KEY_READ, h); break;
        case Op::OpenSubKey: s = create(&sub, u"", KEY_READ, h); break;
        }
        EXPECT_EQ(s, c.status);
        if (sub) ZwClose(sub);
        ZwClose(h);
        // Puts the tree back for the next row. A row may have created New, or changed or deleted
        // Value, and later rows count on the first being absent and the second present.
        plat::registry().deleteKeyTree(kTest + u"\\Sub\\New");
        plat::registry().setDword(kTest + u"\\Sub", u"Value", 1);
    }
    EXPECT_TRUE(plat::registry().keyExists(kTest + u"\\Sub"));
}

using RegistryDeathTest = RegistryTest;

TEST_F(RegistryDeathTest, ACallAboveThePassiveLevelStopsTheMachine) {
    // In this style the child process starts the test program afresh and runs to the death
    // statement, which is more reliable than continuing in a fork of a process that may have
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The level is not lowered again, because the call is expected to end the process. It runs in
    // the death test's child, so the parent stays at its own level.
    auto raised = [](KIRQL level, const std::function<void()>& call) {
        KIRQL old;
        KeRaiseIrql(level, &old);
        call();
    };
    HANDLE h = nullptr;
    ULONG v = 1;
    // DISPATCH_LEVEL is 2 and APC_LEVEL is 1, the numbers the expected messages end with. The
    // APC_LEVEL case shows that one step above passive is already too high.
    EXPECT_DEATH(raised(DISPATCH_LEVEL, [&] { open(&h, kTest); }),
                 "BUGCHECK 0x0000000A IRQL_NOT_LESS_OR_EQUAL: ZwOpenKey at IRQL 2");
    EXPECT_DEATH(raised(APC_LEVEL,
                        [&] { RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kTest.c_str(), u"V", REG_DWORD, &v, 4); }),
                 "BUGCHECK 0x0000000A IRQL_NOT_LESS_OR_EQUAL: RtlWriteRegistryValue at IRQL 1");
    // The second, zeroed entry ends the table.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"V");
    table[0].EntryContext = &v;
    EXPECT_DEATH(raised(DISPATCH_LEVEL,
                        [&] { RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTest.c_str(), table, nullptr, nullptr); }),
                 "BUGCHECK 0x0000000A IRQL_NOT_LESS_OR_EQUAL: RtlQueryRegistryValues at IRQL 2");
    EXPECT_FALSE(plat::registry().getValue(kTest, u"V").has_value());
}

// ---- RtlQueryRegistryValues ----

struct DirectCase {
    const char* what;
    bool present;
    ULONG type;
    std::vector<uint8_t> bytes;
    // Together with defaultLength this is copied into the table entry. REG_NONE means that the
    // entry has no default.
    ULONG defaultType;
    // The row with a 2-byte dword default succeeds but stores nothing, so a default of the wrong
    // size is passed over and not reported.
    ULONG defaultLength;
    ULONG flags;
    NTSTATUS status;
    // What the caller's variable must hold afterwards. For every failing row that is the value it
    // had before the call.
    ULONG result;
};

// Runs each row through a two-entry table. The first entry is the one under test, the second shows
// whether the walk went on.
TEST_F(RegistryTest, DirectFormTakesOnlyA4ByteDword) {
    // Differs from the default 7 and from the stored 0x11223344, so a variable still holding it
    // was not written.
    constexpr ULONG kUntouched = 0xDEADBEEF;
    const DirectCase cases[] = {
        {"dword", true, REG_DWORD, {0x44, 0x33, 0x22, 0x11}, REG_DWORD, 4, 0, STATUS_SUCCESS, 0x11223344},
        {"2-byte dword", true, REG_DWORD, {1, 2}, REG_DWORD, 4, 0, STATUS_OBJECT_TYPE_MISMATCH, kUntouched},
        {"string", true, REG_SZ, {'1', 0, 0, 0}, REG_DWORD, 4, 0, STATUS_OBJECT_TYPE_MISMATCH, kUntouched},
        {"2-byte binary", true, REG_BINARY, {1, 2}, REG_DWORD, 4, 0, STATUS_OBJECT_TYPE_MISMATCH, kUntouched},
        {"4-byte binary", true, REG_BINARY, {1, 2, 3, 4}, REG_DWORD, 4, 0, STATUS_OBJECT_TYPE_MISMATCH, kUntouched},
        {"8-byte binary", true, REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, REG_DWORD, 4, 0, STATUS_OBJECT_TYPE_MISMATCH,
         kUntouched},
        {"qword", true, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, REG_DWORD, 4, 0, STATUS_OBJECT_TYPE_MISMATCH, kUntouched},
        {"missing, dword default", false, 0, {}, REG_DWORD, 4, 0, STATUS_SUCCESS, 7},
        {"missing, required with default", false, 0, {}, REG_DWORD, 4, RTL_QUERY_REGISTRY_REQUIRED, STATUS_SUCCESS, 7},
        {"missing, 2-byte default", false, 0, {}, REG_DWORD, 2, 0, STATUS_SUCCESS, kUntouched},
        {"missing, no default", false, 0, {}, REG_NONE, 0, 0, STATUS_SUCCESS, kUntouched},
        {"missing, required", false, 0, {}, REG_NONE, 0, RTL_QUERY_REGISTRY_REQUIRED, STATUS_OBJECT_NAME_NOT_FOUND,
         kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous row stored; otherwise the "missing" rows would find a value.
        plat::registry().deleteValue(kTest, u"Level");
        if (c.present) {
            ASSERT_TRUE(plat::registry().setValue(kTest, u"Level", c.type, c.bytes.data(), c.bytes.size()));
        }
        ULONG result = kUntouched, defaultValue = 7, next = kUntouched;
        // Three slots for two entries: the last stays zero and ends the table.
        RTL_QUERY_REGISTRY_TABLE table[3] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | c.flags;
        table[0].Name = const_cast<PWSTR>(u"Level");
        table[0].EntryContext = &result;
        table[0].DefaultType = c.defaultType;
        // Set in every row, also where the type is REG_NONE. The rows without a default show that
        // the type decides, not this pointer.
        table[0].DefaultData = &defaultValue;
        table[0].DefaultLength = c.defaultLength;
        table[1] = table[0];  // a second entry: reached only when the first succeeds
        table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[1].EntryContext = &next;
        // The second entry gets a usable default of its own. It therefore writes next even where
        // the first entry's default is absent or too short, and next shows nothing but whether the
        // walk reached it.
        table[1].DefaultType = REG_DWORD;
        table[1].DefaultLength = 4;
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTest.c_str(), table, nullptr, nullptr), c.status);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(next != kUntouched, NT_SUCCESS(c.status));
    }
}

struct Call {
    std::u16string name;
    // A null name is stored as an empty string, so this flag is what keeps the two apart.
    bool nameNull;
    ULONG type;
    // Keeps a null data pointer distinct from data of length zero, as both leave the vector empty.
    bool dataNull;
    std::vector<uint8_t> data;
    // The pointer given to RtlQueryRegistryValues for the whole walk, while entryContext comes
    // from the single table entry.
    PVOID context;
    PVOID entryContext;
};

// The record lives as long as the process and is shared by the tests that use it, so each one
// clears it before a walk.
std::vector<Call>& calls() {
    static std::vector<Call> c;
    return c;
}

// Copies name and data into the record instead of keeping the pointers, so the tests can read them
// after the walk. Null data must come with a length of 0. Returning success lets the walk go on.
NTSTATUS recordCall(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
    Call c{name ? std::u16string(name) : u"", name == nullptr, type, data == nullptr, {}, context, entryContext};
    if (data) c.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
    else EXPECT_EQ(length, 0u);
    calls().push_back(std::move(c));
    return STATUS_SUCCESS;
}

// Records the call first, so that a test can see it took place, and then returns a failure to stop
// the walk.
NTSTATUS failCall(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
    recordCall(name, type, data, length, context, entryContext);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Builds an entry for the callback form. With the default arguments it has no flags and no
// default, so a missing value causes no call and no error.
RTL_QUERY_REGISTRY_TABLE routineEntry(const char16_t* name, ULONG defaultType = REG_NONE, PVOID defaultData = nullptr,
                                      ULONG defaultLength = 0, ULONG flags = 0,
                                      PRTL_QUERY_REGISTRY_ROUTINE routine = recordCall) {
    // The entry context is a marker that is passed through and compared, not an address to follow.
    return RTL_QUERY_REGISTRY_TABLE{routine, flags, const_cast<PWSTR>(name), reinterpret_cast<PVOID>(0x5A),
                                    defaultType, defaultData, defaultLength};
}

TEST_F(RegistryTest, RoutineFormCallsWithTheValueOrTheDefault) {
    const uint8_t present[3] = {9, 8, 7};
    ASSERT_TRUE(plat::registry().setValue(kTest, u"Present", REG_BINARY, present, 3));
    const char16_t text[] = u"abc";
    RTL_QUERY_REGISTRY_TABLE table[] = {
        routineEntry(u"Present"),
        routineEntry(u"MissingBinary", REG_BINARY),                     // null default data
        routineEntry(u"MissingNone"),                                   // REG_NONE default: no call
        routineEntry(u"MissingText", REG_SZ, const_cast<char16_t*>(text)),  // length from the text
        {},
    };
    calls().clear();
    int context = 0;
    // The path is relative to the services key, so this reads the value stored under kTest above.
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"QbTest", table, &context, nullptr), STATUS_SUCCESS);
    // Four entries but three calls, since MissingNone has neither a value nor a default. The calls
    // come in table order.
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(calls()[0].name, u"Present");
    EXPECT_EQ(calls()[0].type, REG_BINARY);
    EXPECT_EQ(calls()[0].data, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(calls()[0].context, &context);
    EXPECT_EQ(calls()[0].entryContext, reinterpret_cast<PVOID>(0x5A));
    EXPECT_EQ(calls()[1].name, u"MissingBinary");
    EXPECT_EQ(calls()[1].type, REG_BINARY);
    // The entry has a default type but no default data, so the routine is still called, with a
    // null pointer.
    EXPECT_TRUE(calls()[1].dataNull);
    EXPECT_EQ(calls()[2].name, u"MissingText");
    EXPECT_EQ(calls()[2].type, REG_SZ);
    // The entry gave a default length of 0, so the size was measured from the text: three letters
    // and the terminator at 2 bytes each.
    EXPECT_EQ(calls()[2].data.size(), 8u);

    // A required value without default fails the walk.
    RTL_QUERY_REGISTRY_TABLE required[] = {routineEntry(u"Nowhere", REG_NONE, nullptr, 0, RTL_QUERY_REGISTRY_REQUIRED),
                                           {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTest.c_str(), required, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, FailingRoutineEndsTheWalk) {
    ASSERT_TRUE(plat::registry().setDword(kTest, u"First", 1));
    ASSERT_TRUE(plat::registry().setDword(kTest, u"Second", 2));
    RTL_QUERY_REGISTRY_TABLE table[] = {
        routineEntry(u"First", REG_NONE, nullptr, 0, 0, failCall),
        routineEntry(u"Second"),
        {},
    };
    calls().clear();
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTest.c_str(), table, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    // Second does exist in the store, so its absence from the record shows that the walk stopped
    // at the failure. The routine's own status is what the caller gets back.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].name, u"First");
}

TEST_F(RegistryTest, KeySelectionAndValueShapes) {
    ASSERT_TRUE(plat::registry().setDword(kTest, u"Outer", 1));
    ASSERT_TRUE(plat::registry().setDword(kTest + u"\\Sub", u"Inner", 2));
    // The literal holds a, 0, b, c, 0 and its own closing zero: six characters, so sizeof gives 12
    // bytes.
    const char16_t multi[] = u"a\0bc\0";  // two strings and the list's empty string
    ASSERT_TRUE(plat::registry().setValue(kTest + u"\\Sub", u"List", REG_MULTI_SZ, multi, sizeof multi));

    struct Case {
        const char* what;
        std::vector<RTL_QUERY_REGISTRY_TABLE> table;
        std::vector<std::u16string> names;  // "name:type" of each call
    };
    // This entry calls nothing. It moves the walk to the sub-key Sub, and the entries after it are
    // looked up there.
    RTL_QUERY_REGISTRY_TABLE subkey{nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Sub"), nullptr, 0, nullptr, 0};
    // Moves the walk back to the key it began with, which is why Outer can be found after Inner.
    RTL_QUERY_REGISTRY_TABLE topkey{nullptr, RTL_QUERY_REGISTRY_TOPKEY, nullptr, nullptr, 0, nullptr, 0};
    // The types in the expected strings are 4 for REG_DWORD, 1 for REG_SZ and 7 for REG_MULTI_SZ.
    // A multi-string arrives as one REG_SZ call per string unless NOEXPAND is set, which delivers
    // it whole. An entry with a null name stands for all values of the current key, here Inner and
    // List.
    const Case cases[] = {
        {"subkey then topkey", {subkey, routineEntry(u"Inner"), topkey, routineEntry(u"Outer"), {}},
         {u"Inner:4", u"Outer:4"}},
        {"multi-sz split", {subkey, routineEntry(u"List"), {}}, {u"List:1", u"List:1"}},
        {"multi-sz whole", {subkey, routineEntry(u"List", REG_NONE, nullptr, 0, RTL_QUERY_REGISTRY_NOEXPAND), {}},
         {u"List:7"}},
        {"every value", {subkey, routineEntry(nullptr, REG_NONE, nullptr, 0, RTL_QUERY_REGISTRY_NOEXPAND), {}},
         {u"Inner:4", u"List:7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls().clear();
        // The routine takes a non-const table and the cases are const, so it gets a copy.
        auto table = c.table;
        ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTest.c_str(), table.data(), nullptr, nullptr),
                  STATUS_SUCCESS);
        std::vector<std::u16string> got;
        // Writes the type as a single digit, which works for the types used here because they are
        // all below 10.
        for (const auto& call : calls()) got.push_back(call.name + u":" + static_cast<char16_t>(u'0' + call.type));
        EXPECT_EQ(got, c.names);
    }
    calls().clear();
    RTL_QUERY_REGISTRY_TABLE split[] = {subkey, routineEntry(u"List"), {}};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kTest.c_str(), split, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(calls().size(), 2u);
    // The second string is "bc" with its terminator: three characters, 6 bytes, low byte first.
    // The zero that closes the list is not part of it.
    EXPECT_EQ(calls()[1].data, (std::vector<uint8_t>{'b', 0, 'c', 0, 0, 0}));

    // Through a caller's handle, and for a missing key with and without OPTIONAL.
    HANDLE h;
    ASSERT_EQ(open(&h, kTest, KEY_READ), STATUS_SUCCESS);
    ULONG outer = 0;
    RTL_QUERY_REGISTRY_TABLE direct[] = {{nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Outer"), &outer,
                                          REG_NONE, nullptr, 0},
                                         {}};
    // With RTL_REGISTRY_HANDLE the path argument carries a key handle, hence the cast. The handle
    // remains the caller's to close.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(h), direct, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(outer, 1u);
    ZwClose(h);
    calls().clear();
    // The entry has a usable default, yet neither call below may reach the routine: defaults
    // replace missing values, not a missing key. RTL_REGISTRY_OPTIONAL changes only the status.
    RTL_QUERY_REGISTRY_TABLE any[] = {routineEntry(u"Outer", REG_DWORD, &outer, 4), {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"NoSuchService", any, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"NoSuchService", any, nullptr,
                                     nullptr),
              STATUS_SUCCESS);
    EXPECT_TRUE(calls().empty());
}

// ---- RtlWriteRegistryValue and RtlDeleteRegistryValue ----

TEST_F(RegistryTest, WriteCreatesOnlyTheLastKey) {
    ULONG v = 0;
    // Parameters does not exist yet and is made by the write, since it is the last level of the
    // path.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"QbTest\\Parameters", u"Check", REG_DWORD, &v, 4),
              STATUS_SUCCESS);
    auto got = plat::registry().getValue(kTest + u"\\Parameters", u"Check");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, REG_DWORD);
    EXPECT_EQ(got->data, (std::vector<uint8_t>{0, 0, 0, 0}));

    // Here both Missing and MME are absent. As with ZwCreateKey, the write fails and must not
    // leave the upper key behind.
    std::u16string twoLevels = kTest + u"\\Missing\\MME";
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, twoLevels.c_str(), u"Check", REG_DWORD, &v, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(plat::registry().keyExists(kTest + u"\\Missing"));

    // Deletes by another spelling of the name. The second delete below then finds nothing and says
    // so.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"QbTest\\Parameters", u"check"), STATUS_SUCCESS);
    EXPECT_FALSE(plat::registry().getValue(kTest + u"\\Parameters", u"Check").has_value());
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"QbTest\\Parameters", u"Check"),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// Each thread works on a key of its own under the shared parent, so the threads compete for the
// store and the handle table but not for one value. The final contents are therefore known
// exactly.
TEST_F(RegistryTest, ConcurrentUseKeepsEveryWrite) {
    constexpr int kThreads = 4, kRounds = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, because the loop variable moves on while the thread
        // runs.
        threads.emplace_back([t] {
            std::u16string path = kTest + u"\\T" + static_cast<char16_t>(u'0' + t);
            for (int i = 0; i < kRounds; ++i) {
                HANDLE h;
                // Creates the key in the first round and opens it in the later ones.
                ASSERT_EQ(create(&h, path), STATUS_SUCCESS);
                ULONG v = static_cast<ULONG>(i);
                ASSERT_EQ(setValue(h, u"Counter", REG_DWORD, &v, 4), STATUS_SUCCESS);
                ASSERT_EQ(queryPartial(h, u"Counter"), STATUS_SUCCESS);
                ZwClose(h);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        auto v = plat::registry().getValue(kTest + u"\\T" + static_cast<char16_t>(u'0' + t), u"Counter");
        ASSERT_TRUE(v.has_value());
        // The last value written is 99, which fits in the low byte, so comparing the first byte is
        // enough.
        EXPECT_EQ(v->data[0], kRounds - 1);
    }
}

// ---- The file ----

std::string readFile(const std::string& path) {
    // Binary mode keeps the bytes as they are for the comparisons. A file that cannot be opened
    // reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    // Truncating matters when a shorter text replaces a longer one, as for the cut-off files
    // below.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Adds a directory for the store's file to the registry fixture. The name is built from process id
// and test name, so tests running at the same time do not share it.
struct RegistryFileTest : RegistryTest {
    void SetUp() override {
        RegistryTest::SetUp();
        mDir = std::filesystem::path(::testing::TempDir()) /
               ("qb17-registry-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers of an earlier run that happened to have the same process id.
        std::filesystem::remove_all(mDir);
        std::filesystem::create_directories(mDir);
        mPath = (mDir / "machine.reg").string();
    }
    void TearDown() override {
        std::filesystem::remove_all(mDir);
        RegistryTest::TearDown();
    }
    std::filesystem::path mDir;
    std::string mPath;
};

TEST_F(RegistryFileTest, SaveAndLoadRoundTripTypesAndOddNames) {
    auto& r = plat::registry();
    // Blanks, quotes, an accented letter, Chinese characters and a percent sign in a key name, all
    // of which the text format has to carry unchanged.
    const std::u16string odd = kTest + u"\\Odd \"quoted\" K\u00E9y \u4E2D\u6587 %";
    const char16_t text[] = u"Text";
    const char16_t multi[] = u"one\0two\0";
    const uint64_t qword = 0x0123456789ABCDEFull;
    // A zero, a byte above 0x7F and the characters that a quoted text format would have to escape.
    const uint8_t bytes[] = {0, 0xFF, '"', '\\', '\n'};
    ASSERT_TRUE(r.setValue(odd, u"", REG_SZ, text, sizeof text));
    ASSERT_TRUE(r.setDword(odd, u"back\\slash", 42));
    ASSERT_TRUE(r.setValue(odd, u"quote\"d \u00FC\U0001F600", REG_BINARY, bytes, sizeof bytes));
    ASSERT_TRUE(r.setValue(odd, u"List", REG_MULTI_SZ, multi, sizeof multi));
    ASSERT_TRUE(r.setValue(odd, u"Q", REG_QWORD, &qword, sizeof qword));
    ASSERT_TRUE(r.setValue(odd, u"Path", REG_EXPAND_SZ, text, sizeof text));
    ASSERT_TRUE(r.setValue(odd, u"Nothing", REG_NONE, nullptr, 0));
    // A type number outside the REG_ constants must survive too, here with the first two bytes as
    // data.
    ASSERT_TRUE(r.setValue(odd, u"Custom", 0x12345678, bytes, 2));
    // Stores the first 4 bytes of the qword, under the User branch, so the round trip is not
    // limited to Machine.
    ASSERT_TRUE(r.setValue(u"\\REGISTRY\\User\\.DEFAULT", u"tab\there", REG_DWORD, &qword, 4));
    HANDLE h, v;
    ASSERT_EQ(open(&h, kTest), STATUS_SUCCESS);
    ASSERT_EQ(create(&v, u"Volatile", KEY_ALL_ACCESS, h, nullptr, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    ZwClose(v);
    ZwClose(h);
    const std::string before = r.dump();
    // Volatile keys are left out of the dump, and the load below must not bring the key back.
    EXPECT_EQ(before.find("Volatile"), std::string::npos);

    std::string error;
    ASSERT_TRUE(r.saveFile(mPath, &error)) << error;
    r.reset();
    // Without this check the comparison after the load would prove nothing, since an ineffective
    // reset would also leave the dump equal.
    ASSERT_NE(r.dump(), before);
    ASSERT_TRUE(r.loadFile(mPath, &error)) << error;
    EXPECT_EQ(r.dump(), before);
    EXPECT_FALSE(r.keyExists(kTest + u"\\Volatile"));
    // Looks the value up in another case after loading, so folding has to work on names that came
    // from the file. The character beyond U+FFFF takes two UTF-16 units.
    auto got = r.getValue(odd, u"QUOTE\"D \u00DC\U0001F600");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
    // Eight values were set on this key; the ninth, with the tab in its name, went to the User
    // branch.
    EXPECT_EQ(r.valueNames(odd).size(), 8u);

    // Saving again replaces the file whole and leaves no temporary beside it.
    ASSERT_TRUE(r.setDword(kTest, u"Later", 1));
    ASSERT_TRUE(r.saveFile(mPath, &error)) << error;
    // Counts the directory entries: machine.reg must be the only one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mDir), std::filesystem::directory_iterator()), 1);
    EXPECT_NE(readFile(mPath).find("\"Later\""), std::string::npos);
}

// Replaces the checksum line so that only the damage under test remains.
std::string withChecksum(std::string text) {
    // The last occurrence is the checksum line itself, even if a name further up contained the
    // word. The text must have such a line, or erase() throws.
    size_t last = text.rfind("checksum ");
    text.erase(last);
    char line[32];
    // The checksum covers everything before its own line, so it is computed on the shortened text.
    // The line needs 9 + 8 + 1 characters and a terminator, 19 of the 32 bytes.
    std::snprintf(line, sizeof line, "checksum %08X\n", plat::registryChecksum(text));
    return text + line;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Changes the first occurrence only. A text that is not found is reported, so a change in the
    // file format cannot turn a damaged case into an undamaged one unnoticed.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(RegistryFileTest, DamagedFilesAreRefusedAndLeftAlone) {
    auto& r = plat::registry();
    const uint8_t size[3] = {0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(r.setValue(kTest, u"Size", REG_BINARY, size, 3));
    std::string error;
    ASSERT_TRUE(r.saveFile(mPath, &error)) << error;
    const std::string good = readFile(mPath);
    // Pins the line that the cases below edit: name, type 3, length 3, then the bytes in hex. If
    // the format changes, this fails before the replacements do.
    ASSERT_NE(good.find("value \"Size\" 3 3 :aabbcc\n"), std::string::npos) << good;

    // Each case turns the good text into a damaged one and names a part of the expected message.
    // Damage meant for the line parser goes through withChecksum(), as the checksum mismatch would
    // otherwise be reported first.
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> damage;
        const char* problem;
    } cases[] = {
        {"empty file", [](const std::string&) { return std::string(); }, "bad header"},
        {"bad header", [](const std::string& t) { return replaced(t, "qb17-registry", "qb17-regsitry"); },
         "bad header"},
        {"wrong version", [](const std::string& t) { return withChecksum(replaced(t, "qb17-registry 1", "qb17-registry 2")); },
         "version 2 is not supported"},
        {"bad checksum", [](const std::string& t) { return replaced(t, ":aabbcc", ":aabbcd"); }, "checksum mismatch"},
        {"truncated", [](const std::string& t) { return t.substr(0, t.size() / 2); }, "truncated"},
        {"no checksum line", [](const std::string& t) { return t.substr(0, t.rfind("checksum")); }, "truncated"},
        {"malformed line", [](const std::string& t) { return withChecksum(replaced(t, "\nkey ", "\nbogus line\nkey ")); },
         "line 2: malformed line"},
        {"unterminated name", [](const std::string& t) { return withChecksum(replaced(t, "\"Size\" 3", "\"Size 3")); },
         "unterminated name"},
        {"bad hex", [](const std::string& t) { return withChecksum(replaced(t, ":aabbcc", ":aabbcg")); }, "bad hex"},
        {"odd hex", [](const std::string& t) { return withChecksum(replaced(t, ":aabbcc", ":aabbc")); }, "bad hex"},
        {"impossible size", [](const std::string& t) { return withChecksum(replaced(t, " 3 3 :", " 3 9 :")); },
         "impossible size"},
        {"huge length", [](const std::string& t) { return withChecksum(replaced(t, " 3 3 :", " 3 99999999999 :")); },
         "impossible data length"},
        {"duplicate value", [](const std::string& t) {
             // The second line spells the name "SIZE". Value names compare without case, so this
             // is a duplicate although the text differs.
             return withChecksum(replaced(t, "value \"Size\" 3 3 :aabbcc\n",
                                          "value \"Size\" 3 3 :aabbcc\nvalue \"SIZE\" 3 0 :\n"));
         },
         "duplicate value"},
        {"value before any key", [](const std::string& t) { return withChecksum(replaced(t, "1\nkey ", "1\nvalue \"x\" 4 0 :\nkey ")); },
         "value line before any key line"},
        {"bad escape", [](const std::string& t) { return withChecksum(replaced(t, "\"Size\"", "\"Si\\qze\"")); },
         "bad escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r.reset();
        // Gives the store contents that the file does not have, so that any part of a refused file
        // reaching the store would change the dump.
        ASSERT_TRUE(r.setDword(kTest, u"Current", 1));
        const std::string state = r.dump();
        const std::string damaged = c.damage(good);
        writeFile(mPath, damaged);
        error.clear();
        EXPECT_FALSE(r.loadFile(mPath, &error));
        // The message has to name the file as well as the problem.
        EXPECT_NE(error.find("'" + mPath + "'"), std::string::npos) << error;
        EXPECT_NE(error.find(c.problem), std::string::npos) << error;
        // A refused load changes nothing, even when the damage comes after lines that were read
        // without trouble.
        EXPECT_EQ(r.dump(), state);
        // The loader must not repair, rewrite or remove the file it refused.
        EXPECT_EQ(readFile(mPath), damaged);
    }
    EXPECT_FALSE(r.loadFile((mDir / "absent.reg").string(), &error));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;

    // The undamaged text still loads.
    writeFile(mPath, good);
    ASSERT_TRUE(r.loadFile(mPath, &error)) << error;
    EXPECT_TRUE(r.getValue(kTest, u"Size").has_value());
    // Current was set by the last case. A successful load replaces the contents and does not merge
    // with them, so it must be gone.
    EXPECT_FALSE(r.getValue(kTest, u"Current").has_value());
}

// The mapping works on text alone, so this test uses no fixture and boots no kernel.
TEST(RegistryPaths, UserPathsMapToKernelPaths) {
    // Only the root name is replaced; the rest keeps its spelling, so "hklm\System" ends in
    // "System". A root matches as a whole component, which is why HKLMX is not taken for HKLM.
    // HKEY_CURRENT_USER has no mapping.
    struct Case {
        const char16_t* user;
        const char16_t* kernel;  // null: not mapped
    } cases[] = {
        {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO", u"\\REGISTRY\\MACHINE\\SOFTWARE\\ASIO"},
        {u"hklm\\System", u"\\REGISTRY\\MACHINE\\System"},
        {u"HKLM", u"\\REGISTRY\\MACHINE"},
        {u"HKEY_CLASSES_ROOT\\CLSID", u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\CLSID"},
        {u"HKU\\.DEFAULT", u"\\REGISTRY\\USER\\.DEFAULT"},
        {u"HKEY_CURRENT_USER\\Software", nullptr},
        {u"HKLMX\\Software", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.user));
        auto got = plat::registryUserPathToKernel(c.user);
        if (!c.kernel) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            // An exact comparison, unlike key lookups, so the case of the result is checked too.
            EXPECT_EQ(*got, c.kernel);
        }
    }
}

}  // namespace
