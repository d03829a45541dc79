/*
 * Maps converter enum values to their routines and names, and routines back to names, through two
 * constant tables built from the converter lists. Anything that has no row comes back as the first
 * one, "none" with a null routine.
 */
#include "driver/device/iso_converter_choice.h"

#include <cstddef>

namespace {

template <class Routine>
struct Converter {
    const char* name;
    Routine routine;
};

// Name and address come from the same token, so they can't drift apart.
#define QB17_CONVERTER_ROW(name) {#name, &name},
constexpr Converter<IsoEncodeRoutine> kEncoders[] = {{"none", nullptr}, QB17_ISO_ENCODERS(QB17_CONVERTER_ROW)};
constexpr Converter<IsoDecodeRoutine> kDecoders[] = {{"none", nullptr}, QB17_ISO_DECODERS(QB17_CONVERTER_ROW)};
#undef QB17_CONVERTER_ROW

template <class Routine, size_t N, class Enum>
const Converter<Routine>& row(const Converter<Routine> (&rows)[N], Enum e) {
    // The enum value is the row index, so the enum must keep the order of its list, with 0 for
    // "none".
    const auto i = static_cast<size_t>(e);
    return i < N ? rows[i] : rows[0];
}

template <class Routine, size_t N>
const char* nameOf(const Converter<Routine> (&rows)[N], Routine routine) {
    // A null routine matches the first row.
    for (const Converter<Routine>& r : rows)
        if (r.routine == routine) return r.name;
    return rows[0].name;
}

}  // namespace

IsoEncodeRoutine isoEncoderRoutine(IsoEncoder encoder) { return row(kEncoders, encoder).routine; }
IsoDecodeRoutine isoDecoderRoutine(IsoDecoder decoder) { return row(kDecoders, decoder).routine; }
const char* isoEncoderName(IsoEncoder encoder) { return row(kEncoders, encoder).name; }
const char* isoDecoderName(IsoDecoder decoder) { return row(kDecoders, decoder).name; }
const char* isoEncoderName(IsoEncodeRoutine encoder) { return nameOf(kEncoders, encoder); }
const char* isoDecoderName(IsoDecodeRoutine decoder) { return nameOf(kDecoders, decoder); }
