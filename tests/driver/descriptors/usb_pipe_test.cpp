// Endpoint parsing: packet sizes, the bInterval rule, class-specific
// endpoint descriptors and where the reader stands afterwards.
#include <gtest/gtest.h>

#include <vector>

#include "driver/descriptors/usb_pipe.h"
#include "platform/kernel/pool.h"

namespace {

// One wMaxPacketSize value and the two numbers it splits into: the bytes per transaction and the
// transactions per microframe.
struct PipeCase {
    uint16_t raw;
    uint16_t maxPacket;
    uint16_t transactions;
};
class PacketSizeTest : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PacketSizeTest, SplitsWMaxPacketSize) {
    const PipeCase& c = GetParam();
    // A seven-byte bulk OUT endpoint with wMaxPacketSize stored low byte first, as USB descriptors
    // are.
    const std::vector<uint8_t> d = {7, 5, 0x01, 0x02, static_cast<uint8_t>(c.raw & 0xFF),
                                    static_cast<uint8_t>(c.raw >> 8), 0};
    DescriptorReader reader(d.data(), static_cast<uint32_t>(d.size()));
    // A pipe can be parsed without an owning setting, so null is enough here.
    USBPipe pipe(nullptr);
    ASSERT_TRUE(pipe.parse(reader));
    EXPECT_EQ(pipe.rawMaxPacketSize(), c.raw);
    EXPECT_EQ(pipe.maxPacketSize(), c.maxPacket);
    EXPECT_EQ(pipe.transactions(), c.transactions);
}

// Bits 0 to 10 are the size, and bits 11 and 12 count the additional transactions. 0x1400 is 0x400
// with the two bits at 2, giving 1024 bytes and 3 transactions. With the bits at 3, as in 0x1800
// and 0xFFFF, the count is held at 3, and the bits above 12 are ignored.
INSTANTIATE_TEST_SUITE_P(Values, PacketSizeTest,
                         ::testing::Values(PipeCase{0x0003, 3, 1}, PipeCase{0x00C0, 192, 1},
                                           PipeCase{0x0400, 1024, 1}, PipeCase{0x0800, 0, 2},
                                           PipeCase{0x0C00, 1024, 2}, PipeCase{0x1400, 1024, 3},
                                           PipeCase{0x1800, 0, 3}, PipeCase{0xFFFF, 0x7FF, 3}));

struct IntervalCase {
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacket;
    uint8_t interval;
    bool accepted;
};
class IntervalTest : public ::testing::TestWithParam<IntervalCase> {};

// An isochronous data pipe is refused unless bInterval is 1 or 4. The rule leaves out bulk pipes,
// feedback pipes and isochronous pipes of up to 32 bytes, so 33 bytes with interval 3 fails while
// 32 bytes with interval 8 passes.
TEST_P(IntervalTest, IsochronousDataNeedsIntervalOneOrFour) {
    const IntervalCase& c = GetParam();
    const std::vector<uint8_t> d = {9, 5, c.address, c.attributes, static_cast<uint8_t>(c.maxPacket & 0xFF),
                                    static_cast<uint8_t>(c.maxPacket >> 8), c.interval, 0, 0};
    DescriptorReader reader(d.data(), static_cast<uint32_t>(d.size()));
    USBPipe pipe(nullptr);
    EXPECT_EQ(pipe.parse(reader), c.accepted);
    // The reader has moved past the endpoint even when the pipe is refused, so a caller can go on
    // with the next descriptor.
    EXPECT_EQ(reader.position(), 9u);
}

INSTANTIATE_TEST_SUITE_P(Cases, IntervalTest,
                         ::testing::Values(IntervalCase{0x81, 0x05, 192, 2, false},  // audio data
                                           IntervalCase{0x81, 0x05, 192, 1, true},
                                           IntervalCase{0x01, 0x09, 192, 4, true},
                                           IntervalCase{0x01, 0x09, 33, 3, false},
                                           IntervalCase{0x81, 0x11, 3, 2, true},  // feedback
                                           IntervalCase{0x01, 0x05, 32, 8, true},  // keep-alive sized
                                           IntervalCase{0x82, 0x02, 512, 0, true}));  // bulk

