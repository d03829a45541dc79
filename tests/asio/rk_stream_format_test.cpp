// The stream-format choice on matrices written by hand: the rate codes and
// the bus budget, the scoring with its bonus and tie order, the budget, the
// remembered format and its validation, and the matrix built from a
// description record.
#include "asio/rk_stream_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/product_catalogue.h"

namespace {

// Renders all six fields, so comparing two texts compares whole formats. The order differs from
// the initialisers in this file, which give both channel counts before both resolutions: {48000,
// 8, 2, 24, 16, 0} reads "48000 in 8x24 out 2x16 config 0".
std::string text(const StreamFormat& f) {
    return std::to_string(f.Frequency) + " in " + std::to_string(f.InChannels) + "x" + std::to_string(f.InResolution) +
           " out " + std::to_string(f.OutChannels) + "x" + std::to_string(f.OutResolution) + " config " +
           std::to_string(f.uConfiguration);
}

TEST(StreamFormatTest, RateCodesAndTheBusBudget) {
    const uint32_t rates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    for (int code = 0; code < 7; ++code) {
        EXPECT_EQ(rateFromCode(code), rates[code]);
        EXPECT_EQ(codeFromRate(rates[code]), code);
    }
    // Neither lookup reports failure: a code outside 0 to 6 gives 44100, and a rate that matches
    // no entry exactly, even 48001, gives code 1. A caller that must refuse such a rate has to
    // test for it separately.
    for (int code : {-1, 7, 100}) EXPECT_EQ(rateFromCode(code), 44100u) << code;
    for (uint32_t rate : {0u, 8000u, 22050u, 384000u, 48001u}) EXPECT_EQ(codeFromRate(rate), 1) << rate;

    EXPECT_EQ(busBudgetPerMs(true), 24552u);
    EXPECT_EQ(busBudgetPerMs(false), 800u);
    // The cost is the frames per millisecond, rounded up, times the bytes per sample and the
    // channels: 44100 needs 45 frames, so 2 channels of 3 bytes take 270. Resolution is an index:
    // 0 takes 2 bytes, 1 and 2 take 3, and 3 takes 4. A code or index out of range costs the whole
    // budget of that bus speed, 800 or 24552. A valid cost is not capped, as 192 x 4 x 32 = 24576
    // shows.
    struct Case {
        int code, resolution;
        uint32_t channels;
        bool highSpeed;
        uint32_t bytes;
    } cases[] = {
        {1, 2, 2, false, 270},   {1, 2, 4, false, 540},     {0, 0, 1, false, 64},   {3, 1, 2, true, 534},
        {6, 3, 32, true, 24576}, {5, 2, 8, true, 4248},     {7, 2, 2, false, 800},  {-1, 2, 2, true, 24552},
        {2, 4, 2, true, 24552},  {2, -1, 2, false, 800},
    };
    for (const Case& c : cases)
        EXPECT_EQ(streamBytesPerMs(c.code, c.resolution, c.channels, c.highSpeed), c.bytes)
            << c.code << " " << c.resolution << " " << c.channels;
    // 2 + 2 channels of 24 bits at 44100 fit a full-speed bus, 4 + 4 do not.
    EXPECT_LE(2 * streamBytesPerMs(1, 2, 2, false), busBudgetPerMs(false));
    // Twice 540 is 1080 bytes against 800, while the pair above needs 540.
    EXPECT_GT(2 * streamBytesPerMs(1, 2, 4, false), busBudgetPerMs(false));
}

// A matrix of one or more configurations with the entries a case names.
struct Entry {
    bool output;
    uint32_t configuration;
    // Plain values, not matrix indices; matrixOf converts them. Channels count from 1.
    uint32_t rate, bits, channels;
};

struct ChoiceCase {
    const char* what;
    std::vector<Entry> entries;
    StreamFormat current;
    // kNone, with no channels either way, stands for no remembered format.
    StreamFormat remembered;
    bool highSpeed;
    uint32_t rate;
    const char* expected;  // null: nothing can be chosen
};

// Sets one cell per entry: 48000 with 24 bits and 2 channels becomes [2][2][1], as the last index
// is the channel count less one. Channels must therefore be 1 to 32. A rate without a code would
// land among the cells of 44100. Only ones are written, so the rest of the new matrix has to be
// clear already.
std::unique_ptr<RKFormatMatrix> matrixOf(const std::vector<Entry>& entries, uint32_t configurations) {
    auto m = makeFormatMatrix();
    m->configurations = configurations;
    for (const Entry& e : entries) {
        auto& side = e.output ? m->output[e.configuration] : m->input[e.configuration];
        side[codeFromRate(e.rate)][resolutionIndexFromBits(e.bits)][e.channels - 1] = 1;
    }
    return m;
}

constexpr bool kIn = false, kOut = true;
constexpr StreamFormat kNone = {};

TEST(StreamFormatTest, TheChoiceAmongTheMatrixCombinations) {
    const StreamFormat stereo24 = {48000, 2, 2, 24, 24, 0};
    // The full-speed case excludes more than its title says: 4 + 4 channels need 1080 bytes and 4
    // + 2 need 540 + 270 = 810, both over 800, which leaves 2 + 2 at 540 to win over 4 channels
    // one way. The last case misses the high-speed budget by 24 bytes, 24576 against 24552. For
    // 22050 the cells of 44100 are searched, but the result keeps the rate asked for.
    const ChoiceCase cases[] = {
        {"the only stereo 24-bit pair, already current",
         {{kOut, 0, 48000, 24, 2}, {kIn, 0, 48000, 24, 2}}, stereo24, kNone, true, 48000,
         "48000 in 2x24 out 2x24 config 0"},
        {"the other rates' entries do not count",
         {{kOut, 0, 44100, 24, 8}, {kIn, 0, 44100, 24, 8}, {kOut, 0, 48000, 16, 2}}, kNone, kNone, true, 48000,
         "48000 in 0x16 out 2x16 config 0"},
        {"the current counts win by their bonus",
         {{kOut, 0, 48000, 24, 2}, {kIn, 0, 48000, 24, 2}, {kOut, 0, 48000, 24, 8}, {kIn, 0, 48000, 24, 8}},
         stereo24, kNone, true, 48000, "48000 in 2x24 out 2x24 config 0"},
        {"without them the most channels win",
         {{kOut, 0, 48000, 24, 2}, {kIn, 0, 48000, 24, 2}, {kOut, 0, 48000, 24, 8}, {kIn, 0, 48000, 24, 8}},
         {48000, 0, 0, 16, 16, 0}, kNone, true, 48000, "48000 in 8x24 out 8x24 config 0"},
        {"equal resolutions both ways count four times",
         {{kOut, 0, 48000, 24, 2}, {kIn, 0, 48000, 16, 2}, {kOut, 0, 48000, 16, 2}}, kNone, kNone, true, 48000,
         "48000 in 2x16 out 2x16 config 0"},
        {"equal scores: the lower configuration",
         {{kOut, 1, 48000, 24, 2}, {kOut, 0, 48000, 24, 2}}, kNone, kNone, true, 48000,
         "48000 in 0x24 out 2x24 config 0"},
        {"equal scores: more input channels",
         {{kIn, 0, 48000, 16, 2}, {kIn, 0, 48000, 20, 1}}, kNone, kNone, true, 48000,
         "48000 in 2x16 out 0x16 config 0"},
        {"equal scores: more output channels",
         {{kOut, 0, 48000, 16, 2}, {kOut, 0, 48000, 20, 1}}, kNone, kNone, true, 48000,
         "48000 in 0x16 out 2x16 config 0"},
        {"a supported combination scoring 1 is still chosen",
         {{kOut, 0, 44100, 16, 1}}, kNone, kNone, false, 44100, "44100 in 0x16 out 1x16 config 0"},
        {"an input-only device gives outputs 0 at the input's resolution",
         {{kIn, 0, 96000, 24, 2}}, kNone, kNone, true, 96000, "96000 in 2x24 out 0x24 config 0"},
        {"nothing at the rate", {{kOut, 0, 44100, 24, 2}}, kNone, kNone, true, 48000, nullptr},
        {"nothing at all", {}, kNone, kNone, true, 44100, nullptr},
        {"a rate without a code is chosen at 44100's entries",
         {{kOut, 0, 44100, 24, 2}}, kNone, kNone, true, 22050, "22050 in 0x24 out 2x24 config 0"},
        {"the full-speed budget: 4 + 4 x 24 bits at 44100 do not fit, 2 + 2 do",
         {{kOut, 0, 44100, 24, 2}, {kIn, 0, 44100, 24, 2}, {kOut, 0, 44100, 24, 4}, {kIn, 0, 44100, 24, 4}},
         kNone, kNone, false, 44100, "44100 in 2x24 out 2x24 config 0"},
        {"the high-speed budget takes 4 + 4",
         {{kOut, 0, 44100, 24, 2}, {kIn, 0, 44100, 24, 2}, {kOut, 0, 44100, 24, 4}, {kIn, 0, 44100, 24, 4}},
         kNone, kNone, true, 44100, "44100 in 4x24 out 4x24 config 0"},
        {"a combination beyond the budget alone gives nothing",
         {{kOut, 0, 192000, 32, 32}}, kNone, kNone, true, 192000, nullptr},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Two configurations, so that an entry in configuration 1 takes part in the choice.
        auto m = matrixOf(c.entries, 2);
        // Six distinct values that no case expects, so that a write to any field on failure shows
        // in the comparison below.
        StreamFormat out = {1, 2, 3, 4, 5, 6};
        bool ok = chooseFromMatrix(*m, c.rate, c.current, c.remembered, c.highSpeed, &out);
        if (c.expected) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(text(out), c.expected);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(text(out), text({1, 2, 3, 4, 5, 6}));  // not written
        }
    }
}

