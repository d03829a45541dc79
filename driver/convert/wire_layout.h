// The byte layouts of one wire sample, shared by the isochronous encoders
// and decoders. A layout lists, in wire order, which byte of the driver
// sample (0 least significant) each wire byte carries; bytes of the driver
// sample it does not list are dropped by the encoder and zero after the
// decoder.
#pragma once

#include <cstdint>

template <unsigned... SampleBytes>
struct WireLayout {
    static constexpr uint32_t kBytes = sizeof...(SampleBytes);

    static void put(uint8_t* wire, int32_t sample) {
        const uint32_t u = static_cast<uint32_t>(sample);
        unsigned i = 0;
        ((wire[i++] = static_cast<uint8_t>(u >> (8 * SampleBytes))), ...);
    }

    static int32_t get(const uint8_t* wire) {
        uint32_t u = 0;
        unsigned i = 0;
        ((u |= uint32_t{wire[i++]} << (8 * SampleBytes)), ...);
        return static_cast<int32_t>(u);
    }
};

using Wire16STD = WireLayout<2, 3>;
using Wire16MSB = WireLayout<3, 2>;
using Wire24STD = WireLayout<1, 2, 3>;
using Wire24HML = WireLayout<3, 2, 1>;
using Wire24HLM = WireLayout<3, 1, 2>;
using Wire32STD = WireLayout<0, 1, 2, 3>;
