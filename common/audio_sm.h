// AudioSM: the sample ring shared between the driver and its user-mode
// clients. The same record lies in the driver's shared memory (the input
// ring, at byte 8 of RkDriverSM) and at byte 0 of every client block
// RkClientSM (that client's output ring), and both the driver and the ASIO
// library place, initialise, write and read it, so its byte layout is fixed
// and checked below. The record holds no pointer and no hidden member.
//
// One writer, any number of readers, no lock. The writer stores mWritePos
// with release semantics after the samples of a write are in place; readers
// load it with acquire semantics, so a reader that sees a position finds the
// samples before it. Positions are frame counts that wrap modulo 2^32 on both
// sides; all comparisons go through availableFrames.
//
// Trust. Every party that can be handed a ring written by another process
// works from its own copy of the ring's geometry, AudioSMState, set when it
// initialised the ring: the driver keeps one beside its input ring and one
// beside each attached client's output ring, and uses the routines that take
// the state. Those routines index only with the state, so nothing a client
// writes into the header moves the driver's reads or writes. The routines
// without a state read the geometry from the header; they are for user-mode
// readers and writers of rings the driver set up, and they still check the
// header's geometry before they touch a sample.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Copies or mixes `samples` 32-bit samples from source to destination; the
// ring routines call it at most twice per read (before and after the end).
using AudioSMCopyRoutine = void (*)(int32_t* destination, const int32_t* source, int32_t samples);

// Position-to-time record. No part of the system fills one other than by
// clearing it, so reads report time 0; the field meanings are fixed anyway.
struct AudioSMTimeRecord {
    uint32_t mStartFrame;
    uint32_t mReserved0;
    int64_t mBaseTime;
    int64_t mReserved1;
    int64_t mNumerator;
    int64_t mDenominator;

    // Zeroes all six fields.
    void clear();
};

// The owner's trusted copy of one ring's geometry and write state, kept in
// the owner's own memory (never in the shared block). Filled by
// AudioSM::init(channels, rate, state); a state with channels 0 was never
// initialised and every routine given it does nothing.
struct AudioSMState {
    uint32_t channels = 0;     // 1 to 32 once initialised
    uint32_t maxFrames = 0;    // AudioSM::nMaxSamples / channels
    uint32_t writePos = 0;     // the writer's frames written, modulo 2^32
    uint32_t writeOffset = 0;  // the writer's last write offset
};

struct AudioSM {
    static constexpr uint32_t nMaxSamples = 0x20000;
    static constexpr uint32_t kMaxChannels = 32;

    int32_t mSamples[nMaxSamples];        // interleaved frames
    uint32_t mChannelsPerFrame;           // 1 to 32
    uint32_t mMaxFrames;                  // nMaxSamples / mChannelsPerFrame
    uint32_t mReserved0[3];               // cleared by init, read by nobody
    uint8_t mReservedArea[4100];          // never touched by the ring routines
    uint64_t mOwnerClientValue;           // owner pair, set by the per-file
    uint64_t mOwnerFile;                  //   commands; the routines leave it
    uint32_t mWritePos;                   // frames written, modulo 2^32
    uint32_t mWriteOffset;                // offset argument of the last write
    int32_t mSampleRate;                  // Hz
    uint32_t mReserved1;                  // aligns the time records
    AudioSMTimeRecord mTimeRecords[3];
    uint32_t mQuarterRate;                // mSampleRate / 4, unsigned
    uint32_t mTimeRecordSelect;           // non-zero: reads use record 0, else 1

    // Sets up an empty ring: channels (0 becomes 2, above 32 becomes 4, each
    // with a log line), rate, quarter rate, cleared time records and write
    // state. The samples and the owner pair are left as they are. The second
    // form also fills the caller's trusted state from the values it computed
    // (never from what the header holds afterwards). The caller is the ring's
    // owner and no writer runs during the call.
    void init(uint32_t channels, int32_t rate);
    void init(uint32_t channels, int32_t rate, AudioSMState& state);

    // Zeroes the 524,288-byte sample area; nothing else changes.
    void clearSamples();

    // Appends `frames` frames at (write position + offset), wrapping once at
    // the end; a null source only advances the write position. Refused
    // (false, nothing changed) when the geometry is unusable or a copying
    // write has more than the ring's frames. The state form is the trusted
    // writer's: it places the frames by the state's geometry and write
    // position and publishes the new position into the header.
    bool write(const int32_t* source, uint32_t frames, uint32_t offset);
    bool write(AudioSMState& state, const int32_t* source, uint32_t frames, uint32_t offset);

