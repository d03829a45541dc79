// The isochronous encoders: one loop over wire frames per layout and channel
// arrangement. Called per packet chunk by the output pass, on the service
// thread or at DISPATCH_LEVEL; touches only the caller's buffers.
#include "driver/convert/iso_converters.h"
#include "driver/convert/wire_layout.h"

namespace {

// Wire frames of sizeof...(Map) samples, each taken from one source frame of
// SourceChannels samples: wire channel k carries source channel Map[k].
// Writes count / wire channels whole frames and answers bytes x count.
template <class Layout, unsigned SourceChannels, unsigned... Map>
uint32_t encode(const IsoEncodeArgs* args) {
    if (!args || args->count <= 0) return 0;
    const auto count = static_cast<uint32_t>(args->count);
    uint8_t* wire = args->destination;
    const int32_t* source = args->source;
    if (wire && source) {
        constexpr uint32_t kWireChannels = sizeof...(Map);
        const uint32_t frames = count / kWireChannels;
        for (uint32_t f = 0; f < frames; ++f) {
            unsigned k = 0;
            ((Layout::put(wire + Layout::kBytes * k++, source[Map])), ...);
            wire += Layout::kBytes * kWireChannels;
            source += SourceChannels;
        }
    }
    return Layout::kBytes * count;
}

}  // namespace

uint32_t usbEncode16STD(const IsoEncodeArgs* args) { return encode<Wire16STD, 1, 0>(args); }
uint32_t usbEncode16MSB(const IsoEncodeArgs* args) { return encode<Wire16MSB, 1, 0>(args); }
uint32_t usbEncode24STD(const IsoEncodeArgs* args) { return encode<Wire24STD, 1, 0>(args); }
uint32_t usbEncode24_HML(const IsoEncodeArgs* args) { return encode<Wire24HML, 1, 0>(args); }
uint32_t usbEncode24_HLM(const IsoEncodeArgs* args) { return encode<Wire24HLM, 1, 0>(args); }
uint32_t usbEncode32STD(const IsoEncodeArgs* args) { return encode<Wire32STD, 1, 0>(args); }

uint32_t usbEncode16STD_EvenOdd8(const IsoEncodeArgs* args) {
    return encode<Wire16STD, 8, 0, 2, 4, 6, 1, 3, 5, 7>(args);
}
uint32_t usbEncode24STD_Swap(const IsoEncodeArgs* args) { return encode<Wire24STD, 2, 1, 0>(args); }
uint32_t usbEncode24STD_Map0101(const IsoEncodeArgs* args) { return encode<Wire24STD, 4, 0, 1, 0, 1>(args); }
uint32_t usbEncode24STD_Map2301(const IsoEncodeArgs* args) { return encode<Wire24STD, 4, 2, 3, 0, 1>(args); }
uint32_t usbEncode24STD_Map2323(const IsoEncodeArgs* args) { return encode<Wire24STD, 4, 2, 3, 2, 3>(args); }
uint32_t usbEncode24STD_6to4(const IsoEncodeArgs* args) { return encode<Wire24STD, 6, 0, 1, 2, 3>(args); }
uint32_t usbEncode24STD_6to2(const IsoEncodeArgs* args) { return encode<Wire24STD, 6, 0, 1>(args); }
uint32_t usbEncode24STD_4to2(const IsoEncodeArgs* args) { return encode<Wire24STD, 4, 0, 1>(args); }
