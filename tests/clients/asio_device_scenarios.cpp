/*
 * Runs the library's device object inside a client process and prints what it observes as key and
 * value lines, leaving the verdict to the test that started the process. A scenario is looked up
 * by name in a table, opens the first driver interface, and then drives one area: identity, rings,
 * ownership, streaming, interrupts, monitoring or formats. The ring scenarios open the streaming
 * handles first and then set the reader position in the client block by hand. Some scenarios print
 * a line to tell the test that it may now act on the driver, so the order of output matters there.
 */
#include "tests/clients/asio_device_scenarios.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asio/asio_registry.h"
#include "asio/rk_win_device.h"
#include "platform/win32/windows.h"
#include "tests/clients/client_output.h"
#include "tests/clients/device_interface.h"

namespace {

using client_output::say;

}  // namespace

// The device instance is optional and is set to 0 before the lookup, so the caller's variable has
// a defined value whatever the search finds.
std::u16string firstDriverInterface(DWORD* devInst) {
    if (devInst) *devInst = 0;
    GUID cls;
    rkDeviceInterfaceClass(&cls);
    return device_interface::firstPath(cls, devInst);
}

namespace {

// The object is returned even when opening fails; the "open" line is what tells the test. Only the
// streaming scenario passes a window, because it alone collects the device's messages.
std::unique_ptr<RKWinDevice> openDevice(HWND window = nullptr) {
    DWORD devInst = 0;
    std::u16string path = firstDriverInterface(&devInst);
    auto d = std::make_unique<RKWinDevice>(window, path.c_str(), devInst);
    say("open", d->open() ? 1 : 0);
    return d;
}

// Names, ids, versions and the handles after open.
int identity(int, char**) {
    auto d = openDevice();
    uint16_t vendor = 0, product = 0, release = 0;
    d->usbIds(&vendor, &product, &release);
    say("ids", std::to_string(vendor) + ":" + std::to_string(product));
    say("vendor", "[" + std::string(d->vendorName().c_str()) + "]");
    say("product", "[" + std::string(d->productName().c_str()) + "]");
    say("serial", "[" + std::string(d->serialNumber().c_str()) + "]");
    say("hubs", d->hubCount());
    say("extra-latency-1000", d->extraLatency(1000, 1));
    say("driver-version", d->driverVersion());
    say("mapped", d->driverBlock() ? 1 : 0);
    say("notify-thread", d->notifyThreadRunning() ? 1 : 0);
    // Asked before openHandles, so it shows the state that open alone leaves behind.
    say("streaming-before", d->handlesValid(true) ? 1 : 0);
    say("handles", d->openHandles(true) ? 1 : 0);
    // A second call with the handles already open must succeed as well.
    say("handles-again", d->openHandles(true) ? 1 : 0);
    // A start value other than zero makes an untouched byte visible as 170 in the output.
    uint8_t byte = 0xAA;
    say("interrupt-null", d->readInterruptByte(nullptr));
    int32_t r = d->readInterruptByte(&byte);
    say("interrupt", std::to_string(r) + " " + std::to_string(byte));
    say("performance-mode", d->getPerformanceMode());
    // The object outlives its close, so the calls below probe a closed device: handles, driver
    // block and notify thread must all be gone, and reads must return an error or zero frames.
    d->close(false);
    say("after-close", std::to_string(d->handlesValid(false)) + " " + std::to_string(d->driverBlock() != nullptr) +
                           " " + std::to_string(d->notifyThreadRunning()));
    say("interrupt-closed", d->readInterruptByte(&byte));
    say("avail-closed", d->availableFrames());
    return 0;
}

// Available frames, the ring-behind correction and the geometry checks of
// input and output.
int rings(int, char**) {
    auto d = openDevice();
    d->openHandles(true);
    const AudioSM& input = d->driverBlock()->input;
    RkClientSM& block = d->clientBlock();
    // Asked before any reader position has been set; the test expects 0 frames here.
    say("avail-unplaced", d->availableFrames());

    uint32_t maxFrames = input.mMaxFrames;
    // Available frames are counted from this point back to the reader. The arithmetic is unsigned
    // and wraps, so the differences below hold even when the write position is smaller than the
    // ring.
    uint32_t writePos = input.writePosition() + input.mWriteOffset;
    say("input-channels", input.mChannelsPerFrame);
    // A reader a ring and five frames behind.
    block.rtsFramePosIn = writePos - (maxFrames + 5);
    // Taken before availableFrames, because that call moves the output ring along with the reader
    // when it corrects.
    uint32_t outBefore = block.output.writePosition();
    say("avail-behind", d->availableFrames());
    // With a ring of N frames the reader lags N + 5; the correction adds N, which leaves 5
    // available and prints N here.
    say("moved", block.rtsFramePosIn - (writePos - (maxFrames + 5)));
    say("output-moved", block.output.writePosition() - outBefore);
    say("max-frames", maxFrames);

    // Exactly a ring behind is no correction.
    block.rtsFramePosIn = writePos - maxFrames;
    // This is the boundary: a full ring is still valid, and the test's count of one log line shows
    // that only the case above was corrected.
    say("avail-ring", d->availableFrames());

    // Input with the ring's channel count is read; with another, silence.
    uint32_t channels = input.mChannelsPerFrame;
    std::vector<int32_t> buffer(static_cast<size_t>(channels) * 64, 0x55);
    // Places the reader 64 frames back, so that the request for 64 frames can be met in full.
    block.rtsFramePosIn = writePos - 64;
    d->readInput(buffer.data(), channels, 64);
    say("read-advanced", block.rtsFramePosIn - (writePos - 64));
    // More channels than the ring has: a buffer of exactly that size, filled
    // with silence and nothing beyond it (an overrun shows under ASan).
    auto wide = std::make_unique<int32_t[]>(static_cast<size_t>(channels + 2) * 64);
    // Filled with a non-zero value so that zeros can only come from the read itself.
    for (size_t i = 0; i < static_cast<size_t>(channels + 2) * 64; ++i) wide[i] = 0x55;
    uint32_t before = block.rtsFramePosIn;
    d->readInput(wide.get(), channels + 2, 64);
    bool silent = true;
    for (size_t i = 0; i < static_cast<size_t>(channels + 2) * 64; ++i) silent = silent && wide[i] == 0;
    say("mismatch-silent", silent ? 1 : 0);
    say("mismatch-position", block.rtsFramePosIn - before);
    // More frames than the ring holds.
    auto huge = std::make_unique<int32_t[]>(static_cast<size_t>(channels) * (maxFrames + 1));
    // One frame over the ring's size is enough to be refused. The position is still compared with
    // the value taken before the previous read, so a move by either refused read would show.
    d->readInput(huge.get(), channels, maxFrames + 1);
    say("too-many-position", block.rtsFramePosIn - before);
    // No inputs: nothing copied, the position moves on.
    before = block.rtsFramePosIn;
    // A null buffer is acceptable here because zero channels means there are no samples to store.
    d->readInput(nullptr, 0, 64);
    say("no-inputs-position", block.rtsFramePosIn - before);

    // Output: the client block's ring has the current format's channels.
    uint32_t outChannels = block.output.mChannelsPerFrame;
    // Sized for one channel more than the ring has, so the mismatching write below also has a full
    // buffer behind it.
    std::vector<int32_t> out(static_cast<size_t>(outChannels + 1) * 32, 7);
    uint32_t w0 = block.output.writePosition();
    say("write-ok", d->writeOutput(out.data(), outChannels, 32, 0) ? 1 : 0);
    say("write-moved", block.output.writePosition() - w0);
    say("write-mismatch", d->writeOutput(out.data(), outChannels + 1, 32, 0) ? 1 : 0);
    say("write-zero-channels", d->writeOutput(out.data(), 0, 32, 0) ? 1 : 0);
    // Measured from the same start as the good write, so 32 means that neither refused write moved
    // the ring.
    say("write-mismatch-moved", block.output.writePosition() - w0);
    return 0;
}

// The driver's input ring changes its channel count under buffers sized
// for the old one: the read is refused and the buffers stay within bounds.
int formatChange(int, char**) {
    auto d = openDevice();
    d->openHandles(true);
    const AudioSM& input = d->driverBlock()->input;
    uint32_t channels = input.mChannelsPerFrame;
    // Sized exactly for the old channel count. If the ring goes from 2 to 6 channels, a read that
    // followed the new count would store 1,536 values in room for 512.
    auto buffer = std::make_unique<int32_t[]>(static_cast<size_t>(channels) * 256);
    d->clientBlock().rtsFramePosIn = input.writePosition() - 256;
    d->readInput(buffer.get(), channels, 256);
    say("before", std::to_string(channels) + " " + std::to_string(buffer[0]));
    // Printed only after the first read is done, since the test reinitialises the ring as soon as
    // it sees this line.
    say("waiting", 1);
    // Another process changes this field in shared memory, so it is loaded atomically; a plain
    // read in the loop could be fetched once and reused.
    auto ringChannels = [&] { return std::atomic_ref<const uint32_t>(input.mChannelsPerFrame).load(); };
    // The wait is bounded at 100,000 sleeps of 10 ms. If it runs out, the scenario goes on and the
    // line below prints the old count.
    for (int i = 0; i < 100000 && ringChannels() == channels; ++i) Sleep(10);
    say("after-channels", input.mChannelsPerFrame);
    // The ring was restarted in the meantime, so the reader is placed anew, 256 frames behind the
    // new write position.
    d->clientBlock().rtsFramePosIn = input.writePosition() - 256;
    uint32_t position = d->clientBlock().rtsFramePosIn;
    for (size_t i = 0; i < static_cast<size_t>(channels) * 256; ++i) buffer[i] = 0x55;
    d->readInput(buffer.get(), channels, 256);
    bool silent = true;
    for (size_t i = 0; i < static_cast<size_t>(channels) * 256; ++i) silent = silent && buffer[i] == 0;
    say("after-silent", silent ? 1 : 0);
    say("after-position", d->clientBlock().rtsFramePosIn - position);
    return 0;
}

// Silence while another client owns the driver's input ring.
int owner(int, char**) {
    auto d = openDevice();
    d->openHandles(true);
    const AudioSM& input = d->driverBlock()->input;
    uint32_t channels = input.mChannelsPerFrame;
    std::vector<int32_t> buffer(static_cast<size_t>(channels) * 16, 0x55);
    // Goes through the streaming handle, so openHandles must come first. The 64-bit owner value is
    // copied into the command's payload, and the same structure serves as input and output.
    auto setOwner = [&](uint64_t value) {
        ELU_COMMAND c{};
        c.mCommand = ELU_SetSharedMemoryOwner;
        memcpy(c.mPayload, &value, sizeof value);
        DWORD got = 0;
        return DeviceIoControl(d->streamingHandle(), RKIOCTL_ELU_FILE_COMMAND, &c, sizeof c, &c, sizeof c, &got,
                               nullptr) != FALSE;
    };
    auto allSilent = [&] {
        for (int32_t s : buffer)
            if (s != 0) return false;
        return true;
    };
    d->clientBlock().rtsFramePosIn = input.writePosition() - 16;
    // Any value other than this client's own makes the ring belong to someone else; adding one is
    // enough.
    say("set-other", setOwner(d->clientValue() + 1) ? 1 : 0);
    say("owner-file", input.mOwnerFile != 0 ? 1 : 0);
    d->readInput(buffer.data(), channels, 16);
    say("other-silent", allSilent() ? 1 : 0);
    std::fill(buffer.begin(), buffer.end(), 0x55);
    say("set-self", setOwner(d->clientValue()) ? 1 : 0);
    // Places the reader 16 frames back again, so the second read starts from the same distance as
    // the first.
    d->clientBlock().rtsFramePosIn = input.writePosition() - 16;
    d->readInput(buffer.data(), channels, 16);
    say("self-silent", allSilent() ? 1 : 0);
    return 0;
}

// Streaming on and off, unchanged states and formats, and the notify
// thread's messages to a window of this process.
LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The device's messages do not arrive here: the loop in streaming takes them off the queue and
    // never dispatches them. The window class still needs a procedure for the messages of creation
    // and destruction.
    return DefWindowProcW(window, message, wParam, lParam);
}

