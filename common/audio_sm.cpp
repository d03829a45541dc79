/*
 * Implements a ring of interleaved 32-bit samples with a single write position and a read position
 * held by each reader. init fixes the geometry, write places frames and then publishes the
 * position, and read copies frames out and advances the caller's own position. The forms without a
 * state load the header into a temporary AudioSMState and pass it to the state forms, so both
 * share one geometry check and one copy path.
 */
#include "common/audio_sm.h"

#include <climits>
#include <cstring>

#include "common/diag_print.h"
#include "common/shared_word.h"

// A zero denominator is what makes timeOfPosition report 0 for a cleared record.
void AudioSMTimeRecord::clear() {
    sharedStore(mStartFrame, 0u);
    sharedStore(mReserved0, 0u);
    sharedStore(mBaseTime, int64_t{0});
    sharedStore(mReserved1, int64_t{0});
    sharedStore(mNumerator, int64_t{0});
    sharedStore(mDenominator, int64_t{0});
}

void AudioSM::init(uint32_t channels, int32_t rate) {
    AudioSMState discarded;
    init(channels, rate, discarded);
}

void AudioSM::init(uint32_t channels, int32_t rate, AudioSMState& state) {
    sharedStore(mSampleRate, rate);
    sharedStore(mQuarterRate, static_cast<uint32_t>(rate) / 4);
    for (AudioSMTimeRecord& record : mTimeRecords) record.clear();
    // Non-zero selects the first time record for reads.
    sharedStore(mTimeRecordSelect, 1u);

    // Zero has to be replaced before the division below, which uses channels as its divisor.
    if (channels == 0) {
        diagPrint("AudioSM::init nChannels is 0\n");
        channels = 2;
    }
    if (channels > kMaxChannels) {
        diagPrint("AudioSM::init nChannels is %d\n", static_cast<int>(channels));
        channels = 4;
    }
    sharedStore(mWritePos, 0u, std::memory_order_release);
    sharedStore(mWriteOffset, 0u);
    for (uint32_t& word : mReserved0) sharedStore(word, 0u);

    // Whole frames only: 6 channels give 21845 frames, or 131070 samples, and the last 2 samples
    // of the area stay unused. That case is logged but accepted.
    const uint32_t maxFrames = nMaxSamples / channels;
    if (maxFrames * channels != nMaxSamples) {
        diagPrint("AudioSM::init nUsedSamples != nMaxSamples %d - %d\n",
                  static_cast<int>(maxFrames * channels), static_cast<int>(nMaxSamples));
    }
    sharedStore(mChannelsPerFrame, channels);
    sharedStore(mMaxFrames, maxFrames);

    state.channels = channels;
    state.maxFrames = maxFrames;
    state.writePos = 0;
    state.writeOffset = 0;
}

void AudioSM::clearSamples() { std::memset(mSamples, 0, sizeof(mSamples)); }

// The channel range is tested first, so the division never sees zero. A geometry that passes has
// at least 4096 frames (131072 / 32), which also makes it a valid divisor for the modulo
// operations in write and copyOut.
bool AudioSM::usableGeometry(uint32_t channels, uint32_t maxFrames) {
    return channels >= 1 && channels <= kMaxChannels && maxFrames == nMaxSamples / channels;
}

void AudioSM::copyIn(uint32_t channels, uint32_t maxFrames, uint32_t index, const int32_t* source,
                     uint32_t frames) {
    // Callers guarantee a usable geometry, index < maxFrames and
    // frames <= maxFrames, so both pieces lie inside the sample area.
    const uint32_t room = maxFrames - index;
    // With 65536 frames, index 65000 and 1000 frames to store, 536 go before the end and the other
    // 464 to the start of the ring.
    const uint32_t first = frames <= room ? frames : room;
    std::memcpy(&mSamples[index * channels], source, size_t{first} * channels * sizeof(int32_t));
    if (frames > room) {
        std::memcpy(&mSamples[0], source + size_t{room} * channels,
                    size_t{frames - room} * channels * sizeof(int32_t));
    }
}

void AudioSM::copyOut(uint32_t channels, uint32_t maxFrames, uint32_t position, int32_t* destination,
                      uint32_t frames, AudioSMCopyRoutine copy) const {
    const uint32_t index = position % maxFrames;
    const uint32_t room = maxFrames - index;
    if (room >= frames) {
        // A copying read is limited to one ring, so the sample count is at most 131072 and fits
        // the signed argument.
        copy(destination, &mSamples[index * channels], static_cast<int32_t>(frames * channels));
        return;
    }
    copy(destination, &mSamples[index * channels], static_cast<int32_t>(room * channels));
    copy(destination + size_t{room} * channels, &mSamples[0],
         static_cast<int32_t>((frames - room) * channels));
}

