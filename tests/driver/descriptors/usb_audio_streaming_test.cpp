// Format Type I copies: the accessors, their bounds, the builder and the
// summary with its product rate lists.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/descriptors/usb_audio_streaming.h"

namespace {

// Parses one descriptor and hands back the object even when the parse refuses it, so tests can
// check the accessors on any bytes. The bytes are often a temporary that is gone before the
// accessors run, so the object has to hold its own copy. The reader's final position goes to
// consumed when the caller asks for it.
std::unique_ptr<USBAudioStreaming> parsed(const std::vector<uint8_t>& bytes, uint32_t* consumed = nullptr) {
    auto d = std::make_unique<USBAudioStreaming>();
    DescriptorReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    d->parse(reader);
    if (consumed) *consumed = reader.position();
    return d;
}

TEST(UsbAudioStreaming, BuilderWritesAFormatTypeIDescriptor) {
    USBAudioStreaming d;
    d.buildFormatTypeI(2, 24);
    EXPECT_TRUE(d.addRates(USBAudioStreaming::kRate44100 | USBAudioStreaming::kRate48000));
    // The length is 8 header bytes plus 3 for each of the two rates, 14 in all. Rates are stored
    // low byte first: 44100 is 0x00AC44, written as 44 AC 00.
    const std::vector<uint8_t> expected = {14, 0x24, 0x02, 0x01, 2, 3, 24, 2, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(d.bytes(), d.bytes() + 14), expected);
    EXPECT_EQ(d.bytes()[14], 0);
    EXPECT_EQ(d.rateCount(), 2u);
    EXPECT_EQ(d.rateAt(1), 48000u);
    EXPECT_FALSE(d.isContinuous());
}

TEST(UsbAudioStreaming, SubframeSizeFollowsTheResolution) {
    // Bits are rounded up to whole bytes, so 12 needs 2 and 20 needs 3. Above 32 bits the subframe
    // size is 0, while the resolution still reads back as given.
    const std::pair<uint8_t, uint8_t> cases[] = {{8, 1}, {12, 2}, {16, 2}, {20, 3}, {24, 3}, {32, 4}, {33, 0}};
    for (auto [bits, subframe] : cases) {
        USBAudioStreaming d;
        d.buildFormatTypeI(1, bits);
        EXPECT_EQ(d.subframeSize(), subframe) << int(bits);
        EXPECT_EQ(d.bitResolution(), bits);
        // No rate has been added, so the rate count byte is still 0, which marks a continuous
        // range.
        EXPECT_TRUE(d.isContinuous());
    }
}

TEST(UsbAudioStreaming, AddRatesInFlagOrder) {
    USBAudioStreaming d;
    d.buildFormatTypeI(2, 24);
    // 0x1FF sets the nine lowest flags, one for each rate below, and the length grows to 8 + 9 * 3
    // = 35.
    EXPECT_TRUE(d.addRates(0x1FF));
    const uint32_t expected[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    ASSERT_EQ(d.rateCount(), 9u);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(d.rateAt(i), expected[i]);
    EXPECT_EQ(d.length(), 8 + 27);
}

TEST(UsbAudioStreaming, AddDiscreteRateRefusesToWritePastTheDescriptor) {
    USBAudioStreaming d;
    d.buildFormatTypeI(2, 16);
    // The loop ends at the first refusal. After 82 rates the length is 8 + 82 * 3 = 254, and one
    // more would need 257, which the one-byte length field can't hold. The refused call must leave
    // the length and the count as they were.
    int added = 0;
    while (d.addDiscreteRate(44100 + added)) ++added;
    EXPECT_EQ(added, (255 - 8) / 3);
    EXPECT_EQ(d.length(), 8 + 3 * added);
    EXPECT_EQ(d.rateCount(), static_cast<uint32_t>(added));
    EXPECT_EQ(d.rateAt(added - 1), static_cast<uint32_t>(44100 + added - 1));

    USBAudioStreaming empty;  // not a Format Type I header
    EXPECT_FALSE(empty.addDiscreteRate(48000));
    EXPECT_EQ(empty.length(), 0);
}

TEST(UsbAudioStreaming, RateCountIsBoundedByTheLength) {
    // bSamFreqType 200 in a 14-byte descriptor.
    auto d = parsed({14, 0x24, 0x02, 0x01, 2, 2, 16, 200, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00});
    // The 6 bytes after the header hold two rates whatever the count byte claims, and an index
    // past them answers 0.
    EXPECT_EQ(d->rateCount(), 2u);
    EXPECT_EQ(d->rateAt(2), 0u);
    d->clearRate(5);  // out of range: nothing
    // Clearing zeroes the entry in place and doesn't close the gap, so 48000 stays at index 1.
    d->clearRate(0);
    EXPECT_EQ(d->rateAt(0), 0u);
    EXPECT_EQ(d->rateAt(1), 48000u);
}

TEST(UsbAudioStreaming, ContinuousRangeNeedsItsBytes) {
    // The bounds are three bytes each, low byte first: 40 1F 00 is 8000 and 00 77 01 is 96000.
    // They aren't a discrete list, so rateAt answers 0.
    auto full = parsed({14, 0x24, 0x02, 0x01, 2, 3, 24, 0, 0x40, 0x1F, 0, 0x00, 0x77, 0x01});
    EXPECT_TRUE(full->isContinuous());
    EXPECT_EQ(full->lowerRate(), 8000u);
    EXPECT_EQ(full->upperRate(), 96000u);
    EXPECT_EQ(full->rateAt(0), 0u);
    // Eleven bytes end right after the lower bound, so the upper one answers 0 instead of being
    // read from beyond the descriptor.
    auto cut = parsed({11, 0x24, 0x02, 0x01, 2, 3, 24, 0, 0x40, 0x1F, 0});
    EXPECT_EQ(cut->lowerRate(), 8000u);
    EXPECT_EQ(cut->upperRate(), 0u);
}

TEST(UsbAudioStreaming, AccessorsAnswerZeroUnlessFormatTypeI) {
    auto general = parsed({7, 0x24, 0x01, 1, 1, 0x01, 0x00});
    EXPECT_FALSE(general->isFormatTypeI());
    EXPECT_EQ(general->channels(), 0);
    EXPECT_EQ(general->bitResolution(), 0);
    EXPECT_EQ(general->rateCount(), 0u);
    // A rate count of 0 isn't enough to be continuous; the descriptor must also be Format Type I.
    EXPECT_FALSE(general->isContinuous());
    // The subtype is the right one here, but the format type byte is 2.
    auto typeII = parsed({9, 0x24, 0x02, 0x02, 0x80, 0, 0, 0, 0});
    EXPECT_FALSE(typeII->isFormatTypeI());
}

TEST(UsbAudioStreaming, ParseConsumesTheDescriptorOrAtLeastOneByte) {
    uint32_t consumed = 0;
    std::vector<uint8_t> longest(255, 0x11);
    longest[0] = 255;
    longest[1] = 0x24;
    // This byte lies beyond the stated length, so it must be neither consumed nor copied.
    longest.push_back(0x99);
    auto d = parsed(longest, &consumed);
    EXPECT_EQ(consumed, 255u);
    EXPECT_EQ(d->bytes()[254], 0x11);
    EXPECT_EQ(d->bytes()[255], 0);
    // A stated length of 0 would leave the reader where it is, and a loop over descriptors would
    // never end. One byte is consumed to keep it moving.
    parsed({0, 0x24, 0, 0}, &consumed);
    EXPECT_EQ(consumed, 1u);
    USBAudioStreaming other;
    // An endpoint descriptor has another type, so it is refused with the reader left in front of
    // it.
    const std::vector<uint8_t> endpoint = {7, 0x05, 1, 1, 0, 1, 1};
    DescriptorReader reader(endpoint.data(), 7);
    EXPECT_FALSE(other.parse(reader));
    EXPECT_EQ(reader.position(), 0u);
}

TEST(UsbAudioStreaming, SummaryListsAtMostSixteenRates) {
    USBAudioStreaming d;
    d.buildFormatTypeI(4, 24);
    // All twenty rates fit the descriptor, but the summary takes the first sixteen, ending at 8000
    // + 15.
    for (uint32_t i = 0; i < 20; ++i) d.addDiscreteRate(8000 + i);
    FormatSummary s;
    d.summarize(s, RKDeviceId{0x1234, 0x5678, 1});
    EXPECT_EQ(s.bitResolution, 24);
    EXPECT_EQ(s.channels, 4);
    EXPECT_EQ(s.continuous, 0);
    EXPECT_EQ(s.rateCount, 16);
    EXPECT_EQ(s.rates[15], 8015u);
    EXPECT_EQ(s.lowerRate, 0u);
}

TEST(UsbAudioStreaming, TwoProductsSummarizeFixedRateLists) {
    USBAudioStreaming d;
    d.buildFormatTypeI(2, 16);
    // The descriptor lists 96000 alone. The first two ids get fixed lists in its place, and the
    // third, a different product, gets the descriptor's own rate. The same summary is reused, so
    // each call has to replace the earlier count.
    d.addRates(USBAudioStreaming::kRate96000);
    const RKDeviceId v16{PROD_V16_P01.vendorId, PROD_V16_P01.productId, 0x0777};
    const RKDeviceId dockit{PROD_V26_DOCKIT.vendorId, PROD_V26_DOCKIT.productId, 0x0001};
    FormatSummary s;
    d.summarize(s, v16);
    ASSERT_EQ(s.rateCount, 3);
    EXPECT_EQ(s.rates[0], 32000u);
    EXPECT_EQ(s.rates[2], 48000u);
    d.summarize(s, dockit);
    ASSERT_EQ(s.rateCount, 2);
    EXPECT_EQ(s.rates[0], 44100u);
    EXPECT_EQ(s.rates[1], 48000u);
    d.summarize(s, RKDeviceId{PROD_V16_P02.vendorId, PROD_V16_P02.productId, 0});
    ASSERT_EQ(s.rateCount, 1);
    EXPECT_EQ(s.rates[0], 96000u);
}

TEST(UsbAudioStreaming, SetChannelsWritesTheCount) {
    USBAudioStreaming d;
    d.buildFormatTypeI(2, 16);
    d.setChannels(8);
    EXPECT_EQ(d.channels(), 8);
}

}  // namespace
