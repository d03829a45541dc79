#include "driver/device/iso_converter_choice.h"

namespace {
#define QB17_CONVERTER_NAME(name) #name,
constexpr const char* kEncoderNames[] = {"none", QB17_ISO_ENCODERS(QB17_CONVERTER_NAME)};
constexpr const char* kDecoderNames[] = {"none", QB17_ISO_DECODERS(QB17_CONVERTER_NAME)};
#undef QB17_CONVERTER_NAME
}  // namespace

const char* isoEncoderName(IsoEncoder encoder) {
    const auto i = static_cast<uint32_t>(encoder);
    return i < sizeof kEncoderNames / sizeof kEncoderNames[0] ? kEncoderNames[i] : "none";
}

const char* isoDecoderName(IsoDecoder decoder) {
    const auto i = static_cast<uint32_t>(decoder);
    return i < sizeof kDecoderNames / sizeof kDecoderNames[0] ? kDecoderNames[i] : "none";
}
