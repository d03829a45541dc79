// The isochronous decoders: one loop over wire frames per layout and channel
// arrangement. Called per packet by the input pass, on the service thread or
// at DISPATCH_LEVEL; touches only the caller's buffers.
#include "driver/convert/iso_converters.h"
#include "driver/convert/wire_layout.h"

namespace {

constexpr unsigned kSilent = ~0u;  // a driver channel with no wire channel

// Whole wire frames of WireChannels samples, each into one driver frame of
// sizeof...(Map) samples: driver channel k takes wire channel Map[k], or 0
// for kSilent. A partial frame at the end is neither read nor written. The
// answer is Multiple x (count / Divisor), as the callers account for it.
template <class Layout, unsigned WireChannels, uint32_t Multiple, uint32_t Divisor, unsigned... Map>
uint32_t decode(const IsoDecodeArgs* args) {
    if (!args || args->count <= 0) return 0;
    const auto count = static_cast<uint32_t>(args->count);
    int32_t* samples = args->destination;
    const uint8_t* wire = args->source;
    if (samples && wire) {
        constexpr uint32_t kFrameBytes = Layout::kBytes * WireChannels;
        const uint32_t frames = count / kFrameBytes;
        for (uint32_t f = 0; f < frames; ++f) {
            unsigned k = 0;
            ((samples[k++] = Map == kSilent ? 0 : Layout::get(wire + Layout::kBytes * Map)), ...);
            samples += sizeof...(Map);
            wire += kFrameBytes;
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
