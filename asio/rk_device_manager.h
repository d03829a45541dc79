// The library's list of the kernel driver's devices: which one is current,
// the choice remembered in the registry, arrivals and removals, and the
// restart and rate-change requests the devices' notify threads post.
//
// Ownership: the ASIO driver object creates one manager in init and deletes
// it when it goes. The manager owns every listed device (one reference each
// in mDevices; the current device is one of them, not a reference of its
// own), its hidden window with the window class, and its mutex. It calls its
// owner back through RKDeviceManagerOwner when the current device or its
// rate changes.
//
// Threads: the window is created on the thread that creates the manager
// (the host's init thread); arrivals, removals, restarts and rate changes
// run there, and only while that thread pumps messages. Host threads call
// switchDevice, startStreaming, stopStreaming and the performance-mode
// functions through the driver object. A device's buffer and notify threads
// never call the manager; the notify thread only posts to the window.
//
// Locking: the device list, the current device and "streaming wanted" are
// used under mMutex, a nesting (recursive) named mutex, so that a removal on
// the window thread cannot free a device another thread is using. Code
// outside the manager uses a device it gets from the manager either under
// that mutex (DeviceManagerLock) or through a reference taken under it
// (DeviceRef), which keeps the object alive (closed, perhaps) after a
// removal. Lock order:
//   1. mMutex (the manager),
//   2. a device's own mutex (RKWinDevice, taken inside its operations),
//   3. the machine's locks.
// Nothing below takes one above it: no device operation calls the manager.
// The buffer thread takes no manager lock, so a stop under mMutex may join
// it (RKWinDevice::setStreaming and close do); anything the owner runs on
// the buffer thread must therefore not wait on mMutex either. Messages sent
// to the window arrive on its thread between the host's own calls; a host
// thread holding mMutex never waits for the window thread.
#pragma once

#include <cstdint>

#include "asio/asio_error.h"
#include "asio/mutex.h"
#include "asio/rk_collection.h"
#include "asio/rk_object.h"
#include "asio/rk_win_device.h"
#include "common/device_settings.h"
#include "platform/win32/windows.h"

class AsioRegistry;
class RKAsioDriver;

// What the manager needs of the driver object that owns it. Called on the
// window thread (onDeviceChanged, syncStreaming, onSampleRateChanged, start)
// and on host threads (settings, streamSettings) with mMutex held.
class RKDeviceManagerOwner {
public:
    virtual ~RKDeviceManagerOwner() = default;
    // The driver object's Settings key, where the current device is kept.
    virtual const AsioRegistry& settings() const = 0;
    // The driver object's copy of the current device's stream settings,
    // which a restart of the stream starts with.
    virtual const DeviceSettings& streamSettings() const = 0;
    // The driver object that a streaming device's buffer thread serves
    // (null: the buffer thread serves nobody).
    virtual RKAsioDriver* streamingDriver() = 0;
    // A device became current (or none is).
    virtual void onDeviceChanged() = 0;
    // Restarts the device stream when the driver object is started, else
    // stops everything (RKDeviceManager::stopStreaming among it).
    virtual void syncStreaming() = 0;
    virtual void onSampleRateChanged(RKWinDevice* device, uint32_t rate) = 0;
    // The host's start, as a host would call it.
    virtual ASIOError start() = 0;
};

// Registry values below the driver object's Settings key.
constexpr const char* kCurrentDevVid = "CURRENT_DEV_VID";
constexpr const char* kCurrentDevPid = "CURRENT_DEV_PID";
constexpr const char* kCurrentDevName = "CURRENT_DEV_NAME";
constexpr const char* kCurrentDevDevInst = "CURRENT_DEV_DEVINST";

// The kernel driver's Parameters key below HKEY_LOCAL_MACHINE, with its
// closing backslash.
const char* driverParametersKeyPath();

