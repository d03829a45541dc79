// The isochronous encoders and decoders: the standard layouts against bytes
// that sox wrote (fixtures/make-fixtures.sh), every converter against its
// worked or layout-derived cases in one table, and the null and count rules
// for all of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "driver/convert/iso_converters.h"
#include "driver/device/iso_converter_choice.h"

namespace {

// Fills the bytes an encoder must leave alone. For i up to 3, byteOf gives no low digit above 3,
// so 0xEE can't be mistaken for a byte of a pattern sample.
constexpr uint8_t kByteSentinel = 0xEE;
// Its four bytes are equal, which holds for no value of S, L24 or L16, so a sample left unwritten
// stands out from a decoded one.
constexpr int32_t kSampleSentinel = 0x5A5A5A5A;

// Sample k (a hex digit) has the bytes k0 (least significant), k1, k2, k3,
// so every wire byte shows which sample and byte it came from; k >= 8 is
// negative.
constexpr uint8_t byteOf(unsigned k, unsigned i) { return static_cast<uint8_t>(k << 4 | i); }
// S(1) is 0x13121110 and S(9) is 0x93929190. The bytes become uint32_t before the shifts because a
// plain byte promotes to int, where 0x93 << 24 doesn't fit. k has to stay below 16: byteOf keeps
// eight bits, so 16 would repeat the bytes of 0.
constexpr int32_t S(unsigned k) {
    return static_cast<int32_t>(uint32_t{byteOf(k, 3)} << 24 | uint32_t{byteOf(k, 2)} << 16 |
                                uint32_t{byteOf(k, 1)} << 8 | byteOf(k, 0));
}
// S(k) after a 24-bit and a 16-bit wire trip.
constexpr int32_t L24(unsigned k) { return S(k) & ~0xFF; }
// Bits are cleared, not rounded: L24(1) is 0x13121100 and L16(1) is 0x13120000. The inverted masks
// have their upper bits set, so the sign survives for k >= 8.
constexpr int32_t L16(unsigned k) { return S(k) & ~0xFFFF; }

std::vector<int32_t> samples(std::initializer_list<unsigned> ks) {
    std::vector<int32_t> v;
    for (unsigned k : ks) v.push_back(S(k));
    return v;
}
// Both ends are included: samplesRange(1, 8) gives eight samples.
std::vector<int32_t> samplesRange(unsigned from, unsigned to) {
    std::vector<int32_t> v;
    for (unsigned k = from; k <= to; ++k) v.push_back(S(k));
    return v;
}
// Little-endian wire samples of S(k): bytes s1, s2, s3 (24) or s2, s3 (16).
std::vector<uint8_t> std24(std::initializer_list<unsigned> ks) {
    std::vector<uint8_t> v;
    for (unsigned k : ks) v.insert(v.end(), {byteOf(k, 1), byteOf(k, 2), byteOf(k, 3)});
    return v;
}
std::vector<uint8_t> std16(std::initializer_list<unsigned> ks) {
    std::vector<uint8_t> v;
    for (unsigned k : ks) v.insert(v.end(), {byteOf(k, 2), byteOf(k, 3)});
    return v;
}
// Appends loose bytes to whole wire samples, for inputs that end inside a sample.
std::vector<uint8_t> plus(std::vector<uint8_t> v, std::initializer_list<uint8_t> more) {
    v.insert(v.end(), more);
    return v;
}

// An encoder case reads `samples` and must write exactly `bytes`; a decoder
// case reads `bytes` and must write exactly `samples`. Inputs are sized to
// what the converter may read, so a read past them shows under ASan.
struct ConverterCase {
    const char* name;
    // Exactly one of encoder and decoder is set; the test takes a null encoder to mean a decoder
    // case.
    IsoEncodeRoutine encoder;
    IsoDecodeRoutine decoder;
    std::vector<int32_t> samples;
    std::vector<uint8_t> bytes;
    // Wire samples for an encoder, wire bytes for a decoder. An encoder that drops channels
    // therefore reads more than count: usbEncode24STD_6to2 with count 4 takes two frames of six,
    // 12 samples.
    int32_t count;
    // Bytes for an encoder, samples for a decoder. It can exceed what is written when the input
    // ends inside a frame: usbEncode24STD_Swap with count 3 answers 9 but writes one pair, 6
    // bytes, and usbDecode24STD_2to4 with 9 bytes answers 6 but writes 4 samples.
    uint32_t answer;
};

// Fills the first three fields of a case, so the name in a failure message can't differ from the
// routine that ran.
#define ENC(routine) #routine, &routine, nullptr
#define DEC(routine) #routine, nullptr, &routine

const ConverterCase kCases[] = {
    // Worked examples.
    {ENC(usbEncode24STD), {0x12345600}, {0x56, 0x34, 0x12}, 1, 3},
    {ENC(usbEncode24_HML), {0x12345600}, {0x12, 0x34, 0x56}, 1, 3},
    {ENC(usbEncode24_HLM), {0x12345600}, {0x12, 0x56, 0x34}, 1, 3},
    {ENC(usbEncode16STD), {0x1234ABCD}, {0x34, 0x12}, 1, 2},
    {DEC(usbDecode24STD), {0x12345600}, {0x56, 0x34, 0x12}, 3, 1},
    {DEC(usbDecode24_HML), {0x12345600}, {0x12, 0x34, 0x56}, 3, 1},
    {DEC(usbDecode16STD), {0x12340000}, {0x34, 0x12}, 2, 1},
    {ENC(usbEncode16STD_EvenOdd8), samplesRange(0, 11), std16({0, 2, 4, 6, 1, 3, 5, 7}), 12, 24},
    {DEC(usbDecode16STD_1to2), {L16(1), L16(1), L16(2), L16(2), L16(3), L16(3)}, plus(std16({1, 2, 3}), {0xEE}), 7,
     6},
    {DEC(usbDecode24STD_2to6), {L24(1), L24(2), 0, 0, 0, 0, L24(3), L24(4), 0, 0, 0, 0}, std24({1, 2, 3, 4}), 12, 12},
    {DEC(usbDecode24STD_4to6), {L24(1), L24(2), L24(3), L24(4), 0, 0}, std24({1, 2, 3, 4, 5, 6}), 18, 6},

    // From the layout tables: byte orders, dropped and zeroed low bits.
    {ENC(usbEncode16MSB), {0x1234ABCD}, {0x12, 0x34}, 1, 2},
    {DEC(usbDecode16MSB), {0x12340000}, {0x12, 0x34}, 2, 1},
    {DEC(usbDecode24_HLM), {0x12345600}, {0x12, 0x56, 0x34}, 3, 1},
    {ENC(usbEncode32STD), {0x12345678, -2}, {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF}, 2, 8},
    {DEC(usbDecode32STD), {0x12345678, -2}, {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF}, 8, 2},
    {ENC(usbEncode24STD), samples({9, 10}), std24({9, 10}), 2, 6},
    {ENC(usbEncode16STD), {INT32_MIN, -1, INT32_MAX}, {0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}, 3, 6},
    {ENC(usbEncode16STD_EvenOdd8), samplesRange(0, 15), std16({0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15}),
     16, 32},

    // Channel arrangements: wire channel k from the source channel named.
    {ENC(usbEncode24STD_Swap), samples({1, 2, 3, 4}), std24({2, 1, 4, 3}), 4, 12},
    {ENC(usbEncode24STD_Swap), samples({1, 2, 3}), std24({2, 1}), 3, 9},
    {ENC(usbEncode24STD_Map0101), samplesRange(1, 8), std24({1, 2, 1, 2, 5, 6, 5, 6}), 8, 24},
    {ENC(usbEncode24STD_Map0101), samplesRange(1, 4), std24({1, 2, 1, 2}), 6, 18},
    {ENC(usbEncode24STD_Map2301), samplesRange(1, 8), std24({3, 4, 1, 2, 7, 8, 5, 6}), 8, 24},
    {ENC(usbEncode24STD_Map2323), samplesRange(1, 8), std24({3, 4, 3, 4, 7, 8, 7, 8}), 8, 24},
    {ENC(usbEncode24STD_6to4), samplesRange(1, 12), std24({1, 2, 3, 4, 7, 8, 9, 10}), 8, 24},
    {ENC(usbEncode24STD_6to2), samplesRange(1, 12), std24({1, 2, 7, 8}), 4, 12},
    {ENC(usbEncode24STD_4to2), samplesRange(1, 8), std24({1, 2, 5, 6}), 4, 12},

    // Partial samples and frames at the end are neither read nor written.
    {DEC(usbDecode24STD), {L24(1), L24(2), L24(3), L24(4), L24(5)}, plus(std24({1, 2, 3, 4, 5}), {0xEE}), 16, 5},
    {DEC(usbDecode16STD), {L16(1), L16(2)}, plus(std16({1, 2}), {0xEE}), 5, 2},
    {DEC(usbDecode32STD), {0x12345678}, {0x78, 0x56, 0x34, 0x12, 0xEE, 0xEE, 0xEE}, 7, 1},
    {DEC(usbDecode24STD_2to4), {L24(1), L24(2), 0, 0, L24(3), L24(4), 0, 0}, std24({1, 2, 3, 4}), 12, 8},
    {DEC(usbDecode24STD_2to4), {L24(1), L24(2), 0, 0}, std24({1, 2, 3}), 9, 6},
    {DEC(usbDecode24STD_2to6), {L24(1), L24(2), 0, 0, 0, 0}, std24({1, 2, 3}), 9, 9},
    {DEC(usbDecode24STD_4to6), {L24(1), L24(2), L24(3), L24(4), 0, 0, L24(5), L24(6), L24(7), L24(8), 0, 0},
     std24({1, 2, 3, 4, 5, 6, 7, 8}), 24, 12},
};

#undef ENC
#undef DEC

template <class Routine, class Enum>
std::vector<Routine> allRoutines(Routine (*lookup)(Enum)) {
    std::vector<Routine> all;
    // Starts at 1 and stops at the first null, so it relies on lookup giving null past the last
    // value. A gap in the numbering would end the list early and drop the later routines from the
    // coverage check.
    for (unsigned i = 1; lookup(static_cast<Enum>(i)); ++i) all.push_back(lookup(static_cast<Enum>(i)));
    return all;
}

TEST(IsoConverters, EveryConverterWritesItsLayoutAndAnswersItsCount) {
    // Encoder and decoder pointers have different types; as const void* they share one set. They
    // are only compared there, not called.
    std::set<const void*> covered;
    for (const ConverterCase& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " count " + std::to_string(c.count));
        if (c.encoder) {
            covered.insert(reinterpret_cast<const void*>(c.encoder));
            // The eight guard bytes cover what a partial frame would write.
            // usbEncode16STD_EvenOdd8 with count 12 must write 16 bytes but answers 24, so a
            // wrongly written remainder lands in bytes 16 to 23.
            std::vector<uint8_t> out(c.bytes.size() + 8, kByteSentinel);
            const IsoEncodeArgs args{out.data(), c.samples.data(), c.count};
            EXPECT_EQ(c.encoder(&args), c.answer);
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.bytes.size()), c.bytes);
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + c.bytes.size(), out.end()), std::vector<uint8_t>(8, kByteSentinel));
        } else {
            covered.insert(reinterpret_cast<const void*>(c.decoder));
            std::vector<int32_t> out(c.samples.size() + 4, kSampleSentinel);
            const IsoDecodeArgs args{out.data(), c.bytes.data(), c.count};
            EXPECT_EQ(c.decoder(&args), c.answer);
            EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + c.samples.size()), c.samples);
            EXPECT_EQ(std::vector<int32_t>(out.begin() + c.samples.size(), out.end()),
                      std::vector<int32_t>(4, kSampleSentinel));
        }
    }
    // Looks from the routines back to the cases: one that the lookup can return but no case ran
    // fails here by name.
    for (IsoEncodeRoutine r : allRoutines(isoEncoderRoutine))
        EXPECT_TRUE(covered.count(reinterpret_cast<const void*>(r))) << isoEncoderName(r) << " has no case";
    for (IsoDecodeRoutine r : allRoutines(isoDecoderRoutine))
        EXPECT_TRUE(covered.count(reinterpret_cast<const void*>(r))) << isoDecoderName(r) << " has no case";
}

