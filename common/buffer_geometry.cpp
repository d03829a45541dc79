#include "common/buffer_geometry.h"

#include "common/performance_mode.h"
#include "common/product_catalogue.h"
#include "common/product_table.h"

namespace {

constexpr uint32_t kDefaultRate = 44100;

// Columns of the per-mode tables: modes 1, 2, 3, 5, 6, then every other
// value (mode 4 included).
constexpr int kModeColumns = 6;

int modeColumn(uint32_t mode) {
    switch (mode) {
    case kPerformanceModeHighspeed: return 0;
    case kPerformanceModeRapid: return 1;
    case kPerformanceModeFast: return 2;
    case kPerformanceModeRelaxedNormal: return 3;
    case kPerformanceModeRelaxed: return 4;
    default: return 5;
    }
}

using ModeRow = uint32_t[kModeColumns];

// Buffer frames. Mode 1 of the isochronous table depends on the rate.
struct RateFrames {
    uint32_t rate;
    uint32_t frames;
};
constexpr RateFrames kIsochronousHighspeedFrames[] = {
    {32000, 32}, {44100, 49}, {48000, 48}, {88200, 98}, {96000, 96}, {176400, 196}, {192000, 192},
};
constexpr uint32_t kIsochronousHighspeedOtherRate = 64;
constexpr ModeRow kIsochronousFrames = {0 /* by rate */, 128, 192, 512, 1024, 256};
constexpr ModeRow kBulkFrames = {64, 128, 192, 512, 1024, 256};
// Isochronous buffers of modes 2 and up double at this rate and above.
constexpr uint32_t kDoublingRate = 176400;

// Latency in milliseconds.
constexpr ModeRow kIsochronousLatencyMs = {10, 16, 25, 45, 60, 35};
constexpr ModeRow kMixedLatencyMs = {12, 18, 26, 50, 70, 32};
constexpr ModeRow kBulkLatencyMs = {9, 13, 20, 50, 80, 30};
constexpr ModeRow kBulkHighRateLatencyMs = {7, 10, 14, 30, 40, 20};
constexpr uint32_t kBulkHighRate = 88200;

struct FamilyRow {
    GeometryFamily family;
    bool bulkFrames;                 // the bulk table: no rate dependence, never doubled
    const ModeRow* latencyMs;
    const ModeRow* highRateLatencyMs;  // from kBulkHighRate on, or null
    uint32_t constantFrames;         // K: input latency = buffer frames + K
};

constexpr FamilyRow kFamilies[] = {
    {GeometryFamily::Isochronous, false, &kIsochronousLatencyMs, nullptr, 136},
    {GeometryFamily::MixedIsoBulk, false, &kMixedLatencyMs, nullptr, 68},
    {GeometryFamily::BulkStreaming, true, &kBulkLatencyMs, &kBulkHighRateLatencyMs, 51},
};

const FamilyRow& familyRow(GeometryFamily family) {
    for (const FamilyRow& row : kFamilies)
        if (row.family == family) return row;
    return kFamilies[0];
}

// The KM2xx extra frames, spread over the two latencies.
constexpr uint32_t kExtraFramesHighRate = 200;  // above 48000 Hz
constexpr uint32_t kExtraFrames = 132;
constexpr uint32_t kExtraRateLimit = 48000;

uint32_t bufferFrames(const FamilyRow& row, uint32_t mode, uint32_t rate) {
    const int column = modeColumn(mode);
    if (row.bulkFrames) return kBulkFrames[column];
    if (mode == kPerformanceModeHighspeed) {
        for (const RateFrames& entry : kIsochronousHighspeedFrames)
            if (entry.rate == rate) return entry.frames;
        return kIsochronousHighspeedOtherRate;
    }
    const uint32_t frames = kIsochronousFrames[column];
    // Every value from 2 up doubles at high rates, mode 4 and unknown modes included.
    return rate >= kDoublingRate ? 2 * frames : frames;
}

uint32_t latencyMs(const FamilyRow& row, uint32_t mode, uint32_t rate) {
    const ModeRow& table = (row.highRateLatencyMs && rate >= kBulkHighRate) ? *row.highRateLatencyMs : *row.latencyMs;
    return table[modeColumn(mode)];
}

}  // namespace

void computeBufferGeometry(BufferGeometry& geometry, GeometryFamily family, bool latencyExtra) {
    const FamilyRow& row = familyRow(family);
    const uint32_t rate = geometry.Frequency != 0 ? geometry.Frequency : kDefaultRate;
    const uint32_t mode = geometry.PerformanceMode;
    const uint32_t frames = bufferFrames(row, mode, rate);
    const uint32_t k = row.constantFrames;

    geometry.BufferSize = frames;
    geometry.PeriodCount = (frames * 1000u) / rate < 2 ? 4 : 2;

    uint32_t inputLatency = frames + k;
    // Rate x latency in 64 bits and a signed comparison: a rate that reads as
    // negative, or one too low for the latency, gives twice the buffer rather
    // than a wrapped output latency.
    const int64_t rateTimesLatency =
        static_cast<int64_t>(static_cast<int32_t>(rate)) * static_cast<int64_t>(latencyMs(row, mode, rate));
    int64_t outputLatency = rateTimesLatency / 1000 - static_cast<int64_t>(inputLatency);
    if (outputLatency < 2 * static_cast<int64_t>(frames)) outputLatency = 2 * static_cast<int64_t>(frames);
    uint32_t output = static_cast<uint32_t>(outputLatency);

    geometry.OutputWriteOffset = inputLatency + output - k;

    if (latencyExtra && family == GeometryFamily::Isochronous) {
        uint32_t extra = rate > kExtraRateLimit ? kExtraFramesHighRate : kExtraFrames;
        if (inputLatency < output) {
            const uint32_t grow = output - inputLatency < extra ? output - inputLatency : extra;
            inputLatency += grow;
            extra -= grow;
        }
        output += extra - extra / 2;
        inputLatency += extra / 2;
        // The write offset keeps the value computed before the extra.
    }
    geometry.InputLatency = inputLatency;
    geometry.OutputLatency = output;
}

GeometryFamily geometryFamily(const DeviceSpecific& devSpec) {
    if (devSpec.isMixedIsoBulkDevice()) return GeometryFamily::MixedIsoBulk;
    if (devSpec.isBulkStreamingDevice()) return GeometryFamily::BulkStreaming;
    return GeometryFamily::Isochronous;
}

bool hasGeometryLatencyExtra(const DeviceSpecific& devSpec) { return hasProductTrait(devSpec.id(), ProductTrait::GeometryLatencyExtra); }

void computeBufferGeometry(BufferGeometry& geometry, const DeviceSpecific& devSpec) {
    computeBufferGeometry(geometry, geometryFamily(devSpec), hasGeometryLatencyExtra(devSpec));
}