TEST(UsbPipe, ReadsTheClassSpecificEndpointAfterANineByteOne) {
    // Attributes 0x0D are transfer type 1, isochronous, with 3 in bits 2 and 3, synchronous. The
    // size 0x0120 is 288 bytes, well above the 32 that a data pipe must exceed.
    const std::vector<uint8_t> d = {9, 5, 0x83, 0x0D, 0x20, 0x01, 1, 5, 0x84,  // endpoint
                                    7, 0x25, 0x01, 0x81, 2, 0x34, 0x12,        // class-specific
                                    9, 4, 1, 0, 0, 1, 2, 0, 0};                // next interface
    DescriptorReader reader(d.data(), static_cast<uint32_t>(d.size()));
    USBPipe pipe(nullptr);
    ASSERT_TRUE(pipe.parse(reader));
    // Nine bytes of endpoint and seven of class-specific descriptor; the interface behind them is
    // left for the caller.
    EXPECT_EQ(reader.position(), 16u);
    EXPECT_EQ(pipe.address(), 0x83);
    EXPECT_EQ(pipe.endpointNumber(), 3);
    EXPECT_TRUE(pipe.isIn());
    EXPECT_EQ(pipe.syncType(), USBPipe::kSyncSynchronous);
    EXPECT_EQ(pipe.refresh(), 5);
    EXPECT_EQ(pipe.synchAddress(), 0x84);
    // The attribute byte is 0x81. Its top bit is reported by maxPacketsOnly() and removed here,
    // which leaves 1.
    EXPECT_EQ(pipe.classAttributes(), 1u);
    EXPECT_TRUE(pipe.maxPacketsOnly());
    EXPECT_EQ(pipe.lockDelayUnits(), 2);
    EXPECT_EQ(pipe.lockDelay(), 0x1234);
    EXPECT_TRUE(pipe.isIsoInData());
}

// A stated bLength for the class-specific endpoint descriptor, and what the parse makes of it.
struct ClassLengthCase {
    uint8_t length;
    uint32_t end;  // reader position after the parse
    uint16_t lockDelay;
};
class ClassEndpointLengthTest : public ::testing::TestWithParam<ClassLengthCase> {};

// The reader advances by the stated length, or by two bytes if that is less than a descriptor
// header. The lock delay is taken when the descriptor is long enough to hold both its bytes, and
// is otherwise 0.
TEST_P(ClassEndpointLengthTest, StandsAfterTheWholeDescriptor) {
    const ClassLengthCase& c = GetParam();
    std::vector<uint8_t> d = {9, 5, 0x01, 0x09, 0x20, 0x01, 1, 0, 0};
    std::vector<uint8_t> cs = {c.length, 0x25, 0x01, 0x01, 1, 0x22, 0x11};
    // Cuts the seven bytes short or pads them with 0xEE. The two header bytes stay even for length
    // 0, so that the parser can still recognise the type.
    cs.resize(c.length < 2 ? 2 : c.length, 0xEE);
    d.insert(d.end(), cs.begin(), cs.end());
    // An interface follows, so the end of the data is not what stops the reader.
    d.insert(d.end(), {9, 4, 1, 0, 0, 1, 2, 0, 0});
    DescriptorReader reader(d.data(), static_cast<uint32_t>(d.size()));
    USBPipe pipe(nullptr);
    ASSERT_TRUE(pipe.parse(reader));
    EXPECT_EQ(reader.position(), c.end);
    EXPECT_EQ(pipe.lockDelay(), c.lockDelay);
}

// Length 12 ends at 9 + 12 = 21, with the padding skipped. Length 6 ends at 15 and has lost the
// high byte of the lock delay, so the value is 0 rather than half read. Length 0 ends at 9 + 2 =
// 11.
INSTANTIATE_TEST_SUITE_P(Lengths, ClassEndpointLengthTest,
                         ::testing::Values(ClassLengthCase{7, 16, 0x1122}, ClassLengthCase{12, 21, 0x1122},
                                           ClassLengthCase{6, 15, 0}, ClassLengthCase{5, 14, 0},
                                           ClassLengthCase{3, 12, 0}, ClassLengthCase{0, 11, 0}));

