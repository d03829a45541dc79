// The ASIO host session. The driver's buffer switches run on its buffer
// thread; they fill the outputs and keep the inputs in arrays allocated
// before the start, so the switch allocates nothing and takes no lock. The
// published callbacks carry no context: one session runs at a time.
#include "tools/host/asio_session.h"

#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asio/iasio.h"
#include "platform/com/combaseapi.h"
#include "platform/win32/windows.h"
#include "tools/host/loopback_check.h"

namespace host {
namespace {

// Characters outside ASCII each become a question mark, so a driver name with such characters is
// listed, and matched against the requested name, in that reduced form.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Widens byte by byte, which is right for ASCII text. That is enough for its one use, a class id
// that came through narrow.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One subkey of the ASIO key: name is the subkey's own name, clsid the text of its CLSID value, or
// empty when that value could not be read as a string.
struct Driver {
    std::string name;
    std::string clsid;
};

// Asks for the size first, then reads into a buffer of that size. A missing value, another type
// than REG_SZ and a failed read give the same empty string, so callers cannot tell them apart.
std::string stringValue(HKEY key, const char16_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return "";
    // The size is in bytes and the buffer in 16-bit units, with one more for a terminator the
    // stored value may lack: a value of 78 bytes gets 40 units.
    std::u16string value(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
        return "";
    // Cuts at the first terminator, so neither the stored one nor the spare unit ends up in the
    // returned text.
    value.resize(std::char_traits<char16_t>::length(value.c_str()));
    return narrow(value);
}

// The drivers below HKLM\SOFTWARE\ASIO, as a host lists them.
std::vector<Driver> listDrivers() {
    std::vector<Driver> out;
    HKEY asio;
    // A missing ASIO key and an empty one both give an empty list, which runSession takes as the
    // sign to register the library.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Must be set again for each key: the call takes the room in the buffer here and
        // overwrites it with the length of the name it found.
        DWORD length = 256;
        if (RegEnumKeyExW(asio, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY key;
        // A key that cannot be opened is left out and the enumeration goes on. There is no handle
        // to close in that case.
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        out.push_back({narrow(name), stringValue(key, u"CLSID")});
        RegCloseKey(key);
    }
    RegCloseKey(asio);
    return out;
}

// The library's own registration: every DllRegisterServer replaces the
// driver key with its settings, so it runs only when no driver is listed.
bool registerLibrary(const std::string& path) {
    HMODULE m = LoadLibraryA(path.c_str());
    if (!m) {
        std::printf("cannot load %s (error %u)\n", path.c_str(), static_cast<unsigned>(GetLastError()));
        return false;
    }
    // A library without the export counts as a failed registration through E_FAIL. The call has to
    // come before FreeLibrary, after which the pointer may lead to unmapped code.
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
    HRESULT hr = reg ? reg() : E_FAIL;
    FreeLibrary(m);
    std::printf("registered %s: %s\n", path.c_str(), hr == S_OK ? "yes" : "failed");
    return hr == S_OK;
}

// --- The stream, shared with the driver's buffer thread -------------------

struct Stream {
    // Inputs first, then outputs: output c is at index inputs + c. onSwitch relies on this order,
    // which stream builds when it lists the channels.
    std::vector<ASIOBufferInfo> infos;
    int inputs = 0, outputs = 0;
    int32_t frames = 0;
    size_t capacity = 0;                     // frames kept per channel
    std::vector<std::vector<int32_t>> played;    // per output channel
    std::vector<std::vector<int32_t>> recorded;  // per input channel
    std::vector<std::vector<int32_t>> source;    // the WAV to play, per output channel; empty: the test signal
    // Switches completed so far. It also numbers the frames, since switch n covers the frames from
    // n * frames on, and it is the stream's progress as the waiting thread sees it.
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> positionJumps{0};
    struct Jump {
        uint64_t atSwitch, expected, got;
    };
    Jump jumps[8] = {};  // the first ones, written by the buffer thread only
    // The baseline for the next position check, touched by the buffer thread alone and therefore
    // not atomic. It means nothing until havePosition is set.
    uint64_t lastPosition = 0;
    bool havePosition = false;
    std::atomic<bool> timeInfo{false};
    std::atomic<int> resets{0};
};

// How the callbacks find their stream. It is set before createBuffers hands them to the driver,
// and cleared when a refused start ends the attempt.
Stream* gStream = nullptr;

// The work of one buffer switch: checks the sample position if there is one, fills the outputs,
// keeps the inputs, then counts the switch. Outputs written and inputs read in one switch get the
// same frame numbers, so a signal's shift between played and recorded is the round trip in frames.
void onSwitch(int32_t index, const ASIOTime* time) {
    Stream& s = *gStream;
    // Relaxed is enough here because this function is the counter's only writer.
    const uint64_t n = s.switches.load(std::memory_order_relaxed);
    if (time && (time->timeInfo.flags & kSamplePositionValid)) {
        uint64_t position = asioValue(time->timeInfo.samplePosition);
        const uint64_t expected = s.lastPosition + static_cast<uint64_t>(s.frames);
        // The first position just sets the baseline. With 64 frames and a last position of 128,
        // 192 is expected; 256 counts as one jump.
        if (s.havePosition && position != expected) {
            const uint64_t k = s.positionJumps.fetch_add(1, std::memory_order_relaxed);
            // fetch_add gives the count before this jump, so the first eight fill slots 0 to 7 and
            // later ones are counted without details.
            if (k < std::size(s.jumps)) s.jumps[k] = {n, expected, position};
        }
        // The baseline moves to the position received, not the expected one, so one slip is
        // counted once and not again at each later switch.
        s.lastPosition = position;
        s.havePosition = true;
    }
    // Frames are numbered by the host's own count of switches, not by the driver's position: with
    // 64 frames, switch 3 covers frames 192 to 255.
    const size_t base = static_cast<size_t>(n) * static_cast<size_t>(s.frames);
    for (int c = 0; c < s.outputs; ++c) {
        auto* out = static_cast<int32_t*>(s.infos[s.inputs + c].buffers[index]);
        for (int32_t f = 0; f < s.frames; ++f) {
            const size_t frame = base + static_cast<size_t>(f);
            int32_t v;
            if (s.source.empty())
                v = testSignal(frame, static_cast<uint32_t>(c));
            else
                v = frame < s.source[c].size() ? s.source[c][frame] : 0;
            out[f] = v;
            // Past the capacity the output still sounds but is no longer kept. The bound also
            // keeps a long run from writing beyond arrays that must not grow here.
            if (frame < s.capacity) s.played[c][frame] = v;
        }
    }
    for (int c = 0; c < s.inputs; ++c) {
        const auto* in = static_cast<const int32_t*>(s.infos[c].buffers[index]);
        for (int32_t f = 0; f < s.frames; ++f) {
            const size_t frame = base + static_cast<size_t>(f);
            if (frame < s.capacity) s.recorded[c][frame] = in[f];
        }
    }
    // Counted last, with release order: a thread that reads n + 1 also sees the samples, jumps and
    // positions written during this switch.
    s.switches.store(n + 1, std::memory_order_release);
}

// The plain callback brings no time, so on this path no sample position is checked and jumps
// cannot be counted.
void bufferSwitch(int32_t index, ASIOBool) { onSwitch(index, nullptr); }

ASIOTime* bufferSwitchTimeInfo(ASIOTime* time, int32_t index, ASIOBool) {
    onSwitch(index, time);
    return nullptr;
}

void sampleRateDidChange(ASIOSampleRate rate) { std::printf("\nthe driver reports a rate change to %.0f Hz\n", rate); }

// Answers the driver's questions and notes its requests. gStream is tested because a message may
// arrive while no stream is set, as after a refused start.
int32_t asioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        // This list has to agree with the cases below: a selector claimed here needs an answer
        // there.
        return value == kAsioResetRequest || value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo ||
               value == kAsioResyncRequest || value == kAsioEngineVersion;
    case kAsioEngineVersion: return 2;
    case kAsioSupportsTimeInfo:
        if (gStream) gStream->timeInfo = true;
        return 1;
    case kAsioResetRequest:
        // The request is only counted. Releasing a driver from inside its own callback would pull
        // it away under its caller; stream looks at the count after start, and runSession does the
        // release.
        if (gStream) gStream->resets.fetch_add(1);
        return 1;
    case kAsioLatenciesChanged:
    case kAsioResyncRequest: return 1;
    default: return 0;
    }
}

// Static storage keeps the table valid across both driver objects that one session may create.
ASIOCallbacks gCallbacks = {bufferSwitch, sampleRateDidChange, asioMessage, bufferSwitchTimeInfo};

// --- WAV files --------------------------------------------------------------

// The file's frames per channel as 32-bit samples (libsndfile scales every
// format to full 32-bit range).
bool readWav(const std::string& path, int channels, std::vector<std::vector<int32_t>>* out, double* rate) {
    // libsndfile expects the structure zeroed before it opens a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        std::printf("cannot read %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    std::vector<int> interleaved(static_cast<size_t>(info.frames) * info.channels);
    sf_count_t got = sf_readf_int(f, interleaved.data(), info.frames);
    sf_close(f);
    // Sized by the frames really read, which may be fewer than the header promises. Outputs the
    // file has no channel for stay silent: a mono file on two outputs sounds on the first. Surplus
    // file channels are dropped.
    out->assign(channels, std::vector<int32_t>(static_cast<size_t>(got), 0));
    for (sf_count_t i = 0; i < got; ++i)
        for (int c = 0; c < channels && c < info.channels; ++c)
            (*out)[c][i] = interleaved[static_cast<size_t>(i) * info.channels + c];
    *rate = info.samplerate;
    std::printf("playing %s: %lld frames, %d channels at %d Hz\n", path.c_str(), static_cast<long long>(got),
                info.channels, info.samplerate);
    return true;
}

bool writeWav(const std::string& path, const std::vector<std::vector<int32_t>>& channels, size_t frames, int rate,
              uint32_t bits) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(channels.size());
    // Picks the narrowest of three formats that holds the bits: 16 gives 16-bit PCM, 20 gives
    // 24-bit, 32 gives 32-bit. The samples are full-scale 32-bit values, which libsndfile scales
    // down to the file's width.
    info.format = SF_FORMAT_WAV | (bits <= 16 ? SF_FORMAT_PCM_16 : bits <= 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        std::printf("cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    // libsndfile takes the channels interleaved: with two channels, frame 2 of channel 1 goes to
    // index 5.
    std::vector<int> interleaved(frames * channels.size());
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < channels.size(); ++c) interleaved[i * channels.size() + c] = channels[c][i];
    sf_writef_int(f, interleaved.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
    std::printf("recorded %zu frames of %zu channels to %s\n", frames, channels.size(), path.c_str());
    return true;
}

// --- The host's window and its thread's messages ----------------------------

LRESULT hostWindowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    return DefWindowProcW(window, message, w, l);
}

// The window is never shown. It exists to give the driver's init a valid handle owned by the
// thread that pumps the messages.
HWND createHostWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = hostWindowProcedure;
    wc.lpszClassName = u"QB17HostWindow";
    RegisterClassW(&wc);
    return CreateWindowExW(0, u"QB17HostWindow", u"qb17 ASIO host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                           nullptr, nullptr, nullptr);
}

// Handles what is queued and returns without waiting. Messages posted to the host's thread are
// dispatched only when it calls this, hence the calls after init, during streaming and after stop
// and release.
void pumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Ascending order matters: defaultRate takes the first one the driver accepts, so the lowest.
constexpr double kCommonRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// User and system time of the whole process, so the driver's buffer thread is included.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

const char* asioErrorName(ASIOError e) {
    switch (e) {
    case ASE_OK: return "ASE_OK";
    case ASE_SUCCESS: return "ASE_SUCCESS";
    case ASE_NotPresent: return "ASE_NotPresent";
    case ASE_HWMalfunction: return "ASE_HWMalfunction";
    case ASE_InvalidParameter: return "ASE_InvalidParameter";
    case ASE_InvalidMode: return "ASE_InvalidMode";
    case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing";
    case ASE_NoClock: return "ASE_NoClock";
    case ASE_NoMemory: return "ASE_NoMemory";
    default: return "?";
    }
}

// 48000 Hz when the driver runs at it, else its own rate, else the first of
// the common rates it takes (0 for none).
double defaultRate(IASIO* asio) {
    constexpr double kPreferred = 48000;
    if (asio->canSampleRate(kPreferred) == ASE_OK) return kPreferred;
    // Stays 0 if the driver gives no rate, which sends the choice on to the common rates.
    ASIOSampleRate own = 0;
    asio->getSampleRate(&own);
    double rate = own > 0 && asio->canSampleRate(own) == ASE_OK ? own : 0;
    // Once a rate is chosen the test on 0 stops further questions to the driver.
    for (double r : kCommonRates)
        if (rate == 0 && asio->canSampleRate(r) == ASE_OK) rate = r;
    if (rate > 0) std::printf("the driver cannot run at %.0f Hz: the host takes %.0f Hz\n", kPreferred, rate);
    return rate;
}

// For example 48 frames at 48000 Hz are 1 ms. A negative count is allowed, as for the difference
// between reported and measured delay.
double ms(long long frames, double rate) { return rate > 0 ? static_cast<double>(frames) * 1000.0 / rate : 0; }

// Streams with a created and initialised driver; the session's result.
SessionResult stream(IASIO* asio, const SessionOptions& o, HWND window) {
    // The early returns below hand this back with its defaults, resetAsked among them, unless a
    // line says otherwise.
    SessionResult result;
    int32_t inputs = 0, outputs = 0;
    asio->getChannels(&inputs, &outputs);
    int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    std::printf("channels: %d in, %d out; buffer sizes: min %d, max %d, preferred %d, granularity %d\n", inputs,
                outputs, minSize, maxSize, preferred, granularity);
    for (double r : kCommonRates)
        std::printf("  %.0f Hz: %s\n", r, asio->canSampleRate(r) == ASE_OK ? "supported" : "not supported");

    Stream s;
    gStream = &s;
    double fileRate = 0;
    // Never more channels than the device has. Either count may be 0, as the inputs are for an
    // output-only device.
    const int wantIn = std::min<int>(o.channels, inputs), wantOut = std::min<int>(o.channels, outputs);
    // Read for wantOut channels, so onSwitch can index the source by output channel without a
    // check.
    if (!o.playFile.empty() && !readWav(o.playFile, wantOut, &s.source, &fileRate)) return result;
    // A file's own rate wins over the option, since nothing here resamples.
    double rate = fileRate > 0 && o.playFile.size() ? fileRate : o.rate;
    if (rate == 0) rate = defaultRate(asio);
    if (asio->canSampleRate(rate) != ASE_OK) {
        std::printf("the driver cannot run at %.0f Hz\n", rate);
        return result;
    }
    ASIOSampleRate current = 0;
    asio->getSampleRate(&current);
    // Setting a rate can make a driver ask for a reset, so an unchanged rate is not set again. A
    // driver re-created after such a reset that kept the new rate passes here directly.
    if (current != rate) {
        ASIOError e = asio->setSampleRate(rate);
        std::printf("rate %.0f Hz -> %.0f Hz: %s\n", current, rate, asioErrorName(e));
        // The buffer sizes follow the rate in some performance modes.
        asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        std::printf("buffer sizes at the new rate: min %d, max %d, preferred %d, granularity %d\n", minSize, maxSize,
                    preferred, granularity);
    }
    // Read back because the change may have been refused. Capacity, durations and the report use
    // the rate the driver really has.
    asio->getSampleRate(&current);

    s.inputs = wantIn;
    s.outputs = wantOut;
    for (int c = 0; c < wantIn + wantOut; ++c) {
        ASIOChannelInfo info{};
        // Channel numbers restart for the outputs: with 2 inputs and 2 outputs, c = 3 is output 1.
        info.channel = c < wantIn ? c : c - wantIn;
        info.isInput = c < wantIn;
        asio->getChannelInfo(&info);
        std::printf("  %s %d: \"%s\", group %d, type %d%s\n", info.isInput ? "input" : "output", info.channel,
                    info.name, info.channelGroup, info.type, info.type == ASIOSTInt32LSB ? " (32-bit integer)" : "");
        // onSwitch treats each buffer as 32-bit integers, so another sample type has to end the
        // session before any buffer exists.
        if (info.type != ASIOSTInt32LSB) {
            std::printf("sample type %d is not one this host handles\n", info.type);
            return result;
        }
        s.infos.push_back({info.isInput, info.channel, {nullptr, nullptr}});
    }
    s.frames = preferred;
    // A second and four buffers more than asked for, as switches go on until the polling loop
    // notices the end. One second at 48000 Hz with 64 frames gives 96256.
    s.capacity = static_cast<size_t>((o.seconds + 1.0) * current) + static_cast<size_t>(preferred) * 4;
    s.played.assign(wantOut, std::vector<int32_t>(s.capacity, 0));
    s.recorded.assign(wantIn, std::vector<int32_t>(s.capacity, 0));

    ASIOError e = asio->createBuffers(s.infos.data(), wantIn + wantOut, preferred, &gCallbacks);
    std::printf("createBuffers(%d channels, %d frames): %s\n", wantIn + wantOut, preferred, asioErrorName(e));
    if (e != ASE_OK) return result;
    int32_t inLatency = 0, outLatency = 0;
    asio->getLatencies(&inLatency, &outLatency);
    std::printf("reported latencies: input %d frames (%.2f ms), output %d frames (%.2f ms)\n", inLatency,
                ms(inLatency, current), outLatency, ms(outLatency, current));

    const double cpuBefore = cpuSeconds();
    e = asio->start();
    std::printf("start: %s\n", asioErrorName(e));
    bool started = e == ASE_OK;
    // A driver that asked for a reset, or refuses to start because one is
    // pending (it may have had no callbacks to ask through yet), wants to be
    // released and created anew; the caller does that once.
    if (!started && (e == ASE_NotPresent || s.resets.load() > 0)) {
        // The buffers go before the driver is released, and gStream is cleared because s ends with
        // this function.
        asio->disposeBuffers();
        gStream = nullptr;
        result.resetAsked = true;
        return result;
    }
    // Whole buffers only: one second at 44100 Hz with 64 frames is 689 switches, the fraction
    // dropped.
    const uint64_t wanted = static_cast<uint64_t>(o.seconds * current / preferred);
    const DWORD begin = GetTickCount();
    DWORD lastProgress = begin;
    // The time limit, five seconds beyond the stream's length, ends the wait for a driver whose
    // switches stall; too few switches then fail the session. Unsigned subtraction keeps the
    // elapsed time right when the tick count wraps.
    while (started && s.switches.load() < wanted && GetTickCount() - begin < (o.seconds + 5) * 1000) {
        pumpMessages();
        Sleep(5);
        if (GetTickCount() - lastProgress >= 500) {
            lastProgress = GetTickCount();
            std::fprintf(stderr, "\r  streaming: %.1f s of %.1f s, %llu buffer switches", 
                         static_cast<double>(s.switches.load()) * preferred / current, o.seconds,
                         static_cast<unsigned long long>(s.switches.load()));
        }
    }
    if (started) std::fprintf(stderr, "\n");
    // Stopped before the arrays are read below, so that the buffer thread no longer writes to
    // them.
    asio->stop();
    // Taken before the control panel opens, so the panel's cost stays out of the streaming figure.
    const double cpu = cpuSeconds() - cpuBefore;
    pumpMessages();
    if (o.controlPanel) std::printf("controlPanel: %s\n", asioErrorName(asio->controlPanel()));
    asio->disposeBuffers();

    const uint64_t switches = s.switches.load();
    // Switches beyond the capacity were played but not kept, so the report covers the kept frames
    // at most.
    const size_t frames = std::min(s.capacity, static_cast<size_t>(switches) * preferred);
    result.audioSeconds = static_cast<double>(frames) / current;
    std::printf("--- report\n");
    std::printf("streamed %llu buffer switches of %d frames: %.2f s of audio at %.0f Hz%s\n",
                static_cast<unsigned long long>(switches), preferred, result.audioSeconds, current,
                s.timeInfo ? ", with time info" : "");
    // What the loop can keep: the wire's resolution, at most the 24 bits that
    // a client's output ring carries to the driver.
    const uint32_t toldBits = o.wireBits ? o.wireBits() : 0;
    // A 32-bit wire counts as 24. 0 means that the width is not known, and stays 0.
    const uint32_t wireBits = std::min<uint32_t>(toldBits, 24);
    if (!o.recordFile.empty()) writeWav(o.recordFile, s.recorded, frames, static_cast<int>(current), wireBits ? wireBits : 24);

    // Loopback: output c comes back on input c.
    const int looped = std::min(wantIn, wantOut);
    std::vector<std::vector<int32_t>> played(s.played.begin(), s.played.begin() + looped);
    std::vector<std::vector<int32_t>> recorded(s.recorded.begin(), s.recorded.begin() + looped);
    // Cuts off the part of the arrays that no switch reached; its zeros would otherwise be
    // compared as if they had been streamed.
    for (auto& c : played) c.resize(frames);
    for (auto& c : recorded) c.resize(frames);
    const uint32_t seen = resolutionSeen(recorded);
    // With no width told, the resolution seen in the input itself is the measure.
    const uint32_t bits = wireBits ? wireBits : seen;
    // The last argument is half the recording, at most 16384: 20000 frames give 10000, 48000 give
    // 16384.
    LoopbackResult loop = checkLoopback(played, recorded, bits, std::min<size_t>(frames / 2, 16384));
    std::printf("reported round trip: %d frames (%.2f ms)\n", inLatency + outLatency,
                ms(inLatency + outLatency, current));
    if (loop.found) {
        std::printf("measured round trip (loopback): %lld frames (%.2f ms)\n", loop.delay, ms(loop.delay, current));
        std::printf("  difference: reported - measured = %lld frames (%.2f ms)%s\n",
                    inLatency + outLatency - loop.delay, ms(inLatency + outLatency - loop.delay, current),
                    o.deviceLoopDelay >= 0 ? "" : "");
        std::printf("  (the measured delay is the library's write offset plus the interface's own loop delay");
        if (o.deviceLoopDelay >= 0) std::printf(" of %lld frames", o.deviceLoopDelay);
        std::printf("; the reported latencies add the device's transfer and converter allowance, which a loop\n"
                    "   closed at the interface's USB side does not pass through)\n");
        std::printf("frames verified bit-exact in the wire's %u-bit resolution%s: %zu of %zu on %d channels, from output"
                    " frame %zu on%s\n", bits, toldBits > bits ? " (a client's output carries 24 bits)" : "",
                    loop.verified, loop.verified + loop.mismatched, looped, loop.firstOutput,
                    wireBits && seen < wireBits ? " (the input carried fewer bits than the wire!)" : "");
    } else if (looped == 0) {
        std::printf("measured round trip: none, the device has no %s to loop back through\n",
                    wantIn == 0 ? "inputs" : "outputs");
    } else {
        std::printf("measured round trip: no loopback signal came back%s\n",
                    o.loopbackExpected ? "" : " (put the machine's interface in loopback to measure it)");
    }
    // The two kinds are added as they are, so one fault that shows both as a jump and as a gap
    // counts twice.
    const size_t dropouts = s.positionJumps.load() + loop.dropouts;
    std::printf("dropouts: %zu (%llu sample-position jumps, %zu loopback gaps", dropouts,
                static_cast<unsigned long long>(s.positionJumps.load()), loop.dropouts);
    std::printf(")\n");
    for (uint64_t k = 0; k < std::min<uint64_t>(s.positionJumps.load(), std::size(s.jumps)); ++k)
        std::printf("  sample position at buffer switch %llu: %llu, where %llu follows the one before\n",
                    static_cast<unsigned long long>(s.jumps[k].atSwitch),
                    static_cast<unsigned long long>(s.jumps[k].got),
                    static_cast<unsigned long long>(s.jumps[k].expected));
    for (const auto& gap : loop.gaps)
        std::printf("  gap at input frame %zu (%.3f s): %zu frames\n", gap.input, static_cast<double>(gap.input) / current,
                    gap.frames);
    std::printf("CPU time of the host process (host and ASIO library): %.1f ms per second of audio\n",
                result.audioSeconds > 0 ? cpu * 1000.0 / result.audioSeconds : 0.0);
    if (s.resets.load()) std::printf("the driver asked for a reset %d times\n", s.resets.load());

    // An unknown wire width, or no loopback signal, leaves the resolution out of the verdict. Too
    // few switches or a single dropout fail it in any case.
    bool ok = started && switches >= wanted && dropouts == 0 && (wireBits == 0 || seen >= wireBits || !loop.found);
    // Applies only where some output has an input to come back on: an output-only device can pass
    // although loopback was expected.
    if (o.loopbackExpected && looped > 0) ok = ok && loop.found && loop.mismatched == 0 && loop.verified > 0;
    result.exitCode = ok ? 0 : 1;
    (void)window;
    return result;
}

}  // namespace

SessionResult runSession(const SessionOptions& o) {
    SessionResult result;
    // Each way out of this function below has its own CoUninitialize to match.
    CoInitialize(nullptr);
    std::vector<Driver> drivers = listDrivers();
    if (drivers.empty()) {
        std::printf("no ASIO driver is registered\n");
        // Listed again because the registration has just written the keys.
        if (registerLibrary(o.libraryPath)) drivers = listDrivers();
    }
    std::printf("ASIO drivers:\n");
    for (const Driver& d : drivers) std::printf("  %s %s\n", d.name.c_str(), d.clsid.c_str());
    const Driver* chosen = nullptr;
    // The first match wins, and an empty name matches the first driver listed. The pointer leads
    // into drivers, which must not change from here on.
    for (const Driver& d : drivers)
        if (!chosen && (o.driverName.empty() || d.name == o.driverName)) chosen = &d;
    if (!chosen) {
        std::printf("no driver %s\n", o.driverName.empty() ? "to open" : ("named \"" + o.driverName + "\"").c_str());
        CoUninitialize();
        return result;
    }
    CLSID clsid{};
    std::u16string text = wide(chosen->clsid);
    if (CLSIDFromString(text.c_str(), &clsid) != S_OK) {
        std::printf("the class id of %s is not one: %s\n", chosen->name.c_str(), chosen->clsid.c_str());
        CoUninitialize();
        return result;
    }
    IASIO* asio = nullptr;
    // As ASIO hosts do: the class id is also the interface asked for.
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&asio));
    if (hr != S_OK || !asio) {
        std::printf("CoCreateInstance of %s: %08X\n", chosen->name.c_str(), static_cast<unsigned>(hr));
        CoUninitialize();
        return result;
    }
    // Made once and kept for both driver objects; it is destroyed after the last one is released.
    HWND window = createHostWindow();
    // Two rounds at most: the first driver object, and one more if it asked for a reset.
    for (int attempt = 0;; ++attempt) {
        ASIOBool initialised = asio->init(window);
        pumpMessages();
        char name[32] = {}, error[124] = {};
        asio->getDriverName(name);
        asio->getErrorMessage(error);
        std::printf("driver \"%s\" version %d: init %s%s%s\n", name, asio->getDriverVersion(),
                    initialised ? "ok" : "failed", error[0] ? ", message: " : "", error);
        // After a failed init nothing is streamed; in the first round resetAsked is then unset and
        // the loop ends.
        if (initialised) result = stream(asio, o, window);
        // Released before the next one is created, so the two objects do not overlap.
        asio->Release();
        asio = nullptr;
        pumpMessages();
        if (!result.resetAsked || attempt > 0) break;
        // What a reset asks of a host: the driver released and created anew.
        std::printf("the driver asks for a reset: releasing it and creating it anew\n");
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&asio));
        if (hr != S_OK || !asio) {
            std::printf("CoCreateInstance of %s: %08X\n", chosen->name.c_str(), static_cast<unsigned>(hr));
            // Drops the first round's resetAsked, so the message after the loop does not speak of
            // a driver that was not created.
            result = SessionResult{};
            break;
        }
    }
    if (result.resetAsked) {
        std::printf("the re-created driver still refuses to start\n");
        result.exitCode = 1;
    }
    if (window) DestroyWindow(window);
    CoUninitialize();
    return result;
}

}  // namespace host
