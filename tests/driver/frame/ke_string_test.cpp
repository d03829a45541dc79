// The counted UTF-16 string with an owned buffer: sizes, appends that do or
// do not fit, and the numeric assigns.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/platform_checks.h"
#include "driver/frame/ke_string.h"
#include "platform/kernel/pool.h"

namespace {

// Checks the counted string through its buffer, length and capacity, where length and capacity are
// in bytes, hence the division by 2 here. A test allocates a buffer, assigns or appends, and
// compares the counted text. Text that does not fit together with its terminator is refused whole.
// The tests free their buffers themselves, and the fixture compares the pool balance at the end.
std::u16string textOf(const KeUnicodeString& s) { return std::u16string(s.buffer(), s.length() / 2); }

struct UnicodeStringTest : ::testing::Test {
    size_t poolBefore = 0;
    void SetUp() override { poolBefore = plat::poolOutstanding(); }
    void TearDown() override {
        EXPECT_EQ(plat::poolOutstanding(), poolBefore) << plat::poolReport();
        testing_support::expectNoViolation();
    }
};

TEST_F(UnicodeStringTest, AllocateGivesTwoBytesPerCharacterPlusEightCappedAt65535) {
    const struct {
        // The size is 2 * n + 8: 32763 characters give 65534, while 32764 would give 65536, which
        // no longer fits a USHORT and is capped at 65535.
        size_t characters;
        USHORT capacity;
    } cases[] = {{0, 8}, {1, 10}, {512, 1032}, {32763, 65534}, {32764, 65535}, {100000, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.characters);
        KeUnicodeString s;
        s.allocate(c.characters);
        ASSERT_NE(s.buffer(), nullptr);
        EXPECT_EQ(s.capacity(), c.capacity);
        EXPECT_EQ(s.length(), 0);
        for (USHORT i = 0; i < c.capacity / 2; ++i) ASSERT_EQ(s.buffer()[i], 0) << i;
        s.free();
        EXPECT_EQ(s.buffer(), nullptr);
        EXPECT_EQ(s.capacity(), 0);
    }
}

TEST_F(UnicodeStringTest, AppendThatDoesNotFitLeavesTheStringAsItWas) {
    KeUnicodeString s;
    s.allocate(4);  // 16 bytes: 8 characters
    s.assign(u"\\REG");
    s.append(u"ISTRY");  // 9 characters: one too many
    EXPECT_EQ(textOf(s), u"\\REG");
    // Checks that the refused append did not write part of its text past the old end.
    EXPECT_EQ(s.buffer()[4], 0);
    EXPECT_EQ(s.buffer()[5], 0);
    s.append(u"IS");
    s.append(u"T");  // seven characters and the terminator: full
    EXPECT_EQ(textOf(s), u"\\REGIST");
    EXPECT_EQ(s.length(), 14);
    s.append(u"R");  // would leave no room for the terminator
    EXPECT_EQ(textOf(s), u"\\REGIST");
    EXPECT_EQ(s.buffer()[7], 0);
    s.append(nullptr);
    EXPECT_EQ(s.length(), 14);

    // The counted form obeys the same rule.
    std::u16string more = u"\\Machin";
    // Lengths are in bytes and leave out the terminator: seven characters make 14.
    UNICODE_STRING counted{static_cast<USHORT>(more.size() * 2), static_cast<USHORT>(more.size() * 2),
                           more.data()};
    // One character plus seven fills all 8 and leaves no room for the terminator, so the append is
    // refused; after the empty assign below, the same seven fit.
    s.assign(u"X");
    s.appendString(&counted);
    EXPECT_EQ(textOf(s), u"X");
    s.assign(u"");
    s.appendString(&counted);
    EXPECT_EQ(textOf(s), u"\\Machin");
    s.appendString(nullptr);
    EXPECT_EQ(textOf(s), u"\\Machin");
    s.free();

    // Without a buffer nothing is appended and nothing crashes.
    KeUnicodeString none;
    none.append(u"text");
    none.assign(u"text");
    EXPECT_EQ(none.length(), 0);
    EXPECT_EQ(none.buffer(), nullptr);
}

TEST_F(UnicodeStringTest, AssignZeroesTheWholeBufferFirst) {
    KeUnicodeString s;
    s.allocate(32);
    s.assign(u"\\REGISTRY\\Machine\\System");
    s.assign(u"Check");
    EXPECT_EQ(textOf(s), u"Check");
    // Starts right after "Check" and runs to the end of the 36-character buffer, so nothing of the
    // longer path may remain.
    for (USHORT i = 5; i < s.capacity() / 2; ++i) ASSERT_EQ(s.buffer()[i], 0) << i;
    s.free();
}

TEST_F(UnicodeStringTest, DecimalAndHexAssignsWriteUpperCaseDigitsWithoutLeadingZeros) {
    const struct {
        ULONG value;
        const char16_t* decimal;
        const char16_t* hex;
    } cases[] = {
        {0, u"0", u"0"},
        {10, u"10", u"A"},
        {0x0A12, u"2578", u"A12"},
        {0xFFFFFFFF, u"4294967295", u"FFFFFFFF"},
    };
    KeUnicodeString s;
    s.allocate(16);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Longer than any of the numbers, so a numeric assign that left old characters behind
        // would be caught.
        s.assign(u"previous text!");
        s.assignDecimal(c.value);
        EXPECT_EQ(textOf(s), c.decimal);
        // Reads up to the terminator, whereas textOf() goes by the length; the two agree only if
        // both are right.
        EXPECT_EQ(std::u16string(s.buffer()), c.decimal);  // terminated
        s.assignHex(c.value);
        EXPECT_EQ(textOf(s), c.hex);
        EXPECT_EQ(std::u16string(s.buffer()), c.hex);
    }
    s.free();
}

}  // namespace
