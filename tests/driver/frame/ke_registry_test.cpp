// REG_DWORD and REG_BINARY access under absolute paths: defaults, the key
// creation rule, and the failure lines by status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/frame/ke_registry.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/registry_store.h"
#include "tests/driver/frame/ke_test_kernel.h"

namespace {

using ke_test::kernelPointer;

// Tests the registry helpers against the registry store: values are planted or inspected directly
// in the store, the helper is called with an absolute path, and its result and exact log text are
// compared. Every test starts from a reset registry that holds only this key path. Expected lines
// are built from narrowed paths, eight-digit status codes and sixteen-digit pointers. Each test
// must also leave no kernel object open, or TearDown fails.
const std::u16string kBase = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\QbHelperTest";

// Cuts each UTF-16 unit down to one char, which is right only for the plain ASCII names used here.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
// A key path below kBase of exactly `length` characters, in components of at
// most 200 characters.
std::u16string pathOfLength(size_t length) {
    std::u16string path = kBase;
    while (path.size() < length) {
        // The 1 is the backslash before each component. kBase has 64 characters, so a length of
        // 600 is reached with components of 200, 200 and 133: 64, 265, 466, 600.
        size_t n = std::min<size_t>(200, length - path.size() - 1);
        // One character left over would hold a backslash but no name. For a length of 266 the
        // first component shrinks from 200 to 199, which leaves two characters for "\K".
        if (length - path.size() - 1 - n == 1) --n;  // leave room for one more component
        path += u"\\" + std::u16string(n, u'K');
    }
    return path;
}
// Formats a status as the log lines do, for example C0000034 for STATUS_OBJECT_NAME_NOT_FOUND.
std::string hex8(NTSTATUS s) {
    char t[16];
    snprintf(t, sizeof t, "%08X", static_cast<unsigned>(s));
    return t;
}

struct RegistryHelperTest : ke_test::KernelTest {
    size_t objectsBefore = 0;
    void SetUp() override {
        KernelTest::SetUp();
        plat::registry().reset();
        ASSERT_TRUE(plat::registry().createKeyPath(kBase));
        // Taken after the base key is created, so that any difference in TearDown comes from the
        // test's own calls.
        objectsBefore = plat::obLiveObjects();
    }
    void TearDown() override {
        EXPECT_EQ(plat::obLiveObjects(), objectsBefore) << "a key handle was left open";
        plat::registry().reset();
        KernelTest::TearDown();
    }
    // Writes through the store and not through a helper, so type and size can be mismatched
    // freely, as with a REG_DWORD of two bytes.
    static void set(const std::u16string& name, ULONG type, std::vector<uint8_t> data) {
        ASSERT_TRUE(plat::registry().setValue(kBase, name, type, data.data(), data.size()));
    }
    static std::string text() { return plat::debugSink().text(); }
};

TEST_F(RegistryHelperTest, GetLongAcceptsOnlyAFourByteDword) {
    set(u"Dword", REG_DWORD, {42, 0, 0, 0});
    set(u"Text", REG_SZ, {'4', 0, '2', 0, 0, 0});
    set(u"Binary2", REG_BINARY, {1, 2});
    set(u"Binary8", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
    set(u"ShortDword", REG_DWORD, {9, 0});
    // Only Dword has both the right type and four bytes, 42 being stored low byte first; every
    // other name falls back to the default of 7.
    const struct {
        const char16_t* name;
        ULONG expected;
    } cases[] = {
        {u"Missing", 7}, {u"Dword", 42}, {u"Text", 7}, {u"Binary2", 7}, {u"Binary8", 7}, {u"ShortDword", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        EXPECT_EQ(registryGetLong(kBase.c_str(), c.name, 7), c.expected);
    }
    // Drops whatever the cases above logged, so that the empty text below speaks for the missing
    // value alone.
    plat::debugSink().clear();
    EXPECT_EQ(registryGetLong(kBase.c_str(), u"Missing", 0xFFFFFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(text(), "");  // a missing value is no failure
}

TEST_F(RegistryHelperTest, GetLongOnAMissingKeyLogsPathNameAndDefault) {
    const std::u16string path = kBase + u"\\Nope";
    EXPECT_EQ(registryGetLong(path.c_str(), u"Check", 7), 7u);
    EXPECT_EQ(text(), "WARNING registryGetLong failed " + narrow(path) + " Check default:7\n");
}

TEST_F(RegistryHelperTest, GetLongOfAPathTooLongForItsStringReadsNothing) {
    // The path string holds 512 characters and 4 more; a longer path is not built.
    const std::u16string path = pathOfLength(600);
    ASSERT_EQ(path.size(), 600u);
    // The value does exist at the full path, so getting the default of 7 shows that the helper
    // never reached it.
    ASSERT_TRUE(plat::registry().setDword(path, u"Value", 42));
    EXPECT_EQ(registryGetLong(path.c_str(), u"Value", 7), 7u);
    EXPECT_TRUE(logged("WARNING registryGetLong failed " + narrow(path) + " Value default:7\n"));
}

// The 512-character path string holds 515 characters and the terminator: a
// path that would fill it completely is refused rather than read unterminated.
TEST_F(RegistryHelperTest, APathMustLeaveRoomForItsTerminator) {
    // allocate(512) gives 512 * 2 + 8 = 1032 bytes, or 516 characters. A path of 515 leaves one
    // for the terminator, a path of 516 leaves none.
    for (size_t length : {515u, 516u}) {
        SCOPED_TRACE(length);
        const std::u16string path = pathOfLength(length);
        ASSERT_EQ(path.size(), length);
        ASSERT_TRUE(plat::registry().setDword(path, u"Value", 42));
        ASSERT_TRUE(plat::registry().setValue(path, u"Blob", REG_BINARY, "\x01\x02", 2));
        uint8_t blob[2] = {};
        bool fits = length == 515;
        EXPECT_EQ(registryGetLong(path.c_str(), u"Value", 7), fits ? 42u : 7u);
        EXPECT_EQ(registryReadBinary(path.c_str(), u"Blob", blob, 2), fits);
    }
}

TEST_F(RegistryHelperTest, SetLongCreatesTheLastKeyButNotTwoLevels) {
    // The parent exists and only the last component is new, so the helper can create this key.
    const std::u16string oneLevel = kBase + u"\\Parameters";
    registrySetLong(oneLevel.c_str(), u"Check", 0);
    EXPECT_EQ(text(), "");
    // Read back from the store to check the stored type and bytes without relying on
    // registryGetLong.
    auto v = plat::registry().getValue(oneLevel, u"Check");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(v->data, (std::vector<uint8_t>{0, 0, 0, 0}));
    registrySetLong(oneLevel.c_str(), u"Check", 0x01020304);
    EXPECT_EQ(registryGetLong(oneLevel.c_str(), u"Check", 7), 0x01020304u);

    const std::u16string twoLevels = kBase + u"\\Missing\\MME";
    registrySetLong(twoLevels.c_str(), u"Check", 5);
    // The failed call must not leave the first of the two missing levels behind.
    EXPECT_FALSE(plat::registry().keyExists(kBase + u"\\Missing"));
    EXPECT_EQ(text(), "WARNING registrySetLong failed " + narrow(twoLevels) + " Check value:5 error:" +
                          hex8(STATUS_OBJECT_NAME_NOT_FOUND) + "\n");
}

TEST_F(RegistryHelperTest, WriteBinaryStoresTheBytesAndLogsFailuresByStatus) {
    const uint8_t bytes[3] = {0xDE, 0xAD, 0x01};
    registryWriteBinary(kBase.c_str(), u"Blob", bytes, 3);
    EXPECT_EQ(text(), "");
    auto v = plat::registry().getValue(kBase, u"Blob");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(v->data, (std::vector<uint8_t>{0xDE, 0xAD, 0x01}));

    const std::u16string missingParent = kBase + u"\\Missing\\Deeper";
    // In the path itself this is two backslashes in a row, hence an empty component, which makes
    // the name invalid.
    const std::u16string invalid = kBase + u"\\\\Doubled";
    // Each failure logs a common line with the status in hex, then a second line that names the
    // status for the first two cases and stays general for the last.
    const struct {
        const char* what;
        std::u16string path;
        const void* data;
        NTSTATUS status;
        const char* tail;
    } cases[] = {
        {"data missing", kBase, nullptr, STATUS_INVALID_PARAMETER,
         "...RegValue not written - STATUS_INVALID_PARAMETER\n"},
        {"parent missing", missingParent, bytes, STATUS_OBJECT_NAME_NOT_FOUND,
         "...RegValue not written - STATUS_OBJECT_NAME_NOT_FOUND\n"},
        {"invalid path", invalid, bytes, STATUS_OBJECT_NAME_INVALID, "...RegValue not written\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::debugSink().clear();
        registryWriteBinary(c.path.c_str(), u"Other", c.data, 3);
        EXPECT_EQ(text(), "WARNING registryWriteBinary failed " + narrow(c.path) + " Other len:3 error:" +
                              hex8(c.status) + "\n" + c.tail);
        EXPECT_FALSE(plat::registry().getValue(kBase, u"Other"));
    }
}

TEST_F(RegistryHelperTest, ReadBinaryCopiesOnlyAnExactSizeBinary) {
    set(u"Blob", REG_BINARY, {1, 2, 3, 4});
    // Filled with 0xEE so that bytes the helper did not write would show.
    uint8_t dest[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_TRUE(registryReadBinary(kBase.c_str(), u"Blob", dest, 4));
    EXPECT_EQ(std::vector<uint8_t>(dest, dest + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(text(), "reg_query_binary dest:" + kernelPointer(dest) + " max:4\nregistryReadBinary status:00000000\n");
}

TEST_F(RegistryHelperTest, ReadBinaryRefusesOtherSizesTypesAndMissingValues) {
    set(u"Long", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
    set(u"Short", REG_BINARY, {1, 2});
    set(u"Dword", REG_DWORD, {1, 2, 3, 4});
    // The query routine is handed a missing value as an empty REG_BINARY of length 0, so it is
    // refused there like a wrong size or type.
    const struct {
        const char16_t* name;
        ULONG type;  // as the query routine sees it
        int length;
    } cases[] = {{u"Long", REG_BINARY, 8}, {u"Short", REG_BINARY, 2}, {u"Dword", REG_DWORD, 4}, {u"Missing", REG_BINARY, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        plat::debugSink().clear();
        uint8_t dest[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_FALSE(registryReadBinary(kBase.c_str(), c.name, dest, 4));
        // A refused value leaves the destination wholly untouched; the two-byte value is not
        // copied in part either.
        EXPECT_EQ(std::vector<uint8_t>(dest, dest + 4), (std::vector<uint8_t>(4, 0xEE)));
        auto lines = plat::debugSink().lines();
        ASSERT_EQ(lines.size(), 3u) << text();
        EXPECT_EQ(lines[0], "reg_query_binary dest:" + kernelPointer(dest) + " max:4");
        const std::string head = "reg_query_binary " + narrow(c.name) + " " + std::to_string(c.type) + " ";
        // The line prints the destination size of 4 in pointer form, as 0000000000000004, ahead of
        // the destination itself.
        const std::string tail = " " + std::to_string(c.length) + " " +
                                 kernelPointer(reinterpret_cast<void*>(uintptr_t{4})) + " " + kernelPointer(dest);
        EXPECT_EQ(lines[1].substr(0, head.size()), head);
        // The sixteen digits between head and tail are the value's data pointer, which the test
        // cannot predict, so the text around them is compared. The length check comes first
        // because substr() throws when its start lies past the end.
        ASSERT_GE(lines[1].size(), head.size() + 16 + tail.size());
        EXPECT_EQ(lines[1].substr(head.size() + 16), tail);
        if (c.length == 0) {
            // A missing value has no data, so its pointer is known after all: sixteen zeros.
            EXPECT_EQ(lines[1].substr(head.size(), 16), kernelPointer(nullptr));
        }
        // All four cases end in the same status: a wrong size and a missing value are also
        // reported as a type mismatch.
        EXPECT_EQ(lines[2], "WARNING registryReadBinary failed " + narrow(kBase) + " " + narrow(c.name) +
                                " status:" + hex8(STATUS_OBJECT_TYPE_MISMATCH));
    }
}

TEST_F(RegistryHelperTest, ReadBinaryOfAMissingKeyOrWithoutDestinationFails) {
    set(u"Blob", REG_BINARY, {1, 2, 3, 4});
    const std::u16string missing = kBase + u"\\Nope";
    uint8_t dest[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_FALSE(registryReadBinary(missing.c_str(), u"Blob", dest, 4));
    // The one warning is the whole log: with no key to open, the query routine never ran and
    // printed no line of its own.
    EXPECT_EQ(text(), "WARNING registryReadBinary failed " + narrow(missing) + " Blob status:" +
                          hex8(STATUS_OBJECT_NAME_NOT_FOUND) + "\n");
    EXPECT_EQ(dest[0], 0xEE);
    plat::debugSink().clear();
    EXPECT_FALSE(registryReadBinary(kBase.c_str(), u"Blob", nullptr, 4));
    // A null destination is refused with its own status, again before the query routine logs
    // anything.
    EXPECT_EQ(text(), "WARNING registryReadBinary failed " + narrow(kBase) + " Blob status:" +
                          hex8(STATUS_INVALID_PARAMETER) + "\n");
}

}  // namespace