TEST(StreamFormatTest, ARememberedFormatWinsOnlyWhenValidAndSupported) {
    // Configuration 0 streams 2 or 8 channels of 24 bits each way and 2 of
    // 16 bits out; configuration 1 streams 4 x 16 bits out.
    const std::vector<Entry> device = {{kOut, 0, 48000, 24, 2}, {kIn, 0, 48000, 24, 2}, {kOut, 0, 48000, 24, 8},
                                       {kIn, 0, 48000, 24, 8},  {kOut, 0, 48000, 16, 2}, {kOut, 1, 48000, 16, 4}};
    // What the free choice gives on this device. No remembered format in the cases equals it, so
    // the result tells whether the remembered one was taken or passed over.
    const char* computed = "48000 in 8x24 out 8x24 config 0";
    // The out-of-range cases guard the array lookup: 33 channels would index one past the 32
    // slots, and configuration 2 lies outside a matrix that declares two. The huge values are
    // negative as signed words and would slip past a signed check of the upper bound alone. A side
    // without channels is not checked for its resolution, so 0 or 7 passes there and is replaced
    // by the other side's.
    struct Case {
        const char* what;
        StreamFormat remembered;
        const char* expected;
    } cases[] = {
        {"supported, fewer channels", {48000, 2, 2, 24, 24, 0}, "48000 in 2x24 out 2x24 config 0"},
        {"no inputs: their resolution is the outputs'", {48000, 0, 2, 0, 16, 0}, "48000 in 0x16 out 2x16 config 0"},
        {"no outputs", {48000, 8, 0, 24, 7, 0}, "48000 in 8x24 out 0x24 config 0"},
        {"another configuration", {48000, 0, 4, 16, 16, 1}, "48000 in 0x16 out 4x16 config 1"},
        {"no entry", kNone, computed},
        {"an unsupported count", {48000, 4, 2, 24, 24, 0}, computed},
        {"an unsupported resolution", {48000, 2, 2, 16, 24, 0}, computed},
        {"a resolution not listed", {48000, 2, 2, 18, 24, 0}, computed},
        {"33 channels", {48000, 33, 2, 24, 24, 0}, computed},
        {"a count that is negative as a signed word", {48000, 0xFFFFFFFF, 2, 24, 24, 0}, computed},
        {"a configuration outside the matrix", {48000, 2, 2, 24, 24, 2}, computed},
        {"a configuration far outside", {48000, 0, 2, 24, 24, 0x80000000}, computed},
        {"nothing either way", {48000, 0, 0, 24, 24, 0}, computed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = matrixOf(device, 2);
        StreamFormat out{};
        // The current format is kNone, so no bonus for the current counts can bring about the
        // 2-channel result; it has to come from the remembered format.
        ASSERT_TRUE(chooseFromMatrix(*m, 48000, kNone, c.remembered, true, &out));
        EXPECT_EQ(text(out), c.expected);
    }
    // Remembered, it also stands where the budget would refuse it.
    auto m = matrixOf({{kOut, 0, 44100, 24, 4}, {kIn, 0, 44100, 24, 4}, {kOut, 0, 44100, 24, 2}}, 1);
    // 4 + 4 channels need 1080 bytes at full speed and the budget is 800, so the free choice could
    // not return this format.
    StreamFormat out{};
    ASSERT_TRUE(chooseFromMatrix(*m, 44100, kNone, {44100, 4, 4, 24, 24, 0}, false, &out));
    EXPECT_EQ(text(out), "44100 in 4x24 out 4x24 config 0");
}

TEST(StreamFormatTest, ChangedComparesEverythingButTheRate) {
    const StreamFormat base = {48000, 2, 2, 24, 24, 0};
    EXPECT_FALSE(formatChanged(base, base));
    EXPECT_FALSE(formatChanged({44100, 2, 2, 24, 24, 0}, base));
    // Each format differs from the base in a single field, so a field left out of the comparison
    // fails by itself.
    for (StreamFormat other : {StreamFormat{48000, 4, 2, 24, 24, 0}, StreamFormat{48000, 2, 4, 24, 24, 0},
                               StreamFormat{48000, 2, 2, 16, 24, 0}, StreamFormat{48000, 2, 2, 24, 16, 0},
                               StreamFormat{48000, 2, 2, 24, 24, 1}})
        EXPECT_TRUE(formatChanged(other, base)) << text(other);
}

// A description record of one configuration: output interface 1 with a
// discrete 2 x 24-bit format at 44100 and 48000 and a continuous 2 x 16-bit
// range from 8000 to 96000; input interface 2 with 4 x 24 bits at 48000.
TEST(StreamFormatTest, TheMatrixOfADescriptionRecord) {
    auto record = std::make_unique<DescriptorSnapshot>();
    // The zeroes matter: configurations 1 to 3 then have no interfaces and add no cells although
    // they are counted, and the fields not set below read as absent.
    memset(record.get(), 0, sizeof *record);
    record->vendorId = PROD_V24_P01.vendorId;
    record->productId = PROD_V24_P01.productId;
    record->release = defaultRelease(PROD_V24_P01);
    record->configurationCount = 9;  // more than the record holds: 4 are read
    ConfigurationSummary& c = record->configurations[0];
    c.interfaceCount = 2;
    // Appends an alternate setting and returns its format, so that the caller can add the rates.
    // The count is raised before it is copied, so settings are numbered from 1. The top bit of a
    // USB endpoint address gives the direction: 0x01 is an output, 0x82 an input.
    auto alternate = [](InterfaceSummary& in, uint8_t bits, uint8_t channels, uint8_t endpoint) -> FormatSummary& {
        AlternateSummary& a = in.alternates[in.alternateCount++];
        a.alternateSetting = in.alternateCount;
        a.format.bitResolution = bits;
        a.format.channels = channels;
        a.endpointCount = 1;
        a.endpoints[0] = {200, endpoint, 0};
        return a.format;
    };
    InterfaceSummary& out = c.interfaces[0];
    out.interfaceNumber = 1;
    FormatSummary& discrete = alternate(out, 24, 2, 0x01);
    discrete.rateCount = 2;
    discrete.rates[0] = 44100;
    discrete.rates[1] = 48000;
    FormatSummary& range = alternate(out, 16, 2, 0x01);
    range.continuous = 1;
    range.lowerRate = 8000;
    range.upperRate = 96000;
    InterfaceSummary& in = c.interfaces[1];
    in.interfaceNumber = 2;
    FormatSummary& input = alternate(in, 24, 4, 0x82);
    input.rateCount = 1;
    input.rates[0] = 48000;

    auto m = makeFormatMatrix();
    memset(static_cast<void*>(m.get()), 0xFF, sizeof *m);  // filling zeroes first
    fillFormatMatrix(*record, m.get());
    EXPECT_EQ(m->configurations, 4u);
    // Cells are 0 or 1, so the sums count the supported combinations, and a stray cell anywhere in
    // the matrix changes the total.
    int outputs = 0, inputs = 0;
    for (int cfg = 0; cfg < 4; ++cfg)
        for (int rc = 0; rc < 7; ++rc)
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 32; ++k) {
                    outputs += m->output[cfg][rc][r][k];
                    inputs += m->input[cfg][rc][r][k];
                }
    // 2 x 24 at two rates, 2 x 16 at the five coded rates of the range; 4 x 24 in at one.
    EXPECT_EQ(outputs, 7);
    EXPECT_EQ(inputs, 1);
    // The indices are rate code, resolution and channels less one: [2][1] is 24 bits and 2
    // channels, [0][1] is 16 bits and 2 channels. The range includes its upper end, so 96000 is
    // set and 176400 is not.
    EXPECT_EQ(m->output[0][codeFromRate(48000)][2][1], 1);
    EXPECT_EQ(m->output[0][codeFromRate(96000)][0][1], 1);
    EXPECT_EQ(m->output[0][codeFromRate(176400)][0][1], 0);
    EXPECT_EQ(m->input[0][codeFromRate(48000)][2][3], 1);
    for (uint32_t rate : {32000u, 44100u, 48000u, 88200u, 96000u}) EXPECT_TRUE(matrixHasRate(*m, rate)) << rate;
    // 8000 lies within the continuous range but has no code, so it is refused and not taken for
    // 44100, as codeFromRate would do.
    for (uint32_t rate : {176400u, 192000u, 8000u, 22050u}) EXPECT_FALSE(matrixHasRate(*m, rate)) << rate;

    StreamFormat chosen{};
    // Needs the high-speed budget: 48 frames x 3 bytes x 6 channels make 864 bytes, more than the
    // 800 of full speed.
    ASSERT_TRUE(chooseFromMatrix(*m, 48000, kNone, kNone, true, &chosen));
    EXPECT_EQ(text(chosen), "48000 in 4x24 out 2x24 config 0");
}

}  // namespace