// After a seven-byte endpoint the class-specific descriptor is not consumed: the reader stays at 7
// and the attributes stay 0, although the next descriptor holds 0x81. The pipe then counts as
// taking full packets.
TEST(UsbPipe, SevenByteEndpointIsMaxPacketsOnly) {
    const std::vector<uint8_t> d = {7, 5, 0x02, 0x02, 0x00, 0x02, 0, 7, 0x25, 0x01, 0x81, 0, 0, 0};
    DescriptorReader reader(d.data(), static_cast<uint32_t>(d.size()));
    USBPipe pipe(nullptr);
    ASSERT_TRUE(pipe.parse(reader));
    EXPECT_EQ(reader.position(), 7u);
    EXPECT_TRUE(pipe.maxPacketsOnly());
    EXPECT_EQ(pipe.classAttributes(), 0u);
    EXPECT_TRUE(pipe.isBulkOut());
    EXPECT_FALSE(pipe.isBulkIn());
}

TEST(UsbPipe, PredicatesByTypeDirectionAndSize) {
    struct Case {
        uint8_t address, attributes;
        uint16_t size;
        bool isoInData, isoOutData, keepAlive, interruptIn, interruptOut, bulkIn;
    };
    // The first two rows sit on either side of the data limit, 33 and 32 bytes. The 4-byte OUT
    // pipe is no data pipe either, but falls in the range from 4 to 4, whose ends are included.
    const Case cases[] = {
        {0x81, 0x05, 33, true, false, false, false, false, false},
        {0x81, 0x05, 32, false, false, false, false, false, false},
        {0x01, 0x05, 4, false, false, true, false, false, false},
        {0x01, 0x09, 200, false, true, false, false, false, false},
        {0x83, 0x03, 8, false, false, false, true, false, false},
        {0x03, 0x03, 8, false, false, false, false, true, false},
        {0x86, 0x02, 512, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> d = {7, 5, c.address, c.attributes, static_cast<uint8_t>(c.size & 0xFF),
                                        static_cast<uint8_t>(c.size >> 8), 1};
        DescriptorReader reader(d.data(), static_cast<uint32_t>(d.size()));
        USBPipe pipe(nullptr);
        ASSERT_TRUE(pipe.parse(reader));
        // The address is converted to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(::testing::Message() << "address " << int(c.address) << " size " << c.size);
        EXPECT_EQ(pipe.isIsoInData(), c.isoInData);
        EXPECT_EQ(pipe.isIsoOutData(), c.isoOutData);
        EXPECT_EQ(pipe.isIsoOutInRange(4, 4), c.keepAlive);
        EXPECT_EQ(pipe.isInterruptIn(), c.interruptIn);
        EXPECT_EQ(pipe.isInterruptOut(), c.interruptOut);
        EXPECT_EQ(pipe.isBulkIn(), c.bulkIn);
    }
}

TEST(UsbPipe, WrongLengthOrTypeFails) {
    // An endpoint has to be 7 or 9 bytes long. A length of 8 is refused, yet the reader still
    // skips all eight bytes.
    const std::vector<uint8_t> length8 = {8, 5, 0x01, 0x02, 0x40, 0, 0, 0, 7, 5};
    DescriptorReader reader(length8.data(), static_cast<uint32_t>(length8.size()));
    USBPipe pipe(nullptr);
    EXPECT_FALSE(pipe.parse(reader));
    EXPECT_EQ(reader.position(), 8u);
    const std::vector<uint8_t> length1 = {1, 5, 0x01};
    // The stated length of 1 is shorter than a header; the parse fails and the reader moves by
    // that one byte.
    reader.reset(length1.data(), 3);
    EXPECT_FALSE(pipe.parse(reader));
    EXPECT_EQ(reader.position(), 1u);
    const std::vector<uint8_t> wrongType = {7, 4, 0x01, 0x02, 0x40, 0, 0};
    reader.reset(wrongType.data(), 7);
    EXPECT_FALSE(pipe.parse(reader));
}

// USBPipe allocates from the counted pool, so new and delete move the count by one. It is compared
// with its earlier value because other allocations may be outstanding.
TEST(UsbPipe, IsCountedPool) {
    const size_t before = plat::poolOutstanding();
    auto* pipe = new USBPipe(nullptr);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(plat::poolOutstanding(), before + 1);
    delete pipe;
    EXPECT_EQ(plat::poolOutstanding(), before);
}

}  // namespace
