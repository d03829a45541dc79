// The patchable ASIO driver name: resolution of the 32-character field, the
// image's own unpatched area, and the byte routines behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/asio_driver_name.h"

namespace {

// Pads a short head with dashes to the full 32 bytes. Callers that need an embedded zero byte pass
// a std::string with an explicit length, since a plain literal would stop at the zero: "Hello\0"
// with length 6 becomes Hello, one zero byte and 26 dashes.
std::string field32(const std::string& head) {
    std::string f = head;
    f.resize(32, '-');
    return f;
}

struct NameCase {
    const char* what;
    std::string field;     // exactly 32 bytes
    std::string expected;  // the resolved 8-bit name
};

TEST(AsioDriverNameTest, ResolvesEveryKindOfField) {
    const std::string builtIn = kBuiltInAsioDriverName;
    const NameCase cases[] = {
        {"unpatched", std::string(32, '-'), builtIn},
        {"32 non-dash characters are cut at 31", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
        {"31 dashes and a non-dash 32nd is unpatched", std::string(31, '-') + "X", builtIn},
        {"a non-dash 31st character is a patch", std::string(30, '-') + "XY", std::string(30, '-') + "X"},
        {"5 characters and a zero byte", field32(std::string("Hello\0", 6)), "Hello"},
        {"Latin-1 bytes", field32(std::string("Caf\xE9\0", 5)), "Caf\xE9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.field.size(), 32u);
        char name[33];
        char16_t wide[32];
        // The 0x55 fill makes a byte or unit that the routine leaves unwritten show up in the
        // checks of the terminator and of the 32 wide units.
        memset(name, 0x55, sizeof name);
        memset(wide, 0x55, sizeof wide);
        resolveAsioDriverName(c.field.data(), name, wide);
        // The std::string constructor stops at the first zero, so dashes left behind a short name
        // do not take part in the comparison.
        EXPECT_EQ(std::string(name), c.expected);
        EXPECT_EQ(name[31], 0);
        // The 16-bit copy is each of the 32 bytes zero-extended, so it reads
        // as the same characters and ends where the 8-bit name ends.
        for (int i = 0; i < 32; ++i) EXPECT_EQ(wide[i], static_cast<unsigned char>(name[i])) << "unit " << i;
        // Widening goes through unsigned char because a signed char holding 0xE9 would be
        // sign-extended to 0xFFE9 instead of 0x00E9.
        std::u16string latin1;
        for (unsigned char ch : c.expected) latin1 += static_cast<char16_t>(ch);
        EXPECT_EQ(std::u16string(wide), latin1);
    }
}

TEST(AsioDriverNameTest, UnpatchedFieldKeepsItsDashesAfterTheBuiltInName) {
    const std::string field(32, '-');
    char name[33];
    char16_t wide[32];
    resolveAsioDriverName(field.data(), name, wide);
    const size_t n = strlen(kBuiltInAsioDriverName);
    // The built-in name has 20 characters, so the zero lands at byte 20 and the loop below checks
    // the dashes in bytes 21 to 30.
    ASSERT_LT(n, 31u);
    EXPECT_EQ(name[n], 0);
    for (size_t i = n + 1; i < 31; ++i) {
        EXPECT_EQ(name[i], '-') << "byte " << i;
        EXPECT_EQ(wide[i], u'-') << "unit " << i;
    }
    EXPECT_EQ(wide[31], 0);
}

TEST(AsioDriverNameTest, UnpatchedImageAnswersTheBuiltInNameInBothWidths) {
    EXPECT_STREQ(getAsioDriverName(), "Rotaline ASIO Driver");
    EXPECT_EQ(std::u16string(getAsioDriverNameW()), u"Rotaline ASIO Driver");
    // Static buffers, resolved once.
    EXPECT_EQ(getAsioDriverName(), getAsioDriverName());
    // Comparing the pointers, not the text, is what shows that both calls return the same buffer.
    EXPECT_EQ(getAsioDriverNameW(), getAsioDriverNameW());
}

TEST(AsioDriverNameTest, AreaIsTheFieldBetweenTheTwoMarkers) {
    const char* area = asioNameArea();
    // 18 marker bytes, 32 field bytes and 18 marker bytes make 68. A zero byte inside the area
    // would make strlen stop early.
    ASSERT_EQ(strlen(area), 68u);
    EXPECT_EQ(std::string(area, 18), "#$LUASIONAMESTRT$#");
    EXPECT_EQ(std::string(area + 18, 32), std::string(32, '-'));
    EXPECT_EQ(std::string(area + 50, 18), "#$LUASIONAMESTOP$#");
    EXPECT_STREQ(kAsioNameStartMarker, "#$LUASIONAMESTRT$#");
    EXPECT_STREQ(kAsioNameStopMarker, "#$LUASIONAMESTOP$#");
    EXPECT_EQ(kAsioNameFieldLength, 32u);
    // Resolving the image's field gives what the getters answer.
    char name[33];
    char16_t wide[32];
    resolveAsioDriverName(area + 18, name, wide);
    EXPECT_STREQ(name, getAsioDriverName());
    // Compares all 32 units, including those behind the terminator, which a string comparison
    // would ignore.
    EXPECT_EQ(memcmp(wide, getAsioDriverNameW(), sizeof wide), 0);
}

TEST(AsioDriverNameTest, ByteRoutinesDoNothingForCountsOfZeroOrLess) {
    char dst[4] = {'a', 'b', 'c', 'd'};
    // The count is signed. Turned into an unsigned size, -1 would run far past the four bytes of
    // dst. With nothing to compare, equalBytes answers true even for different strings.
    for (long n : {0L, -1L, -100L}) {
        copyBytes(dst, "WXYZ", n);
        EXPECT_EQ(std::string(dst, 4), "abcd") << n;
        EXPECT_TRUE(equalBytes("abc", "xyz", n)) << n;
    }
    copyBytes(dst, "WX", 2);
    EXPECT_EQ(std::string(dst, 4), "WXcd");
    // The strings differ in their fourth byte, so the count alone decides the answer.
    EXPECT_TRUE(equalBytes("abcX", "abcY", 3));
    EXPECT_FALSE(equalBytes("abcX", "abcY", 4));
    EXPECT_EQ(stringLength(""), 0u);
    EXPECT_EQ(stringLength("Rota\0line"), 4u);
}

}  // namespace