int streaming(int argc, char** argv) {
    // The number of device messages to wait for; with 0 the waiting loop below is skipped.
    int expected = argc > 0 ? atoi(argv[0]) : 0;
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.lpszClassName = u"AsioDeviceTest";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, u"AsioDeviceTest", u"asio-device-test", 0, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    // The window is created first because the device receives its handle on construction.
    auto d = openDevice(window);
    say("handles", d->openHandles(true) ? 1 : 0);
    DeviceSettings settings{};
    say("settings", d->readStreamSettings(&settings) ? 1 : 0);
    d->setCurrentFormat(settings);
    say("current-rate", settings.mStreamFormat.Frequency);
    // Null settings ask for a stop. Nothing is streaming yet, and the call must still succeed.
    say("stop-idle", d->setStreaming(nullptr, nullptr, true) ? 1 : 0);
    say("start", d->setStreaming(nullptr, &settings, true) ? 1 : 0);
    say("buffer-thread", d->bufferThreadRunning() ? 1 : 0);
    say("client-ready", d->clientBlock().mClientReady);
    say("trigger-frames", d->clientBlock().mTriggerFrames == settings.BufferSize ? 1 : 0);
    // Starting again with the same settings must succeed without adding a client, which the count
    // of 1 below shows.
    say("start-again", d->setStreaming(nullptr, &settings, true) ? 1 : 0);
    say("client-count", d->clientCount());
    say("same-client-id", d->otherClientsInProcess());
    // The call gets a pointer to this copy, so the settings used for the start stay as they were.
    DeviceSettings copy = settings;
    AsioRegistry reg("SOFTWARE\\ASIO\\DeviceTest\\Settings");
    say("same-format", d->setStreamFormat(settings.mStreamFormat, reg, &copy) ? 1 : 0);
    say("running", d->running() ? 1 : 0);
    int seen = 0;
    // Ends as soon as the expected messages have been seen, or after 3,000 sleeps of 10 ms, so a
    // missing message cannot hang the process.
    for (int i = 0; i < 3000 && seen < expected; ++i) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_DEVICE_RESTART) {
                // The message carries the device's address, which shows whether this object sent
                // it. The running state is read when the message is taken, so a stream stopped
                // before the message was sent prints 0.
                say("message", std::string("restart ") + (m.lParam == reinterpret_cast<LPARAM>(d.get()) ? "self" : "?") +
                                   " running " + std::to_string(d->running()));
                // Printed after the message line, so a test that waits for "seen 2" can rely on
                // both messages being in the output. Other window messages are not counted.
                say("seen", ++seen);
            } else if (m.message == WM_DEVICE_RATE_CHANGED) {
                say("message", "rate " + std::to_string(m.wParam));
                say("seen", ++seen);
            }
        }
        Sleep(10);
    }
    say("stop", d->setStreaming(nullptr, nullptr, false) ? 1 : 0);
    say("stopped", std::to_string(d->running()) + " " + std::to_string(d->bufferThreadRunning()));
    // The device is destroyed before its window, so the window outlives any use the device makes
    // of it.
    d.reset();
    say("done", 1);
    DestroyWindow(window);
    return 0;
}

