// The isochronous side of a simulated interface: what its audio endpoints
// do at each (micro)frame the bus serves.
//
// - Audio in: packets sized by the device's own sample clock (the rate the
//   host set, off by a settable drift in ppm), so that 44/45-frame cycles
//   and the driver's pattern repair meet a real clock; the data is a
//   counting pattern, or the output looped back with a known delay.
// - Audio out: packets consumed at their frames; their bytes counted, and
//   kept for the loopback and for tests that read what was sent.
// - Feedback in (the vendor family's feedback pipe): one 3-byte packet per
//   millisecond, byte 0 the device's frames in that millisecond and byte 1
//   those of the millisecond before, which repairs a rejected report. A
//   class-compliant feedback endpoint sends the standard rate word instead
//   (10.14 in 3 bytes at full speed, 16.16 in 4 bytes at high speed).
// - Keep-alive out (a 4-byte isochronous OUT endpoint of the vendor family):
//   each packet checked for its length.
// - Faults on request: packets short, long, misaligned or missing,
//   per-packet and whole-transfer errors, wrong feedback lengths and values,
//   late completions, a device that stops responding.
//
// Owned by SimInterface, which tells it the selected alternates. Its calls
// from the bus come on the bus thread under the bus lock; its own lock
// guards everything, and it never calls into the bus. The lock order is
// SimInterface's lock, then this one; the bus lock, then this one.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/usb/usb_function.h"
#include "sim/descriptor_set.h"

namespace sim {

class AudioClassState;

enum class IsoRole { None, AudioIn, AudioOut, Feedback, KeepAlive };

enum class IsoFaultKind {
    ShortPacket,     // an IN packet `amount` frames short
    LongPacket,      // an IN packet `amount` frames long
    Misaligned,      // an IN packet `amount` bytes past whole frames
    MissingPacket,   // an IN packet with no data
    PacketError,     // a packet fails with `status`
    TransferError,   // a whole transfer fails with `status`
    LateCompletion,  // a transfer completes `amount` microseconds late
    FeedbackLength,  // a feedback packet of `amount` bytes
    FeedbackValue,   // a feedback packet whose frame count is `amount`
    StopResponding,  // every transfer fails: the device no longer answers
};

struct IsoFault {
    IsoRole role = IsoRole::AudioIn;
    IsoFaultKind kind = IsoFaultKind::ShortPacket;
    int times = 1;     // packets (or transfers) it hits; -1: all
    int skip = 0;      // matching packets (or transfers) left alone first
    int amount = 0;
    USBD_STATUS status = USBD_STATUS_XACT_ERROR;
};

// What one endpoint has done since it was selected.
struct IsoEndpointStats {
    uint8_t endpoint = 0;
    IsoRole role = IsoRole::None;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t frames = 0;           // audio frames carried
    uint64_t badPackets = 0;       // output not whole frames, keep-alive not 4 bytes
    uint64_t faults = 0;           // packets and transfers a fault hit
    ULONG firstFrame = 0;          // bus frame of the first packet
    ULONG lastFrame = 0;           // bus frame of the latest packet
    uint32_t frameBytes = 0;
    uint32_t rate = 0;             // the nominal rate the host set
};

class IsoStream {
public:
    IsoStream(AudioClassState& audio, bool highSpeed) : mAudio(audio), mHighSpeed(highSpeed) {}

    // The selected configuration's descriptors and the interfaces'
    // alternates changed: the endpoints and their formats are read again
    // and their counts start over.
    void select(const std::vector<uint8_t>& configuration, const uint8_t* alternates, size_t count);
    // The stack's calls (UsbFunction).
    plat::usb::IsoTransferPlan transferStarts(uint8_t endpoint, ULONG startFrame, ULONG packets);
    USBD_STATUS out(uint8_t endpoint, ULONG frame, unsigned microframe, const uint8_t* data, ULONG length);
    plat::usb::IsoPacketResult in(uint8_t endpoint, ULONG frame, unsigned microframe, uint8_t* data, ULONG room);

