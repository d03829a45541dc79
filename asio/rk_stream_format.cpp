/*
 * Works out which stream format a device gets for a requested rate. fillFormatMatrix turns the
 * description record into tables of supported combinations of configuration, rate, resolution and
 * channel count; chooseFromMatrix scores the pairs of input and output that fit the bus budget,
 * and an acceptable remembered format from the registry displaces the scored winner.
 * RKWinDevice::chooseStreamFormat runs these steps once supportsRate has accepted the rate. Array
 * indexes stand for rates, resolutions and channel counts (count minus one), and the conversion
 * functions here translate them.
 */
#include "asio/rk_stream_format.h"

#include <cstring>
#include <new>

#include "asio/asio_registry.h"
#include "asio/format_text.h"
#include "asio/rk_win_device.h"
#include "common/alternate_search.h"
#include "common/product_table.h"
#include "common/product_traits.h"

namespace {

struct RateCode {
    uint32_t rate;
    uint32_t framesPerMs;  // rounded up, for the budget
};
// The position in this table is the rate code that indexes the matrix. 44100 Hz is 44.1 frames per
// millisecond, so it is budgeted as 45.
constexpr RateCode kRateCodeTable[kRateCodes] = {
    {32000, 32}, {44100, 45}, {48000, 48}, {88200, 89}, {96000, 96}, {176400, 177}, {192000, 192},
};
constexpr uint32_t kResolutionBits[kResolutions] = {16, 20, 24, 32};
constexpr uint32_t kResolutionBytes[kResolutions] = {2, 3, 3, 4};
// 44100 Hz, used for an unlisted code or rate.
constexpr int kFallbackRateCode = 1;

constexpr uint32_t kHighSpeedBudget = 24552;
constexpr uint32_t kFullSpeedBudget = 800;

constexpr int32_t kCurrentCountBonus = 100;
constexpr int32_t kRememberedScore = 100;

// The rates a product with only four offers.
constexpr uint32_t kFourRates[] = {44100, 48000, 88200, 96000};

bool validResolutionIndex(int r) { return r >= 0 && r < kResolutions; }

// One combination of the choice: a configuration and, per direction, a
// channel index (count - 1) and a resolution index; -1 for none.
struct Combination {
    uint32_t configuration = 0;
    int inChannel = -1, inResolution = -1;
    int outChannel = -1, outResolution = -1;
};

// Takes the -1 of an absent side and returns 0 for it. rc is not checked: the caller passes a
// valid rate code.
uint8_t entry(const RKFormatMatrix::Support& support, int rc, int r, int k) {
    return validResolutionIndex(r) && k >= 0 && k < kMatrixChannels ? support[rc][r][k] : 0;
}

// The working tables of configuration `c` at rate code `rc`.
void scoreConfiguration(RKFormatMatrix& m, uint32_t c, int rc, const StreamFormat& current) {
    for (int r = 0; r < kResolutions; ++r)
        for (int k = 0; k < kMatrixChannels; ++k) {
            const bool in = m.input[c][rc][r][k] != 0;
            const bool out = m.output[c][rc][r][k] != 0;
            // An unsupported side scores 1, so a product with it is just the other side's score.
            // Supported 24-bit stereo gives (2 + 1) * (1 + 1) = 6.
            m.inputScore[rc][r][k] = in ? (r + 1) * (k + 1) : 1;
            m.outputScore[rc][r][k] = out ? (r + 1) * (k + 1) : 1;
            m.inputBonus[rc][r][k] = in && static_cast<uint32_t>(k + 1) == current.InChannels ? kCurrentCountBonus : 0;
            m.outputBonus[rc][r][k] =
                out && static_cast<uint32_t>(k + 1) == current.OutChannels ? kCurrentCountBonus : 0;
        }
}

// A remembered side: no channels, or 1 to 32 of a listed resolution that
// the configuration streams. Registry words are the outside's: unsigned,
// checked before they index anything.
bool rememberedSideAcceptable(const RKFormatMatrix::Support& support, int rc, uint32_t channels, uint32_t bits) {
    if (channels == 0) return true;
    if (channels > static_cast<uint32_t>(kMatrixChannels)) return false;
    const int r = resolutionIndexFromBits(bits);
    return entry(support, rc, r, static_cast<int>(channels) - 1) != 0;
}

}  // namespace

