// The isochronous sample converters that configuration chooses for the
// output encoder (mIsoOutEncoder) and the input decoder (mIsoInDecoder) of a
// device. The choice rows name a converter by these enumerators; the device
// keeps the routine of that name, which the streaming passes call. None
// stands for an unsupported wire resolution and has no routine.
#pragma once

#include <cstdint>

#include "driver/convert/iso_converters.h"

#define QB17_ISO_ENCODERS(E)   \
    E(usbEncode16STD)          \
    E(usbEncode16STD_EvenOdd8) \
    E(usbEncode16MSB)          \
    E(usbEncode24STD)          \
    E(usbEncode24STD_Map0101)  \
    E(usbEncode24STD_Map2301)  \
    E(usbEncode24STD_Map2323)  \
    E(usbEncode24STD_6to2)     \
    E(usbEncode24STD_6to4)     \
    E(usbEncode24STD_4to2)     \
    E(usbEncode24STD_Swap)     \
    E(usbEncode24_HML)         \
    E(usbEncode24_HLM)         \
    E(usbEncode32STD)

#define QB17_ISO_DECODERS(D) \
    D(usbDecode16STD)        \
    D(usbDecode16STD_1to2)   \
    D(usbDecode16MSB)        \
    D(usbDecode24STD)        \
    D(usbDecode24_HML)       \
    D(usbDecode24_HLM)       \
    D(usbDecode24STD_2to6)   \
    D(usbDecode24STD_4to6)   \
    D(usbDecode24STD_2to4)   \
    D(usbDecode32STD)

#define QB17_CONVERTER_ENUMERATOR(name) name,
enum class IsoEncoder : uint8_t { None, QB17_ISO_ENCODERS(QB17_CONVERTER_ENUMERATOR) };
enum class IsoDecoder : uint8_t { None, QB17_ISO_DECODERS(QB17_CONVERTER_ENUMERATOR) };
#undef QB17_CONVERTER_ENUMERATOR

// The routine of each converter; null for None.
IsoEncodeRoutine isoEncoderRoutine(IsoEncoder encoder);
IsoDecodeRoutine isoDecoderRoutine(IsoDecoder decoder);

// "usbEncode24STD", ..., or "none" (also for a routine that is no converter).
const char* isoEncoderName(IsoEncoder encoder);
const char* isoDecoderName(IsoDecoder decoder);
const char* isoEncoderName(IsoEncodeRoutine encoder);
const char* isoDecoderName(IsoDecodeRoutine decoder);
