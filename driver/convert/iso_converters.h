// The isochronous sample converters: encoders turn a run of driver samples
// (signed 32-bit, audio in the top bits, interleaved) into the wire bytes of
// an output packet, decoders turn the bytes of an input packet into driver
// samples. Configuration chooses one of each per device; the output and
// input passes call them per chunk of a packet, on the service thread or in
// completion routines at DISPATCH_LEVEL.
//
// Plain functions without state: integer only, no allocation, no lock. The
// caller owns both buffers and sizes them for the count (the destination of
// an encoder holds the answer in bytes; a mapping encoder reads one whole
// source frame per wire frame). There is no saturation or dithering:
// encoders drop the low bits (16 for 16-bit, 8 for 24-bit wire samples),
// decoders fill them with zeros.
//
// Answers: a null record answers 0; a null destination or source converts
// nothing but answers what the conversion would have; a count of 0 or less
// converts nothing and answers 0.
#pragma once

#include <cstdint>

struct IsoEncodeArgs {
    uint8_t* destination;   // wire bytes of the output packet
    const int32_t* source;  // driver samples, interleaved
    int32_t count;          // wire samples to produce (chunk frames x wire channels)
};

struct IsoDecodeArgs {
    int32_t* destination;   // driver samples, interleaved
    const uint8_t* source;  // wire bytes of the input packet
    int32_t count;          // wire bytes to read
};

// Encoders answer the wire bytes, decoders the driver samples the caller
// accounts for (which, for a partial stereo pair, is more than they write).
using IsoEncodeRoutine = uint32_t (*)(const IsoEncodeArgs* args);
using IsoDecodeRoutine = uint32_t (*)(const IsoDecodeArgs* args);

// One wire sample per source sample; the answer is bytes per sample x count.
uint32_t usbEncode16STD(const IsoEncodeArgs* args);  // s2, s3
uint32_t usbEncode16MSB(const IsoEncodeArgs* args);  // s3, s2
uint32_t usbEncode24STD(const IsoEncodeArgs* args);  // s1, s2, s3
uint32_t usbEncode24_HML(const IsoEncodeArgs* args); // s3, s2, s1
uint32_t usbEncode24_HLM(const IsoEncodeArgs* args); // s3, s1, s2
uint32_t usbEncode32STD(const IsoEncodeArgs* args);  // s0, s1, s2, s3

// Channel arrangements. Only whole wire frames are written (count / frame
// size of them); the answer still covers the whole count.
// 16-bit frames of 8: wire order of source channels 0, 2, 4, 6, 1, 3, 5, 7.
uint32_t usbEncode16STD_EvenOdd8(const IsoEncodeArgs* args);
// 24-bit stereo with the two samples of each pair exchanged.
uint32_t usbEncode24STD_Swap(const IsoEncodeArgs* args);
// 4-channel wire frames from 4-channel source frames, source channels named.
uint32_t usbEncode24STD_Map0101(const IsoEncodeArgs* args);
uint32_t usbEncode24STD_Map2301(const IsoEncodeArgs* args);
uint32_t usbEncode24STD_Map2323(const IsoEncodeArgs* args);
// The first wire-channel count of the source channels of each source frame.
uint32_t usbEncode24STD_6to4(const IsoEncodeArgs* args);
uint32_t usbEncode24STD_6to2(const IsoEncodeArgs* args);
uint32_t usbEncode24STD_4to2(const IsoEncodeArgs* args);

// One driver sample per wire sample; the answer is count / bytes per sample.
uint32_t usbDecode16STD(const IsoDecodeArgs* args);
uint32_t usbDecode16MSB(const IsoDecodeArgs* args);
uint32_t usbDecode24STD(const IsoDecodeArgs* args);
uint32_t usbDecode24_HML(const IsoDecodeArgs* args);
uint32_t usbDecode24_HLM(const IsoDecodeArgs* args);
uint32_t usbDecode32STD(const IsoDecodeArgs* args);

// Channel arrangements, on whole wire frames only.
// Each 16-bit wire sample becomes two equal driver samples: 2 x (count / 2).
uint32_t usbDecode16STD_1to2(const IsoDecodeArgs* args);
// Each 24-bit stereo pair becomes L, R, 0, 0: answers 2 x (count / 3).
uint32_t usbDecode24STD_2to4(const IsoDecodeArgs* args);
// Each 24-bit stereo pair becomes L, R, 0, 0, 0, 0: answers 3 x (count / 3).
uint32_t usbDecode24STD_2to6(const IsoDecodeArgs* args);
// Each 4-channel 24-bit frame becomes a, b, c, d, 0, 0: answers 6 per frame.
uint32_t usbDecode24STD_4to6(const IsoDecodeArgs* args);
