/*
 * Holds one audio-streaming descriptor as raw bytes and answers from fixed positions in them, so
 * the bytes are the only state. They come from parse, which copies them out of a reader, or from
 * buildFormatTypeI, whose eight-byte header addDiscreteRate and addRates then extend. Byte 0 is
 * the length throughout: it bounds the rate accessors, and each added rate raises it by three.
 * summarize gathers the answers into a snapshot.
 */
#include "driver/descriptors/usb_audio_streaming.h"

#include <cstring>
#include <span>

#include "platform/usb/usb_spec.h"

namespace {

// Format Type I byte positions.
constexpr uint32_t kSubtype = 2;
constexpr uint32_t kFormatType = 3;
constexpr uint32_t kNrChannels = 4;
constexpr uint32_t kSubframeSize = 5;
constexpr uint32_t kBitResolution = 6;
constexpr uint32_t kSamFreqType = 7;
constexpr uint32_t kFirstRate = 8;
constexpr uint32_t kUpperRate = 11;
constexpr uint32_t kRateBytes = 3;
constexpr uint32_t kMaxLength = 255;  // bLength is one byte

struct RateFlagEntry {
    uint32_t flag;
    uint32_t rate;
};
constexpr RateFlagEntry kRateFlags[] = {
    {USBAudioStreaming::kRate32000, 32000},   {USBAudioStreaming::kRate44100, 44100},
    {USBAudioStreaming::kRate48000, 48000},   {USBAudioStreaming::kRate88200, 88200},
    {USBAudioStreaming::kRate96000, 96000},   {USBAudioStreaming::kRate176400, 176400},
    {USBAudioStreaming::kRate192000, 192000}, {USBAudioStreaming::kRate352800, 352800},
    {USBAudioStreaming::kRate384000, 384000},
};

// Products whose descriptors list rates they do not run: the summaries give
// these lists instead (any release).
constexpr uint32_t kFixedRatesA[] = {32000, 44100, 48000};
constexpr uint32_t kFixedRatesB[] = {44100, 48000};
struct FixedRateList {
    ProductKey product;
    std::span<const uint32_t> rates;
};
constexpr FixedRateList kFixedRateLists[] = {
    {PROD_V16_P01, kFixedRatesA},
    {PROD_V26_DOCKIT, kFixedRatesB},
};

// The smallest number of whole bytes that holds the resolution: 20 bits give 3. Above 32 bits the
// answer is 0.
uint8_t subframeSizeFor(uint8_t bits) {
    if (bits <= 8) return 1;
    if (bits <= 16) return 2;
    if (bits <= 24) return 3;
    if (bits <= 32) return 4;
    return 0;
}

}  // namespace

void USBAudioStreaming::clear() { std::memset(mCopy, 0, sizeof(mCopy)); }

bool USBAudioStreaming::parse(DescriptorReader& reader) {
    // Clearing first leaves zeros behind a short descriptor, so accessors at fixed positions read
    // 0 there and not bytes of an earlier parse.
    clear();
    const uint8_t length = reader.peek(0);
    if (reader.peek(1) != USB_CS_INTERFACE_DESCRIPTOR_TYPE) return false;
    reader.read(mCopy, length);
    if (length == 0) reader.skip(1);
    return true;
}

bool USBAudioStreaming::isFormatTypeI() const {
    return mCopy[kSubtype] == UAC_FORMAT_TYPE && mCopy[kFormatType] == UAC_FORMAT_TYPE_I;
}

uint8_t USBAudioStreaming::channels() const { return isFormatTypeI() ? mCopy[kNrChannels] : 0; }

uint8_t USBAudioStreaming::subframeSize() const { return isFormatTypeI() ? mCopy[kSubframeSize] : 0; }

uint8_t USBAudioStreaming::bitResolution() const { return isFormatTypeI() ? mCopy[kBitResolution] : 0; }

uint32_t USBAudioStreaming::rateCount() const {
    if (!isFormatTypeI()) return 0;
    const uint32_t declared = mCopy[kSamFreqType];
    // Counts whole three-byte rates only: a bLength of 14 holds (14 - 8) / 3 = 2, so a declared 5
    // is answered as 2.
    const uint32_t held = length() > kFirstRate ? (length() - kFirstRate) / kRateBytes : 0;
    return declared < held ? declared : held;
}

