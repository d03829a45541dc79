/*
 * Keeps a ring of frame counts, one entry per packet, from which output packets are sized while
 * device reports rewrite it. Initialisation fills the nominal, current and feedback tables and
 * sets the bounds, divisors and ring length that the other methods rely on, so it has to run
 * first. Two cursors then walk the current table: the output position reads it, and the report
 * position writes it from received packets or feedback values. A report out of range is replaced
 * by nominal entries, drops the lock and marks its position. The lock returns when the report
 * position comes round to that mark with no further rejection.
 */
#include "driver/stream/frame_pattern_observer.h"

#include <cstring>

#include "common/product_table.h"
#include "platform/kernel/wdm.h"

namespace {

constexpr uint32_t kFullSpeedCycle = 120;
constexpr uint32_t kShortCycle = 20;  // the products with ShortFrameCycle
constexpr uint32_t kQuilstadHeaderBytes = 54;
// spreadEvenly converges in a few rounds; the bound only guards the loop.
constexpr int kSpreadRounds = 64;

// Answers entry i of a rate's hand-set cadence, or clears fixed for a rate without one. The extra
// frames make the average exact: at 44100 high speed, 80 microframes hold 80 x 5 + 40 + 1 = 441
// frames, which is 10 ms of audio; at full speed ten packets hold 10 x 44 + 1 = 441.
uint32_t fixedFrames(uint32_t rate, bool hs, uint32_t i, bool* fixed) {
    *fixed = true;
    switch (rate) {
    case 32000:
    case 48000:
    case 64000:
    case 96000:
    case 128000:
    case 192000:
        return hs ? rate / 8000 : rate / 1000;
    case 44100:
        if (hs) return 5 + (i % 2 == 1 ? 1 : 0) + (i % 80 == 0 ? 1 : 0);
        return 44 + (i % 10 == 0 ? 1 : 0);
    case 88200:
        if (hs) return 11 + (i % 40 == 0 ? 1 : 0);
        return 88 + (i % 5 == 0 ? 1 : 0);
    case 176400:
        if (hs) return 22 + (i % 20 == 0 ? 1 : 0);
        return 176 + (i % 5 == 0 ? 1 : 0) + (i % 5 == 2 ? 1 : 0);
    default:
        *fixed = false;
        return 0;
    }
}

bool isShortCycleProduct(const RKDeviceId& id) { return hasProductTrait(id, ProductTrait::ShortFrameCycle); }

// Takes one byte of the value and sign-extends it: of 0x2C2D, byte 0 gives 45 and byte 1 gives 44,
// while 0xFF gives -1.
int32_t signedByte(uint32_t value, int byte) { return static_cast<int8_t>(static_cast<uint8_t>(value >> (8 * byte))); }

}  // namespace

RKFramePatternObserver::RKFramePatternObserver() { InitFramePattern(44100, 2, 2, 2, 2, false, RKDeviceId{}); }

// Each round measures the remaining difference and moves every step-th entry by one, which may
// overshoot and be corrected in the next. With 8 entries, base 5 and total 45, the sum starts at
// 40: step 1 raises all to 48, step 2 lowers four to 44, and step 8 raises entry 0 to 45.
void RKFramePatternObserver::spreadEvenly(uint32_t count, uint32_t* entries, uint32_t base, int32_t total) {
    if (total < 0) total = 0;
    for (uint32_t i = 0; i < count; ++i) entries[i] = base;
    int64_t sum = static_cast<int64_t>(base) * count;
    for (int round = 0; round < kSpreadRounds && sum != total; ++round) {
        const int64_t diff = total - sum;
        const uint64_t magnitude = diff < 0 ? static_cast<uint64_t>(-diff) : static_cast<uint64_t>(diff);
        const uint64_t step = count / magnitude;
        // A difference larger than count gives step 0; the entries then stay as they are and the
        // total is not reached.
        if (step == 0) return;
        for (uint64_t i = 0; i < count; i += step) entries[i] += diff > 0 ? 1 : static_cast<uint32_t>(-1);
        sum = 0;
        for (uint32_t i = 0; i < count; ++i) sum += entries[i];
    }
}

