// The library's side of choosing a stream format for a sample rate: the
// rate codes, the bus-bandwidth budget, the support matrix built from the
// device description record, and the choice among its combinations with the
// format remembered for the rate. RKDeviceProxy::buildFormatMatrix,
// RKWinDevice::chooseStreamFormat and RKWinDevice::supportsRate are built on
// the free functions here, which hold no state and take everything they
// read as arguments.
#pragma once

#include <cstdint>
#include <memory>

#include "common/descriptor_snapshot.h"
#include "common/rk_device_id.h"
#include "common/stream_format.h"

class AsioRegistry;

inline constexpr int kRateCodes = 7;
inline constexpr int kResolutions = 4;
inline constexpr int kMatrixChannels = 32;
inline constexpr int kMatrixConfigurations = 4;

// 32000, 44100, 48000, 88200, 96000, 176400, 192000 Hz: codes 0 to 6.
// Any other code gives 44100; any other rate gives code 1.
uint32_t rateFromCode(int code);
int codeFromRate(uint32_t rate);
// Resolution indexes 0 to 3: 16, 20, 24, 32 bits; any other index 16. The
// index of a resolution, or -1 for one without.
uint32_t bitsFromResolutionIndex(int index);
int resolutionIndexFromBits(uint32_t bits);

// Bytes per millisecond the chosen input and output may use together.
uint32_t busBudgetPerMs(bool highSpeed);
// channels x bytes per sample x frames per ms of the rate; a code or index
// outside the tables costs the whole budget.
uint32_t streamBytesPerMs(int rateCode, int resolutionIndex, uint32_t channels, bool highSpeed);

// What a device can stream, per configuration, rate code, resolution index
// and channel count - 1, and the choice's working tables for one rate.
// About 21 kB: made on the heap with makeFormatMatrix, zeroed.
struct RKFormatMatrix {
    using Support = uint8_t[kRateCodes][kResolutions][kMatrixChannels];
    using Table = int32_t[kRateCodes][kResolutions][kMatrixChannels];

    uint32_t configurations;  // configurations described, at most 4
    Support output[kMatrixConfigurations];
    Support input[kMatrixConfigurations];
    Table outputScore, inputScore;
    Table outputBonus, inputBonus;
};
std::unique_ptr<RKFormatMatrix> makeFormatMatrix();

// Fills `matrix` (zeroed first) from the description record: an entry is 1
// when the alternate-setting search finds a setting for it, first with
// continuous rate ranges refused and then allowed.
void fillFormatMatrix(const DescriptorSnapshot& description, RKFormatMatrix* matrix);
// Any configuration has any input or output entry at the rate's code; a
// rate without a code has none.
bool matrixHasRate(const RKFormatMatrix& matrix, uint32_t rate);

// The format stored under "Last_<rate>" of the library's settings key, or
// one with Frequency 0 when not all five values are there; the products
// that have one take their built-in format instead at the rates it covers.
StreamFormat readRememberedFormat(const AsioRegistry& settings, uint32_t rate, const RKDeviceId& id);

// The best combination of `matrix` at `rate` within the bus budget for a
// device currently streaming `current`, unless `remembered` (Frequency
// non-zero) names a supported combination, which wins. False, `out` left
// alone, when nothing supported fits.
bool chooseFromMatrix(RKFormatMatrix& matrix, uint32_t rate, const StreamFormat& current,
                      const StreamFormat& remembered, bool highSpeed, StreamFormat* out);

// The channels, resolutions or configuration differ (the rate is not compared).
bool formatChanged(const StreamFormat& chosen, const StreamFormat& current);
