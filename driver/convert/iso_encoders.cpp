// The isochronous encoders: one template over layouts and channel
// arrangements. Called per packet chunk by the output pass, on the service
// thread or at DISPATCH_LEVEL; touches only the caller's buffers.
#include <utility>

#include "driver/convert/iso_converters.h"
#include "driver/convert/wire_layout.h"

namespace {

// The wire words of one group: word j is wire channel j % W of frame j / W.
template <class Layout, unsigned SourceChannels, unsigned... Map, size_t... J>
QB17_WIRE_INLINE void gatherGroup(wire::Group& words, const int32_t* source, std::index_sequence<J...>) {
    constexpr unsigned kMap[] = {Map...};
    constexpr unsigned kWireChannels = sizeof...(Map);
    ((words[J] = Layout::word(source[J / kWireChannels * SourceChannels + kMap[J % kWireChannels]])), ...);
}

// Wire frames of sizeof...(Map) samples, each taken from one source frame of
// SourceChannels samples: wire channel k carries source channel Map[k].
// Writes count / wire channels whole frames, a group of eight wire samples
// at a time while one remains, and answers bytes x count.
template <class Layout, unsigned SourceChannels, unsigned... Map>
uint32_t encode(const IsoEncodeArgs* args) {
    if (!args || args->count <= 0) return 0;
    const auto count = static_cast<uint32_t>(args->count);
    uint8_t* out = args->destination;
    const int32_t* source = args->source;
    if (out && source) {
        constexpr uint32_t kWireChannels = sizeof...(Map);
        constexpr uint32_t kBytes = Layout::kBytes;
        static_assert(wire::kGroup % kWireChannels == 0);
        constexpr uint32_t kGroupFrames = wire::kGroup / kWireChannels;
        uint32_t frames = count / kWireChannels;
        for (; frames >= kGroupFrames; frames -= kGroupFrames) {
            wire::Group words;
            gatherGroup<Layout, SourceChannels, Map...>(words, source, std::make_index_sequence<wire::kGroup>());
            wire::storeGroup<kBytes>(out, words);
            source += kGroupFrames * SourceChannels;
            out += wire::kGroup * kBytes;
        }
        for (; frames > 0; --frames, source += SourceChannels) {
            ((wire::storeWord<kBytes>(out, Layout::word(source[Map])), out += kBytes), ...);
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