void RKFramePatternObserver::InitFramePattern(uint32_t rate, uint32_t inBps, uint32_t inChannels, uint32_t outBps,
                                              uint32_t outChannels, bool hs, const RKDeviceId& id) {
    DbgPrint("InitFramePattern freq:%d bpsin:%d chin:%d bpsout:%d chout:%d\n", rate, inBps, inChannels, outBps,
             outChannels);
    mRate = rate;
    mLockMark = 0;
    // Both cycle lengths are multiples of 10, the longest full-speed cadence in fixedFrames, so
    // the pattern wraps without a seam.
    mPatternLength = isShortCycleProduct(id) ? kShortCycle : kFullSpeedCycle;
    mHighSpeed = hs ? 1 : 0;
    if (hs) {
        // One entry per microframe: 20 x 8 gives 160, and 120 x 8 = 960 is capped to 320. Both are
        // multiples of 80, so the 44100 cadence still closes, and of 8, so feedback always writes
        // whole milliseconds.
        mPatternLength *= kMicroframes;
        if (mPatternLength > kMaxPattern) mPatternLength = kMaxPattern;
        mPatternLength -= mPatternLength % kMicroframes;
    }
    // The input frame size divides every received length, so zero channels count as stereo and a
    // zero result becomes 1.
    mInputFrameBytes = inBps * (inChannels ? inChannels : 2);
    if (!mInputFrameBytes) mInputFrameBytes = 1;
    mOutputChannels = outChannels;
    mOutputBytesPerSample = outBps;
    mOutputFrameBytes = outChannels * outBps;
    if (!mOutputFrameBytes) mOutputFrameBytes = 1;

    mFramesPerMs = rate / 1000;
    mTolerance = hs ? 1 : 2;
    // With tolerance 0 both bounds equal the nominal count, so a packet even one frame off is
    // repaired.
    if (hasProductTrait(id, ProductTrait::ExactPatternAt48And96k) && (rate == 48000 || rate == 96000)) mTolerance = 0;

    mNominalFrames = hs ? rate / 1000 / kMicroframes : rate / 1000;
    // Frames the whole cycle must carry, for example 44100 x 120 / 1000 = 5292 at full speed. The
    // spread result survives only for rates that fixedFrames does not know.
    const uint64_t cycleFrames = static_cast<uint64_t>(rate) * mPatternLength / (hs ? 8000 : 1000);
    spreadEvenly(mPatternLength, mNominal, mNominalFrames, static_cast<int32_t>(cycleFrames));
    bool fixed = false;
    for (uint32_t i = 0; i < mPatternLength; ++i) {
        const uint32_t frames = fixedFrames(rate, hs, i, &fixed);
        if (!fixed) break;
        mNominal[i] = frames;
    }
    // The nominal frames of the fixed cycles (44, 88, 176; 5, 11, 22) are
    // the integer parts computed above.

    for (uint32_t i = 0; i < mPatternLength; ++i) setCurrent(i, mNominal[i]);
    mLocked = 0;
    mOutputPosition = mReportPosition = 0;
    // -1 means that no earlier millisecond waits for a correction from the next feedback value.
    mFeedbackInPosToFix = -1;
    mLowBound = mNominalFrames - mTolerance;
    mHighBound = mNominalFrames + mTolerance;
    mOutputFrames = mNominalFrames;
    // Row k holds one millisecond of mFramesPerMs + k - 2 frames split over eight microframes. At
    // 44100 high speed the rows total 42 to 46, and row 2 is the plain 44.
    for (uint32_t k = 0; k < kFeedbackPatterns; ++k)
        spreadEvenly(kMicroframes, mFeedbackPattern[k], mNominalFrames,
                     static_cast<int32_t>(mFramesPerMs + k) - 2);
}

void RKFramePatternObserver::initFromDevIO(uint32_t rate, const DevIO& ins, const DevIO& outs, bool highSpeed,
                                           const RKDeviceId& id) {
    InitFramePattern(rate, ins.mBytesPerSample, ins.mHWChannels, outs.mBytesPerSample, outs.mHWChannels, highSpeed,
                     id);
}

void RKFramePatternObserver::nextOutPacket(OutPacketRecord* out) {
    out->channels = mOutputChannels;
    out->bytesPerSample = mOutputBytesPerSample;
    out->frameBytes = mOutputFrameBytes;
    // The entry is read before the position moves, so the first packet after initialisation uses
    // entry 0.
    out->frames = current(mOutputPosition);
    if (++mOutputPosition >= mPatternLength) mOutputPosition = 0;
}