LRESULT deviceManagerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class RKDeviceManager {
public:
    // Creates the mutex, the window class and the hidden window on the
    // calling thread; lists nothing yet (firstScan does).
    explicit RKDeviceManager(RKDeviceManagerOwner* owner);
    // Closes and releases every device, destroys the window (on the thread
    // that created it, as Windows requires) and unregisters the class.
    virtual ~RKDeviceManager();
    RKDeviceManager(const RKDeviceManager&) = delete;
    RKDeviceManager& operator=(const RKDeviceManager&) = delete;

    // Once, after construction: every present device, none removed.
    void firstScan();
    // Opens the present devices not yet listed (every one for a filter of
    // 0, else only the one with that device instance), optionally removes
    // the listed ones no longer present, then selects the remembered device.
    void scanDevices(uint32_t devInstFilter, bool removeVanished);

    // Under mMutex, or for a caller that holds it; see DeviceRef.
    int32_t deviceCount();
    RKWinDevice* deviceAt(int32_t index);      // null outside the list
    RKWinDevice* findDevice(uint32_t devInst);  // the first listed one
    RKWinDevice* currentDevice();

    void removeDevice(RKWinDevice* device);
    void onDeviceRemoved(uint32_t devInst);
    void onDeviceArrival(uint32_t devInst);
    // False (deny) while a listed device with that instance has its control
    // handle open.
    bool mayRemoveDevice(uint32_t devInst);

    void startStreaming(const DeviceSettings& settings, bool clearNotification);
    void stopStreaming();

    // The host's choice of device: false for a device not listed or whose
    // handles do not open.
    bool switchDevice(RKWinDevice* device);
    void selectDevice(RKWinDevice* device);
    void reselectDevice(RKWinDevice* device, bool restart);
    void selectRememberedDevice();
    void saveCurrentDevice();

    // The window's handlers; a device that is no longer listed (posted
    // before its removal) is not touched.
    void onDeviceRestart(RKWinDevice* device);
    void onRateChanged(RKWinDevice* device, uint32_t rate);
    void onDeviceNotify(RKWinDevice* device);

    // With a manager and a current device, the device's mode; otherwise the
    // driver's stored PerformanceMode. Anything outside 1 to 6 gives 4.
    static uint32_t getPerformanceMode(RKDeviceManager* manager);
    // With a manager and a current device, the device's answer; otherwise
    // the mode is stored for the driver's next load and returned.
    static uint32_t setPerformanceMode(RKDeviceManager* manager, uint32_t mode);

    HWND window() const { return mWindow; }
    ATOM windowClass() const { return mWindowClass; }
    bool streamingWanted();
    Mutex& mutex() { return mMutex; }

    static constexpr uint32_t kDefaultPerformanceMode = 4;
    static constexpr DWORD kRestartPauseMs = 200;

private:
    friend LRESULT deviceManagerWndProc(HWND, UINT, WPARAM, LPARAM);

    bool isListed(const RKWinDevice* device) const;
    // The listed device opened on that interface of that device instance.
    RKWinDevice* findOpened(uint32_t devInst, const RKString& path) const;
    // The selection shared by selectDevice and reselectDevice: false when
    // nothing changed.
    bool makeCurrent(RKWinDevice* device);
    // The device instance a broadcast record names, when its size and type
    // say it is a device-node record.
    static bool devNodeOf(LPARAM record, uint32_t* devInst);
    LRESULT onDeviceChange(WPARAM event, LPARAM record);

    RKWinDevice* mCurrent = nullptr;
    RKCollection mDevices;
    RKDeviceManagerOwner* mOwner;
    bool mStreamingWanted = false;
    HWND mWindow = nullptr;
    HMODULE mModule = nullptr;
    Mutex mMutex;
    ATOM mWindowClass = 0;
    std::u16string mClassName;
};

// Holds the manager's mutex for its scope (nesting: the holder may call
// every manager operation).
class DeviceManagerLock {
public:
    explicit DeviceManagerLock(RKDeviceManager* manager) : mManager(manager) {
        if (mManager) mManager->mutex().lock(-1);
    }
    ~DeviceManagerLock() {
        if (mManager) mManager->mutex().unlock();
    }
    DeviceManagerLock(const DeviceManagerLock&) = delete;
    DeviceManagerLock& operator=(const DeviceManagerLock&) = delete;

private:
    RKDeviceManager* mManager;
};

// A reference on a device taken under the manager's mutex and given back
// under it: the device stays a valid object (closed after a removal) for as
// long as the holder keeps it. A holder that needs the device open, not just
// alive, holds DeviceManagerLock while it uses it, since a removal closes
// the device under that lock. Not for the buffer thread, which must not
// wait on the manager's mutex.
class DeviceRef {
public:
    DeviceRef() = default;
    // The current device, or none.
    static DeviceRef current(RKDeviceManager* manager);
    DeviceRef(RKDeviceManager* manager, RKWinDevice* device);
    ~DeviceRef() { reset(); }
    DeviceRef(DeviceRef&& other) noexcept : mManager(other.mManager), mDevice(other.mDevice) {
        other.mManager = nullptr;
        other.mDevice = nullptr;
    }
    DeviceRef& operator=(DeviceRef&& other) noexcept;
    DeviceRef(const DeviceRef&) = delete;
    DeviceRef& operator=(const DeviceRef&) = delete;

    void reset();
    RKWinDevice* get() const { return mDevice; }
    RKWinDevice* operator->() const { return mDevice; }
    explicit operator bool() const { return mDevice != nullptr; }

private:
    RKDeviceManager* mManager = nullptr;
    RKWinDevice* mDevice = nullptr;
};