// Interrupt bytes read on a thread of their own, as a host's reader thread
// does: one the device sends, then one that the driver ends as cancelled.
DWORD readInterruptOnce(LPVOID context) {
    auto* d = static_cast<RKWinDevice*>(context);
    // Neither expected result leaves this value: a sent 0x5A prints as 90, and the cancelled read
    // gives 0.
    uint8_t byte = 0xAA;
    int32_t r = d->readInterruptByte(&byte);
    say("interrupt-read", std::to_string(r) + " " + std::to_string(byte));
    return 0;
}

int interruptReads(int, char**) {
    auto d = openDevice();
    for (const char* step : {"first", "second"}) {
        HANDLE reader = CreateThread(nullptr, 0, readInterruptOnce, d.get(), 0, nullptr);
        // The thread exists by now, but its read may not have reached the driver yet, so the test
        // also waits for a pending transfer before it acts.
        say("reading", step);
        // The thread holds a bare pointer to the device, which must stay alive until it ends.
        // Waiting also keeps the two reads in order, with one outstanding at a time.
        WaitForSingleObject(reader, INFINITE);
        CloseHandle(reader);
    }
    d->close(false);
    return 0;
}

// Input monitoring switched on and off through the device's mixer layout;
// after each, the byte the driver holds, read back from it.
int inputMonitor(int, char**) {
    auto d = openDevice();
    d->openHandles(true);
    say("can-monitor", d->canInputMonitor() ? 1 : 0);
    MixerControlLayout layout;
    // On comes first, so switching off has to change a byte that was just written.
    for (bool on : {true, false}) {
        const char* key = on ? "monitor-on" : "monitor-off";
        say(key, d->setInputMonitor(0, on) ? 1 : 0);
        // A failed read prints -1, which no byte value can be mistaken for.
        say(on ? "byte-on" : "byte-off", d->readMixerLayout(&layout) ? layout.monitoringOn : -1);
    }
    d->close(false);
    return 0;
}

