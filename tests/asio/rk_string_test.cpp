// RKString: construction, assignment, growth and formatting, as a table of
// operations and the text, length and capacity they leave.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "asio/rk_string.h"

namespace {

// Each row works on a string that already holds text, so it shows both the new value and what
// becomes of the old buffer.
struct Case {
    const char* name;
    std::function<void(RKString&)> build;  // applied to a fresh RKString("abc")
    std::string text;
    int32_t length;
    int32_t capacity;  // -1: not checked
};

TEST(RKStringTest, OperationsLeaveTheTextLengthAndCapacityTheyShould) {
    // Capacity 36 is what "abc" starts with: length 3 plus 33. Rows that still expect 36 therefore
    // show that the operation did not resize the buffer, while assigning 40 characters gives 40 +
    // 33 = 73.
    const Case cases[] = {
        {"copy of abc", [](RKString&) {}, "abc", 3, 36},
        {"assign null", [](RKString& s) { s.assign(nullptr); }, "", 0, 36},
        {"assign longer grows to length + 33", [](RKString& s) { s.assign(std::string(40, 'x').c_str()); },
         std::string(40, 'x'), 40, 73},
        {"assign shorter keeps the buffer", [](RKString& s) { s.assign("z"); }, "z", 1, 36},
        {"assign own tail", [](RKString& s) { s.assign(s.c_str() + 1); }, "bc", 2, 36},
        {"copyFrom", [](RKString& s) { s.copyFrom(RKString("other")); }, "other", 5, 36},
        {"append within capacity", [](RKString& s) { s.append("de"); }, "abcde", 5, 36},
        {"append null changes nothing", [](RKString& s) { s.append(nullptr); }, "abc", 3, 36},
        // 3 + 33 = 36 reaches the capacity: reserve(36 + 2) gives 39 = length + new length + 3.
        {"append reaching the capacity grows it", [](RKString& s) { s.append(std::string(33, 'y').c_str()); },
         "abc" + std::string(33, 'y'), 36, 39},
        {"append of itself", [](RKString& s) {
             // Twenty characters fit in the 36 bytes, so this step does not grow the buffer. The
             // append then needs room for 40 and grows to 20 + 20 + 3 = 43 while its argument
             // points into the string's own text, which must survive the growth.
             s.assign(std::string(20, 'q').c_str());
             s.append(s.c_str());
         },
         std::string(40, 'q'), 40, 43},
        {"reserve keeps the text", [](RKString& s) { s.reserve(100); }, "abc", 3, 101},
        {"reserve below the capacity does nothing", [](RKString& s) { s.reserve(10); }, "abc", 3, 36},
        {"reserve negative", [](RKString& s) { s.reserve(-5); }, "abc", 3, 36},
        {"setLength pads with spaces", [](RKString& s) { s.setLength(6); }, "abc   ", 6, 36},
        {"setLength cuts", [](RKString& s) { s.setLength(1); }, "a", 1, 36},
        {"setLength 0 keeps the buffer", [](RKString& s) { s.setLength(0); }, "", 0, 36},
        {"setLength negative", [](RKString& s) { s.setLength(-3); }, "", 0, 36},
        {"setLength beyond the capacity", [](RKString& s) { s.setLength(50); }, "abc" + std::string(47, ' '),
         50, -1},
        {"toUpper", [](RKString& s) {
             // The digit and the capital must come through unchanged, so only "a" and "z" differ
             // afterwards.
             s.assign("aB1z");
             s.toUpper();
         },
         "AB1Z", 4, 36},
        {"clear gives a fresh 33-byte buffer", [](RKString& s) { s.clear(); }, "", 0, 33},
        {"format", [](RKString& s) { s.format("RKDeviceMutex_%d", 12); }, "RKDeviceMutex_12", 16, 36},
        {"format is bounded by its work buffer", [](RKString& s) { s.format("%s", std::string(5000, 'w').c_str()); },
         std::string(2047, 'w'), 2047, -1},
    };
    for (const Case& c : cases) {
        RKString s(RKString("abc"));
        c.build(s);
        // The right side is a std::string, so this compares characters and not pointers.
        EXPECT_EQ(s.c_str(), c.text) << c.name;
        EXPECT_EQ(s.length(), c.length) << c.name;
        EXPECT_EQ(s.isEmpty(), c.length == 0) << c.name;
        // Rows with -1 leave the amount of growth open and rely on the check below alone.
        if (c.capacity >= 0) {
            EXPECT_EQ(s.capacity(), c.capacity) << c.name;
        }
        // Capacity counts the terminating zero, so it must exceed the length and not merely equal
        // it. This also covers the rows whose capacity is not given.
        EXPECT_GT(s.capacity(), s.length()) << c.name;
    }
}

TEST(RKStringTest, ConstructorsGiveTheEmptyStringForNullAndFillsOfZeroBytes) {
    RKString empty;
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(empty.capacity(), 33);
    RKString null(nullptr);
    EXPECT_EQ(null.length(), 0);
    EXPECT_EQ(null.capacity(), 33);
    // Four characters plus 33 give the 37 expected below.
    RKString fill('x', 4);
    EXPECT_STREQ(fill.c_str(), "xxxx");
    EXPECT_EQ(fill.capacity(), 37);
    RKString zeros('\0', 10);  // length 0, but the buffer of n + 33
    EXPECT_EQ(zeros.length(), 0);
    EXPECT_EQ(zeros.capacity(), 43);
    // A negative count behaves like zero: the capacity is 33, not 33 - 2 = 31.
    RKString none('x', -2);
    EXPECT_EQ(none.length(), 0);
    EXPECT_EQ(none.capacity(), 33);
}

TEST(RKStringTest, CompareIsByteWiseAndZeroAgainstWhatIsNoString) {
    RKString a("abc"), b("abd"), a2("abc");
    // An object that is no string compares as 0, just like a null pointer, so a result of 0 alone
    // does not prove equal text.
    RKObject plain;
    EXPECT_EQ(a.compare(&b), -1);
    EXPECT_EQ(b.compare(&a), 1);
    EXPECT_EQ(a.compare(&a2), 0);
    EXPECT_EQ(a.compare(&plain), 0);
    EXPECT_EQ(a.compare(nullptr), 0);
    // Where char is signed, this byte would be -23 and sort below "a" (97); compared as unsigned
    // it is 233.
    RKString high("\xE9");  // byte-wise: above every ASCII text
    EXPECT_EQ(high.compare(&a), 1);
}

}  // namespace
