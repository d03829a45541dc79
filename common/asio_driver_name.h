// The patchable ASIO driver name: a 32-character field between two markers in
// the image's initialised data. It ships as 32 dashes; an installer finds the
// field by the start marker and writes a name of at most 31 characters,
// ending it with a zero byte when it is shorter. While the first 31
// characters are all dashes the built-in name is used. Built into the driver
// (banner lines only) and the ASIO library.
#pragma once

#include <cstddef>

constexpr size_t kAsioNameFieldLength = 32;
constexpr const char* kAsioNameStartMarker = "#$LUASIONAMESTRT$#";
constexpr const char* kAsioNameStopMarker = "#$LUASIONAMESTOP$#";
constexpr const char* kBuiltInAsioDriverName = "Rotaline ASIO Driver";

// The resolved name, zero-terminated, at most 31 characters; resolved on
// first use. Pointers to static buffers.
const char* getAsioDriverName();
const char16_t* getAsioDriverNameW();

// The resolution itself, from a 32-byte name field: `name` receives the
// 8-bit name (33 bytes), `wide` its zero-extended 16-bit copy (32 units).
void resolveAsioDriverName(const char* field, char name[33], char16_t wide[32]);

// The whole 68-character area and its terminator, as it lies in the image.
const char* asioNameArea();

// Byte routines of the resolution: nothing for n of 0 or less; equalBytes is
// true for n of 0 or less; stringLength counts the bytes before the first zero.
void copyBytes(void* destination, const void* source, long n);
bool equalBytes(const void* a, const void* b, long n);
size_t stringLength(const char* text);