// A count that every frame size divides: 24 samples for the encoders, 24
// bytes for the decoders.
constexpr int32_t kWholeCount = 24;

TEST(IsoConverters, NullRecordAnswersZeroAndNullBuffersStillAnswerTheCount) {
    // usbEncode24STD_6to2 reads the most, 72 samples for 24 wire samples, so the 144 here are
    // enough for every encoder.
    const std::vector<int32_t> source(6 * kWholeCount, S(1));  // the widest source frames
    const std::vector<uint8_t> wire = std24({1, 2, 3, 4, 5, 6, 7, 8});
    for (IsoEncodeRoutine encode : allRoutines(isoEncoderRoutine)) {
        SCOPED_TRACE(isoEncoderName(encode));
        std::vector<uint8_t> out(4 * kWholeCount, kByteSentinel);
        const std::vector<uint8_t> untouched = out;
        EXPECT_EQ(encode(nullptr), 0u);
        const IsoEncodeArgs real{out.data(), source.data(), kWholeCount};
        const uint32_t answer = encode(&real);
        // The null-buffer calls below are compared with this answer; were it 0, they would prove
        // nothing.
        EXPECT_GT(answer, 0u);
        // The real call has written to out, so the filler is restored before the calls that must
        // write nothing.
        out = untouched;
        const IsoEncodeArgs noSource{out.data(), nullptr, kWholeCount};
        const IsoEncodeArgs noDestination{nullptr, source.data(), kWholeCount};
        EXPECT_EQ(encode(&noSource), answer);
        EXPECT_EQ(encode(&noDestination), answer);
        // INT32_MIN is included because it has no positive counterpart in 32 bits, which catches
        // code that negates the count.
        for (int32_t count : {0, -1, INT32_MIN}) {
            const IsoEncodeArgs none{out.data(), source.data(), count};
            EXPECT_EQ(encode(&none), 0u) << count;
        }
        // One comparison covers all the calls since the restore: the null source and the three
        // counts.
        EXPECT_EQ(out, untouched);
    }
    for (IsoDecodeRoutine decode : allRoutines(isoDecoderRoutine)) {
        SCOPED_TRACE(isoDecoderName(decode));
        // The largest decoder answer for 24 bytes is 24 samples, from usbDecode16STD_1to2 and
        // usbDecode24STD_2to6, so 48 leave room.
        std::vector<int32_t> out(2 * kWholeCount, kSampleSentinel);
        const std::vector<int32_t> untouched = out;
        EXPECT_EQ(decode(nullptr), 0u);
        const IsoDecodeArgs real{out.data(), wire.data(), kWholeCount};
        const uint32_t answer = decode(&real);
        EXPECT_GT(answer, 0u);
        out = untouched;
        const IsoDecodeArgs noSource{out.data(), nullptr, kWholeCount};
        const IsoDecodeArgs noDestination{nullptr, wire.data(), kWholeCount};
        EXPECT_EQ(decode(&noSource), answer);
        EXPECT_EQ(decode(&noDestination), answer);
        for (int32_t count : {0, -1, INT32_MIN}) {
            const IsoDecodeArgs none{out.data(), wire.data(), count};
            EXPECT_EQ(decode(&none), 0u) << count;
        }
        EXPECT_EQ(out, untouched);
    }
    // Both pointers null at once, which the loops above don't try: 10 samples of 3 bytes still
    // answer 30.
    const IsoEncodeArgs nullSource{nullptr, nullptr, 10};
    EXPECT_EQ(usbEncode24STD(&nullSource), 30u);
}