uint32_t rateFromCode(int code) {
    return code >= 0 && code < kRateCodes ? kRateCodeTable[code].rate : kRateCodeTable[kFallbackRateCode].rate;
}

// The result is always a valid table index, but 44100 and an unlisted rate give the same code, so
// it cannot tell whether a rate is supported.
int codeFromRate(uint32_t rate) {
    for (int code = 0; code < kRateCodes; ++code)
        if (kRateCodeTable[code].rate == rate) return code;
    return kFallbackRateCode;
}

uint32_t bitsFromResolutionIndex(int index) { return kResolutionBits[validResolutionIndex(index) ? index : 0]; }

int resolutionIndexFromBits(uint32_t bits) {
    for (int r = 0; r < kResolutions; ++r)
        if (kResolutionBits[r] == bits) return r;
    return -1;
}

uint32_t busBudgetPerMs(bool highSpeed) { return highSpeed ? kHighSpeedBudget : kFullSpeedBudget; }

// Two channels of 24 bits at 44100 Hz cost 2 * 3 * 45 = 270 bytes per millisecond. Indexes outside
// the tables cost the whole budget, leaving no room for a second stream.
uint32_t streamBytesPerMs(int rateCode, int resolutionIndex, uint32_t channels, bool highSpeed) {
    if (rateCode < 0 || rateCode >= kRateCodes || !validResolutionIndex(resolutionIndex)) return busBudgetPerMs(highSpeed);
    return channels * kResolutionBytes[resolutionIndex] * kRateCodeTable[rateCode].framesPerMs;
}

// Null when memory runs out. The zeroed matrix has no configurations, so a search in it finds
// nothing until fillFormatMatrix has run.
std::unique_ptr<RKFormatMatrix> makeFormatMatrix() {
    std::unique_ptr<RKFormatMatrix> m(new (std::nothrow) RKFormatMatrix);
    if (m) memset(static_cast<void*>(m.get()), 0, sizeof *m);
    return m;
}

void fillFormatMatrix(const DescriptorSnapshot& description, RKFormatMatrix* matrix) {
    memset(static_cast<void*>(matrix), 0, sizeof *matrix);
    uint32_t configurations = description.configurationCount;
    // Clamped to the table size, as a larger count in the record would index past the arrays.
    if (configurations > static_cast<uint32_t>(kMatrixConfigurations)) configurations = kMatrixConfigurations;
    // An alternate setting found with either value of the sixth argument counts as support.
    auto found = [&](uint32_t c, uint32_t rate, uint32_t bits, uint32_t n, bool output) -> uint8_t {
        return findStreamingAlternateSetting(description, c, rate, bits, n, true, output).found ||
               findStreamingAlternateSetting(description, c, rate, bits, n, false, output).found;
    };
    for (uint32_t c = 0; c < configurations; ++c)
        for (int rc = 0; rc < kRateCodes; ++rc)
            for (int r = 0; r < kResolutions; ++r)
                for (int k = 0; k < kMatrixChannels; ++k) {
                    const uint32_t rate = kRateCodeTable[rc].rate, bits = kResolutionBits[r];
                    matrix->output[c][rc][r][k] = found(c, rate, bits, k + 1, true);
                    matrix->input[c][rc][r][k] = found(c, rate, bits, k + 1, false);
                }
    matrix->configurations = configurations;
}

bool matrixHasRate(const RKFormatMatrix& matrix, uint32_t rate) {
    // Looked up here and not with codeFromRate, whose fallback would pass an unlisted rate off as
    // 44100 Hz.
    int rc = -1;
    for (int code = 0; code < kRateCodes; ++code)
        if (kRateCodeTable[code].rate == rate) rc = code;
    if (rc < 0) return false;
    for (uint32_t c = 0; c < matrix.configurations; ++c)
        for (int r = 0; r < kResolutions; ++r)
            for (int k = 0; k < kMatrixChannels; ++k)
                if (matrix.input[c][rc][r][k] || matrix.output[c][rc][r][k]) return true;
    return false;
}

