/*
 * Plays the device's side of isochronous streams: it consumes output packets, makes input and
 * feedback packets, and injects faults. select() parses the chosen alternate settings into
 * endpoints and resets positions and statistics; packets for an endpoint it did not list succeed
 * with nothing done. out() and in() place the bus frame on the endpoint's own timeline, account
 * for what was missed since the last packet, then apply faults and move data. With loopback on,
 * out() fills a ring that in() reads at a delay. One mutex guards this state, and helpers such as
 * find(), unitOf() and take() expect it held.
 */
#include "sim/iso_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/usb/usb_spec.h"
#include "sim/audio_class.h"

namespace sim {

using plat::usb::IsoPacketResult;
using plat::usb::IsoTransferPlan;

namespace {

constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kAsGeneral = 0x01;
constexpr uint8_t kFormatType = 0x02;
constexpr uint8_t kVendorClass = 0xFF;
constexpr size_t kLoopRingFrames = 16384;
constexpr ULONG kVendorFeedbackBytes = 3;

// One frame of the counting pattern: the frame index's low 32 bits,
// little-endian, repeated across the frame's bytes. Written a word at a time:
// the device makes it for every input frame.
void countingFrame(uint8_t* p, uint64_t index, uint32_t frameBytes) {
    const uint8_t word[4] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                             static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24)};
    uint32_t i = 0;
    for (; i + 4 <= frameBytes; i += 4) std::memcpy(p + i, word, 4);
    for (; i < frameBytes; ++i) p[i] = word[i % 4];
}

}  // namespace

void IsoStream::select(const std::vector<uint8_t>& config, const uint8_t* alternates, size_t count) {
    std::lock_guard<std::mutex> g(mLock);
    mEndpoints.clear();
    mLoopWritten = 0;
    mLoopFrameBytes = 0;
    mLoopSubframe = 0;
    const bool hs = !config.empty() && mHighSpeed;
    int number = -1;
    bool selected = false;
    bool vendor = false;
    uint32_t channels = 0, subframe = 0;
    size_t firstOfInterface = 0;
    // Needs a length of at least 2 that stays inside the set; anything else ends the walk, so a
    // zero length cannot loop forever and d[0] bounds the reads below.
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2 && at + config[at] <= config.size();
         at += config[at]) {
        const uint8_t* d = &config[at];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
            number = d[2];
            selected = static_cast<size_t>(number) < count && alternates[number] == d[3];
            vendor = d[5] == kVendorClass;
            channels = subframe = 0;
            if (selected && vendor)
                for (const AlternateFrame& f : mAlternateFrames)
                    if (f.interfaceNumber == number && f.alternate == d[3]) channels = f.channels, subframe = f.subframe;
            firstOfInterface = mEndpoints.size();
        } else if (selected && d[1] == kCsInterface && d[0] >= 6) {
            if (d[2] == kAsGeneral && d[0] >= 16) channels = d[10];                       // Audio Class 2
            if (d[2] == kFormatType && d[0] >= 8 && d[3] == 1) channels = d[4], subframe = d[5];  // Class 1
            if (d[2] == kFormatType && d[0] == 6 && d[3] == 1) subframe = d[4];           // Class 2
            // Endpoints listed ahead of the format descriptor were stored with the values known
            // then, so they are brought up to date here; firstOfInterface keeps earlier interfaces
            // out of it.
            for (size_t i = firstOfInterface; i < mEndpoints.size(); ++i)
                if (mEndpoints[i].s.role == IsoRole::AudioIn || mEndpoints[i].s.role == IsoRole::AudioOut) {
                    mEndpoints[i].s.frameBytes = channels * subframe;
                    mEndpoints[i].subframe = subframe;
                }
        } else if (selected && d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 7 &&
                   (d[3] & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
            Endpoint e;
            e.s.endpoint = d[2];
            const uint16_t raw = static_cast<uint16_t>(d[4] | (d[5] << 8));
            e.highSpeed = hs;
            // At high speed, bits 11 and 12 add transactions per microframe: 0x1400 is 1024 bytes
            // with 2 more transactions, 3072 bytes in all.
            e.maxPacket = static_cast<uint16_t>((raw & 0x7FF) * (hs ? 1 + std::min((raw >> 11) & 3, 2) : 1));
            const unsigned interval = std::clamp<unsigned>(d[6], 1, 6);
            e.period = static_cast<uint8_t>(hs ? 1u << (interval - 1) : 1u);
            const bool in = d[2] & USB_DIR_IN;
            const bool feedback = ((d[3] >> 4) & 3) == 1;
            if (in)
                e.s.role = feedback ? IsoRole::Feedback : IsoRole::AudioIn;
            else
                e.s.role = vendor && e.maxPacket <= 4 ? IsoRole::KeepAlive : IsoRole::AudioOut;
            e.vendorFeedback = feedback && vendor;
            e.s.frameBytes = channels * subframe;
            e.subframe = subframe;
            mEndpoints.push_back(e);
        }
    }
    for (Endpoint& e : mEndpoints) {
        // Falls back to the per-role size from setWireFrameBytes() when the descriptors and the
        // vendor table gave none. The last audio output in the set fixes the loop frame width.
        if (!e.s.frameBytes) e.s.frameBytes = mWireBytes[static_cast<int>(e.s.role)];
        if (e.s.role == IsoRole::AudioOut) {
            mLoopFrameBytes = e.s.frameBytes;
            mLoopSubframe = e.subframe;
        }
    }
    // At least one byte per frame keeps the ring non-empty when no output has a known width; the
    // zeros make it start out silent.
    mLoopRing.assign(kLoopRingFrames * std::max<uint32_t>(mLoopFrameBytes, 1), 0);
}