std::vector<uint8_t> fixture(const std::string& name) {
    // A file that can't be opened gives an empty vector, which the size checks in the sox test
    // then report. Binary mode keeps the bytes free of newline translation.
    std::ifstream in(std::string(QB17_TEST_DATA) + "/driver/convert/fixtures/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// sox's 32-bit little-endian file of the same signal: the driver samples.
std::vector<int32_t> driverSamples(const std::vector<uint8_t>& s32le) {
    std::vector<int32_t> v;
    // Written as i + 4 <= size because size() - 4 would wrap around for an empty file.
    for (size_t i = 0; i + 4 <= s32le.size(); i += 4)
        v.push_back(static_cast<int32_t>(uint32_t{s32le[i]} | uint32_t{s32le[i + 1]} << 8 |
                                         uint32_t{s32le[i + 2]} << 16 | uint32_t{s32le[i + 3]} << 24));
    return v;
}

struct FixtureCase {
    const char* wire;
    const char* reference;
    IsoEncodeRoutine encoder;
    IsoDecodeRoutine decoder;
    // Ties the two lengths together: the wire file must hold 48 times this many bytes.
    uint32_t bytesPerSample;
};

const FixtureCase kFixtures[] = {
    {"noise16.s16le", "noise16.s32le", usbEncode16STD, usbDecode16STD, 2},
    {"noise16.s16be", "noise16.s32le", usbEncode16MSB, usbDecode16MSB, 2},
    {"noise24.s24le", "noise24.s32le", usbEncode24STD, usbDecode24STD, 3},
    {"noise24.s24be", "noise24.s32le", usbEncode24_HML, usbDecode24_HML, 3},
    {"noise32.s32le", "noise32.s32le", usbEncode32STD, usbDecode32STD, 4},
};

// Every length from nothing to the whole signal, so runs that end inside a
// sample or a multi-sample step are covered too.
TEST(IsoConverters, StandardLayoutsMatchSoxAtEveryLength) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.wire);
        const std::vector<uint8_t> wire = fixture(c.wire);
        const std::vector<int32_t> reference = driverSamples(fixture(c.reference));
        ASSERT_EQ(reference.size(), 48u);
        ASSERT_EQ(wire.size(), reference.size() * c.bytesPerSample);
        // With 3 bytes per sample, a length of 7 gives n = 2: two samples are decoded and the odd
        // byte is ignored.
        for (uint32_t bytes = 0; bytes <= wire.size(); ++bytes) {
            const uint32_t n = bytes / c.bytesPerSample;
            std::vector<int32_t> decoded(reference.size() + 1, kSampleSentinel);
            // Copied at its exact length, so a read past the end leaves the allocation instead of
            // finding the next fixture byte.
            const std::vector<uint8_t> input(wire.begin(), wire.begin() + bytes);
            const IsoDecodeArgs args{decoded.data(), input.data(), static_cast<int32_t>(bytes)};
            ASSERT_EQ(c.decoder(&args), n) << bytes;
            ASSERT_TRUE(std::equal(reference.begin(), reference.begin() + n, decoded.begin())) << bytes;
            // The extra element in decoded keeps this index valid at the full length, where n is
            // 48.
            ASSERT_EQ(decoded[n], kSampleSentinel) << bytes;
        }
        // Encoders take whole samples, so n counts samples here and the byte after the last one
        // must keep its filler.
        for (uint32_t n = 0; n <= reference.size(); ++n) {
            std::vector<uint8_t> encoded(wire.size() + 1, kByteSentinel);
            const std::vector<int32_t> input(reference.begin(), reference.begin() + n);
            const IsoEncodeArgs args{encoded.data(), input.data(), static_cast<int32_t>(n)};
            ASSERT_EQ(c.encoder(&args), n * c.bytesPerSample) << n;
            ASSERT_TRUE(std::equal(wire.begin(), wire.begin() + n * c.bytesPerSample, encoded.begin())) << n;
            ASSERT_EQ(encoded[n * c.bytesPerSample], kByteSentinel) << n;
        }
    }
}

}  // namespace
