// A copy of one class-specific interface descriptor (type 0x24) of an
// audio-streaming interface: an AS general descriptor, a format descriptor,
// or a Format Type I descriptor that the driver synthesized.
//
// Read through the Format Type I accessors (USB Audio 1.0 Formats, 2.2.5):
// they answer 0 or false unless the copy is Format Type I (subtype
// FORMAT_TYPE, format type I). Rates are read only as far as the descriptor's
// own bLength holds them, so no accessor reaches past the copy.
//
// Owned by the audio-streaming list of its USBInterface; changed only during
// descriptor intake (fix-ups, synthesized formats) under the dispatch mutex.
#pragma once

#include "common/descriptor_reader.h"
#include "common/descriptor_snapshot.h"
#include "common/rk_device_id.h"
#include "driver/frame/ke_ref.h"

class USBAudioStreaming : public KeRefObject {
public:
    static constexpr uint32_t kCopySize = 256;
    static constexpr uint32_t kHeaderLength = 8;  // Format Type I up to bSamFreqType

    // Rate flags of addRates, in the order they are added.
    enum RateFlag : uint32_t {
        kRate32000 = 0x1,
        kRate44100 = 0x2,
        kRate48000 = 0x4,
        kRate88200 = 0x8,
        kRate96000 = 0x10,
        kRate176400 = 0x20,
        kRate192000 = 0x40,
        kRate352800 = 0x80,
        kRate384000 = 0x100,
    };

    // Copies the descriptor at the reader (up to 255 bytes, so it always
    // fits) and stands after it; a bLength of 0 consumes one byte. Fails,
    // consuming nothing, when the type is not 0x24.
    bool parse(DescriptorReader& reader);
    void clear();

    const uint8_t* bytes() const { return mCopy; }
    uint8_t length() const { return mCopy[0]; }
    uint8_t subtype() const { return mCopy[2]; }

    bool isFormatTypeI() const;
    uint8_t channels() const;
    uint8_t subframeSize() const;
    uint8_t bitResolution() const;
    // Discrete rates present: bSamFreqType, bounded by what bLength holds.
    uint32_t rateCount() const;
    bool isContinuous() const;
    uint32_t lowerRate() const;
    uint32_t upperRate() const;
    // Discrete rate i; 0 for a continuous descriptor or i at or beyond the count.
    uint32_t rateAt(uint32_t i) const;
    void clearRate(uint32_t i);
    void setChannels(uint8_t channels);

    // The synthesized-descriptor builder: a Format Type I header without
    // rates, then discrete rates appended one by one. addDiscreteRate
    // refuses (false) a rate that would not fit in the descriptor or the
    // copy, and one added to anything but a discrete Format Type I header.
    void buildFormatTypeI(uint8_t channels, uint8_t bits);
    bool addDiscreteRate(uint32_t rate);
    bool addRates(uint32_t mask);  // false when some rate was refused

    // Fills a format summary; two products report fixed rate lists.
    void summarize(FormatSummary& summary, const RKDeviceId& deviceId) const;

private:
    uint32_t read24(uint32_t offset) const;
    void write24(uint32_t offset, uint32_t value);

    uint8_t mCopy[kCopySize] = {};
};
