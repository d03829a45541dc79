// Counted-string routines of the kernel substitute.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/kernel/pool.h"
#include "platform/kernel/wdm.h"

namespace {

// Length counts bytes, so halving it gives UTF-16 code units. The text is taken by length, never
// by searching for a terminator, so it also works on a string that fills its buffer exactly.
std::u16string text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

// A counted string over a fixed buffer of `units` code units, filled with 'x'
// so that stray writes show.
struct Buffer {
    // Length and MaximumLength are in bytes, hence units * 2. The initial text goes in through the
    // append routine under test, so it must fit in `units`, and `units` must not exceed the 64 of
    // storage. s.Buffer points into this same object, so a copy would still refer to the
    // original's storage.
    explicit Buffer(USHORT units, const char16_t* initial = u"") {
        std::fill(std::begin(storage), std::end(storage), u'x');
        s.Buffer = storage;
        s.MaximumLength = static_cast<USHORT>(units * 2);
        s.Length = 0;
        EXPECT_EQ(RtlAppendUnicodeToString(&s, initial), STATUS_SUCCESS);
    }
    WCHAR storage[64];
    UNICODE_STRING s;
};

TEST(RtlString, AppendFitsOrLeavesTheTargetUnchanged) {
    struct Case {
        USHORT units;
        const char16_t* start;
        const char16_t* add;
        NTSTATUS status;
        const char16_t* result;
        bool terminated;
    } cases[] = {
        {8, u"ab", u"cd", STATUS_SUCCESS, u"abcd", true},
        {4, u"ab", u"cd", STATUS_SUCCESS, u"abcd", false},  // exact fit: no room for the terminator
        {4, u"ab", u"cde", STATUS_BUFFER_TOO_SMALL, u"ab", true},
        {0, u"", u"a", STATUS_BUFFER_TOO_SMALL, u"", false},
        {4, u"ab", u"", STATUS_SUCCESS, u"ab", true},
    };
    for (const auto& c : cases) {
        // Both append routines must meet the same expectations, so each row runs twice on a fresh
        // buffer.
        for (bool counted : {false, true}) {
            SCOPED_TRACE(std::to_string(c.units) + (counted ? " counted" : " zero-terminated"));
            Buffer b(c.units, c.start);
            UNICODE_STRING add;
            RtlInitUnicodeString(&add, c.add);
            NTSTATUS s = counted ? RtlAppendUnicodeStringToString(&b.s, &add) : RtlAppendUnicodeToString(&b.s, c.add);
            EXPECT_EQ(s, c.status);
            EXPECT_EQ(text(b.s), c.result);
            size_t end = b.s.Length / 2;
            // The unit after the text belongs to the string only if capacity remains. With 4 units
            // holding "abcd", end is 4 and nothing is checked.
            if (c.units > end) {
                EXPECT_EQ(b.storage[end], c.terminated ? 0 : u'x');
            }
            // After a refused append, storage[end] may hold the terminator written when the buffer
            // was set up, so the check looks one further. For "ab" plus "cde" that is storage[3],
            // where 'd' would have landed.
            if (!NT_SUCCESS(s)) {
                EXPECT_EQ(b.storage[end + 1], u'x');  // nothing of the text was copied
            }
        }
    }
}

TEST(RtlString, InitCopyCompare) {
    UNICODE_STRING a, b, empty;
    RtlInitUnicodeString(&a, u"Caf\u00E9 \u0434\u043E\u043C");
    RtlInitUnicodeString(&b, u"CAF\u00C9 \u0414\u041E\u041C");
    RtlInitUnicodeString(&empty, nullptr);
    // Eight code units make 16 bytes; MaximumLength adds two for the terminator.
    EXPECT_EQ(a.Length, 16);
    EXPECT_EQ(a.MaximumLength, 18);
    EXPECT_EQ(empty.Length, 0);
    EXPECT_EQ(empty.Buffer, nullptr);
    // The strings differ only in case, in accented Latin and Cyrillic letters too, so folding
    // ASCII alone would fail here.
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    // The first difference is 'a' (0x61) against 'A' (0x41), so the lower-case string sorts later.
    EXPECT_GT(RtlCompareUnicodeString(&a, &b, FALSE), 0);
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, TRUE), 0);
    EXPECT_LT(RtlCompareUnicodeString(&empty, &a, TRUE), 0);

    Buffer small(3);
    RtlCopyUnicodeString(&small.s, &a);
    EXPECT_EQ(text(small.s), u"Caf");  // cut at the target's capacity
    Buffer big(20);
    RtlCopyUnicodeString(&big.s, &a);
    EXPECT_EQ(text(big.s), text(a));
    // With 20 units of capacity there is room after the eight copied, so a terminator is expected
    // too.
    EXPECT_EQ(big.storage[8], 0);
    // A null source empties the target.
    RtlCopyUnicodeString(&big.s, nullptr);
    EXPECT_EQ(big.s.Length, 0);

    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "abc");
    EXPECT_EQ(ansi.Length, 3);
    EXPECT_EQ(ansi.MaximumLength, 4);
}