    // Reads `frames` frames at `position` through `copy` (a null destination
    // or copy routine copies nothing), stores the time of the position (before
    // the read) in `time` when given, and advances `position` by `frames`. It
    // does not compare with the write position: callers ask availableFrames
    // first. Refused (false, position unchanged, nothing copied) when the
    // geometry is unusable or a copying read has more than the ring's frames.
    // The state form indexes only by the caller's trusted state.
    bool read(uint32_t& position, int32_t* destination, uint32_t frames, int64_t* time,
              AudioSMCopyRoutine copy) const;
    bool read(const AudioSMState& state, uint32_t& position, int32_t* destination, uint32_t frames,
              int64_t* time, AudioSMCopyRoutine copy) const;

    // Frames readable at `position`: mWritePos + mWriteOffset - position in
    // 32-bit wrapping arithmetic, from the header (acquire). A ring written
    // by another process can report any value: callers compare it with what
    // they want and never use it as an index. The static form answers the
    // same from a writer's own state.
    uint32_t availableFrames(uint32_t position) const;
    static uint32_t availableFrames(const AudioSMState& state, uint32_t position);

    // mWritePos (acquire).
    uint32_t writePosition() const;
    // Moves the write position (release); the attach handshake uses it to put
    // a client's output ring on the driver's input position.
    void setWritePosition(uint32_t position);

    // Position to time: 0 when the record's denominator is 0, else
    // base + ((position - start) x numerator) / denominator in signed 64 bits,
    // truncated toward zero. A record whose product, quotient or sum does not
    // fit in 64 bits also gives 0. Each field is read once, so a record that
    // changes under the call cannot bring a zero divisor past the check.
    static int64_t timeOfPosition(const AudioSMTimeRecord& record, uint32_t position);

private:
    void copyIn(uint32_t channels, uint32_t maxFrames, uint32_t index, const int32_t* source,
                uint32_t frames);
    void copyOut(uint32_t channels, uint32_t maxFrames, uint32_t position, int32_t* destination,
                 uint32_t frames, AudioSMCopyRoutine copy) const;
    int64_t timeOfReadPosition(uint32_t position) const;
    static bool usableGeometry(uint32_t channels, uint32_t maxFrames);
};

static_assert(std::is_standard_layout_v<AudioSMTimeRecord>);
static_assert(std::is_trivially_copyable_v<AudioSMTimeRecord>);
static_assert(sizeof(AudioSMTimeRecord) == 40);
static_assert(offsetof(AudioSMTimeRecord, mStartFrame) == 0);
static_assert(offsetof(AudioSMTimeRecord, mReserved0) == 4);
static_assert(offsetof(AudioSMTimeRecord, mBaseTime) == 8);
static_assert(offsetof(AudioSMTimeRecord, mReserved1) == 16);
static_assert(offsetof(AudioSMTimeRecord, mNumerator) == 24);
static_assert(offsetof(AudioSMTimeRecord, mDenominator) == 32);

static_assert(std::is_standard_layout_v<AudioSM>);
static_assert(std::is_trivially_copyable_v<AudioSM>);
static_assert(!std::is_polymorphic_v<AudioSM>);
static_assert(sizeof(AudioSM) == 528568 && sizeof(AudioSM) == 0x810B8);
static_assert(alignof(AudioSM) == 8);
static_assert(offsetof(AudioSM, mSamples) == 0x00000);
static_assert(offsetof(AudioSM, mChannelsPerFrame) == 0x80000);
static_assert(offsetof(AudioSM, mMaxFrames) == 0x80004);
static_assert(offsetof(AudioSM, mReserved0) == 0x80008);
static_assert(offsetof(AudioSM, mReservedArea) == 0x80014);
static_assert(offsetof(AudioSM, mOwnerClientValue) == 0x81018);
static_assert(offsetof(AudioSM, mOwnerFile) == 0x81020);
static_assert(offsetof(AudioSM, mOwnerClientValue) + 16 == 0x80014 + 4116);  // the area's last 16 bytes
static_assert(offsetof(AudioSM, mWritePos) == 0x81028);
static_assert(offsetof(AudioSM, mWriteOffset) == 0x8102C);
static_assert(offsetof(AudioSM, mSampleRate) == 0x81030);
static_assert(offsetof(AudioSM, mReserved1) == 0x81034);
static_assert(offsetof(AudioSM, mTimeRecords) == 0x81038);
static_assert(offsetof(AudioSM, mTimeRecords) + sizeof(AudioSMTimeRecord) == 0x81060);
static_assert(offsetof(AudioSM, mTimeRecords) + 2 * sizeof(AudioSMTimeRecord) == 0x81088);
static_assert(offsetof(AudioSM, mQuarterRate) == 0x810B0);
static_assert(offsetof(AudioSM, mTimeRecordSelect) == 0x810B4);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<int64_t>::is_always_lock_free);