uint32_t RKFramePatternObserver::repair() {
    mLocked = 0;
    // Restarts the clean cycle at the rejected entry. The caller must not have advanced the report
    // position yet, or the wrong entry would be marked and returned.
    mLockMark = mReportPosition;
    return mNominal[mReportPosition];
}

bool RKFramePatternObserver::lockIfCycleClean() {
    // Call this only after the report position has moved on; before that it still equals a fresh
    // mark and would lock at once. With 120 entries and a mark at 5, the lock comes after 119
    // further accepted packets.
    if (mLocked || mReportPosition != mLockMark) return false;
    mLocked = 1;
    return true;
}

uint32_t RKFramePatternObserver::isocReadComplete(IsocPacketBatch* batch, uint32_t errors) {
    for (uint32_t p = 0; p < batch->count && p < IsocPacketBatch::kMaxPackets; ++p) {
        auto& packet = batch->packets[p];
        uint32_t frames = packet.length / mInputFrameBytes;
        // A trailing partial frame is cut off, so the length stays a multiple of the frame size.
        if (packet.length % mInputFrameBytes) {
            DbgPrint("FPO frame not aligned - received %d bytes\n", packet.length);
            packet.length = frames * mInputFrameBytes;
        }
        if (frames < mLowBound || frames > mHighBound) {
            errors++;
            // For 4-byte frames at 44100 full speed, a 160-byte packet has 40 frames, below the
            // bound of 42. It becomes 44 frames, or 45 at every tenth entry; for 44, bytes 160 to
            // 175 are zeroed. A packet that is too long is shortened instead.
            frames = repair();
            uint32_t repaired = frames * mInputFrameBytes;
            DbgPrint("RKFramePatternObserver::isocReadComplete repair len:%d expected frames:%d new:%d\n",
                     packet.length, mNominalFrames, repaired);
            // The missing bytes are zeroed, within the packet's own room.
            if (repaired > packet.room) repaired = packet.room - packet.room % mInputFrameBytes;
            if (repaired > packet.length) memset(batch->buffer + packet.offset + packet.length, 0, repaired - packet.length);
            packet.length = repaired;
        }
        // Stores the accepted or repaired count, so a rejected size never reaches the output
        // packets.
        setCurrent(mReportPosition, frames);
        if (++mReportPosition >= mPatternLength) mReportPosition = 0;
        if (lockIfCycleClean()) errors = 0;
    }
    return errors;
}

void RKFramePatternObserver::isocReadCompleteQuilstad(IsocPacketBatch* batch, uint32_t* errors) {
    for (uint32_t p = 0; p < batch->count && p < IsocPacketBatch::kMaxPackets; ++p) {
        auto& packet = batch->packets[p];
        if (packet.room < kQuilstadHeaderBytes || packet.length < kQuilstadHeaderBytes) {
            // No header to read: a packet the device did not fill.
            packet.length = 0;
            // Skipped packets leave the report position, the lock and the error count untouched.
            continue;
        }
        uint8_t* h = batch->buffer + packet.offset;
        // Both header fields arrive big-endian; they are decoded first and then written back over
        // the same bytes.
        const uint16_t count = static_cast<uint16_t>((h[0] << 8) | h[1]);
        const uint32_t counter = (uint32_t{h[2]} << 24) | (uint32_t{h[3]} << 16) | (uint32_t{h[4]} << 8) | h[5];
        memcpy(h, &count, sizeof count);
        memcpy(h + 2, &counter, sizeof counter);
        // The count is sign-extended, so a negative one becomes a huge unsigned number that the
        // high bound rejects.
        uint32_t frames = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(count)));
        const uint32_t audioRoom = packet.room - kQuilstadHeaderBytes;
        // Must be taken before packet.length is overwritten: from here on that field means audio
        // bytes without the header, and the repair needs the received amount to know where zeroing
        // starts.
        uint32_t received = packet.length - kQuilstadHeaderBytes;
        packet.length = frames * mInputFrameBytes;
        if (frames < mLowBound || frames > mHighBound) {
            (*errors)++;
            frames = repair();
            uint32_t repaired = frames * mInputFrameBytes;
            DbgPrint("RKFramePatternObserver::isocReadComplete repair len:%d expected frames:%d new:%d\n", received,
                     mNominalFrames, repaired);
            if (repaired > audioRoom) repaired = audioRoom - audioRoom % mInputFrameBytes;
            if (repaired > received) memset(h + kQuilstadHeaderBytes + received, 0, repaired - received);
            packet.length = repaired;
        } else if (packet.length > audioRoom) {
            // An accepted count can still claim more audio than the packet has room for; the
            // length is cut to whole frames, while the pattern keeps the reported count.
            packet.length = audioRoom - audioRoom % mInputFrameBytes;
        }
        setCurrent(mReportPosition, frames);
        if (++mReportPosition >= mPatternLength) mReportPosition = 0;
        if (lockIfCycleClean()) {
            DbgPrint("FramePattern Locked - reset nErrorCounter\n");
            *errors = 0;
        }
    }
}

