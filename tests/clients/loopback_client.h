// A streaming client of the control interface in a user process, against an
// interface that loops its output back to its input: it attaches its own
// block, writes a known signal into its output ring and checks, on each
// buffer event, that its input ring returns the same samples a constant
// number of frames later, with no gap once the first of them arrived. It
// also times each wake-up against the trigger time the driver stamped.
//
// The signal: frame n of the output ring holds, in channel c, a 24-bit value
// whose low 8 bits are clear (so 16- and 24-bit wires carry it whole) and
// whose bits 8 to 21 carry a 14-bit code, the odd channels negated; what
// arrives is the same value left-justified in 32 bits. Channel 0 carries the
// low 14 bits of n and channel 1 the next 14, so a frame a whole ring stale
// is told from a fresh one; further channels carry mixes of n. A client of
// generation g sends frame n as frame n + g x 2^26, so that (on two channels
// or more) the frames a client of the generation before left in flight name
// positions long past and are not taken for its own.
//
// Used by the test client and by the performance run; it only calls Win32.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/client_shared_memory.h"
#include "common/control_interface.h"
#include "common/driver_shared_memory.h"
#include "platform/win32/windows.h"
#include "tests/clients/device_interface.h"

namespace loopback_client {

constexpr GUID kInterfaceClass = {0x6a3c1f52, 0x94d1, 0x4b7e, {0xa6, 0x18, 0x2f, 0x5d, 0x0c, 0x71, 0xe9, 0x43}};
constexpr uint32_t kPatternBits = 14;
constexpr uint32_t kPatternMask = (1u << kPatternBits) - 1;

inline int32_t sentSample(uint32_t frame, uint32_t channel) {
    const uint32_t bits = channel == 0 ? frame : channel == 1 ? frame >> kPatternBits : frame * (2 * channel + 1) + channel;
    const uint32_t code = (bits & kPatternMask) | (1u << kPatternBits);
    const auto value = static_cast<int32_t>(code << 8);
    return (channel & 1) ? -value : value;
}
inline int32_t arrivedSample(int32_t sent) { return static_cast<int32_t>(static_cast<uint32_t>(sent) << 8); }
// The pattern code of an arrived sample.
inline uint32_t sampleCode(int32_t arrived) {
    const uint32_t u = static_cast<uint32_t>(arrived < 0 ? -arrived : arrived);
    return (u >> 16) & kPatternMask;
}
// The frame a client of `generation` sends at output position `position`.
inline uint32_t taggedFrame(uint32_t position, uint32_t generation) {
    return position + (generation << (2 * kPatternBits - 2));
}

struct Options {
    uint32_t triggerFrames = 64;
    // How far the output is kept ahead of the input position, at least: more
    // than the driver's output runs ahead of its input, or nothing is heard.
    uint32_t prefillFrames = 4096;
    // When set, the output is kept exactly this far ahead of the input
    // position instead, as a client that writes each buffer at the driver's
    // write offset keeps it (write offset + one buffer).
    uint32_t leadFrames = 0;
    double seconds = 3;           // of machine time
    DWORD waitMs = 2000;          // a buffer event later than this ends the run
    // A client joining a stream another client left takes the next one.
    uint32_t generation = 0;
    // Told that the stream broke (its recovery detached every client), the
    // client attaches again, as the ASIO library does, with the next
    // generation; otherwise its run ends when the buffer events stop.
    bool reattachOnBreak = true;
};

struct Report {
    bool attached = false;
    bool locked = false;
    uint32_t attachPosition = 0;   // the input position the driver attached the client at
    uint32_t firstHeard = 0;       // the output position of the first frame that came back
    int64_t latencyFrames = 0;     // input position minus output position of the same frame
    // The round trip as the client lives it: from the input position of the
    // buffer event that wrote the first frame of a write to the input
    // position at which that frame came back, for each frame so probed.
    std::vector<int64_t> roundTrips;
    bool probing = false;          // a probe frame is on its way
    uint32_t probeFrame = 0, probeInput = 0;
    uint64_t silentBefore = 0;     // frames of silence before the first one came back
    uint64_t earlierBefore = 0;    // frames sent before the attach (another client's) before then
    uint64_t verified = 0;         // frames that came back as sent, each after the one before
    uint64_t silentAfter = 0;      // frames of silence afterwards: dropouts
    uint64_t mismatched = 0;       // frames that came back with other samples
    uint64_t skipped = 0;          // sent frames the input jumped over
    uint64_t repeated = 0;         // frames that came back again (the input jumped back)
    uint64_t periods = 0;          // buffer events
    uint64_t stamped = 0;          // events whose trigger time was set
    uint64_t notifications = 0;    // status notifications seen
    uint64_t reattached = 0;       // attaches again after a stream break
    uint64_t unheard = 0;          // frames of machine time a break left without input
    uint32_t rate = 0;             // the input ring's rate at the last buffer event
    int64_t firstHeardAt = 0;      // machine time of the event that locked, 0 before
    int64_t lastHeardAt = 0;       // machine time of the latest event that verified a frame
    uint64_t readSinceHeard = 0;   // frames read at the events after that one
    uint32_t notificationBits = 0; // what they carried, accumulated
    std::string ended = "time";    // why the run ended
    std::vector<int64_t> wakeTicks;  // trigger time to wake-up, 100 ns units
    uint32_t next = 0;             // the output position expected next
    int64_t firstLoss = -1;        // the input position of the first frame lost, or -1
    uint64_t lost() const { return silentAfter + mismatched + skipped + unheard; }
};

// The frames an interface at `rate` sends in `ticks` of machine time.
inline uint64_t framesOfTime(int64_t ticks, uint32_t rate) {
    return ticks > 0 ? static_cast<uint64_t>(ticks) * rate / 10000000u : 0;
}

inline void copySamples(int32_t* destination, const int32_t* source, int32_t samples) {
    memcpy(destination, source, static_cast<size_t>(samples) * sizeof(int32_t));
}

// Checks the frames read at input position `m` onwards. Each frame names
// its own output position (channels 0 and 1 together carry 28 bits of it),
// so the check finds its place again after a loss: a frame is verified when
// every channel is as sent for the position it names and that position
// follows the one before; silence, other samples and jumps are counted.
inline void verify(Report& r, const int32_t* frames, uint32_t count, uint32_t m, uint32_t inChannels,
                   uint32_t outChannels, uint32_t generation) {
    const uint32_t checked = std::min(inChannels, outChannels);
    const bool wide = checked > 1;
    const uint32_t span = wide ? (1u << (2 * kPatternBits)) - 1 : kPatternMask;
    for (uint32_t f = 0; f < count; ++f, ++m) {
        const int32_t* x = frames + size_t{f} * inChannels;
        bool silent = true;
        for (uint32_t c = 0; c < inChannels; ++c) silent = silent && x[c] == 0;
        if (!r.locked && silent) {
            // After a break the silence until the stream is heard again is lost.
            (r.reattached ? r.silentAfter : r.silentBefore)++;
            continue;
        }
        uint32_t code = sampleCode(x[0]);
        if (wide) code |= sampleCode(x[1]) << kPatternBits;
        code -= taggedFrame(0, generation);
        // The position nearest the one expected (the attach position at first).
        const uint32_t base = r.locked ? r.next : r.attachPosition;
        uint32_t delta = (code - base) & span;
        if (!r.locked && wide && delta > span / 2) {
            // Sent before this client was attached: a client before it.
            r.earlierBefore++;
            continue;
        }
        uint32_t n = r.locked && delta > span / 2 ? base - ((span + 1) - delta) : base + delta;
        bool same = !silent;
        for (uint32_t c = 0; c < checked && same; ++c)
            same = x[c] == arrivedSample(sentSample(taggedFrame(n, generation), c));
        if (!same) {
            (silent ? r.silentAfter : r.mismatched)++;
            if (r.firstLoss < 0) r.firstLoss = m;
            if (r.locked) r.next++;
            continue;
        }
        if (!r.locked) {
            r.locked = true;
            r.firstHeard = n;
            r.latencyFrames = static_cast<int32_t>(m - n);
        } else if (n != r.next) {
            const auto jump = static_cast<int32_t>(n - r.next);
            if (jump > 0)
                r.skipped += static_cast<uint64_t>(jump);
            else
                r.repeated += static_cast<uint64_t>(-jump);
        }
        if (r.probing && static_cast<int32_t>(n - r.probeFrame) >= 0) {
            r.probing = false;
            if (n == r.probeFrame) r.roundTrips.push_back(static_cast<int32_t>(m - r.probeInput));
        }
        r.next = n + 1;
        r.verified++;
    }
}

// Attaches, streams for the options' machine time and detaches. `progress`
// hears "attached" and "locked" as they happen; `period`, when given, hears
// the report after each buffer event, with the machine time.
inline bool run(const Options& o, Report& r, const std::function<void(const char*)>& progress,
                const std::function<void(const Report&, int64_t now)>& period = nullptr) {
    const std::u16string path = device_interface::firstPath(kInterfaceClass);
    if (path.empty()) return false;
    auto openSuffix = [&](const std::u16string& suffix) {
        return CreateFileW((path + suffix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE plain = openSuffix(u"");
    HANDLE asio = openSuffix(u"\\IO_ASIO");
    if (plain == INVALID_HANDLE_VALUE || asio == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    LuIOCTL map{sizeof(LuIOCTL), LUIOCTL_MAP_SHARED_MEMORY, LUIOCTL_MEMORY_TYPE_DRIVER_SM, RK_DRIVER_SM_MAPPED_BYTES, 0};
    DeviceIoControl(plain, RKIOCTL_GENERIC_REQUEST, nullptr, 0, &map, sizeof map, &returned, nullptr);
    const auto* head = reinterpret_cast<const RkDriverSMHead*>(map.mResult);
    if (!head) return false;
    uint32_t pid = GetCurrentProcessId();
    DeviceIoControl(asio, RKIOCTL_SET_CLIENT_ID, nullptr, 0, &pid, sizeof pid, &returned, nullptr);

    auto* block = new RkClientSM;
    memset(static_cast<void*>(block), 0, sizeof *block);
    block->mTriggerFrames = o.triggerFrames;
    auto attach = [&](uint8_t run) {
        CLIENT_ATTACH_REQUEST request{};
        request.mRun = run;
        request.mAddress = reinterpret_cast<uint64_t>(block);
        return DeviceIoControl(asio, RKIOCTL_ATTACH_CLIENT_BUFFER, nullptr, 0, &request, sizeof request, &returned,
                               nullptr) != 0;
    };
    HANDLE buffer = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE status = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REGISTER_APC_REQUEST bs{0, reinterpret_cast<uint64_t>(GetCurrentThread()), reinterpret_cast<uint64_t>(buffer)};
    REGISTER_APC_REQUEST st{0, reinterpret_cast<uint64_t>(GetCurrentThread()), reinterpret_cast<uint64_t>(status)};
    r.attached = attach(1) &&
                 DeviceIoControl(asio, RKIOCTL_REGISTER_APC_BS, nullptr, 0, &bs, sizeof bs, &returned, nullptr) &&
                 DeviceIoControl(plain, RKIOCTL_REGISTER_APC_Notify, nullptr, 0, &st, sizeof st, &returned, nullptr);
    if (r.attached) {
        progress("attached");
        const uint32_t outChannels = block->output.mChannelsPerFrame;
        std::vector<int32_t> in, out;
        __atomic_store_n(&block->mTriggerTime, uint64_t{0}, __ATOMIC_RELEASE);
        __atomic_store_n(&block->mClientReady, 1u, __ATOMIC_RELEASE);
        LARGE_INTEGER start, now;
        QueryPerformanceCounter(&start);
        const auto limit = static_cast<int64_t>(o.seconds * 1e7);
        bool first = true;
        uint32_t generation = o.generation;
        // While a break's recovery runs no input arrives at all: the frames
        // of that time are counted when the stream is heard again.
        bool gapOpen = false;
        for (;;) {
            HANDLE events[2] = {buffer, status};
            const DWORD w = WaitForMultipleObjects(2, events, FALSE, o.waitMs);
            QueryPerformanceCounter(&now);
            if (w == WAIT_OBJECT_0 + 1) {
                RK_NOTIFICATION_ANSWER answer{};
                DeviceIoControl(plain, RKIOCTL_GET_NOTIFICATION, nullptr, 0, &answer, sizeof answer, &returned,
                                nullptr);
                r.notifications++;
                r.notificationBits |= answer.mBits;
                if ((answer.mBits & STC_STREAM_BROKEN) && o.reattachOnBreak && attach(1) &&
                    DeviceIoControl(asio, RKIOCTL_REGISTER_APC_BS, nullptr, 0, &bs, sizeof bs, &returned, nullptr)) {
                    r.reattached++;
                    // Only a gap after a frame was heard: before one, there is no
                    // time the input was last heard to count from.
                    gapOpen = r.lastHeardAt != 0;
                    r.locked = false;
                    first = true;
                    ++generation;
                    __atomic_store_n(&block->mTriggerTime, uint64_t{0}, __ATOMIC_RELEASE);
                    __atomic_store_n(&block->mClientReady, 1u, __ATOMIC_RELEASE);
                }
                continue;
            }
            if (w != WAIT_OBJECT_0) {
                r.ended = w == WAIT_TIMEOUT ? "no-buffer-event" : "wait-failed";
                break;
            }
            r.periods++;
            const uint64_t stamp = __atomic_load_n(&block->mTriggerTime, __ATOMIC_ACQUIRE);
            if (stamp) {
                r.stamped++;
                r.wakeTicks.push_back(now.QuadPart - static_cast<int64_t>(stamp));
                __atomic_store_n(&block->mTriggerTime, uint64_t{0}, __ATOMIC_RELEASE);
            }
            uint32_t position = __atomic_load_n(&block->rtsFramePosIn, __ATOMIC_ACQUIRE);
            if (first) r.attachPosition = position;
            const AudioSM& ring = head->input;
            const uint32_t inChannels = __atomic_load_n(&ring.mChannelsPerFrame, __ATOMIC_ACQUIRE);
            uint32_t frames = ring.availableFrames(position);
            if (!inChannels || inChannels > AudioSM::kMaxChannels || frames > AudioSM::nMaxSamples / inChannels) {
                r.ended = "bad-ring";
                break;
            }
            in.resize(size_t{frames} * inChannels);
            const uint32_t from = position;
            const bool wasLocked = r.locked;
            const uint64_t wasVerified = r.verified;
            if (frames && ring.read(position, in.data(), frames, nullptr, copySamples))
                verify(r, in.data(), frames, from, inChannels, outChannels, generation);
            if (r.locked && !wasLocked) progress("locked");
            const auto rate = static_cast<uint32_t>(__atomic_load_n(&ring.mSampleRate, __ATOMIC_ACQUIRE));
            r.rate = rate;
            if (r.locked && !wasLocked && !r.firstHeardAt) r.firstHeardAt = now.QuadPart;
            if (r.verified > wasVerified) {
                if (gapOpen) {
                    const uint64_t expected = framesOfTime(now.QuadPart - r.lastHeardAt, rate);
                    if (expected > r.readSinceHeard + frames) r.unheard += expected - r.readSinceHeard - frames;
                    gapOpen = false;
                }
                r.lastHeardAt = now.QuadPart;
                r.readSinceHeard = 0;
            } else {
                r.readSinceHeard += frames;
            }
            __atomic_store_n(&block->rtsFramePosIn, position, __ATOMIC_RELEASE);
            // The output is kept a lead ahead of the input position (at least
            // 40 ms), so a client that fell behind is heard again at once.
            const uint32_t lead = o.leadFrames ? o.leadFrames : std::max(o.prefillFrames, std::min(rate, 384000u) / 25);
            const auto ahead = static_cast<int32_t>(block->output.writePosition() - position);
            uint32_t write = ahead < static_cast<int32_t>(lead) ? static_cast<uint32_t>(static_cast<int32_t>(lead) - ahead) : 0;
            first = false;
            const uint32_t outMax = outChannels ? AudioSM::nMaxSamples / outChannels : 0;
            write = std::min(write, outMax / 2);
            out.resize(size_t{write} * outChannels);
            const uint32_t at = block->output.writePosition();
            if (r.locked && !r.probing && write) {
                r.probing = true;
                r.probeFrame = at;
                r.probeInput = position;
            }
            for (uint32_t f = 0; f < write; ++f)
                for (uint32_t c = 0; c < outChannels; ++c)
                    out[size_t{f} * outChannels + c] = sentSample(taggedFrame(at + f, generation), c);
            block->output.write(out.data(), write, 0);
            if (period) period(r, now.QuadPart);
            if (now.QuadPart - start.QuadPart >= limit) break;
        }
        attach(0);
    }
    CloseHandle(buffer);
    CloseHandle(status);
    CloseHandle(asio);
    CloseHandle(plain);
    delete block;  // the driver let go of it with the detach or the close
    return r.attached;
}

}  // namespace loopback_client