bool IsoStream::loops(const Endpoint& in) const {
    // Same frames, or frames of other widths whose samples have one size.
    if (!mLoopFrameBytes || !in.s.frameBytes) return false;
    return in.s.frameBytes == mLoopFrameBytes || (in.subframe && in.subframe == mLoopSubframe);
}

IsoStream::Endpoint* IsoStream::find(uint8_t endpoint) {
    for (Endpoint& e : mEndpoints)
        if (e.s.endpoint == endpoint) return &e;
    return nullptr;
}

uint32_t IsoStream::rateOf(const Endpoint&) const { return mAudio.lastRate(); }

// Frames the device clock has made from unit 0 up to this unit, rounded down. Callers subtract two
// such counts instead of rounding per packet, so remainders carry over: at 44100 Hz and 1000 units
// a second, 9 units give 396 and 10 give 441.
uint64_t IsoStream::clockFrames(const Endpoint& e, int64_t unit, int64_t unitsPerSecond) const {
    if (unit <= 0) return 0;
    // 128 bits, because at 192000 Hz the product leaves the signed 64-bit range after about 48
    // million units, some 100 minutes of microframes.
    const __int128 num = static_cast<__int128>(unit) * e.s.rate * (1000000 + mDriftPpm);
    return static_cast<uint64_t>(num / (static_cast<__int128>(1000000) * unitsPerSecond));
}

int64_t IsoStream::unitOf(Endpoint& e, ULONG frame, unsigned microframe) {
    // The first packet sets the origin and latches the rate, which then holds until select() makes
    // a new endpoint. If it comes in microframe 3, its unit is 0 and microframe 0 of the next
    // frame is 8 + 0 - 3 = 5.
    if (!e.started) {
        e.started = true;
        e.lastBusFrame = frame;
        e.lastUnit = 0;
        e.origin = e.highSpeed ? microframe : 0;
        e.s.firstFrame = frame;
        e.s.rate = rateOf(e);
    }
    // Frame numbers wrap at 2^32; the device counts on.
    const int64_t absFrame = e.lastUnit + static_cast<int32_t>(frame - e.lastBusFrame);
    e.lastBusFrame = frame;
    e.lastUnit = absFrame;
    e.s.lastFrame = frame;
    return (e.highSpeed ? absFrame * 8 + microframe : absFrame) - e.origin;
}

// At 44100 Hz and full speed this gives nine packets of 44 frames and then one of 45.
uint64_t IsoStream::packetFrames(const Endpoint& e, int64_t unit) const {
    const int64_t ups = e.highSpeed ? 8000 : 1000;
    return clockFrames(e, unit + e.period, ups) - clockFrames(e, unit, ups);
}

// Frames the clock made between the end of the last packet and this one. It also moves nextUnit
// on, so it must run once per packet. At 48000 Hz and full speed, packets at units 0 and 3 leave
// units 1 and 2 missed: 144 - 48 = 96 frames.
uint64_t IsoStream::missedFrames(Endpoint& e, int64_t unit) {
    const int64_t ups = e.highSpeed ? 8000 : 1000;
    uint64_t missed = 0;
    if (e.nextUnit >= 0 && unit > e.nextUnit) missed = clockFrames(e, unit, ups) - clockFrames(e, e.nextUnit, ups);
    e.nextUnit = unit + e.period;
    return missed;
}

