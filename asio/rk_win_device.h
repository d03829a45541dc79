// One USB device of the driver as the library sees it: the control handle
// on the interface path and the streaming handle on "\IO_ASIO", the driver's
// input ring mapped into the process, the library's own client block
// m_cSharedMemory whose output ring the driver reads, the buffer thread and
// the notification thread woken by the driver through registered events,
// and the named device mutex that serialises opening, streaming and closing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "asio/asio_error.h"
#include "asio/mutex.h"
#include "asio/rk_device_proxy.h"
#include "asio/rk_stopwatch.h"
#include "common/client_shared_memory.h"
#include "common/control_interface.h"
#include "common/driver_shared_memory.h"

class RKAsioDriver;

// Messages posted to the device manager's window.
constexpr UINT WM_DEVICE_RESTART = WM_USER + 1;
constexpr UINT WM_DEVICE_RATE_CHANGED = WM_USER + 2;
constexpr UINT WM_DEVICE_NOTIFY = WM_USER + 3;

void initLuIOCTL(LuIOCTL* record, uint32_t command, uint32_t parameter1, uint32_t parameter2);

class RKWinDevice : public RKDeviceProxy {
public:
    RKWinDevice(HWND window, const WCHAR* interfacePath, uint32_t devInst);
    ~RKWinDevice() override;

    uint32_t extraLatency(uint32_t frames, int direction) override;
    bool readMixerLayout(MixerControlLayout* layout) override;
    bool writeMixerLayout(const MixerControlLayout* layout) override;
    bool open() override;
    bool openHandles(bool withStreaming) override;
    bool handlesValid(bool withStreaming) const override;
    HANDLE controlHandle() const override { return mControl; }
    uint32_t otherClientsInProcess() override;
    uint32_t clientCount() override;
    int32_t readInterruptByte(uint8_t* out) override;
    uint32_t hubCount() const override { return mHubCount; }

    // Ends streaming and the streaming handle; unless `keepControl`, also
    // the notification thread and the control handle.
    void close(bool keepControl = false);

    bool readStreamSettings(DeviceSettings* out);
    // Host threads, through canSampleRate and setSampleRate: whether the
    // device can stream `rate` at all, and the format to ask the driver for
    // at that rate (rk_stream_format.cpp). The choice answers false when no
    // format can be chosen and leaves `format` alone; `changed` tells
    // whether the chosen format differs from the driver's current one in
    // anything but the rate.
    bool supportsRate(uint32_t rate);
    bool chooseStreamFormat(uint32_t rate, bool* changed, StreamFormat* format, const AsioRegistry& settingsRegistry);
    // Settings present: attach m_cSharedMemory and run; absent: stop.
    bool setStreaming(RKAsioDriver* driver, const DeviceSettings* settings, bool clearNotification);
    // `settings` is the caller's copy of the driver's settings, replaced by
    // the new ones when they can be read.
    bool setStreamFormat(const StreamFormat& format, const AsioRegistry& settingsRegistry,
                         DeviceSettings* settings);

    bool genericRequest(ELU_COMMAND* record);
    uint32_t getPerformanceMode();
    uint32_t setPerformanceMode(uint32_t mode);

    // Frames readable in the driver's input ring at rtsFramePosIn.
    uint32_t availableFrames();
    // The interleaved forms of the input read and the output write: the
    // buffer set's scratch buffer of `frames` frames of `channels` samples.
    // A ring whose geometry does not match delivers silence / takes nothing.
    void readInput(int32_t* interleaved, uint32_t channels, uint32_t frames);
    bool writeOutput(const int32_t* interleaved, uint32_t channels, uint32_t frames, uint32_t writeOffset);

    void resetClientBlock(uint32_t triggerFrames);

    // The value the driver's input ring names as its owner when this device
    // owns it.
    uint64_t clientValue() const { return reinterpret_cast<uint64_t>(this); }
    bool running() const { return mRunning != 0; }
    RkClientSM& clientBlock() { return m_cSharedMemory; }
    const RkDriverSMHead* driverBlock() const { return mDriverBlock; }
    HANDLE streamingHandle() const { return mStreaming; }
    bool bufferThreadRunning() const { return mBufferThread != nullptr; }
    bool notifyThreadRunning() const { return mNotifyThread != nullptr; }
    const RKString& interfacePath() const { return mPath; }

    // Counters of the two threads' wake-ups, for diagnostics.
    uint32_t bufferWakeups() const { return mBufferWakeups.load(); }
    uint32_t notifyWakeups() const { return mNotifyWakeups.load(); }

private:
    bool ioctl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned = nullptr);
    bool outputRequest(HANDLE h, DWORD code, void* out, DWORD size, DWORD* returned = nullptr) {
        return ioctl(h, code, nullptr, 0, out, size, returned);
    }
    bool readText(DWORD code, RKString* out);
    HANDLE openPath(const WCHAR* suffix);
    // The hub probe at open: whether the device sits behind a USB 2.0 hub
    // below another hub, and how many hubs with the ids of the level below.
    void probeHubs();
    bool getNotification(RK_NOTIFICATION_ANSWER* out);

    void startBufferThread();
    void stopBufferThread();
    void joinBufferThread();
    static DWORD bufferThreadProc(LPVOID self);
    void onBufferEvent();

    void startNotifyThread();
    void stopNotifyThread();
    static DWORD notifyThreadProc(LPVOID self);
    void onNotifyEvent();

    // The geometry checks before a copy of the driver's input ring and of
    // the library's output ring.
    static bool ringMatches(const AudioSM& ring, uint32_t channels, uint32_t frames);

    std::atomic<RKAsioDriver*> mAttachedDriver{nullptr};  // read by the buffer thread
    std::atomic<uint8_t> mBufferStop{0};
    std::atomic<uint8_t> mNotifyStop{0};
    HANDLE mBufferEvent = nullptr;
    HANDLE mBufferStartEvent = nullptr;
    HANDLE mBufferThread = nullptr;
    DWORD mBufferThreadId = 0;
    HANDLE mNotifyEvent = nullptr;
    HANDLE mNotifyStartEvent = nullptr;
    HANDLE mNotifyThread = nullptr;
    DWORD mNotifyThreadId = 0;
    const RkDriverSMHead* mDriverBlock = nullptr;
    HANDLE mControl = INVALID_HANDLE_VALUE;
    HANDLE mStreaming = INVALID_HANDLE_VALUE;
    std::atomic<uint8_t> mRunning{0};
    uint32_t mHubCount = 0;
    RKStopwatch mStopwatch;
    RkClientSM m_cSharedMemory{};
    Mutex mDeviceMutex;
    RKString mPath;
    std::u16string mWidePath;
    HWND mWindow = nullptr;
    std::atomic<uint32_t> mBufferWakeups{0};
    std::atomic<uint32_t> mNotifyWakeups{0};
};
