// The bounded descriptor reader.
#include <gtest/gtest.h>

#include "common/descriptor_reader.h"

namespace {

TEST(DescriptorReader, ReadsLittleEndianAndStopsAtTheEnd) {
    const uint8_t bytes[] = {0x12, 0x34, 0x56};
    DescriptorReader r(bytes, 3);
    EXPECT_EQ(r.peek(2), 0x56);
    EXPECT_EQ(r.peek(3), 0);
    EXPECT_EQ(r.readWord(), 0x3412);
    EXPECT_EQ(r.remaining(), 1u);
    EXPECT_EQ(r.readWord(), 0x0056);  // the missing high byte reads as 0
    EXPECT_EQ(r.position(), 3u);
    EXPECT_EQ(r.readByte(), 0);
    EXPECT_EQ(r.position(), 3u);
}

TEST(DescriptorReader, SkipAndReadClampToTheLength) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    DescriptorReader r(bytes, 5);
    r.skip(2);
    uint8_t out[8] = {};
    EXPECT_EQ(r.read(out, 8), 3u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(out[3], 0);
    r.reset(bytes, 5);
    r.skip(0xFFFFFFFF);
    EXPECT_EQ(r.position(), 5u);
    EXPECT_EQ(r.peek(0xFFFFFFFF), 0);
    r.reset(bytes, 5);
    EXPECT_EQ(r.read(nullptr, 2), 0u);
    EXPECT_EQ(r.position(), 0u);
    r.skipToEnd();
    EXPECT_EQ(r.remaining(), 0u);
}

// The boundary: asking for one byte more than remains gives what remains and
// nothing of the byte behind the reader's length, and no read, skip or peek
// moves the position past the length.
TEST(DescriptorReader, OneByteMoreThanRemainsStopsAtTheLength) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 0xEE};  // 0xEE lies behind the reader
    DescriptorReader r(bytes, 5);
    r.skip(2);
    uint8_t out[5] = {0, 0, 0, 0x55, 0x55};
    EXPECT_EQ(r.read(out, r.remaining() + 1), 3u);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(out[3], 0x55);
    EXPECT_EQ(r.position(), r.length());
    EXPECT_EQ(r.read(out, 1), 0u);
    EXPECT_EQ(r.readByte(), 0);
    EXPECT_EQ(r.readWord(), 0);
    EXPECT_EQ(r.position(), 5u);

    r.reset(bytes, 5);
    r.skip(4);
    EXPECT_EQ(r.peek(0), 5);
    EXPECT_EQ(r.peek(1), 0);  // not the 0xEE behind the length
    r.skip(2);                // one more than remains
    EXPECT_EQ(r.position(), 5u);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(DescriptorReader, NullDataIsEmpty) {
    DescriptorReader r(nullptr, 100);
    EXPECT_EQ(r.length(), 0u);
    EXPECT_EQ(r.remaining(), 0u);
    uint8_t out[2] = {9, 9};
    EXPECT_EQ(r.read(out, 2), 0u);
    EXPECT_EQ(out[0], 9);
    const uint8_t bytes[] = {7};
    r.reset(bytes, 1);
    r.clear();
    EXPECT_EQ(r.data(), nullptr);
    EXPECT_EQ(r.readByte(), 0);
}

}  // namespace