void IsoStream::loopSilence(uint64_t frames) {
    const uint32_t fb = mLoopFrameBytes;
    // A gap of a whole ring or more leaves nothing to keep, so one fill replaces the walk.
    // mLoopWritten still moves by the full gap, since it is an absolute frame position.
    if (frames >= kLoopRingFrames) {
        std::fill(mLoopRing.begin(), mLoopRing.end(), uint8_t{0});
    } else {
        for (uint64_t i = 0; i < frames; ++i)
            std::memset(&mLoopRing[((mLoopWritten + i) % kLoopRingFrames) * fb], 0, fb);
    }
    mLoopWritten += frames;
}

// Gives the first fault that matches and is due, using up one of its times; a negative times never
// runs out. A fault that is still skipping counts down and lets a later one in the list act. The
// pointer goes into mFaults, so it must be read under the lock.
IsoFault* IsoStream::take(IsoRole role, std::initializer_list<IsoFaultKind> kinds) {
    for (IsoFault& f : mFaults) {
        if (f.role != role || f.times == 0) continue;
        if (std::find(kinds.begin(), kinds.end(), f.kind) == kinds.end()) continue;
        if (f.skip > 0) {
            f.skip--;
            continue;
        }
        if (f.times > 0) f.times--;
        return &f;
    }
    return nullptr;
}

IsoTransferPlan IsoStream::transferStarts(uint8_t endpoint, ULONG, ULONG) {
    std::lock_guard<std::mutex> g(mLock);
    IsoTransferPlan plan;
    // Sticky: once StopResponding has fired, transfers on any endpoint fail until clearFaults().
    if (mDead) {
        plan.failAll = USBD_STATUS_DEV_NOT_RESPONDING;
        return plan;
    }
    Endpoint* e = find(endpoint);
    if (!e) return plan;
    if (take(e->s.role, {IsoFaultKind::StopResponding})) {
        mDead = true;
        e->s.faults++;
        plan.failAll = USBD_STATUS_DEV_NOT_RESPONDING;
        return plan;
    }
    if (IsoFault* f = take(e->s.role, {IsoFaultKind::TransferError})) {
        e->s.faults++;
        plan.failAll = f->status;
    }
    if (IsoFault* f = take(e->s.role, {IsoFaultKind::LateCompletion})) {
        e->s.faults++;
        plan.extraDelay = static_cast<int64_t>(f->amount) * 10;  // microseconds in 100 ns units
    }
    return plan;
}

USBD_STATUS IsoStream::out(uint8_t endpoint, ULONG frame, unsigned microframe, const uint8_t* data, ULONG length) {
    std::lock_guard<std::mutex> g(mLock);
    Endpoint* e = find(endpoint);
    if (!e) return USBD_STATUS_SUCCESS;
    const int64_t unit = unitOf(*e, frame, microframe);
    // The device plays on at its own clock: what it was not sent in time
    // is a gap of silence, and what follows keeps its place in time.
    const uint64_t missed = missedFrames(*e, unit);
    const bool loop = mLoopback && mLoopFrameBytes && e->s.role == IsoRole::AudioOut && e->s.frameBytes == mLoopFrameBytes;
    if (loop) loopSilence(missed);
    if (IsoFault* f = take(e->s.role, {IsoFaultKind::PacketError})) {
        e->s.faults++;
        // The lost packet's frames become silence in the ring, so that later frames keep their
        // place.
        if (loop) loopSilence(length / mLoopFrameBytes);
        return f->status;
    }
    e->s.packets++;
    e->s.bytes += length;
    if (e->s.role == IsoRole::KeepAlive) {
        if (length != 4) e->s.badPackets++;
        return USBD_STATUS_SUCCESS;
    }
    const uint32_t fb = e->s.frameBytes;
    if (!fb) return USBD_STATUS_SUCCESS;
    // A partial frame marks the packet bad; its whole frames still count and loop, and the capture
    // takes its bytes as they came.
    if (length % fb) e->s.badPackets++;
    const ULONG frames = length / fb;
    e->s.frames += frames;
    if (mCapture.size() < mCaptureLimit)
        mCapture.insert(mCapture.end(), data, data + std::min<size_t>(length, mCaptureLimit - mCapture.size()));
    if (loop) {
        for (ULONG i = 0; i < frames; ++i, ++mLoopWritten)
            std::memcpy(&mLoopRing[(mLoopWritten % kLoopRingFrames) * fb], data + i * fb, fb);
    }
    return USBD_STATUS_SUCCESS;
}

