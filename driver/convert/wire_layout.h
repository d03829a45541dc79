// The byte layouts of one wire sample, shared by the isochronous encoders
// and decoders. A layout lists, in wire order, which byte of the driver
// sample (0 least significant) each wire byte carries; bytes of the driver
// sample it does not list are dropped by the encoder and zero after the
// decoder.
//
// The converters work on the wire bytes of each sample as one little-endian
// word (the "wire word", its low kBytes bytes in wire order), packed or
// unpacked eight at a time with 64-bit loads and stores: eight 3-byte words
// are three stores, which is what makes the 24-bit layouts fast.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the wire words are packed as little-endian words");

// Always inlined: the converters are built from these pieces and are only
// fast when each group is one run of register operations.
#define QB17_WIRE_INLINE [[gnu::always_inline]] inline

namespace wire_detail {
template <unsigned... SampleBytes>
constexpr bool ascending() {
    constexpr unsigned order[] = {SampleBytes...};
    constexpr uint32_t bytes = sizeof...(SampleBytes);
    for (uint32_t i = 0; i < bytes; ++i)
        if (order[i] != 4 - bytes + i) return false;
    return true;
}
template <unsigned... SampleBytes>
constexpr bool descending() {
    constexpr unsigned order[] = {SampleBytes...};
    constexpr uint32_t bytes = sizeof...(SampleBytes);
    for (uint32_t i = 0; i < bytes; ++i)
        if (order[i] != 3 - i) return false;
    return true;
}
}  // namespace wire_detail

template <unsigned... SampleBytes>
struct WireLayout {
    static constexpr uint32_t kBytes = sizeof...(SampleBytes);
    static constexpr unsigned kOrder[] = {SampleBytes...};
    static constexpr uint32_t kMask = kBytes == 4 ? ~0u : (1u << (8 * kBytes)) - 1;

    // Little-endian: the top kBytes bytes of the sample in their order;
    // reversed: the same bytes from the most significant down. Worked out
    // outside the class: clang 14 does not take a member call on the
    // class's own array as a constant in its other members.
    static constexpr bool kAscending = wire_detail::ascending<SampleBytes...>();
    static constexpr bool kDescending = wire_detail::descending<SampleBytes...>();

    QB17_WIRE_INLINE static constexpr uint32_t word(int32_t sample) {
        const uint32_t u = static_cast<uint32_t>(sample);
        if constexpr (kAscending) {
            return u >> (8 * (4 - kBytes));
        } else if constexpr (kDescending) {
            return __builtin_bswap32(u) & kMask;
        } else {
            uint32_t w = 0;
            unsigned i = 0;
            ((w |= (u >> (8 * SampleBytes) & 0xFF) << (8 * i++)), ...);
            return w;
        }
    }

    // The word's bytes above kBytes are zero.
    QB17_WIRE_INLINE static constexpr int32_t sample(uint32_t word) {
        if constexpr (kAscending) {
            return static_cast<int32_t>(word << (8 * (4 - kBytes)));
        } else if constexpr (kDescending) {
            return static_cast<int32_t>(__builtin_bswap32(word));
        } else {
            uint32_t u = 0;
            unsigned i = 0;
            ((u |= (word >> (8 * i++) & 0xFF) << (8 * SampleBytes)), ...);
            return static_cast<int32_t>(u);
        }
    }
};

using Wire16STD = WireLayout<2, 3>;
using Wire16MSB = WireLayout<3, 2>;
using Wire24STD = WireLayout<1, 2, 3>;
using Wire24HML = WireLayout<3, 2, 1>;
using Wire24HLM = WireLayout<3, 1, 2>;
using Wire32STD = WireLayout<0, 1, 2, 3>;

namespace wire {

// Eight wire words make a whole number of 64-bit stores at every width (2,
// 3 or 4 of them), so a group is packed with shifts in registers. Groups are
// written out without loops, so that they stay in registers at any
// optimisation level.
constexpr uint32_t kGroup = 8;
using Group = uint32_t[kGroup];

QB17_WIRE_INLINE void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
QB17_WIRE_INLINE uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Writes the eight words of a group, Bytes bytes each, in order.
template <uint32_t Bytes>
QB17_WIRE_INLINE void storeGroup(uint8_t* out, const Group& w) {
    const auto x = [&w](unsigned i) { return uint64_t{w[i]}; };
    if constexpr (Bytes == 2) {
        store64(out, x(0) | x(1) << 16 | x(2) << 32 | x(3) << 48);
        store64(out + 8, x(4) | x(5) << 16 | x(6) << 32 | x(7) << 48);
    } else if constexpr (Bytes == 3) {
        store64(out, x(0) | x(1) << 24 | x(2) << 48);
        store64(out + 8, x(2) >> 16 | x(3) << 8 | x(4) << 32 | x(5) << 56);
        store64(out + 16, x(5) >> 8 | x(6) << 16 | x(7) << 40);
    } else {
        static_assert(Bytes == 4);
        store64(out, x(0) | x(1) << 32);
        store64(out + 8, x(2) | x(3) << 32);
        store64(out + 16, x(4) | x(5) << 32);
        store64(out + 24, x(6) | x(7) << 32);
    }
}

// Reads the eight words of a group, Bytes bytes each, in order.
template <uint32_t Bytes>
QB17_WIRE_INLINE void loadGroup(Group& w, const uint8_t* in) {
    const auto word = [](uint64_t x) { return static_cast<uint32_t>(x & ((uint64_t{1} << (8 * Bytes)) - 1)); };
    if constexpr (Bytes == 2) {
        const uint64_t a = load64(in), b = load64(in + 8);
        w[0] = word(a), w[1] = word(a >> 16), w[2] = word(a >> 32), w[3] = word(a >> 48);
        w[4] = word(b), w[5] = word(b >> 16), w[6] = word(b >> 32), w[7] = word(b >> 48);
    } else if constexpr (Bytes == 3) {
        const uint64_t a = load64(in), b = load64(in + 8), c = load64(in + 16);
        w[0] = word(a), w[1] = word(a >> 24), w[2] = word(a >> 48 | b << 16), w[3] = word(b >> 8);
        w[4] = word(b >> 32), w[5] = word(b >> 56 | c << 8), w[6] = word(c >> 16), w[7] = word(c >> 40);
    } else {
        static_assert(Bytes == 4);
        std::memcpy(w, in, sizeof(Group));
    }
}

// One word at a time, for the frames after the last whole group.
template <uint32_t Bytes>
void storeWord(uint8_t* out, uint32_t w) {
    for (uint32_t b = 0; b < Bytes; ++b) out[b] = static_cast<uint8_t>(w >> (8 * b));
}
template <uint32_t Bytes>
uint32_t loadWord(const uint8_t* in) {
    uint32_t w = 0;
    for (uint32_t b = 0; b < Bytes; ++b) w |= uint32_t{in[b]} << (8 * b);
    return w;
}

}  // namespace wire