// Gives the format as one comparable line: 48000 Hz with 2 channels of resolution 24 each way and
// configuration 1 reads "48000 in 2x24 out 2x24 config 1".
std::string formatText(const StreamFormat& f) {
    return std::to_string(f.Frequency) + " in " + std::to_string(f.InChannels) + "x" + std::to_string(f.InResolution) +
           " out " + std::to_string(f.OutChannels) + "x" + std::to_string(f.OutResolution) + " config " +
           std::to_string(f.uConfiguration);
}

// The rates the device streams and the formats chosen for them. The first
// argument is the library's settings key below HKEY_LOCAL_MACHINE, the rest
// rates: "supports <rate> 0|1" and "choose <rate> <format>|none changed 0|1"
// for each, then the driver's "current" format.
int formats(int argc, char** argv) {
    auto d = openDevice();
    AsioRegistry settings(argc > 0 ? argv[0] : "SOFTWARE\\ASIO\\Test\\Settings");
    DeviceSettings current;
    // The settings are not initialised, so they are used only when the read succeeds.
    say("current", d->readStreamSettings(&current) ? formatText(current.mStreamFormat) : "unreadable");
    // Starts at 1 because the first argument is the settings key.
    for (int i = 1; i < argc; ++i) {
        const uint32_t rate = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
        say("supports", std::to_string(rate) + " " + std::to_string(d->supportsRate(rate)));
        // Starts as true, so a printed 0 shows that the call itself cleared it.
        bool changed = true;
        // Marker values that show whether a failed choice wrote to the result.
        StreamFormat f = {1, 2, 3, 4, 5, 6};
        const bool ok = d->chooseStreamFormat(rate, &changed, &f, settings);
        say("choose", std::to_string(rate) + " " + (ok ? formatText(f) : "none") + " changed " +
                          std::to_string(changed));
        // Checks two of the markers, the frequency and the configuration. The line appears only if
        // one was overwritten, so its absence is the good result.
        if (!ok && (f.Frequency != 1 || f.uConfiguration != 6)) say("written-on-failure", formatText(f));
    }
    return 0;
}

struct Row {
    const char* name;
    int (*run)(int argc, char** argv);
};

// The names are what the tests pass as the process's first argument, so renaming one means
// changing the tests as well.
const Row kScenarios[] = {
    {"asio-identity", identity},
    {"asio-rings", rings},
    {"asio-owner", owner},
    {"asio-format-change", formatChange},
    {"asio-streaming", streaming},
    {"asio-interrupt", interruptReads},
    {"asio-monitor", inputMonitor},
    {"asio-formats", formats},
};

}  // namespace

// Returns whether the name is known, not whether the scenario went well; that is in the result,
// which stays untouched for an unknown name. The scenarios read their own first argument from
// argv[0], so the caller must pass the arguments that follow the scenario's name.
bool runAsioDeviceScenario(const std::string& name, int argc, char** argv, int* result) {
    for (const Row& row : kScenarios)
        if (name == row.name) {
            *result = row.run(argc, argv);
            return true;
        }
    return false;
}
