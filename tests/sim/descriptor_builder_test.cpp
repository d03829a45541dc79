// The descriptor-set writer: the fields it fills in and the ones a test states.
#include <gtest/gtest.h>

#include "sim/descriptor_builder.h"

namespace {

using sim::DescriptorBuilder;

// Builds USB configuration descriptor sets through chained calls and checks the resulting bytes at
// fixed offsets. The configuration descriptor takes the first 9 bytes and the others follow in
// call order. Counts and lengths are worked out by the build unless the test stated its own.
TEST(DescriptorBuilder, FillsCountsAndTotals) {
    DescriptorBuilder b(2, 0x80, 100);
    b.interface(0, 0, 1, 1).acHeader({1}).inputTerminal(1, 0x0101, 2).outputTerminal(3, 0x0301, 1);
    b.interface(1, 0, 1, 2);
    b.interface(1, 1, 1, 2).asGeneral(1).formatTypeI(2, 16, {44100, 48000});
    b.audioEndpoint(0x01, 0x05, 196, 1, 0, 0x81).classEndpoint(0x01).audioEndpoint(0x81, 0x11, 3, 1, 3);
    b.interface(2, 0, 1, 3).msHeader().midiInJack(1, 1).midiOutJack(1, 2, 1);
    b.audioEndpoint(0x02, 0x02, 64, 0).midiClassEndpoint({1});
    const std::vector<uint8_t> bytes = b.build();
    EXPECT_EQ(bytes[0], 9);
    EXPECT_EQ(bytes[1], 0x02);
    EXPECT_EQ(bytes[2] | (bytes[3] << 8), static_cast<int>(bytes.size()));
    // Four interface descriptors are written, but the two alternates of interface 1 count once.
    EXPECT_EQ(bytes[4], 3);  // interfaces 0, 1 and 2
    EXPECT_EQ(bytes[5], 2);
    EXPECT_EQ(bytes[8], 100);
    // Interface 0 and its audio-control header: 9 + 9 bytes in.
    EXPECT_EQ(bytes[9 + 4], 0);
    // The total spans the header with one interface number (9), the input terminal (12) and the
    // output terminal (9), so 30.
    EXPECT_EQ(bytes[18 + 5] | (bytes[18 + 6] << 8), 9 + 12 + 9);
    // Alternate 1 of interface 1 counts its two endpoints.
    size_t at = 0;
    int interfaces = 0;
    // Each descriptor starts with its own length, which leads to the next; the third interface
    // descriptor is alternate 1 of interface 1.
    for (; at < bytes.size(); at += bytes[at]) {
        if (bytes[at + 1] == 0x04 && ++interfaces == 3) break;
    }
    ASSERT_LT(at, bytes.size());
    EXPECT_EQ(bytes[at + 3], 1);
    EXPECT_EQ(bytes[at + 4], 2);
}

TEST(DescriptorBuilder, FormatTypeIBytes) {
    DescriptorBuilder b;
    b.formatTypeI(2, 24, {44100}).formatTypeIContinuous(1, 16, 8000, 48000);
    const std::vector<uint8_t> bytes = b.build();
    // One rate gives 8 + 3 = 11 bytes, and 44100 is 0xAC44, low byte first. The continuous form
    // has a rate count of 0 followed by the lowest and highest rate, 8 + 6 = 14 bytes.
    const std::vector<uint8_t> discrete = {11, 0x24, 0x02, 0x01, 2, 3, 24, 1, 0x44, 0xAC, 0x00};
    const std::vector<uint8_t> continuous = {14, 0x24, 0x02, 0x01, 1, 2, 16, 0, 0x40, 0x1F, 0x00, 0x80, 0xBB, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 9, bytes.begin() + 20), discrete);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.end()), continuous);
}

TEST(DescriptorBuilder, StatedValuesWin) {
    DescriptorBuilder b;
    // Only one endpoint follows, yet the stated 200 must survive the build.
    b.interface(0, 0, 0xFF, 0).statedEndpoints(200).endpoint(0x81, 0x02, 64, 0);
    b.statedTotalLength(0x1234).statedNumInterfaces(9);
    const std::vector<uint8_t> bytes = b.build();
    EXPECT_EQ(bytes[2], 0x34);
    EXPECT_EQ(bytes[3], 0x12);
    EXPECT_EQ(bytes[4], 9);
    EXPECT_EQ(bytes[9 + 4], 200);
}

}  // namespace