IsoPacketResult IsoStream::in(uint8_t endpoint, ULONG frame, unsigned microframe, uint8_t* data, ULONG room) {
    std::lock_guard<std::mutex> g(mLock);
    Endpoint* e = find(endpoint);
    if (!e) return {0, USBD_STATUS_SUCCESS};
    const int64_t unit = unitOf(*e, frame, microframe);
    const IsoRole role = e->s.role;
    // The device's input runs on at its clock through packets nobody asked for.
    e->loopRead += missedFrames(*e, unit);
    IsoFault* f = take(role, {IsoFaultKind::ShortPacket, IsoFaultKind::LongPacket, IsoFaultKind::Misaligned,
                              IsoFaultKind::MissingPacket, IsoFaultKind::PacketError, IsoFaultKind::FeedbackLength,
                              IsoFaultKind::FeedbackValue});
    if (f) e->s.faults++;
    if (f && f->kind == IsoFaultKind::PacketError) {
        // The device sent its frames; the bus lost them. Its clock ran on.
        if (role == IsoRole::AudioIn && e->s.frameBytes) e->loopRead += packetFrames(*e, unit);
        return {0, f->status};
    }
    // Leaves loopRead alone, so the next packet carries on at this packet's index, whereas the
    // packet error above skips its frames.
    if (f && f->kind == IsoFaultKind::MissingPacket) return {0, USBD_STATUS_SUCCESS};
    e->s.packets++;

    if (role == IsoRole::Feedback) {
        const int64_t ups = e->highSpeed ? 8000 : 1000;
        const int64_t ms = e->highSpeed ? unit / 8 : unit;
        ULONG length;
        if (e->vendorFeedback) {
            // Frames of this millisecond, and of the one before.
            const uint64_t now = clockFrames(*e, ms + 1, 1000) - clockFrames(*e, ms, 1000);
            // The first millisecond has none before it, so both bytes carry the same count. At
            // 44100 Hz, millisecond 9 sends 45 and then 44.
            const uint64_t before = ms > 0 ? clockFrames(*e, ms, 1000) - clockFrames(*e, ms - 1, 1000) : now;
            uint8_t bytes[4] = {static_cast<uint8_t>(now), static_cast<uint8_t>(before), 0, 0};
            if (f && f->kind == IsoFaultKind::FeedbackValue) bytes[0] = static_cast<uint8_t>(f->amount);
            length = f && f->kind == IsoFaultKind::FeedbackLength ? static_cast<ULONG>(f->amount) : kVendorFeedbackBytes;
            std::memset(data, 0, std::min(room, length));
            std::memcpy(data, bytes, std::min<ULONG>({room, length, 4}));
        } else {
            // The class rate word: frames per (micro)frame in 10.14 or 16.16.
            const double perUnit = e->s.rate * (1.0 + mDriftPpm / 1e6) / static_cast<double>(ups);
            // At 48000 Hz without drift, full speed gives 48 x 16384 = 0xC0000 in 3 bytes and high
            // speed 6 x 65536 = 0x60000 in 4.
            const uint32_t word = static_cast<uint32_t>(perUnit * (e->highSpeed ? 65536.0 : 16384.0));
            length = e->highSpeed ? 4 : 3;
            if (f && f->kind == IsoFaultKind::FeedbackLength) length = static_cast<ULONG>(f->amount);
            for (ULONG i = 0; i < std::min(room, length); ++i) data[i] = i < 4 ? static_cast<uint8_t>(word >> (8 * i)) : 0;
        }
        e->s.bytes += length;
        return {length, USBD_STATUS_SUCCESS};
    }
    if (role != IsoRole::AudioIn || !e->s.frameBytes) return {0, USBD_STATUS_SUCCESS};

    int64_t frames = static_cast<int64_t>(packetFrames(*e, unit));
    int64_t extraBytes = 0;
    if (f && f->kind == IsoFaultKind::ShortPacket) frames = std::max<int64_t>(0, frames - f->amount);
    if (f && f->kind == IsoFaultKind::LongPacket) frames += f->amount;
    if (f && f->kind == IsoFaultKind::Misaligned) extraBytes = f->amount;
    const uint32_t fb = e->s.frameBytes;
    const ULONG length = static_cast<ULONG>(frames * fb + extraBytes);
    // What fits is written; the bus reports the rest as babble.
    const ULONG fitFrames = std::min<ULONG>(static_cast<ULONG>(frames), room / fb);
    for (ULONG i = 0; i < fitFrames; ++i) {
        const uint64_t index = e->loopRead + i;
        uint8_t* p = data + i * fb;
        if (mLoopback && loops(*e)) {
            // The first channels of the output frame; the input's others silent.
            const uint32_t carried = std::min(fb, mLoopFrameBytes);
            std::memset(p, 0, fb);
            // Stays silent unless the delayed frame exists, has been written and is not yet
            // overwritten. With a delay of 100 and 448 frames written, index 500 reads frame 400,
            // which is 48 back.
            if (index >= mLoopDelay && index - mLoopDelay < mLoopWritten &&
                mLoopWritten - (index - mLoopDelay) <= kLoopRingFrames)
                std::memcpy(p, &mLoopRing[((index - mLoopDelay) % kLoopRingFrames) * mLoopFrameBytes], carried);
        } else {
            countingFrame(p, index, fb);
        }
    }
    if (extraBytes > 0 && fitFrames * fb < room)
        std::memset(data + fitFrames * fb, 0, std::min<ULONG>(room - fitFrames * fb, static_cast<ULONG>(extraBytes)));
    // Moves by the frames sent, not by the clock's count, so the pattern runs on without a break
    // after a short or long packet.
    e->loopRead += static_cast<uint64_t>(frames);
    e->s.frames += static_cast<uint64_t>(frames);
    e->s.bytes += length;
    return {length, USBD_STATUS_SUCCESS};
}