void RKFramePatternObserver::copyEight(uint32_t at, const uint32_t* from) {
    for (uint32_t i = 0; i < kMicroframes && at + i < mPatternLength; ++i) setCurrent(at + i, from[i]);
}

bool RKFramePatternObserver::onFeedback(const FeedbackValues& values) {
    bool result = false;
    for (uint32_t v = 0; v < values.count && v < FeedbackValues::kMaxValues; ++v) {
        const uint32_t value = values.values[v];
        const int32_t count = signedByte(value, 0);
        // Maps the reported frames to a row: at 44 frames a millisecond, a report of 45 gives k =
        // 3, and anything outside 42 to 46 is rejected.
        const int32_t k = count - static_cast<int32_t>(mFramesPerMs) + 2;
        if (k < 0 || k > 4) {
            if (mLocked) {
                DbgPrint("FEEDBACK FramePattern Lost Sync\n");
                mLocked = 0;
                // A loss of sync cancels a lock gained earlier in the same call, so true means the
                // pattern is still locked on return.
                result = false;
            }
            mLockMark = mReportPosition;
            copyEight(mReportPosition, &mNominal[mReportPosition]);
            // Remembers where nominal entries stand in for this millisecond. A second bad value in
            // a row overwrites the position, so only the latest one can be corrected.
            mFeedbackInPosToFix = static_cast<int32_t>(mReportPosition);
        } else {
            copyEight(mReportPosition, mFeedbackPattern[k]);
            if (mFeedbackInPosToFix != -1) {
                if (static_cast<uint32_t>(mFeedbackInPosToFix) < mPatternLength) {
                    // Byte 1 repeats the previous millisecond's count, which allows the entries
                    // written for the rejected value to be replaced by the right row.
                    const int32_t before = signedByte(value, 1);
                    const int32_t kb = before - static_cast<int32_t>(mFramesPerMs) + 2;
                    if (kb >= 0 && kb <= 4) {
                        DbgPrint("mFeedbackInPosToFix:%d with:%d\n", mFeedbackInPosToFix, before);
                        copyEight(static_cast<uint32_t>(mFeedbackInPosToFix), mFeedbackPattern[kb]);
                    } else {
                        DbgPrint("mFeedbackInPosToFix:%d - not possible with:%d lBase:%d uBaseExpectedLength:%d\n",
                                 mFeedbackInPosToFix, before, kb, mFramesPerMs);
                    }
                }
                // Cleared even when byte 1 was unusable, since later values no longer describe
                // that millisecond.
                mFeedbackInPosToFix = -1;
            }
        }
        // Each value covers eight entries, so a 320-entry pattern comes round after 40 values.
        mReportPosition += kMicroframes;
        if (mReportPosition >= mPatternLength) mReportPosition = 0;
        if (lockIfCycleClean()) {
            DbgPrint("FEEDBACK FramePattern Locked\n");
            result = true;
        }
    }
    return result;
}

bool RKFramePatternObserver::onFeedbackFullSpeed(const FeedbackValues& values) {
    bool result = false;
    for (uint32_t v = 0; v < values.count && v < FeedbackValues::kMaxValues; ++v) {
        // A negative byte turns into a large unsigned count and fails the high bound below.
        const uint32_t count = static_cast<uint32_t>(signedByte(values.values[v], 0));
        uint32_t frames = count;
        if (count < mLowBound || count > mHighBound) {
            if (mLocked) {
                mLocked = 0;
                result = false;
            }
            // Marks the position before it advances, as repair does, so a whole cycle has to pass
            // before the next lock.
            mLockMark = mReportPosition;
            // The nominal entry whole: its low byte alone would break
            // entries above 127 frames a millisecond.
            frames = mNominal[mReportPosition];
        }
        setCurrent(mReportPosition, frames);
        if (++mReportPosition >= mPatternLength) mReportPosition = 0;
        if (lockIfCycleClean()) result = true;
    }
    return result;
}
