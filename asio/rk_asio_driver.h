// RKAsioDriver: the object an ASIO host talks to. It answers the host's
// questions from the current device's DeviceSettings, keeps the host's
// callbacks and double buffers, runs the host's buffer switches when the
// current device's buffer thread asks for them, stamps them with its
// timestamp filter and keeps its own values in the registry's Settings key.
//
// Ownership: created by the class factory (or a test) with a count of 0 and
// deleted by the last release of its CUnknown side. It owns its buffer sets,
// its timestamp filter and the device manager (created by init), which owns
// the devices.
//
// Threads: host threads call the IASIO operations; the current device's
// buffer thread (time-critical) runs processBuffers and the host's switch
// callbacks; the device changes arrive on the thread that created the
// device manager (init's), with the manager's mutex held. Host threads use
// the current device under that mutex (DeviceManagerLock), so a removal
// cannot close or free it meanwhile; the buffer thread never takes it.
// Otherwise no lock guards the fields: the words the buffer thread shares
// with host threads (the flags of start and outputReady, the callback
// pointers, the last reported rate) are atomic, and the buffer sets change
// only while the device is stopped. The buffer thread never takes the device
// mutex: a host thread that stops streaming holds it while it waits for that
// thread to end.
#pragma once

#include <atomic>
#include <cstdint>

#include "asio/asio_registry.h"
#include "asio/com_unknown.h"
#include "asio/iasio.h"
#include "asio/rk_asio_buffer_set.h"
#include "asio/rk_device_manager.h"
#include "asio/rk_timestamp_filter.h"
#include "common/device_settings.h"

class RKWinDevice;

// The class id hosts create the driver object by; it is also accepted as
// an interface id and then gives the IASIO side.
extern const CLSID CLSID_RKAsioDriver;

// The export of the library's version.
extern "C" int32_t lu_GetAsioDriverVersion();

// "SOFTWARE\ASIO\<driver name>\Settings" (below HKEY_LOCAL_MACHINE) into
// `out` of `size` bytes.
void asioSettingsKeyPath(char* out, size_t size);

// The switch callback that replaces bufferSwitch for programs that set one.
using RKSwitchCallback = void (*)(void* userData, int32_t bufferIndex, int32_t directProcess);

constexpr size_t kMaxActiveChannels = 32;

class RKAsioDriver final : public IASIO, public CUnknown {
public:
    // `outer` is the aggregating object, or null.
    explicit RKAsioDriver(IUnknown* outer = nullptr);
    RKAsioDriver(const RKAsioDriver&) = delete;
    RKAsioDriver& operator=(const RKAsioDriver&) = delete;

    // The factory's create routine: a new object inside `outer` (or none),
    // or null with E_OUTOFMEMORY in `result` when it cannot be allocated.
    static RKAsioDriver* createInstance(IUnknown* outer, HRESULT* result);

    // The non-delegating side: the class id as interface id gives the IASIO
    // side; the rest is CUnknown's.
    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

    // IUnknown, forwarded to the owner (the outer object when aggregated).
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IASIO.
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* text) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t* inputs, int32_t* outputs) override;
    ASIOError getLatencies(int32_t* input, int32_t* output) override;
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                            int32_t* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate rate) override;
    ASIOError getSampleRate(ASIOSampleRate* rate) override;
    ASIOError setSampleRate(ASIOSampleRate rate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* count) override;
    ASIOError setClockSource(int32_t index) override;
    ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void* parameters) override;
    ASIOError outputReady() override;

    // Buffer thread of `device` (the current one when it started): up to
    // three switches while whole buffers are available. Takes no lock; the
    // device is open while its buffer thread runs, since every close stops
    // the thread first.
    void processBuffers(RKWinDevice* device, uint32_t availableFrames);
    RKTimestampFilter& timestampFilter() { return mTimestampFilter; }

    // Device-list thread: a device became current (or none is).
    void onDeviceChanged();
    // Device-list thread: the device stream follows the started flag.
    void syncStreaming();
    // Device-list thread, on the device's rate notification.
    void onSampleRateChanged(RKWinDevice* device, uint32_t rate);

    // The Settings key the devices keep their per-rate formats in.
    const AsioRegistry& settings() const { return mSettingsRegistry; }
    // The manager's current device, or none; host and window threads use it
    // under DeviceManagerLock.
    RKWinDevice* currentDevice() const { return mDeviceManager ? mDeviceManager->currentDevice() : nullptr; }
    RKDeviceManager* deviceManager() const { return mDeviceManager; }
    const DeviceSettings& deviceSettings() const { return mSettings; }
    bool resetPending() const { return mResetPending; }
    bool timeInfoMode() const { return mTimeInfoMode; }

private:
    ~RKAsioDriver() override;

    void startDevice(bool clearNotification);
    void updateLatencies(bool notify);
    void requestReset();
    void doBufferSwitch(RKWinDevice* device);
    void callBufferSwitchTimeInfo(const ASIOCallbacks* callbacks, int32_t index);
    void readInputs(RKWinDevice* device, int32_t index);
    void writeOutputs(RKWinDevice* device, int32_t index);
    void applyPrivateFormat(void* record);
    ASIOError privateCommand(void* record);
    bool inActiveList(bool input, int32_t channel) const;

    // What the device manager calls back, forwarded to the driver object.
    class ManagerOwner final : public RKDeviceManagerOwner {
    public:
        explicit ManagerOwner(RKAsioDriver& driver) : mDriver(driver) {}
        const AsioRegistry& settings() const override { return mDriver.mSettingsRegistry; }
        const DeviceSettings& streamSettings() const override { return mDriver.mSettings; }
        RKAsioDriver* streamingDriver() override { return &mDriver; }
        void onDeviceChanged() override { mDriver.onDeviceChanged(); }
        void syncStreaming() override { mDriver.syncStreaming(); }
        void onSampleRateChanged(RKWinDevice* device, uint32_t rate) override {
            mDriver.onSampleRateChanged(device, rate);
        }
        ASIOError start() override { return static_cast<IASIO&>(mDriver).start(); }

    private:
        RKAsioDriver& mDriver;
    };

    DeviceSettings mSettings{};
    ManagerOwner mManagerOwner{*this};
    RKDeviceManager* mDeviceManager = nullptr;
    HWND mHostWindow = nullptr;
    RKTimestampFilter mTimestampFilter;
    std::atomic<ASIOCallbacks*> mCallbacks{nullptr};
    std::atomic<RKSwitchCallback> mSwitchCallback{nullptr};
    std::atomic<void*> mSwitchUserData{nullptr};
    std::atomic<double> mLastReportedRate{0};
    RKAsioBufferSet mOutputs;
    RKAsioBufferSet mInputs;
    int32_t mActiveInputs[kMaxActiveChannels] = {};
    int32_t mActiveOutputs[kMaxActiveChannels] = {};
    int32_t mBufferIndex = 0;  // buffer thread only while started
    int32_t mInputLatency = 0;
    int32_t mOutputLatency = 0;
    int32_t mActiveInputCount = 0;
    int32_t mActiveOutputCount = 0;
    bool mInitialised = false;
    std::atomic<bool> mStarted{false};
    bool mTimeInfoMode = false;
    char mErrorText[128] = {};
    bool mResetPending = false;
    bool mHostQueried = false;
    // outputReady protocol, shared between the host's call and the buffer thread.
    std::atomic<bool> mOutputReady{false};
    std::atomic<bool> mOutputReadyMode{false};
    std::atomic<bool> mOutputReadySeen{false};
    AsioRegistry mSettingsRegistry;
    char mVendorName[256] = {};
    char mProductName[256] = {};
};
