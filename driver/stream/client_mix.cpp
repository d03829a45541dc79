// Client output into device packets: which clients are ready and how much
// they hold, the mix of their rings, the KM2xx matrix mixer, the meters and
// the encoding into the packet. Runs on the service thread in the
// thread-based modes and in output completions (DISPATCH_LEVEL) in the
// direct ones; no allocation, the walks hold the stream-files spin lock.
#include "driver/stream/client_mix.h"

#include <cstring>

#include "common/client_shared_memory.h"
#include "common/shared_word.h"
#include "driver/convert/matrix_mix.h"
#include "driver/convert/sample_mix.h"
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"

namespace {

constexpr uint32_t kMixSamples = RKDevice::kMixBufferBytes / sizeof(int32_t);

// The ring's copy routine answers nothing.
void copyRoutine(int32_t* destination, const int32_t* source, int32_t n) { copySamples(destination, source, n); }

// Attached, mapped, and its ring header still says what the driver set at
// attach for the channels being mixed: a client that rewrote its header is
// heard as silence rather than read by a geometry it chose.
bool clientReady(RKDeviceFile* file, uint32_t channels, uint32_t position, LONG* available) {
    if (!file || !file->m_bIsFileReady) return false;
    const AudioSMState& state = file->mOutputState;
    if (!state.channels || (channels && state.channels != channels)) return false;
    auto* block = static_cast<const RkClientSM*>(file->mClientBuffer.acquire());
    if (!block) return false;
    const bool matches = sharedLoad(block->output.mChannelsPerFrame) == state.channels &&
                         sharedLoad(block->output.mMaxFrames) == state.maxFrames;
    if (matches && available) *available = static_cast<LONG>(block->output.availableFrames(position));
    file->mClientBuffer.release();
    return matches;
}

bool eligible(RKDeviceFile* file, uint32_t channels, RKDeviceFile* exclusive) {
    if (exclusive && file != exclusive) return false;
    return clientReady(file, channels, 0, nullptr);
}

void mixRings(KeRefList& list, int32_t* destination, uint32_t position, uint32_t frames, uint32_t channels,
              RKDeviceFile* exclusive, bool clamp) {
    if (!frames || !destination || !channels) return;
    const uint64_t samples64 = uint64_t{frames} * channels;
    if (samples64 > kMixSamples) return;
    const auto samples = static_cast<int32_t>(samples64);
    bool copied = false;
    for (int i = 0; i < list.count(); ++i) {
        auto* file = static_cast<RKDeviceFile*>(list.get(i));
        if (i > 0 && !copied) {
            // The first entry gave nothing: the destination starts silent.
            memset(destination, 0, samples * sizeof(int32_t));
            copied = true;
        }
        if (!eligible(file, channels, exclusive)) continue;
        if (i == 0) {
            copied = file->rtsReadOutput(destination, position, frames, copyRoutine);
        } else {
            file->rtsReadOutput(destination, position, frames, addSamples);
        }
    }
    if (!copied) memset(destination, 0, samples * sizeof(int32_t));
    if (clamp) clampSamples24(destination, samples);
}

int32_t magnitude(int32_t s) {
    if (s >= 0) return s;
    return s == INT32_MIN ? INT32_MAX : -s;
}

void raise(int32_t* peak, int32_t value) {
    if (value > sharedLoad(*peak)) sharedStore(*peak, value);
}

// Per channel, the largest magnitude over the frames, as `scale` gives it,
// raises the channel's peak.
template <class Scale>
void meterPeaks(const int32_t* samples, uint32_t channels, uint32_t frames, int32_t* peaks, Scale scale) {
    if (!samples || !peaks || !channels) return;
    const uint32_t metered = channels < RKDevice::kLevelChannels ? channels : RKDevice::kLevelChannels;
    for (uint32_t c = 0; c < metered; ++c) {
        int32_t largest = 0;
        for (uint32_t f = 0; f < frames; ++f) {
            const int32_t m = magnitude(samples[size_t{f} * channels + c]);
            if (m > largest) largest = m;
        }
        raise(&peaks[c], scale(largest));
    }
}

}  // namespace

