// formatText: bounded by the caller's buffer size.
#include <gtest/gtest.h>

#include "asio/format_text.h"

namespace {

TEST(FormatTextTest, FormatsAndCutsAtTheBuffer) {
    char buffer[8];
    EXPECT_EQ(formatText(buffer, sizeof buffer, "%s_%d", "ab", 12), 5);
    EXPECT_STREQ(buffer, "ab_12");
    // The result counts the characters kept, without the terminator: ten into eight bytes gives 7.
    EXPECT_EQ(formatText(buffer, sizeof buffer, "%s", "0123456789"), 7);
    EXPECT_STREQ(buffer, "0123456");
    // With size 0 not even a terminator may be written, so this byte must survive.
    buffer[0] = 'k';
    EXPECT_EQ(formatText(buffer, 0, "%s", "x"), 0);
    EXPECT_EQ(buffer[0], 'k');
    EXPECT_EQ(formatText(buffer, 1, "%s", "x"), 0);
    EXPECT_STREQ(buffer, "");
}

}  // namespace