// Frequency 0 in the result means nothing is remembered, and chooseFromMatrix tests for it. The
// five values count only together: one missing value discards the rest.
StreamFormat readRememberedFormat(const AsioRegistry& settings, uint32_t rate, const RKDeviceId& id) {
    StreamFormat f{};
    char name[32];
    formatText(name, sizeof name, "Last_%d", static_cast<int>(rate));
    std::unique_ptr<AsioRegistry> key(settings.openSubKey(name));
    uint32_t inChannels = 0, inBits = 0, outChannels = 0, outBits = 0, configuration = 0;
    bool all = key && key->getDword("IN_CHA", &inChannels, 0);
    all = all && key->getDword("IN_RES", &inBits, 0);
    all = all && key->getDword("OUT_CHA", &outChannels, 0);
    all = all && key->getDword("OUT_RES", &outBits, 0);
    all = all && key->getDword("CONFIG", &configuration, 0);
    if (all) return StreamFormat{rate, inChannels, outChannels, inBits, outBits, configuration};
    // Without a complete stored format, products with this trait get configuration 0, no input and
    // 24-bit stereo output at these rates.
    if ((rate == 88200 || rate == 96000) && hasProductTrait(id, ProductTrait::AsioStereoOutAtHighRates))
        return StreamFormat{rate, 0, 2, 24, 24, 0};
    return f;
}

bool chooseFromMatrix(RKFormatMatrix& m, uint32_t rate, const StreamFormat& current, const StreamFormat& remembered,
                      bool highSpeed, StreamFormat* out) {
    const int rc = codeFromRate(rate);
    const uint32_t budget = busBudgetPerMs(highSpeed);
    Combination best;
    int32_t bestScore = 0;
    // Whether the best combination streams in any direction: apart from the
    // score, as an unsupported combination scores 1 like a supported mono
    // 16-bit one and the first visited is unsupported.
    bool bestSupported = false;

    for (uint32_t c = 0; c < m.configurations; ++c) {
        scoreConfiguration(m, c, rc, current);
        // The loops count down from the largest values, so on equal scores the lower configuration
        // wins, then the larger input channel index, then the higher input resolution.
        for (int ik = kMatrixChannels - 1; ik >= 0; --ik)
            for (int ir = kResolutions - 1; ir >= 0; --ir)
                for (int ok = kMatrixChannels - 1; ok >= 0; --ok)
                    for (int orr = kResolutions - 1; orr >= 0; --orr) {
                        const bool in = m.input[c][rc][ir][ik] != 0;
                        const bool outE = m.output[c][rc][orr][ok] != 0;
                        // One supported side is enough; the indexes of the other may still be kept
                        // in best, and the lookups after the search turn that side into zero
                        // channels.
                        if (!in && !outE) continue;
                        int32_t s = m.inputScore[rc][ir][ik] * m.outputScore[rc][orr][ok];
                        // Equal resolutions weigh four times: 24-bit stereo in (6) with 24-bit
                        // eight-channel out (24) gives 144, then 576.
                        if (in && outE && ir == orr) s *= 4;
                        // A product, so it is 0 unless both directions have their current channel
                        // count; then it adds 100 * 100 = 10000.
                        const int32_t bonus = m.inputBonus[rc][ir][ik] * m.outputBonus[rc][orr][ok];
                        if (bonus > 0) s += bonus;
                        if (bestSupported && s <= bestScore) continue;  // equal scores keep the first
                        uint32_t bandwidth = 0;
                        if (in) bandwidth += streamBytesPerMs(rc, ir, ik + 1, highSpeed);
                        if (outE) bandwidth += streamBytesPerMs(rc, orr, ok + 1, highSpeed);
                        // Too wide a combination is passed over and the search goes on. At full
                        // speed and 48000 Hz, eight output channels of 16 bits need 768 bytes and
                        // fit in 800, while 24 bits need 1152.
                        if (bandwidth > budget) continue;
                        best = Combination{c, ik, ir, ok, orr};
                        bestScore = s;
                        bestSupported = true;
                    }
    }

    // The configuration is checked before it indexes the tables, and a format with no channels
    // either way is ignored.
    if (remembered.Frequency != 0 && remembered.uConfiguration < m.configurations &&
        (remembered.InChannels != 0 || remembered.OutChannels != 0)) {
        const uint32_t c = remembered.uConfiguration;
        if (rememberedSideAcceptable(m.input[c], rc, remembered.InChannels, remembered.InResolution) &&
            rememberedSideAcceptable(m.output[c], rc, remembered.OutChannels, remembered.OutResolution)) {
            // Replaces the scored winner whatever its score. A side with 0 channels gets channel
            // index -1.
            best = Combination{c, static_cast<int>(remembered.InChannels) - 1,
                               resolutionIndexFromBits(remembered.InResolution),
                               static_cast<int>(remembered.OutChannels) - 1,
                               resolutionIndexFromBits(remembered.OutResolution)};
            bestScore = kRememberedScore;
            bestSupported = true;
        }
    }
    if (!bestSupported) return false;

    // Looked up again, as best may carry a side that is unsupported or absent. Such a side gets 0
    // channels and takes the other side's resolution: 24-bit stereo output alone becomes 0 in, 2
    // out, 24 bits for both.
    const bool in = entry(m.input[best.configuration], rc, best.inResolution, best.inChannel) != 0;
    const bool outE = entry(m.output[best.configuration], rc, best.outResolution, best.outChannel) != 0;
    StreamFormat f{};
    f.Frequency = rate;
    f.uConfiguration = best.configuration;
    f.InChannels = in ? static_cast<uint32_t>(best.inChannel + 1) : 0;
    f.InResolution = bitsFromResolutionIndex(in ? best.inResolution : best.outResolution);
    f.OutChannels = outE ? static_cast<uint32_t>(best.outChannel + 1) : 0;
    f.OutResolution = bitsFromResolutionIndex(outE ? best.outResolution : best.inResolution);
    *out = f;
    return true;
}