TEST(RtlString, IntegerToUnicodeString) {
    // Capacity must cover the digits plus a terminator: 32 binary digits need 33 units. Failing
    // rows expect empty text because the target starts empty and its Length must stay 0.
    struct Case {
        ULONG value;
        ULONG base;
        USHORT units;
        NTSTATUS status;
        const char16_t* result;
    } cases[] = {
        {0, 10, 8, STATUS_SUCCESS, u"0"},
        {4294967295u, 10, 16, STATUS_SUCCESS, u"4294967295"},
        {0xBEEF, 16, 8, STATUS_SUCCESS, u"BEEF"},
        {8, 8, 8, STATUS_SUCCESS, u"10"},
        {5, 2, 8, STATUS_SUCCESS, u"101"},
        {1234, 0, 8, STATUS_SUCCESS, u"1234"},  // base 0 means 10
        {0xFFFFFFFF, 2, 33, STATUS_SUCCESS, u"11111111111111111111111111111111"},
        {1234, 7, 8, STATUS_INVALID_PARAMETER, u""},
        {1234, 10, 4, STATUS_BUFFER_OVERFLOW, u""},  // four digits and no room for the terminator
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
        Buffer b(c.units);
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &b.s), c.status);
        EXPECT_EQ(text(b.s), c.result);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(b.storage[b.s.Length / 2], 0);
        }
    }
}

TEST(RtlString, UnicodeToAnsiWithAndWithoutAllocation) {
    UNICODE_STRING source;
    // Four units become four bytes: U+00E9 maps to the single byte E9, while U+4E2D has no
    // counterpart in the code page and becomes '?'.
    RtlInitUnicodeString(&source, u"A\u00E9\u4E2D!");
    // Pool use is compared with this starting count, so blocks already outstanding don't affect
    // the result.
    size_t before = plat::poolOutstanding();

    ANSI_STRING allocated{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&allocated, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(allocated.Length, 4);
    EXPECT_EQ(allocated.MaximumLength, 5);
    EXPECT_EQ(std::string(allocated.Buffer), "A\xE9?!");
    EXPECT_EQ(plat::poolOutstanding(), before + 1);
    RtlFreeAnsiString(&allocated);
    EXPECT_EQ(allocated.Buffer, nullptr);
    EXPECT_EQ(plat::poolOutstanding(), before);

    // Capacity is in bytes and includes the terminator. Five holds the whole result, four leaves
    // three characters, and one leaves only the terminator.
    struct Case {
        USHORT capacity;
        NTSTATUS status;
        const char* result;
    } cases[] = {
        {8, STATUS_SUCCESS, "A\xE9?!"},
        {5, STATUS_SUCCESS, "A\xE9?!"},
        {4, STATUS_BUFFER_OVERFLOW, "A\xE9?"},  // what fits ahead of the terminator
        {1, STATUS_BUFFER_OVERFLOW, ""},
        {0, STATUS_BUFFER_OVERFLOW, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        char storage[8];
        memset(storage, 'x', sizeof storage);
        // Zero capacity comes with a null buffer, so that row also shows that the routine doesn't
        // write through it.
        ANSI_STRING target{0, c.capacity, c.capacity ? storage : nullptr};
        EXPECT_EQ(RtlUnicodeStringToAnsiString(&target, &source, FALSE), c.status);
        EXPECT_EQ(std::string(storage, target.Length), c.result);
        if (c.capacity) {
            EXPECT_EQ(storage[target.Length], 0);
        }
        // Bytes from the stated capacity onward must keep their fill, which exposes a terminator
        // written one too far.
        for (size_t i = c.capacity; i < sizeof storage; ++i) EXPECT_EQ(storage[i], 'x') << "byte " << i;
    }
}

TEST(RtlString, StringFromGuidIsUpperCaseAndAllocated) {
    // The first two bytes of the final array form the fourth group and the other six the fifth.
    // With braces and hyphens that is 38 characters, so Length is 76 and MaximumLength 78.
    const GUID guid{0x1A2B3C4D, 0x5E6F, 0x7a8b, {0x9c, 0x0d, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}};
    size_t before = plat::poolOutstanding();
    UNICODE_STRING s{};
    ASSERT_EQ(RtlStringFromGUID(guid, &s), STATUS_SUCCESS);
    EXPECT_EQ(text(s), u"{1A2B3C4D-5E6F-7A8B-9C0D-EF0123456789}");
    EXPECT_EQ(s.MaximumLength, s.Length + 2);
    EXPECT_EQ(s.Buffer[s.Length / 2], 0);
    EXPECT_EQ(plat::poolOutstanding(), before + 1);
    // The string's buffer came from the pool, so the caller must release it to bring the count
    // back.
    RtlFreeUnicodeString(&s);
    EXPECT_EQ(plat::poolOutstanding(), before);
}

}  // namespace