// The header form writes as the state form does, from a state read once out
// of the header.
bool AudioSM::write(const int32_t* source, uint32_t frames, uint32_t offset) {
    // This state lasts for one call. The new position survives because the state form stores it in
    // the header, where the next call loads it again.
    AudioSMState header;
    header.channels = sharedLoad(mChannelsPerFrame);
    header.maxFrames = sharedLoad(mMaxFrames);
    header.writePos = sharedLoad(mWritePos, std::memory_order_acquire);
    return write(header, source, frames, offset);
}

bool AudioSM::write(AudioSMState& state, const int32_t* source, uint32_t frames, uint32_t offset) {
    if (!usableGeometry(state.channels, state.maxFrames)) return false;
    // The frame limit applies only when samples are copied; a null source may advance the position
    // by more than a whole ring.
    if (source && frames > state.maxFrames) return false;

    state.writeOffset = offset;
    sharedStore(mWriteOffset, offset);
    if (source) {
        copyIn(state.channels, state.maxFrames, (state.writePos + offset) % state.maxFrames, source,
               frames);
    }
    // The offset shifts where the samples land but is not added to the position. From position
    // 100, writing 10 frames at offset 50 fills frames 150 to 159 and leaves the position at 110;
    // availableFrames adds the offset back, giving 60 for a reader at 100.
    state.writePos += frames;
    sharedStore(mWritePos, state.writePos, std::memory_order_release);
    return true;
}

bool AudioSM::read(uint32_t& position, int32_t* destination, uint32_t frames, int64_t* time,
                   AudioSMCopyRoutine copy) const {
    // The write position stays 0 here because read does not use it.
    AudioSMState header;
    header.channels = sharedLoad(mChannelsPerFrame);
    header.maxFrames = sharedLoad(mMaxFrames);
    return read(header, position, destination, frames, time, copy);
}

bool AudioSM::read(const AudioSMState& state, uint32_t& position, int32_t* destination,
                   uint32_t frames, int64_t* time, AudioSMCopyRoutine copy) const {
    if (!usableGeometry(state.channels, state.maxFrames)) return false;
    const bool copying = destination != nullptr && copy != nullptr;
    if (copying && frames > state.maxFrames) return false;

    if (copying) copyOut(state.channels, state.maxFrames, position, destination, frames, copy);
    // The time must be taken before the next line moves the position.
    if (time) *time = timeOfReadPosition(position);
    position += frames;
    return true;
}

uint32_t AudioSM::availableFrames(uint32_t position) const {
    // write stores the offset before it releases the position, so loading the position first
    // ensures that the offset read next is at least as new. A reader ahead of the writer gets a
    // wrapped result: position 12 against 10 written with offset 0 yields 4294967294.
    const uint32_t writePos = sharedLoad(mWritePos, std::memory_order_acquire);
    return writePos + sharedLoad(mWriteOffset) - position;
}

uint32_t AudioSM::availableFrames(const AudioSMState& state, uint32_t position) {
    return state.writePos + state.writeOffset - position;
}

uint32_t AudioSM::writePosition() const { return sharedLoad(mWritePos, std::memory_order_acquire); }

void AudioSM::setWritePosition(uint32_t position) {
    // Only the header changes. A writer that works from an AudioSMState continues from its own
    // writePos, and its next write stores that position over this one.
    sharedStore(mWritePos, position, std::memory_order_release);
}

int64_t AudioSM::timeOfReadPosition(uint32_t position) const {
    const uint32_t select = sharedLoad(mTimeRecordSelect);
    return timeOfPosition(mTimeRecords[select != 0 ? 0 : 1], position);
}

int64_t AudioSM::timeOfPosition(const AudioSMTimeRecord& record, uint32_t position) {
    const int64_t denominator = sharedLoad(record.mDenominator);
    if (denominator == 0) return 0;
    const int64_t start = sharedLoad(record.mStartFrame);
    const int64_t base = sharedLoad(record.mBaseTime);
    const int64_t numerator = sharedLoad(record.mNumerator);

    // Widening to 64 bits first lets a position before the start frame give a negative difference.
    // With base 1000, start 100, numerator 10000000 and denominator 48000, position 580 yields 480
    // x 10000000 / 48000 = 100000, so the time is 101000.
    const int64_t difference = static_cast<int64_t>(position) - start;
    int64_t product;
    if (__builtin_mul_overflow(difference, numerator, &product)) return 0;
    // This is the one quotient that does not fit in 64 bits, and the division itself would be
    // undefined, so it has to be caught beforehand.
    if (denominator == -1 && product == INT64_MIN) return 0;
    int64_t time;
    if (__builtin_add_overflow(base, product / denominator, &time)) return 0;
    return time;
}
