// RKFramePatternObserver: the cycle of frames per packet of an isochronous
// stream. The output packets take their sizes from it, one entry per packet;
// it starts as the nominal cycle of the rate and is overwritten, entry by
// entry, by what the device reports: the sizes of received input packets
// (the output follows the input's clock) or the feedback values (devices
// with a feedback pipe). It also checks and repairs received input packets
// and tracks whether the stream is locked to the pattern.
//
// One observer is a member of RKDevice, rebuilt by initFromDevIO at every
// stream start and rate change (PASSIVE_LEVEL, streaming stopped). While
// streaming, nextOutPacket runs where the output requests are built, the
// input and feedback operations where their completions are handled: on
// the service thread or in completion routines at DISPATCH_LEVEL, never both
// for one stream. The current pattern's entries are read and written with
// single-word atomic accesses, since an output request built on one thread
// may read an entry that a feedback completion rewrites on another.
#pragma once

#include <cstdint>

#include "common/rk_device_id.h"
#include "driver/device/dev_io.h"

// A batch of received input packets, in the order the bus received them.
struct IsocPacketBatch {
    static constexpr uint32_t kMaxPackets = 40;
    uint8_t* buffer;
    uint32_t count;
    uint32_t totalBytes;
    struct {
        uint32_t length;  // received bytes; the repair rewrites it
        uint32_t offset;  // into buffer
        uint32_t room;    // bytes the packet may occupy: a repair never writes past them
    } packets[kMaxPackets];
};

// Feedback values, one per millisecond: of each only byte 0 (the frames of
// that millisecond) and byte 1 (the frames of the one before), signed.
struct FeedbackValues {
    static constexpr uint32_t kMaxValues = 40;
    uint32_t values[kMaxValues];
    uint32_t count;
};

// What nextOutPacket hands out per output packet.
struct OutPacketRecord {
    uint32_t channels;
    uint32_t bytesPerSample;
    uint32_t frameBytes;
    uint32_t frames;
};
static_assert(sizeof(OutPacketRecord) == 16);

class RKFramePatternObserver {
public:
    static constexpr uint32_t kMaxPattern = 320;
    static constexpr uint32_t kFeedbackPatterns = 5;
    static constexpr uint32_t kMicroframes = 8;

    // The pattern for 44100 Hz, 16-bit stereo both ways, full speed, no product.
    RKFramePatternObserver();
    virtual ~RKFramePatternObserver() = default;

    void InitFramePattern(uint32_t rate, uint32_t inBytesPerSample, uint32_t inChannels, uint32_t outBytesPerSample,
                          uint32_t outChannels, bool highSpeed, const RKDeviceId& id);
    // With the bytes per sample and hardware channels of the two directions.
    void initFromDevIO(uint32_t rate, const DevIO& ins, const DevIO& outs, bool highSpeed, const RKDeviceId& id);

    // The next output packet's record; the output position moves on.
    void nextOutPacket(OutPacketRecord* out);
    // Checks and repairs the batch's packets in place against the pattern;
    // answers the new error count (reset to 0 when the pattern locks).
    uint32_t isocReadComplete(IsocPacketBatch* batch, uint32_t errors);
    // The same for the synthesizer's packets, whose 54-byte headers are
    // turned into host order in place.
    void isocReadCompleteQuilstad(IsocPacketBatch* batch, uint32_t* errors);
    // High-speed feedback (a feedback pipe of bInterval 4): true when the
    // pattern locked during the call.
    bool onFeedback(const FeedbackValues& values);
    // Feedback of one value per frame: true when the pattern locked.
    bool onFeedbackFullSpeed(const FeedbackValues& values);
    // Fills count entries with base and spreads total - base x count over
    // them evenly (a negative total counts as 0).
    static void spreadEvenly(uint32_t count, uint32_t* entries, uint32_t base, int32_t total);

    bool locked() const { return mLocked != 0; }
    bool highSpeed() const { return mHighSpeed != 0; }
    uint32_t patternLength() const { return mPatternLength; }
    uint32_t nominalFrames() const { return mNominalFrames; }
    uint32_t lowBound() const { return mLowBound; }
    uint32_t highBound() const { return mHighBound; }
    uint32_t framesPerMs() const { return mFramesPerMs; }
    uint32_t outputPosition() const { return mOutputPosition; }
    uint32_t reportPosition() const { return mReportPosition; }
    uint32_t inputFrameBytes() const { return mInputFrameBytes; }
    uint32_t current(uint32_t i) const { return __atomic_load_n(&mCurrent[i], __ATOMIC_RELAXED); }
    uint32_t nominal(uint32_t i) const { return mNominal[i]; }
    const uint32_t* feedbackPattern(uint32_t k) const { return mFeedbackPattern[k]; }
    int32_t feedbackPositionToFix() const { return mFeedbackInPosToFix; }
    // The rate of the last initialisation.
    uint32_t rate() const { return mRate; }

private:
    void setCurrent(uint32_t i, uint32_t frames) { __atomic_store_n(&mCurrent[i], frames, __ATOMIC_RELAXED); }
    void copyEight(uint32_t at, const uint32_t* from);
    // The packet's frames out of bounds: the nominal entry replaces them.
    uint32_t repair();
    bool lockIfCycleClean();

    uint32_t mOutputPosition = 0;
    uint32_t mReportPosition = 0;
    uint32_t mLockMark = 0;
    uint8_t mLocked = 0;
    uint8_t mHighSpeed = 0;
    uint32_t mNominalFrames = 0;
    uint32_t mLowBound = 0;
    uint32_t mHighBound = 0;
    uint32_t mFramesPerMs = 0;
    uint32_t mTolerance = 0;
    uint32_t mInputFrameBytes = 1;
    int32_t mFeedbackInPosToFix = -1;
    uint32_t mOutputChannels = 0;
    uint32_t mOutputBytesPerSample = 0;
    uint32_t mOutputFrameBytes = 1;
    uint32_t mOutputFrames = 0;
    uint32_t mPatternLength = 0;
    uint32_t mCurrent[kMaxPattern] = {};
    uint32_t mNominal[kMaxPattern] = {};
    uint32_t mFeedbackPattern[kFeedbackPatterns][kMicroframes] = {};
    uint32_t mRate = 0;
};