void rtsMixClientRings(KeRefList& list, int32_t* destination, uint32_t position, uint32_t frames,
                       uint32_t channels, RKDeviceFile* exclusive) {
    mixRings(list, destination, position, frames, channels, exclusive, true);
}

void rtsMixClientRingsNoClamp(KeRefList& list, int32_t* destination, uint32_t position, uint32_t frames,
                              uint32_t channels, RKDeviceFile* exclusive) {
    mixRings(list, destination, position, frames, channels, exclusive, false);
}

void updatePeaks(const int32_t* samples, uint32_t channels, uint32_t frames, int32_t* peaks) {
    meterPeaks(samples, channels, frames, peaks, [](int32_t largest) { return largest; });
}

void km246UpdatePeaks(const int32_t* samples, uint32_t channels, uint32_t frames, int32_t* peaks) {
    // Right-justified 24-bit input, metered as the clamp would send it.
    meterPeaks(samples, channels, frames, peaks,
               [](int32_t largest) { return largest < 0x800000 ? largest << 8 : 0x7FFFFF00; });
}

void RKDevice::rtsClientFramesAvailable(LONG* smallest, ULONG* ready, ULONG position) {
    // With no ready client nothing is available: beyond the lead only what
    // clients hold is sent, so silence goes out only as the bus needs it.
    LONG least = 0;
    ULONG count = 0;
    const uint32_t channels = mDeviceData.mOuts.mSWChannels;
    {
        KeSpinLockHold hold(mStreamFilesLock);
        for (int i = 0; i < mStreamFiles.count(); ++i) {
            LONG available = 0;
            if (!clientReady(static_cast<RKDeviceFile*>(mStreamFiles.get(i)), channels, position, &available))
                continue;
            if (!count || available < least) least = available;
            ++count;
        }
    }
    if (smallest) *smallest = least;
    if (ready) *ready = count;
}

bool RKDevice::usesKm246MatrixPath() const {
    const bool matrixProduct = isDevice(PROD_MORLA_KM212) || isDevice(PROD_MORLA_KM246) ||
                               isDevice(PROD_MORLA_KM810) || isDevice(PROD_MORLA_KH500);
    return matrixProduct && !mKm2xxData.isStereoMixMode();
}

ULONG RKDevice::mixChunkFrames() const {
    // Bounded by the widest of the wire frame, the clients' frame and the
    // matrix mixer's six channels, so no buffer of the chunk overflows.
    uint32_t widest = mDeviceData.mOuts.mHWChannels;
    if (mDeviceData.mOuts.mSWChannels > widest) widest = mDeviceData.mOuts.mSWChannels;
    if (widest < 6) widest = 6;
    ULONG chunk = kMixSamples / widest;
    if (mDeviceData.mOuts.mMaxChunkFrames && mDeviceData.mOuts.mMaxChunkFrames < chunk)
        chunk = mDeviceData.mOuts.mMaxChunkFrames;
    return chunk;
}

void RKDevice::rtsMixClientOutput(uint8_t* packet, ULONG frames) { rtsMixOutput(packet, frames, false); }

void RKDevice::rtsMixKm246Output(uint8_t* packet, ULONG frames) { rtsMixOutput(packet, frames, true); }