    // The device's sample clock runs this many ppm fast (negative: slow).
    void setDriftPpm(int ppm);
    // Input carries the output back, `delayFrames` audio frames later: the
    // whole frame, or its first channels when the input is narrower (the
    // rest silent when it is wider), provided the samples have one size.
    void setLoopback(bool on, uint32_t delayFrames = 0);
    // A vendor interface carries no format descriptors: its wire frame
    // (bytes per frame) for the role, as the product defines it.
    void setWireFrameBytes(IsoRole role, uint32_t bytes);
    // The frame of one vendor alternate setting without format descriptors;
    // it takes precedence over the role's wire frame. Read at the next
    // selection.
    void setAlternateFrame(uint8_t interfaceNumber, uint8_t alternate, uint32_t channels, uint32_t subframeBytes);
    // Output bytes kept for tests, up to this many (reserved now).
    void captureOutput(size_t bytes);
    std::vector<uint8_t> capturedOutput() const;

    void addFault(IsoFault fault);
    void clearFaults();
    std::vector<IsoEndpointStats> stats() const;
    // The stats of the first endpoint of the role; a zero record without one.
    IsoEndpointStats stats(IsoRole role) const;

private:
    struct Endpoint {
        IsoEndpointStats s;
        bool highSpeed = false;
        bool vendorFeedback = false;
        uint8_t period = 1;          // units between packets
        uint16_t maxPacket = 0;
        bool started = false;
        int64_t origin = 0;          // the unit of the first packet
        ULONG lastBusFrame = 0;
        int64_t lastUnit = 0;
        uint64_t loopRead = 0;       // audio frames produced (input)
        int64_t nextUnit = -1;       // the unit a packet is due in next; -1 before the first
        uint32_t subframe = 0;       // bytes per sample of an audio endpoint, 0 when not described
    };
    // An input endpoint the loopback feeds: the output's first channels,
    // the rest silent, when its samples have the output's size.
    bool loops(const Endpoint& in) const;
    Endpoint* find(uint8_t endpoint);
    // Audio frames the device clock has produced up to the start of `unit`
    // (units since the endpoint's first packet; 8000 a second at high speed).
    uint64_t clockFrames(const Endpoint& e, int64_t unit, int64_t unitsPerSecond) const;
    int64_t unitOf(Endpoint& e, ULONG frame, unsigned microframe);
    // Audio frames the device clock runs through in the packet of `unit`.
    uint64_t packetFrames(const Endpoint& e, int64_t unit) const;
    // Audio frames the device clock ran through in the units since the last
    // packet that the bus did not serve (a late or failed transfer); the
    // unit's packet is the next one expected from then on.
    uint64_t missedFrames(Endpoint& e, int64_t unit);
    // The loopback's output runs on through frames it was not sent: silence.
    void loopSilence(uint64_t frames);
    // The first armed fault of the role and kinds that hits this packet.
    IsoFault* take(IsoRole role, std::initializer_list<IsoFaultKind> kinds);
    uint32_t rateOf(const Endpoint& e) const;

    AudioClassState& mAudio;
    const bool mHighSpeed;
    mutable std::mutex mLock;
    std::vector<Endpoint> mEndpoints;
    std::vector<IsoFault> mFaults;
    int mDriftPpm = 0;
    bool mLoopback = false;
    uint32_t mLoopDelay = 0;
    uint32_t mWireBytes[5] = {};
    struct AlternateFrame {
        uint8_t interfaceNumber, alternate;
        uint32_t channels, subframe;
    };
    std::vector<AlternateFrame> mAlternateFrames;
    std::vector<uint8_t> mLoopRing;      // output frames by their index, wrapping
    uint64_t mLoopWritten = 0;           // output frames written into the ring
    uint32_t mLoopFrameBytes = 0;
    uint32_t mLoopSubframe = 0;
    std::vector<uint8_t> mCapture;
    size_t mCaptureLimit = 0;
    bool mDead = false;
};

}  // namespace sim