void IsoStream::setDriftPpm(int ppm) {
    std::lock_guard<std::mutex> g(mLock);
    mDriftPpm = ppm;
}

void IsoStream::setLoopback(bool on, uint32_t delayFrames) {
    std::lock_guard<std::mutex> g(mLock);
    mLoopback = on;
    // At most half the ring, 8192 frames, so the delayed frame is still held when output runs
    // ahead of input by up to the other half.
    mLoopDelay = std::min<uint32_t>(delayFrames, kLoopRingFrames / 2);
}

// select() reads this table, so a change shows at the next selection; a second call for the same
// setting replaces the first.
void IsoStream::setAlternateFrame(uint8_t interfaceNumber, uint8_t alternate, uint32_t channels,
                                  uint32_t subframeBytes) {
    std::lock_guard<std::mutex> g(mLock);
    for (AlternateFrame& f : mAlternateFrames)
        if (f.interfaceNumber == interfaceNumber && f.alternate == alternate) {
            f.channels = channels;
            f.subframe = subframeBytes;
            return;
        }
    mAlternateFrames.push_back({interfaceNumber, alternate, channels, subframeBytes});
}

// Applies at once to endpoints still without a width, and is kept for later selections. The loop
// ring is sized in select(), so its frame width does not change here.
void IsoStream::setWireFrameBytes(IsoRole role, uint32_t bytes) {
    std::lock_guard<std::mutex> g(mLock);
    mWireBytes[static_cast<int>(role)] = bytes;
    for (Endpoint& e : mEndpoints)
        if (e.s.role == role && !e.s.frameBytes) e.s.frameBytes = bytes;
}

void IsoStream::captureOutput(size_t bytes) {
    std::lock_guard<std::mutex> g(mLock);
    mCapture.clear();
    mCapture.reserve(bytes);
    mCaptureLimit = bytes;
}

std::vector<uint8_t> IsoStream::capturedOutput() const {
    std::lock_guard<std::mutex> g(mLock);
    return mCapture;
}

void IsoStream::addFault(IsoFault fault) {
    std::lock_guard<std::mutex> g(mLock);
    mFaults.push_back(fault);
}

// Also revives a device that StopResponding had silenced.
void IsoStream::clearFaults() {
    std::lock_guard<std::mutex> g(mLock);
    mFaults.clear();
    mDead = false;
}

std::vector<IsoEndpointStats> IsoStream::stats() const {
    std::lock_guard<std::mutex> g(mLock);
    std::vector<IsoEndpointStats> out;
    for (const Endpoint& e : mEndpoints) out.push_back(e.s);
    return out;
}

// Gives the first endpoint of the role in descriptor order, or default statistics when there is
// none.
IsoEndpointStats IsoStream::stats(IsoRole role) const {
    std::lock_guard<std::mutex> g(mLock);
    for (const Endpoint& e : mEndpoints)
        if (e.s.role == role) return e.s;
    return {};
}

}  // namespace sim