// The rate is left out of the comparison, so a change of rate alone gives false.
bool formatChanged(const StreamFormat& chosen, const StreamFormat& current) {
    return chosen.InChannels != current.InChannels || chosen.OutChannels != current.OutChannels ||
           chosen.InResolution != current.InResolution || chosen.OutResolution != current.OutResolution ||
           chosen.uConfiguration != current.uConfiguration;
}

void RKDeviceProxy::buildFormatMatrix(RKFormatMatrix* matrix) const { fillFormatMatrix(mDescription, matrix); }

// Answers from the first rule that applies: external clock, four-rate product, then the matrix.
// Unreadable settings or a failed allocation give false.
bool RKWinDevice::supportsRate(uint32_t rate) {
    DeviceSettings settings;
    if (!readStreamSettings(&settings)) return false;
    RKDeviceId id;
    id.set(mDescription.vendorId, mDescription.productId, mDescription.release);
    // Locked to an external clock, the device runs at that clock's rate only.
    if (isFirmwareProtocolProduct(id) && settings.mDeviceModeSettings.mDigitalInputRate != 0)
        return rate == settings.mStreamFormat.Frequency;
    if (hasProductTrait(id, ProductTrait::AsioFourRates)) {
        for (uint32_t r : kFourRates)
            if (r == rate) return true;
        return false;
    }
    std::unique_ptr<RKFormatMatrix> matrix = makeFormatMatrix();
    if (!matrix) return false;
    buildFormatMatrix(matrix.get());
    return matrixHasRate(*matrix, rate);
}

// On failure format is left untouched and changed, if both pointers are given, is false.
bool RKWinDevice::chooseStreamFormat(uint32_t rate, bool* changed, StreamFormat* format,
                                     const AsioRegistry& settingsRegistry) {
    if (!changed || !format) return false;
    *changed = false;
    RKDeviceId id;
    id.set(mDescription.vendorId, mDescription.productId, mDescription.release);
    const StreamFormat remembered = readRememberedFormat(settingsRegistry, rate, id);

    DeviceSettings settings;
    if (!readStreamSettings(&settings) || !supportsRate(rate)) return false;
    const StreamFormat& current = settings.mStreamFormat;

    // Stands as the answer for a product that keeps its format at high speed; only the rate can
    // differ, so changed stays false.
    StreamFormat chosen = current;
    chosen.Frequency = rate;
    if (!(isHighSpeed() && hasProductTrait(id, ProductTrait::AsioKeepsFormatAtHighSpeed))) {
        std::unique_ptr<RKFormatMatrix> matrix = makeFormatMatrix();
        if (!matrix) return false;
        buildFormatMatrix(matrix.get());
        if (!chooseFromMatrix(*matrix, rate, current, remembered, isHighSpeed(), &chosen)) return false;
    }
    *changed = formatChanged(chosen, current);
    *format = chosen;
    return true;
}
