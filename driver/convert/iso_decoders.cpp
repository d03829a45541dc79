// The isochronous decoders: one template over layouts and channel
// arrangements. Called per packet by the input pass, on the service thread
// or at DISPATCH_LEVEL; touches only the caller's buffers.
#include <utility>

#include "driver/convert/iso_converters.h"
#include "driver/convert/wire_layout.h"

namespace {

constexpr unsigned kSilent = ~0u;  // a driver channel with no wire channel

// The driver samples of one group: sample d is driver channel d % D of frame
// d / D.
template <class Layout, unsigned WireChannels, unsigned... Map, size_t... D>
QB17_WIRE_INLINE void scatterGroup(int32_t* samples, const wire::Group& words, std::index_sequence<D...>) {
    constexpr unsigned kMap[] = {Map...};
    constexpr unsigned kDriverChannels = sizeof...(Map);
    ((samples[D] = kMap[D % kDriverChannels] == kSilent
                       ? 0
                       : Layout::sample(words[D / kDriverChannels * WireChannels + kMap[D % kDriverChannels]])),
     ...);
}

// Whole wire frames of WireChannels samples, each into one driver frame of
// sizeof...(Map) samples: driver channel k takes wire channel Map[k], or 0
// for kSilent; a group of eight wire samples at a time while one remains.
// A partial frame at the end is neither read nor written. The
// answer is Multiple x (count / Divisor), as the callers account for it.
template <class Layout, unsigned WireChannels, uint32_t Multiple, uint32_t Divisor, unsigned... Map>
uint32_t decode(const IsoDecodeArgs* args) {
    if (!args || args->count <= 0) return 0;
    const auto count = static_cast<uint32_t>(args->count);
    int32_t* samples = args->destination;
    const uint8_t* in = args->source;
    if (samples && in) {
        constexpr uint32_t kBytes = Layout::kBytes;
        constexpr uint32_t kDriverChannels = sizeof...(Map);
        static_assert(wire::kGroup % WireChannels == 0);
        constexpr uint32_t kGroupFrames = wire::kGroup / WireChannels;
        uint32_t frames = count / (kBytes * WireChannels);
        for (; frames >= kGroupFrames; frames -= kGroupFrames) {
            wire::Group words;
            wire::loadGroup<kBytes>(words, in);
            scatterGroup<Layout, WireChannels, Map...>(samples, words,
                                                       std::make_index_sequence<kGroupFrames * kDriverChannels>());
            in += wire::kGroup * kBytes;
            samples += kGroupFrames * kDriverChannels;
        }
        for (; frames > 0; --frames, in += kBytes * WireChannels, samples += kDriverChannels) {
            unsigned k = 0;
            ((samples[k++] = Map == kSilent ? 0 : Layout::sample(wire::loadWord<kBytes>(in + kBytes * Map))), ...);
        }
    }
    return Multiple * (count / Divisor);
}

template <class Layout>
uint32_t decodePlain(const IsoDecodeArgs* args) {
    return decode<Layout, 1, 1, Layout::kBytes, 0>(args);
}

}  // namespace

uint32_t usbDecode16STD(const IsoDecodeArgs* args) { return decodePlain<Wire16STD>(args); }
uint32_t usbDecode16MSB(const IsoDecodeArgs* args) { return decodePlain<Wire16MSB>(args); }
uint32_t usbDecode24STD(const IsoDecodeArgs* args) { return decodePlain<Wire24STD>(args); }
uint32_t usbDecode24_HML(const IsoDecodeArgs* args) { return decodePlain<Wire24HML>(args); }
uint32_t usbDecode24_HLM(const IsoDecodeArgs* args) { return decodePlain<Wire24HLM>(args); }
uint32_t usbDecode32STD(const IsoDecodeArgs* args) { return decodePlain<Wire32STD>(args); }

uint32_t usbDecode16STD_1to2(const IsoDecodeArgs* args) { return decode<Wire16STD, 1, 2, 2, 0, 0>(args); }
uint32_t usbDecode24STD_2to4(const IsoDecodeArgs* args) {
    return decode<Wire24STD, 2, 2, 3, 0, 1, kSilent, kSilent>(args);
}
uint32_t usbDecode24STD_2to6(const IsoDecodeArgs* args) {
    return decode<Wire24STD, 2, 3, 3, 0, 1, kSilent, kSilent, kSilent, kSilent>(args);
}
uint32_t usbDecode24STD_4to6(const IsoDecodeArgs* args) {
    return decode<Wire24STD, 4, 6, 12, 0, 1, 2, 3, kSilent, kSilent>(args);
}
