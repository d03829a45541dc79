#include "tests/clients/asio_driver_scenarios.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <map>
#include <unordered_map>
#include <vector>

#include "asio/rk_asio_driver.h"
#include "asio/rk_win_device.h"
#include "common/asio_driver_name.h"
#include "platform/win32/windows.h"
#include "tests/clients/asio_host.h"
#include "tests/clients/client_output.h"

namespace {

using client_output::say;

// The driver object as a host holds it: created, referenced, released at the end.
struct HeldDriver {
    RKAsioDriver* object = nullptr;
    IASIO* asio = nullptr;
    HeldDriver() {
        HRESULT hr = E_FAIL;
        object = RKAsioDriver::createInstance(nullptr, &hr);
        void* out = nullptr;
        if (object && object->QueryInterface(CLSID_RKAsioDriver, &out) == S_OK) asio = static_cast<IASIO*>(out);
    }
    ~HeldDriver() {
        if (asio) asio->Release();
    }
    IASIO* operator->() const { return asio; }
};

// init, and the device it made current (reported as "device"), or null.
RKWinDevice* initWithDevice(HeldDriver& d) {
    d->init(nullptr);
    RKWinDevice* device = d.object->currentDevice();
    say("device", device ? 1 : 0);
    return device;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// An installer's patch of the name field: the name, ended by a zero when
// it is shorter than the field.
void patchDriverName(const char* name) {
    char* field = const_cast<char*>(asioNameArea()) + strlen(kAsioNameStartMarker);
    size_t n = strlen(name);
    memcpy(field, name, n < kAsioNameFieldLength ? n + 1 : kAsioNameFieldLength);
}

// The answers that need no stream: names, versions, channels, buffer sizes,
// latencies, rates, clocks, channel infos, the future selectors.
int answers(int argc, char** argv) {
    if (argc > 0 && argv[0][0]) patchDriverName(argv[0]);
    HeldDriver d;
    say("created", d.asio ? 1 : 0);
    if (!d.asio) return 1;
    char name[32];
    memset(name, 'x', sizeof name);
    d->getDriverName(name);
    say("name", "[" + std::string(name) + "]");
    bool zeros = true;
    for (size_t i = strlen(name); i < sizeof name; ++i) zeros = zeros && name[i] == 0;
    say("name-zero-tail", zeros ? 1 : 0);
    say("version", d->getDriverVersion());
    say("exported-version", lu_GetAsioDriverVersion());
    char text[124];
    memset(text, 'x', sizeof text);
    d->getErrorMessage(text);
    say("error-before", "[" + std::string(text) + "]");
    say("can-before-init", d->canSampleRate(44100.0));
    say("init", d->init(nullptr));
    d->getErrorMessage(text);
    say("error", "[" + std::string(text) + "]");
    say("init-again", d->init(nullptr));

    int32_t in = -1, out = -1;
    d->getChannels(&in, &out);
    say("channels", std::to_string(in) + " " + std::to_string(out));
    int32_t mn = 0, mx = 0, pref = 0, gran = -1;
    d->getBufferSize(&mn, &mx, &pref, &gran);
    say("buffer-size", std::to_string(mn) + " " + std::to_string(mx) + " " + std::to_string(pref) + " " +
                           std::to_string(gran));
    int32_t li = 0, lo = 0;
    d->getLatencies(&li, &lo);
    say("latencies", std::to_string(li) + " " + std::to_string(lo));
    double rate = 0;
    d->getSampleRate(&rate);
    say("rate", static_cast<long long>(rate));

    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* label;
        double rate;
    } rates[] = {{"44100", 44100.0}, {"44100.5", 44100.5}, {"48000", 48000.0}, {"nan", std::nan("")},
                 {"inf", inf},       {"-inf", -inf},       {"-1", -1.0},       {"0", 0.0},
                 {"1e12", 1e12}};
    std::vector<std::string> can;
    for (const auto& r : rates) can.push_back(std::string(r.label) + ":" + std::to_string(d->canSampleRate(r.rate)));
    say("can", join(can));
    std::vector<std::string> set;
    for (const auto& r : rates)
        if (std::isnan(r.rate) || std::isinf(r.rate) || r.rate > 1e9)
            set.push_back(std::string(r.label) + ":" + std::to_string(d->setSampleRate(r.rate)));
    say("set-bad", join(set));

    ASIOClockSource clocks[2];
    memset(clocks, 0x5a, sizeof clocks);
    int32_t count = 0;
    say("clocks-none", std::to_string(d->getClockSources(clocks, &count)) + " " + std::to_string(count) + " " +
                           std::to_string(static_cast<unsigned char>(clocks[0].name[0])));
    count = 2;
    ASIOError r = d->getClockSources(clocks, &count);
    say("clocks", std::to_string(r) + " " + std::to_string(count) + " " + std::to_string(clocks[0].index) + " " +
                      std::to_string(clocks[0].associatedChannel) + " " + std::to_string(clocks[0].associatedGroup) +
                      " " + std::to_string(clocks[0].isCurrentSource) + " " + clocks[0].name);
    say("clock-null-count", d->getClockSources(clocks, nullptr));
    say("set-clock", std::to_string(d->setClockSource(0)) + " " + std::to_string(d->setClockSource(1)) + " " +
                         std::to_string(d->setClockSource(-1)));

    const struct {
        ASIOBool input;
        int32_t channel;
    } infos[] = {{ASIOTrue, 0}, {ASIOTrue, 1}, {ASIOTrue, in}, {ASIOTrue, -1}, {ASIOFalse, 0}, {ASIOFalse, 1},
                 {ASIOFalse, out}};
    for (const auto& row : infos) {
        ASIOChannelInfo info;
        memset(&info, 0x5a, sizeof info);
        info.channel = row.channel;
        info.isInput = row.input;
        ASIOError e = d->getChannelInfo(&info);
        std::string line = std::string(row.input ? "in" : "out") + std::to_string(row.channel) + " " +
                           std::to_string(e);
        if (e == ASE_OK)
            line += " " + std::to_string(info.type) + " " + std::to_string(info.channelGroup) + " " +
                    std::to_string(info.isActive) + " [" + info.name + "]";
        say("channel-info", line);
    }
    say("channel-info-null", d->getChannelInfo(nullptr));

    ASIOInputMonitor monitor{0, 0, 0x20000000, ASIOTrue, 0};
    const struct {
        int32_t selector;
        void* parameters;
    } futures[] = {{kAsioEnableTimeCodeRead, nullptr}, {kAsioDisableTimeCodeRead, nullptr},
                   {kAsioSetInputMonitor, nullptr},    {kAsioSetInputMonitor, &monitor},
                   {kAsioCanInputMonitor, nullptr},    {kAsioCanTimeInfo, nullptr},
                   {kAsioCanTimeCode, nullptr},        {kAsioTransport, nullptr},
                   {kAsioCanTransport, nullptr},       {0, nullptr},
                   {kAsioPrivateCommand, nullptr},     {12345, nullptr}};
    std::vector<std::string> answers;
    for (const auto& row : futures) answers.push_back(std::to_string(d->future(row.selector, row.parameters)));
    say("future", join(answers));

    say("output-ready", std::to_string(d->outputReady()) + " " + std::to_string(d->outputReady()));
    say("start-without-buffers", d->start());
    say("stop", d->stop());
    say("dispose", d->disposeBuffers());
    return 0;
}

// Host buffer records: (input, channel) pairs.
std::vector<ASIOBufferInfo> records(std::initializer_list<std::pair<bool, int32_t>> list) {
    std::vector<ASIOBufferInfo> out;
    for (auto [input, channel] : list) {
        ASIOBufferInfo b{};
        b.isInput = input ? ASIOTrue : ASIOFalse;
        b.channelNum = channel;
        b.buffers[0] = b.buffers[1] = reinterpret_cast<void*>(uintptr_t{1});  // must be replaced
        out.push_back(b);
    }
    return out;
}

std::string activeChannels(IASIO* d, bool input, int32_t count) {
    std::string out;
    for (int32_t c = 0; c < count; ++c) {
        ASIOChannelInfo info{};
        info.channel = c;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        if (d->getChannelInfo(&info) == ASE_OK && info.isActive) out += std::to_string(c);
    }
    return out.empty() ? "-" : out;
}

// createBuffers cases against the channel counts the driver reports; each
// line: the result, the active channels both ways and how the records'
// buffers relate.
int buffers(int, char**) {
    HeldDriver d;
    TestAsioHost host;
    d->init(nullptr);
    int32_t in = 0, out = 0, frames = 0;
    d->getChannels(&in, &out);
    d->getBufferSize(nullptr, nullptr, &frames, nullptr);
    say("channels", std::to_string(in) + " " + std::to_string(out));
    auto report = [&](const char* label, ASIOError e, const std::vector<ASIOBufferInfo>& b) {
        std::string line = std::to_string(e) + " in:" + activeChannels(d.asio, true, in) +
                           " out:" + activeChannels(d.asio, false, out);
        say(label, line);
        (void)b;
    };

    auto wrong = records({{true, 0}, {false, 0}});
    report("wrong-size", d->createBuffers(wrong.data(), 2, frames + 1, host.callbacks()), wrong);
    say("wrong-size-untouched", wrong[0].buffers[0] == reinterpret_cast<void*>(uintptr_t{1}) ? 1 : 0);

    auto good = records({{true, 0}, {true, in - 1}, {false, 0}, {false, out - 1}, {true, in}, {false, out + 5}});
    ASIOError e = d->createBuffers(good.data(), static_cast<int32_t>(good.size()), frames, host.callbacks());
    report("good", e, good);
    // Inputs beyond the device's own count (an odd count reported even) share
    // channel 0's buffers; outputs beyond it get the spare buffer.
    say("last-input-is-first", good[1].buffers[0] == good[0].buffers[0] ? 1 : 0);
    say("last-output-distinct", good[3].buffers[0] != good[2].buffers[0] && good[3].buffers[0] ? 1 : 0);
    say("halves-distinct", good[0].buffers[0] != good[0].buffers[1] && good[2].buffers[0] != good[2].buffers[1]);
    say("beyond-null", std::to_string(good[4].buffers[0] == nullptr && good[4].buffers[1] == nullptr) + " " +
                           std::to_string(good[5].buffers[0] == nullptr && good[5].buffers[1] == nullptr));
    // The buffers hold a whole half of 32-bit samples: the host may write it all.
    for (auto& b : good)
        for (void* half : b.buffers)
            if (half) memset(half, 0x11, static_cast<size_t>(frames) * 4);
    say("time-info-asked", host.messages().empty() ? 0 : host.messages()[0]);

    auto negative = records({{true, 0}, {false, -1}});
    report("negative", d->createBuffers(negative.data(), 2, frames, host.callbacks()), negative);
    say("start-after-refusal", d->start());

    auto twice = records({{false, 0}, {false, 0}, {false, 0}});
    report("repeated", d->createBuffers(twice.data(), 3, frames, host.callbacks()), twice);

    // 33 distinct channels: the active list holds 32.
    std::vector<ASIOBufferInfo> many;
    for (int32_t c = 0; c < 33; ++c) {
        ASIOBufferInfo b{};
        b.isInput = ASIOTrue;
        b.channelNum = c;
        many.push_back(b);
    }
    say("thirty-three", d->createBuffers(many.data(), 33, frames, host.callbacks()));
    for (auto& b : many) b.channelNum = 0;
    say("thirty-three-repeated", d->createBuffers(many.data(), 33, frames, host.callbacks()));
    many.resize(32);
    say("thirty-two-repeated", d->createBuffers(many.data(), 32, frames, host.callbacks()));
    say("null-records", d->createBuffers(nullptr, 2, frames, host.callbacks()));
    say("negative-count", d->createBuffers(good.data(), -1, frames, host.callbacks()));
    return 0;
}

// Streams until `switches` buffer switches ran; the mode names what the
// host does: "time-info" (time information), "plain" (bufferSwitch only),
// "output-ready" (outputReady once outside, then inside each switch),
// "slow-stop" (a switch that takes 50 ms while another thread stops).
int stream(int argc, char** argv) {
    std::string mode = argc > 0 ? argv[0] : "time-info";
    int wanted = argc > 1 ? atoi(argv[1]) : 8;
    HeldDriver d;
    TestAsioHost host;
    say("init", d->init(nullptr));
    int32_t in = 0, out = 0, frames = 0, li = 0, lo = 0;
    d->getChannels(&in, &out);
    d->getBufferSize(nullptr, nullptr, &frames, nullptr);
    d->getLatencies(&li, &lo);
    say("frames", frames);
    say("latencies", std::to_string(li) + " " + std::to_string(lo));
    auto b = records({{true, 0}, {true, 1}, {false, 0}, {false, 1}});
    ASIOCallbacks* callbacks = mode == "plain" ? host.plainCallbacks() : host.callbacks();
    say("create", d->createBuffers(b.data(), 4, frames, callbacks));

    std::vector<ASIOError> readyAnswers;
    std::mutex readyLock;
    if (mode == "output-ready") {
        say("ready-outside", d->outputReady());
        host.onSwitch = [&](int32_t) {
            ASIOError e = d->outputReady();
            std::lock_guard<std::mutex> hold(readyLock);
            readyAnswers.push_back(e);
        };
    } else if (mode == "slow-stop") {
        host.onSwitch = [&](int32_t) { Sleep(50); };
    }

    say("start", d->start());
    for (int i = 0; i < 20000 && host.switchCount() < wanted; ++i) Sleep(1);
    say("switched", host.switchCount() >= wanted ? 1 : 0);
    if (mode == "slow-stop") {
        while (!host.inSwitch()) Sleep(1);
        say("stop", d->stop());
        say("in-switch-after-stop", host.inSwitch() ? 1 : 0);
        int after = host.switchCount();
        Sleep(200);
        say("switches-after-stop", host.switchCount() - after);
    } else {
        say("stop", d->stop());
    }
    say("dispose", d->disposeBuffers());

    auto switches = host.switches();
    std::string indices, steps, flags;
    for (size_t i = 0; i < switches.size() && i < 12; ++i) {
        indices += std::to_string(switches[i].index);
        if (i > 0) steps += (steps.empty() ? "" : " ") +
                            std::to_string(switches[i].samplePosition - switches[i - 1].samplePosition);
        flags += (flags.empty() ? "" : " ") + std::to_string(switches[i].flags);
    }
    say("indices", indices);
    say("time-info", switches.empty() ? -1 : switches[0].timeInfo ? 1 : 0);
    say("position-steps", steps);
    say("flags", flags);
    if (!switches.empty()) say("switch-rate", static_cast<long long>(switches[0].rate));
    if (mode == "output-ready") {
        std::lock_guard<std::mutex> hold(readyLock);
        std::string answers;
        for (size_t i = 0; i < readyAnswers.size() && i < 6; ++i)
            answers += (answers.empty() ? "" : " ") + std::to_string(readyAnswers[i]);
        say("ready-inside", answers);
    }
    return 0;
}

// The host's output pattern: a distinct value for each of the first 2^16
// frames in the top 16 bits, and bits below them that a wire of fewer than
// 32 bits drops.
int32_t loopPattern(uint32_t frame) {
    uint32_t top = ((frame & 0xFFFF) * 40503u + 1u) & 0xFFFF;
    return static_cast<int32_t>(top << 16 | ((frame * 2654435761u) >> 16 & 0xFFFF));
}

// Plays the pattern on output channel 0 (channel 1 its negation) and
// records input channels 0 and 1, in time-info mode, for `switches`
// switches. Reports the wire's resolutions, the reported latencies and write
// offset, and traces every recorded frame from the first that carries the
// pattern back to the output frame it came from, bit-exact in the wire's
// resolution on both channels: the delay of the first (frames of the host's
// own count, switch x buffer frames + frame), the delay most frames share,
// where the delay changed and how many frames could not be traced.
int loopback(int argc, char** argv) {
    const int wanted = argc > 0 ? atoi(argv[0]) : 40;
    HeldDriver d;
    TestAsioHost host;
    d->init(nullptr);
    const DeviceSettings& settings = d.object->deviceSettings();
    const uint32_t inRes = settings.mStreamFormat.InResolution;
    const uint32_t outRes = settings.mStreamFormat.OutResolution;
    say("resolutions", std::to_string(inRes) + " " + std::to_string(outRes));
    say("write-offset", settings.OutputWriteOffset);
    int32_t frames = 0, li = 0, lo = 0;
    d->getBufferSize(nullptr, nullptr, &frames, nullptr);
    d->getLatencies(&li, &lo);
    say("frames", frames);
    say("latencies", std::to_string(li) + " " + std::to_string(lo));
    auto b = records({{true, 0}, {true, 1}, {false, 0}, {false, 1}});
    say("create", d->createBuffers(b.data(), 4, frames, host.callbacks()));

    const size_t total = static_cast<size_t>(wanted) * frames;
    std::vector<int32_t> in0(total), in1(total);
    std::vector<uint64_t> positions(wanted);
    std::atomic<int> done{0};
    host.onSwitch = [&](int32_t index) {
        int s = done.load();
        if (s >= wanted) return;
        auto* out0 = static_cast<int32_t*>(b[2].buffers[index]);
        auto* out1 = static_cast<int32_t*>(b[3].buffers[index]);
        const auto* i0 = static_cast<const int32_t*>(b[0].buffers[index]);
        const auto* i1 = static_cast<const int32_t*>(b[1].buffers[index]);
        for (int32_t f = 0; f < frames; ++f) {
            const uint32_t n = static_cast<uint32_t>(s * frames + f);
            out0[f] = loopPattern(n);
            out1[f] = -loopPattern(n);
            in0[n] = i0[f];
            in1[n] = i1[f];
        }
        done = s + 1;
    };
    say("start", d->start());
    for (int i = 0; i < 60000 && done.load() < wanted; ++i) Sleep(1);
    d->stop();
    say("switched", done.load() >= wanted ? 1 : 0);
    auto switches = host.switches();
    std::string steps;
    bool stepping = switches.size() >= 2;
    for (size_t i = 1; i < switches.size(); ++i)
        stepping = stepping && switches[i].samplePosition - switches[i - 1].samplePosition ==
                                   static_cast<uint64_t>(frames);
    say("positions-step-by-frames", stepping ? 1 : 0);
    d->disposeBuffers();

    // What a wire of `bits` keeps of a host sample, as the input delivers it.
    auto wire = [](int32_t v, uint32_t bits) {
        if (bits >= 32) return v;
        return static_cast<int32_t>(static_cast<uint32_t>(v) & ~((1u << (32 - bits)) - 1));
    };
    const uint32_t bits = inRes < outRes ? inRes : outRes;
    size_t first = total;
    for (size_t m = 0; m < total && first == total; ++m)
        if (in0[m] != 0) first = m;
    if (first == total) {
        say("first-input", "none");
        return 0;
    }
    say("first-input", static_cast<long long>(first));
    say("first-value", in0[first]);
    // Each recorded frame from the first on, traced to the output frame that
    // carries its value: the delays in force (a change of delay is a frame
    // lost or repeated on the way) and the frames whose bits do not match
    // what was sent on both channels.
    std::unordered_map<int32_t, uint32_t> sourceOf;
    for (uint32_t n = 0; n < total; ++n) sourceOf.emplace(wire(loopPattern(n), bits), n);
    std::map<long long, size_t> byDelay;
    long long firstDelay = -1, delay = -1;
    std::string changes;
    size_t untraced = 0;
    for (size_t m = first; m < total; ++m) {
        auto it = sourceOf.find(in0[m]);
        if (it == sourceOf.end() || in1[m] != wire(-loopPattern(it->second), bits) || it->second > m) {
            ++untraced;
            continue;
        }
        const long long now = static_cast<long long>(m) - it->second;
        if (firstDelay < 0) firstDelay = now;
        ++byDelay[now];
        if (now != delay && delay >= 0) changes += (changes.empty() ? "" : " ") + std::to_string(m) + ":" + std::to_string(now);
        delay = now;
    }
    long long steady = -1;
    size_t steadyFrames = 0;
    for (auto [d, n] : byDelay)
        if (n > steadyFrames) steady = d, steadyFrames = n;
    say("first-delay", firstDelay);
    say("steady-delay", steady);
    say("steady-frames", static_cast<long long>(steadyFrames));
    say("untraced-frames", static_cast<long long>(untraced));
    say("delay-changes", changes.empty() ? "-" : changes);
    say("recorded-after-first", static_cast<long long>(total - first));
    return 0;
}

std::string joinNumbers(const std::vector<int32_t>& v) {
    std::string out;
    for (int32_t x : v) out += (out.empty() ? "" : " ") + std::to_string(x);
    return out.empty() ? "-" : out;
}

// The device's performance mode changed between init and createBuffers
// (argument 0: the mode to set, 0 for none; 1: the host's answer to the
// latency message): the messages the host receives and the latencies after.
int latencyChange(int argc, char** argv) {
    const uint32_t mode = argc > 0 ? static_cast<uint32_t>(atoi(argv[0])) : 0;
    HeldDriver d;
    TestAsioHost host;
    host.latenciesAnswer = argc > 1 ? atoi(argv[1]) : 1;
    d->init(nullptr);
    int32_t li = 0, lo = 0, frames = 0;
    d->getLatencies(&li, &lo);
    say("latencies-before", std::to_string(li) + " " + std::to_string(lo));
    RKWinDevice* device = d.object->currentDevice();
    say("device", device ? 1 : 0);
    if (device && mode) say("mode", device->setPerformanceMode(mode));
    d->getBufferSize(nullptr, nullptr, &frames, nullptr);
    auto b = records({{true, 0}, {false, 0}});
    say("create", d->createBuffers(b.data(), 2, frames, host.callbacks()));
    d->getLatencies(&li, &lo);
    say("latencies-after", std::to_string(li) + " " + std::to_string(lo));
    say("messages", joinNumbers(host.messages()));
    d->disposeBuffers();
    return 0;
}

// controlPanel on a host window of this process.
int panel(int, char**) {
    HeldDriver d;
    d->init(nullptr);
    say("calling", 1);
    say("result", d->controlPanel());
    return 0;
}

// With a device: the names kept, the device's rate notification passed to
// the host, the input-monitor selectors and the sample position.
int deviceAnswers(int, char**) {
    HeldDriver d;
    TestAsioHost host;
    RKWinDevice* device = initWithDevice(d);
    if (!device) return 1;
    char text[124];
    d->getErrorMessage(text);
    say("error", "[" + std::string(text) + "]");
    say("vendor", "[" + std::string(device->vendorName().c_str()) + "]");
    say("product", "[" + std::string(device->productName().c_str()) + "]");
    say("can-monitor", d->future(kAsioCanInputMonitor, nullptr));
    ASIOInputMonitor monitor{-1, 0, 0x20000000, ASIOTrue, 0x3fffffff};
    say("set-monitor", std::to_string(d->future(kAsioSetInputMonitor, &monitor)) + " " +
                           std::to_string(d->future(kAsioSetInputMonitor, nullptr)));
    ASIOSamples position{1, 1};
    ASIOTimeStamp stamp{1, 1};
    say("position", d->getSamplePosition(&position, &stamp));
    say("position-value", static_cast<long long>(asioValue(position)));
    say("position-null", d->getSamplePosition(nullptr, nullptr));

    // No host callbacks yet: the notification changes nothing.
    const uint32_t other = device->currentFormat().Frequency == 48000 ? 44100 : 48000;
    d.object->onSampleRateChanged(device, other);
    double rate = 0;
    d->getSampleRate(&rate);
    say("rate-without-host", static_cast<long long>(rate));
    int32_t frames = 0;
    d->getBufferSize(nullptr, nullptr, &frames, nullptr);
    auto b = records({{true, 0}, {false, 0}});
    d->createBuffers(b.data(), 2, frames, host.callbacks());

    // The device list tells of the same device with its settings unchanged,
    // then after its performance mode changed them.
    const size_t before = host.messages().size();
    d.object->onDeviceChanged();
    say("unchanged-messages", static_cast<long long>(host.messages().size() - before));
    const uint32_t mode = device->getPerformanceMode();
    device->setPerformanceMode(mode == 2 ? 3 : 2);
    d.object->onDeviceChanged();
    auto messages = host.messages();
    say("changed-messages", joinNumbers(std::vector<int32_t>(messages.begin() + before, messages.end())));
    int32_t newFrames = 0;
    d->getBufferSize(nullptr, nullptr, &newFrames, nullptr);
    say("frames-changed", newFrames != frames ? 1 : 0);
    device->setPerformanceMode(mode);
    d.object->onDeviceChanged();  // the device's own settings again
    d.object->onSampleRateChanged(nullptr, other);
    d.object->onSampleRateChanged(device, other);
    d->getSampleRate(&rate);
    say("rate-after", static_cast<long long>(rate));
    say("device-rate", device->currentFormat().Frequency);
    std::string changes;
    for (double r : host.rateChanges()) changes += (changes.empty() ? "" : " ") + std::to_string(static_cast<long long>(r));
    say("host-rate-changes", changes.empty() ? "-" : changes);

    d->disposeBuffers();
    return 0;
}

// setSampleRate (argument 0: the rate; 1: "queried" when the host has
// created its buffers and started first, else it has asked nothing; 2: a
// performance mode to give the device first, 0 for none): the answer, the
// reset it requests and what the host can do after.
int rateChange(int argc, char** argv) {
    const double wanted = argc > 0 ? atof(argv[0]) : 48000.0;
    const bool queried = argc > 1 && std::string(argv[1]) == "queried";
    const uint32_t mode = argc > 2 ? static_cast<uint32_t>(atoi(argv[2])) : 0;
    HeldDriver d;
    TestAsioHost host;
    RKWinDevice* device = initWithDevice(d);
    if (!device) return 1;
    if (mode) {
        device->setPerformanceMode(mode);
        d.object->onDeviceChanged();
    }
    std::vector<std::string> can;
    for (double r : {32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 12345.0})
        can.push_back(std::to_string(static_cast<long long>(r)) + ":" + std::to_string(d->canSampleRate(r)));
    say("can", join(can));
    double rate = 0;
    d->getSampleRate(&rate);
    say("rate-before", static_cast<long long>(rate));
    int32_t frames = 0, li = 0, lo = 0;
    d->getLatencies(&li, &lo);
    say("latencies-before", std::to_string(li) + " " + std::to_string(lo));
    auto b = records({{true, 0}, {false, 0}});
    if (queried) {
        d->getBufferSize(nullptr, nullptr, &frames, nullptr);
        say("create", d->createBuffers(b.data(), 2, frames, host.callbacks()));
        say("start", d->start());
    }
    say("frames-before", d.object->deviceSettings().BufferSize);
    const size_t before = host.messages().size();
    say("set", d->setSampleRate(wanted));
    auto messages = host.messages();
    say("messages", joinNumbers(std::vector<int32_t>(messages.begin() + before, messages.end())));
    say("reset-pending", d.object->resetPending() ? 1 : 0);
    d->getSampleRate(&rate);
    say("rate-after", static_cast<long long>(rate));
    say("frames-after", d.object->deviceSettings().BufferSize);
    d->getLatencies(&li, &lo);
    say("latencies-after", std::to_string(li) + " " + std::to_string(lo));
    if (queried) {
        // Still started unless a reset is pending; then start is refused.
        const int switches = host.switchCount();
        for (int i = 0; i < 3000 && host.switchCount() < switches + 2; ++i) Sleep(1);
        say("switching-after", host.switchCount() >= switches + 2 ? 1 : 0);
        d->stop();
        say("start-after", d->start());
        d->disposeBuffers();
    }
    if (mode) device->setPerformanceMode(4);
    return 0;
}

struct Row {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Row kScenarios[] = {
    {"asio-driver-answers", answers},
    {"asio-driver-buffers", buffers},
    {"asio-driver-stream", stream},
    {"asio-driver-loopback", loopback},
    {"asio-driver-latency", latencyChange},
    {"asio-driver-panel", panel},
    {"asio-driver-device", deviceAnswers},
    {"asio-driver-rate", rateChange},
};

}  // namespace

bool runAsioDriverScenario(const std::string& name, int argc, char** argv, int* result) {
    for (const Row& row : kScenarios)
        if (name == row.name) {
            *result = row.run(argc, argv);
            return true;
        }
    return false;
}