// A header fresh from buildFormatTypeI also counts as continuous until its first rate is added;
// its limits read 0, as its length covers no rate bytes.
bool USBAudioStreaming::isContinuous() const { return isFormatTypeI() && mCopy[kSamFreqType] == 0; }

uint32_t USBAudioStreaming::lowerRate() const {
    if (!isContinuous() || length() < kFirstRate + kRateBytes) return 0;
    return read24(kFirstRate);
}

uint32_t USBAudioStreaming::upperRate() const {
    if (!isContinuous() || length() < kUpperRate + kRateBytes) return 0;
    return read24(kUpperRate);
}

uint32_t USBAudioStreaming::rateAt(uint32_t i) const {
    if (i >= rateCount()) return 0;
    return read24(kFirstRate + i * kRateBytes);
}

// Zeroes the rate in place; count and length stay, so the other rates keep their indexes.
void USBAudioStreaming::clearRate(uint32_t i) {
    if (i >= rateCount()) return;
    write24(kFirstRate + i * kRateBytes, 0);
}

void USBAudioStreaming::setChannels(uint8_t channels) { mCopy[kNrChannels] = channels; }

void USBAudioStreaming::buildFormatTypeI(uint8_t channels, uint8_t bits) {
    clear();
    mCopy[0] = kHeaderLength;
    mCopy[1] = USB_CS_INTERFACE_DESCRIPTOR_TYPE;
    mCopy[kSubtype] = UAC_FORMAT_TYPE;
    mCopy[kFormatType] = UAC_FORMAT_TYPE_I;
    mCopy[kNrChannels] = channels;
    mCopy[kSubframeSize] = subframeSizeFor(bits);
    mCopy[kBitResolution] = bits;
    mCopy[kSamFreqType] = 0;
}

bool USBAudioStreaming::addDiscreteRate(uint32_t rate) {
    const uint32_t at = length();
    if (!isFormatTypeI() || at < kHeaderLength) return false;
    // Rates go in at offsets 8, 11, 14 and so on: the 82nd brings the length to 254, and an 83rd
    // would need 257 and is refused.
    if (at + kRateBytes > kMaxLength || mCopy[kSamFreqType] == 0xFF) return false;
    write24(at, rate);
    mCopy[0] = static_cast<uint8_t>(at + kRateBytes);
    mCopy[kSamFreqType]++;
    return true;
}

bool USBAudioStreaming::addRates(uint32_t mask) {
    bool all = true;
    // The call stands left of the && so that the remaining rates are still tried after one was
    // refused.
    for (const RateFlagEntry& entry : kRateFlags)
        if (mask & entry.flag) all = addDiscreteRate(entry.rate) && all;
    return all;
}

void USBAudioStreaming::summarize(FormatSummary& summary, const RKDeviceId& deviceId) const {
    std::memset(&summary, 0, sizeof(summary));
    summary.bitResolution = bitResolution();
    summary.channels = channels();
    summary.continuous = isContinuous() ? 1 : 0;
    if (isContinuous()) {
        summary.lowerRate = lowerRate();
        summary.upperRate = upperRate();
    }
    // A match replaces only the rate list; the continuous flag and limits set above stay as the
    // descriptor gives them.
    for (const FixedRateList& fixed : kFixedRateLists) {
        if (deviceId.matches(fixed.product.vendorId, fixed.product.productId)) {
            for (uint32_t rate : fixed.rates) summary.rates[summary.rateCount++] = rate;
            return;
        }
    }
    if (isContinuous()) return;
    const uint32_t count = rateCount();
    for (uint32_t i = 0; i < count && i < kSnapshotMaxRates; ++i) summary.rates[summary.rateCount++] = rateAt(i);
}

// Least significant byte first: 0x80, 0xBB, 0x00 give 0x00BB80, which is 48000.
uint32_t USBAudioStreaming::read24(uint32_t offset) const {
    return mCopy[offset] | (mCopy[offset + 1] << 8) | (static_cast<uint32_t>(mCopy[offset + 2]) << 16);
}

void USBAudioStreaming::write24(uint32_t offset, uint32_t value) {
    mCopy[offset] = value & 0xFF;
    mCopy[offset + 1] = (value >> 8) & 0xFF;
    mCopy[offset + 2] = (value >> 16) & 0xFF;
}