void RKDevice::rtsMixOutput(uint8_t* packet, ULONG frames, bool matrix) {
    if (!packet || !frames) return;
    const DevIO& outs = mDeviceData.mOuts;
    auto* mix = mMixBuffer.as<int32_t>();
    const IsoEncodeRoutine encode = __atomic_load_n(&mIsoOutEncoder, __ATOMIC_ACQUIRE);
    KeSpinLockHold hold(mStreamFilesLock);
    const bool single = mStreamFiles.count() < 2;
    if (single) {
        auto* file = static_cast<RKDeviceFile*>(mStreamFiles.get(0));
        if (!mStreamFiles.count() || !clientReady(file, outs.mSWChannels, 0, nullptr)) {
            DbgPrint("!pcFile || !pcFile->m_bIsFileReady\n");
            memset(packet, 0, size_t{frames} * outs.mFrameBytes);
            return;
        }
    }
    if (!encode || !mix || (matrix && !mMatrixMixBuffer)) return;
    const ULONG chunk = mixChunkFrames();
    for (ULONG done = 0; done < frames;) {
        const ULONG n = frames - done < chunk ? frames - done : chunk;
        const uint32_t at = mRtsOutPos + done;
        if (single) {
            // A single client is only shifted up (the matrix mixer takes it
            // as it is); a failed read sends silence, not old audio.
            auto* file = static_cast<RKDeviceFile*>(mStreamFiles.get(0));
            if (!file->rtsReadOutput(mix, at, n, matrix ? copyRoutine : widenSamples24))
                memset(mix, 0, size_t{n} * outs.mSWChannels * sizeof(int32_t));
        } else if (matrix) {
            rtsMixClientRingsNoClamp(mStreamFiles, mix, at, n, outs.mSWChannels, mExclusiveOutputFile);
        } else {
            rtsMixClientRings(mStreamFiles, mix, at, n, outs.mSWChannels, mExclusiveOutputFile);
        }
        const int32_t* source = mix;
        if (matrix) {
            source = outs.mSWChannels == 2   ? km246Mixer_2CH(mix, n)
                     : outs.mSWChannels == 4 ? km246Mixer_4CH(mix, n)
                                             : km246Mixer_6CH(mix, n);
        } else if (sharedLoad(mLevelInfoExCount)) {
            updatePeaks(mix, outs.mSWChannels, n, mOutputPeaks);
        }
        const IsoEncodeArgs args{packet, source, static_cast<int32_t>(n * outs.mHWChannels)};
        encode(&args);
        packet += size_t{n} * outs.mFrameBytes;
        done += n;
    }
}

namespace {

using MixLoop = void (*)(const Km246MixArgs*);

}  // namespace

static int32_t* km246Mix(RKDevice& d, const int32_t* input, ULONG frames, uint32_t n, MixLoop loop,
                         const char* mismatchLog) {
    auto* out = d.mMatrixMixBuffer.as<int32_t>();
    const uint32_t sw = d.mDeviceData.mOuts.mSWChannels;
    if (sw != n && !d.mKm246MismatchLogged) {
        // Once per stream: the count does not change while it runs.
        d.mKm246MismatchLogged = 1;
        DbgPrint(mismatchLog, sw);
    }
    if (sharedLoad(d.mLevelInfoExCount)) km246UpdatePeaks(input, sw, frames, d.mOutputPeaks);
    d.km246SmoothGains();
    for (uint32_t i = 0; i < n; ++i) {
        const Km246MixArgs args{out + i, input, static_cast<uint32_t>(frames), d.mGainRows[i]};
        loop(&args);
    }
    return out;
}

int32_t* RKDevice::km246Mixer_2CH(const int32_t* input, ULONG frames) {
    return km246Mix(*this, input, frames, 2, km246MixOutput_2CH,
                    "RKDevice::km246Mixer_2CH mDeviceData.mOuts.mSWChannels is:%d\n");
}

int32_t* RKDevice::km246Mixer_4CH(const int32_t* input, ULONG frames) {
    return km246Mix(*this, input, frames, 4, km246MixOutput_4CH,
                    "RKDevice::km246Mixer_4CH mDeviceData.mOuts.mSWChannels is:%d\n");
}

int32_t* RKDevice::km246Mixer_6CH(const int32_t* input, ULONG frames) {
    return km246Mix(*this, input, frames, 6, km246MixOutput_6CH,
                    "RKDevice::km246Mixer_6CH mDeviceData.mOuts.mSWChannels is:%d\n");
}

void RKDevice::km246SmoothGains() {
    // The premixer's matrix and its smoothing come with the premixer: until
    // then the working matrix stays as it is.
    reportUnavailableOnce(StandIn::GainSmoothing, "RKDevice::gainMatrixSmooth");
}
