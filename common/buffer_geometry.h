// Buffer geometry: what a performance mode gives at a sample rate — the
// buffer frames, the output write offset, the period count and the input and
// output latencies. The driver computes it for its own settings at every
// update and stream start; the ASIO library and the control panel compute it
// to show and choose latencies. Plain records and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/device_specific.h"

// The first 28 bytes of DeviceSettings: the mode, the five computed words and
// the rate they were computed for. The real-time service reads the computed
// words without a lock.
struct BufferGeometry {
    uint32_t PerformanceMode;    // 1 to 6; any other value computes as 4
    uint32_t OutputWriteOffset;  // frames: buffer frames + output latency
    uint32_t BufferSize;         // buffer frames of the mode at the rate
    uint32_t PeriodCount;        // 2, or 4 when one buffer lasts under 2 ms
    uint32_t InputLatency;       // frames
    uint32_t OutputLatency;      // frames
    uint32_t Frequency;          // Hz; 0 computes as 44100
};

static_assert(std::is_standard_layout_v<BufferGeometry> && std::is_trivially_copyable_v<BufferGeometry>);
static_assert(sizeof(BufferGeometry) == 28);
static_assert(offsetof(BufferGeometry, PerformanceMode) == 0);
static_assert(offsetof(BufferGeometry, OutputWriteOffset) == 4);
static_assert(offsetof(BufferGeometry, BufferSize) == 8);
static_assert(offsetof(BufferGeometry, PeriodCount) == 12);
static_assert(offsetof(BufferGeometry, InputLatency) == 16);
static_assert(offsetof(BufferGeometry, OutputLatency) == 20);
static_assert(offsetof(BufferGeometry, Frequency) == 24);

// The device families that the geometry tells apart.
enum class GeometryFamily : uint8_t {
    Isochronous,   // every device that is neither of the two below
    MixedIsoBulk,  // isochronous output, bulk input, explicit feedback
    BulkStreaming, // the vendor bulk protocol
};

// Fills BufferSize, PeriodCount, InputLatency, OutputLatency and
// OutputWriteOffset from PerformanceMode and Frequency; the mode and the rate
// are left as they are. `latencyExtra` adds the extra frames of the KM2xx
// models and is honoured only for the isochronous family.
void computeBufferGeometry(BufferGeometry& geometry, GeometryFamily family, bool latencyExtra);

// The family of a device: mixed isochronous-output and bulk-input first,
// then bulk streaming, else isochronous (both traits hold at high speed only).
GeometryFamily geometryFamily(const DeviceSpecific& devSpec);
// True for the KM2xx models (KM246, KM212, KH500, KM810) whose latencies get
// extra frames; the extra counts only in the isochronous family.
bool hasGeometryLatencyExtra(const DeviceSpecific& devSpec);
// computeBufferGeometry for the device's family and models.
void computeBufferGeometry(BufferGeometry& geometry, const DeviceSpecific& devSpec);
