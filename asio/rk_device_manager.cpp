/*
 * Keeps the list of opened devices, chooses the current one and starts or stops its stream. A
 * hidden window receives the Windows device broadcasts and the devices' own messages, and its
 * procedure turns them into scans, removals, restarts and rate changes. Scans and removals end by
 * picking a device from the values saved in the Settings key, if none is current. One mutex guards
 * the list, the current device and the streaming wish. Methods that hold it call others that take
 * it again and call the owner back, so it must be re-entrant on one thread.
 */
#include "asio/rk_device_manager.h"

#include <cstring>
#include <string>
#include <vector>

#include "asio/asio_registry.h"
#include "asio/format_text.h"
#include "common/product_catalogue.h"
#include "common/product_traits.h"
#include "common/rk_device_id.h"
#include "platform/win32/dbt.h"
#include "platform/win32/text.h"

namespace {

constexpr char kModuleName[] = "qb17asio_x64.dll";
constexpr char16_t kWindowTitle[] = u"RKDeviceManagerWnd";
constexpr uint32_t kNoId = 0xFFFFFFFF;  // -1: nothing remembered

// The manager's address as Windows prints "0x%p": sixteen upper-case digits
// after the prefix.
std::string addressText(const void* p) {
    char text[32];
    formatText(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// One present interface of the driver's class.
struct PresentInterface {
    std::u16string path;
    uint32_t devInst = 0;
};

// The interface at `index` of a fresh list of present interfaces (the list
// is taken and released for each index, so a change between two indexes is
// seen); false when there is none.
bool presentInterfaceAt(DWORD index, PresentInterface* out) {
    GUID cls;
    rkDeviceInterfaceClass(&cls);
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &cls, index, &data)) {
        DWORD needed = 0;
        // Called without a buffer only to learn the size; it reports failure even when it works,
        // so the result is not tested and needed is checked instead.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        if (needed >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            std::vector<uint8_t> buffer(needed);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            // The size of the fixed structure, not of the buffer: SetupAPI rejects the call
            // otherwise.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof device;
            if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, &device)) {
                out->path = detail->DevicePath;
                out->devInst = device.DevInst;
                found = true;
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

RKDeviceId idOf(RKWinDevice* device) {
    uint16_t vendor = 0, product = 0, release = 0;
    device->usbIds(&vendor, &product, &release);
    RKDeviceId id;
    id.set(vendor, product, release);
    return id;
}

// Devices whose restart reselects them and starts the driver object again.
bool restartsStreaming(RKWinDevice* device) {
    RKDeviceId id = idOf(device);
    return isFirmwareProtocolProduct(id) || id.is(PROD_ORVANE_QRC2) || id.is(PROD_ORVANE_P20);
}

// Falls back to the program's own module when no library of that name is loaded, so the window
// class has an instance in either case.
HMODULE libraryModule() {
    HMODULE module = GetModuleHandleA(kModuleName);
    return module ? module : GetModuleHandleA(nullptr);
}

}  // namespace

// The string is built on the first call and kept until the process ends, so callers may hold on to
// the pointer.
const char* driverParametersKeyPath() {
    static const std::string path = std::string("System\\CurrentControlSet\\SERVICES\\HARLIX_QB17") + "\\Parameters" + "\\";
    return path.c_str();
}

// The address in the mutex and class names keeps two managers in one process apart. The window
// belongs to the constructing thread, so that thread has to dispatch messages for broadcasts and
// device requests to arrive.
RKDeviceManager::RKDeviceManager(RKDeviceManagerOwner* owner) : mOwner(owner) {
    std::string address = addressText(this);
    mMutex.create(("RKDeviceManagerMutex_" + address).c_str(), false, false);
    mModule = libraryModule();
    mClassName = win32::widen(("RKDeviceManagerWndClass_" + address).c_str());
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = deviceManagerWndProc;
    c.hInstance = mModule;
    c.lpszClassName = mClassName.c_str();
    mWindowClass = RegisterClassExW(&c);
    DWORD error = mWindowClass ? 0 : GetLastError();
    // A class that already exists under this name is used as it is; mWindowClass is then 0 and the
    // destructor does not unregister it.
    if (error != 0 && error != ERROR_CLASS_ALREADY_EXISTS) return;  // no window: no broadcasts, no requests
    // A top-level window without the visible style: a message-only window would not receive device
    // broadcasts.
    mWindow = CreateWindowExW(0, mClassName.c_str(), kWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, mModule, nullptr);
    // Messages sent during creation find no manager in the window's data and go to the default
    // procedure.
    if (mWindow) SetWindowLongPtrW(mWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

RKDeviceManager::~RKDeviceManager() {
    {
        // The inner block ends the lock before the mutex is closed below.
        DeviceManagerLock hold(this);
        mCurrent = nullptr;
        mDevices.removeAll();  // the last reference closes each device
    }
    if (mWindow) {
        // Cleared first, so the messages DestroyWindow sends no longer reach the manager.
        // DestroyWindow works only on the thread that created the window, so the manager must be
        // destroyed there, and the class can be unregistered only once its window is gone.
        SetWindowLongPtrW(mWindow, GWLP_USERDATA, 0);
        DestroyWindow(mWindow);
        mWindow = nullptr;
    }
    if (mWindowClass) UnregisterClassW(mClassName.c_str(), mModule);
    mWindowClass = 0;
    mMutex.close();
}

void RKDeviceManager::firstScan() { scanDevices(0, false); }

// A filter of 0 takes every present interface, another value only the node with that instance
// number. Listed devices are kept as they are and new ones are opened. Removal is only meant for
// filter 0: with a filter, seen holds one device at most and the others would count as vanished.
void RKDeviceManager::scanDevices(uint32_t devInstFilter, bool removeVanished) {
    DeviceManagerLock hold(this);
    RKCollection seen;
    PresentInterface present;
    for (DWORD index = 0; presentInterfaceAt(index, &present); ++index) {
        bool exact = devInstFilter != 0 && present.devInst == devInstFilter;
        if (devInstFilter != 0 && !exact) continue;
        RKString path(win32::narrow(present.path.c_str()).c_str());
        if (RKWinDevice* listed = findOpened(present.devInst, path)) {
            seen.add(listed);
        } else {
            auto* device = new RKWinDevice(mWindow, present.path.c_str(), present.devInst);
            if (device->open()) {
                seen.add(device);
                mDevices.add(device);
            } else {
                delete device;  // tried again by a later scan
            }
        }
        if (exact) break;
    }
    if (removeVanished) {
        // Each removal shifts the indexes and may call the owner, so the search starts again from
        // the first device. With A, B and C listed and A and C seen, the first pass removes B and
        // the second finds nothing and ends the loop.
        for (bool removed = true; removed;) {
            removed = false;
            for (int32_t i = 0; i < mDevices.count(); ++i) {
                auto* device = static_cast<RKWinDevice*>(mDevices.at(i));
                if (seen.contains(device)) continue;
                // By the device itself: another listed device may carry the
                // same instance number (a node given to a new device).
                removeDevice(device);
                removed = true;
                break;
            }
        }
    }
    seen.removeAll();
    selectRememberedDevice();
}

int32_t RKDeviceManager::deviceCount() {
    DeviceManagerLock hold(this);
    return mDevices.count();
}

// The lock ends with the call. A caller that goes on using the device must hold the mutex itself
// or take a DeviceRef; the same goes for findDevice and currentDevice.
RKWinDevice* RKDeviceManager::deviceAt(int32_t index) {
    DeviceManagerLock hold(this);
    return static_cast<RKWinDevice*>(mDevices.at(index));
}

RKWinDevice* RKDeviceManager::findDevice(uint32_t devInst) {
    DeviceManagerLock hold(this);
    for (int32_t i = 0; i < mDevices.count(); ++i) {
        auto* device = static_cast<RKWinDevice*>(mDevices.at(i));
        if (device->devInst() == devInst) return device;
    }
    return nullptr;
}

RKWinDevice* RKDeviceManager::currentDevice() {
    DeviceManagerLock hold(this);
    return mCurrent;
}

bool RKDeviceManager::streamingWanted() {
    DeviceManagerLock hold(this);
    return mStreamingWanted;
}

// Compares addresses and does not touch the device, so a pointer carried by a late window message
// can be tested after its device has left the list. The callers hold the mutex.
bool RKDeviceManager::isListed(const RKWinDevice* device) const { return device && mDevices.contains(device); }

// Both the instance number and the path must agree; a known number with a new path counts as a new
// device.
RKWinDevice* RKDeviceManager::findOpened(uint32_t devInst, const RKString& path) const {
    for (int32_t i = 0; i < mDevices.count(); ++i) {
        auto* device = static_cast<RKWinDevice*>(mDevices.at(i));
        if (device->devInst() == devInst && strcmp(device->interfacePath().c_str(), path.c_str()) == 0) return device;
    }
    return nullptr;
}

void RKDeviceManager::removeDevice(RKWinDevice* device) {
    DeviceManagerLock hold(this);
    if (!isListed(device)) return;
    // Closed before the list gives up its reference, since a DeviceRef may keep the object alive
    // longer. mCurrent is cleared before selectRememberedDevice, which returns at once while a
    // device is current.
    device->close(false);
    if (mCurrent == device) mCurrent = nullptr;
    mDevices.remove(device);  // deletes it unless a DeviceRef still holds it
    selectRememberedDevice();
}

void RKDeviceManager::onDeviceRemoved(uint32_t devInst) {
    DeviceManagerLock hold(this);
    // An unknown node gives null here, which removeDevice ignores.
    removeDevice(findDevice(devInst));
}

void RKDeviceManager::onDeviceArrival(uint32_t devInst) { scanDevices(devInst, false); }

// Only a listed device whose control handle is open refuses the removal; an unlisted node may go.
bool RKDeviceManager::mayRemoveDevice(uint32_t devInst) {
    DeviceManagerLock hold(this);
    for (int32_t i = 0; i < mDevices.count(); ++i) {
        auto* device = static_cast<RKWinDevice*>(mDevices.at(i));
        if (device->devInst() == devInst && device->controlHandle() != INVALID_HANDLE_VALUE) return false;
    }
    return true;
}

void RKDeviceManager::startStreaming(const DeviceSettings& settings, bool clearNotification) {
    DeviceManagerLock hold(this);
    // Set even without a current device, so that selectDevice starts the stream once there is one.
    mStreamingWanted = true;
    if (!mCurrent) return;
    mCurrent->setCurrentFormat(settings);
    mCurrent->setStreaming(mOwner->streamingDriver(), &settings, clearNotification);
}

void RKDeviceManager::stopStreaming() {
    DeviceManagerLock hold(this);
    // Drops the wish as well as the stream, so a device selected later stays idle. onDeviceRestart
    // instead stops the device alone and leaves the wish.
    mStreamingWanted = false;
    if (mCurrent) mCurrent->setStreaming(nullptr, nullptr, false);
}

bool RKDeviceManager::switchDevice(RKWinDevice* device) {
    DeviceManagerLock hold(this);
    // The new device's handles are opened before anything changes; if that fails, the present
    // device goes on streaming.
    if (!isListed(device) || !device->openHandles(true)) return false;
    bool restart = false;
    if (mCurrent && mCurrent != device && mStreamingWanted) {
        // Must come before mCurrent changes, because it stops whichever device is current. It also
        // clears mStreamingWanted, hence the local restart flag.
        stopStreaming();
        restart = true;
    }
    mCurrent = device;  // the previous device keeps its handles open
    saveCurrentDevice();
    if (restart) {
        DeviceSettings settings = mOwner->streamSettings();
        startStreaming(settings, false);
    }
    mOwner->onDeviceChanged();
    return true;
}

// Gives false both when the device is already current and when it is unlisted or cannot be opened;
// the callers then do nothing more. Null is accepted and leaves no device current, while
// saveCurrentDevice keeps the remembered values untouched. The callers hold the mutex.
bool RKDeviceManager::makeCurrent(RKWinDevice* device) {
    if (device == mCurrent) return false;
    if (device && (!isListed(device) || !device->openHandles(true))) return false;
    mCurrent = device;
    saveCurrentDevice();
    mOwner->onDeviceChanged();
    return true;
}

// Does not stop the previous device itself, unlike switchDevice. The owner hears of the change
// first, then the stream starts if it is wanted, and syncStreaming runs last, also when no device
// was chosen.
void RKDeviceManager::selectDevice(RKWinDevice* device) {
    DeviceManagerLock hold(this);
    if (!makeCurrent(device)) return;
    if (mStreamingWanted && mCurrent) {
        DeviceSettings settings = mOwner->streamSettings();
        startStreaming(settings, false);
    }
    mOwner->syncStreaming();
}

// Leaves the stream to the owner: with restart set, the driver object's own start runs instead of
// startStreaming.
void RKDeviceManager::reselectDevice(RKWinDevice* device, bool restart) {
    DeviceManagerLock hold(this);
    if (!makeCurrent(device)) return;
    if (restart) mOwner->start();
}

// Writes the values selectRememberedDevice reads back. The release number is not among them, so a
// device whose release changed is still recognised.
void RKDeviceManager::saveCurrentDevice() {
    DeviceManagerLock hold(this);
    if (!mCurrent) return;
    uint16_t vendor = 0, product = 0, release = 0;
    mCurrent->usbIds(&vendor, &product, &release);
    const AsioRegistry& settings = mOwner->settings();
    settings.setDword(kCurrentDevVid, vendor);
    settings.setDword(kCurrentDevPid, product);
    settings.setString(kCurrentDevName, mCurrent->productName().c_str());
    settings.setDword(kCurrentDevDevInst, mCurrent->devInst());
}

void RKDeviceManager::selectRememberedDevice() {
    DeviceManagerLock hold(this);
    if (mCurrent) return;
    // The fallback is the device that has been listed longest, or null for an empty list.
    auto* candidate = static_cast<RKWinDevice*>(mDevices.at(0));
    const AsioRegistry& settings = mOwner->settings();
    uint32_t vendor, product, devInst;
    RKString name;
    bool remembered = settings.getDword(kCurrentDevVid, &vendor, kNoId);
    // The call stands before the && so that each value is read even when an earlier one was
    // missing.
    remembered = settings.getDword(kCurrentDevPid, &product, kNoId) && remembered;
    remembered = settings.getString(kCurrentDevName, &name, "") && remembered;
    remembered = settings.getDword(kCurrentDevDevInst, &devInst, 0) && remembered;
    if (remembered) {
        auto sameProduct = [&](RKWinDevice* d) {
            return d->matchesIds(static_cast<uint16_t>(vendor), static_cast<uint16_t>(product)) &&
                   strcmp(d->productName().c_str(), name.c_str()) == 0;
        };
        RKWinDevice* found = nullptr;
        // The remembered node first; when it now holds another product, the
        // product is looked for wherever it is.
        for (int32_t i = 0; i < mDevices.count(); ++i) {
            auto* d = static_cast<RKWinDevice*>(mDevices.at(i));
            if (d->devInst() != devInst) continue;
            if (sameProduct(d)) found = d;
            break;
        }
        // Say instance 7 was saved for a product that now sits at instance 9, while 7 holds
        // another one. The loop above stops at 7 with nothing found, and this one finds the
        // product at 9.
        for (int32_t i = 0; !found && i < mDevices.count(); ++i) {
            auto* d = static_cast<RKWinDevice*>(mDevices.at(i));
            if (sameProduct(d)) found = d;
        }
        if (found) candidate = found;
    }
    // If the fallback becomes current, makeCurrent saves it, so it replaces the remembered device.
    selectDevice(candidate);
}

void RKDeviceManager::onDeviceRestart(RKWinDevice* device) {
    DeviceManagerLock hold(this);
    if (!isListed(device)) return;
    // Read now because deselecting the device below calls the owner, which may change the wish.
    bool wasWanted = mStreamingWanted;
    device->setStreaming(nullptr, nullptr, false);
    // The mutex is held through the pause, so other threads that need the manager wait as long.
    Sleep(kRestartPauseMs);
    // A device that is listed but not current is left stopped.
    if (!isListed(device) || device != mCurrent) return;
    if (restartsStreaming(device)) {
        // Deselecting first is required: makeCurrent refuses a device that is already current, and
        // nothing would be restarted.
        selectDevice(nullptr);
        reselectDevice(device, wasWanted);
    } else {
        // Selecting no device stops the driver object; the host starts it
        // again, after a reset when the device's settings changed.
        selectDevice(nullptr);
        selectDevice(device);
    }
}

void RKDeviceManager::onRateChanged(RKWinDevice* device, uint32_t rate) {
    DeviceManagerLock hold(this);
    // The message may arrive after the device was removed, so the pointer is checked before the
    // owner sees it.
    if (isListed(device)) mOwner->onSampleRateChanged(device, rate);
}

void RKDeviceManager::onDeviceNotify(RKWinDevice*) {}

// Asks the current device, or the driver's Parameters key when there is no manager or no device.
// Values outside 1 to 6 become the default, so a missing value, read as 0, and a stored 9 give the
// same result.
uint32_t RKDeviceManager::getPerformanceMode(RKDeviceManager* manager) {
    uint32_t mode = 0;
    bool fromDevice = false;
    if (manager) {
        DeviceManagerLock hold(manager);
        if (manager->mCurrent) {
            mode = manager->mCurrent->getPerformanceMode();
            fromDevice = true;
        }
    }
    if (!fromDevice) AsioRegistry(driverParametersKeyPath()).getDword("PerformanceMode", &mode, 0);
    return mode >= 1 && mode <= 6 ? mode : kDefaultPerformanceMode;
}

// With a current device the result is what that device returns. Otherwise the mode is stored
// unchecked, and getPerformanceMode applies the range when it reads it.
uint32_t RKDeviceManager::setPerformanceMode(RKDeviceManager* manager, uint32_t mode) {
    if (manager) {
        DeviceManagerLock hold(manager);
        if (manager->mCurrent) return manager->mCurrent->setPerformanceMode(mode);
    }
    // Read by the driver when it next loads its settings.
    AsioRegistry(driverParametersKeyPath()).setDword("PerformanceMode", mode);
    return mode;
}

// Checks the size and type in the common header before reading the node field; on false, devInst
// is left unchanged.
bool RKDeviceManager::devNodeOf(LPARAM record, uint32_t* devInst) {
    const auto* head = reinterpret_cast<const DEV_BROADCAST_HDR*>(record);
    if (!head || head->dbch_size < sizeof(DEV_BROADCAST_DEVNODE) || head->dbch_devicetype != DBT_DEVTYP_DEVNODE)
        return false;
    *devInst = reinterpret_cast<const DEV_BROADCAST_DEVNODE*>(record)->dbcd_devnode;
    return true;
}

LRESULT RKDeviceManager::onDeviceChange(WPARAM event, LPARAM record) {
    uint32_t devInst = 0;
    switch (event) {
    case DBT_DEVNODES_CHANGED:
        // This event names no node, so the whole list is compared with what is present, including
        // removals.
        scanDevices(0, true);
        break;
    case DBT_DEVICEARRIVAL:
    case DBT_DEVICEQUERYREMOVE:
    case DBT_DEVICEREMOVECOMPLETE:
        // A record that names no device node says nothing we can act on:
        // the list is brought up to date instead.
        if (!devNodeOf(record, &devInst)) {
            scanDevices(0, true);
            break;
        }
        if (event == DBT_DEVICEARRIVAL) onDeviceArrival(devInst);
        // The one result other than 0, which makes the window procedure refuse the removal.
        if (event == DBT_DEVICEQUERYREMOVE && !mayRemoveDevice(devInst)) return BROADCAST_QUERY_DENY;
        if (event == DBT_DEVICEREMOVECOMPLETE) onDeviceRemoved(devInst);
        break;
    default:
        break;
    }
    return 0;
}

LRESULT deviceManagerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* manager = reinterpret_cast<RKDeviceManager*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Only meaningful for the three device messages; for a broadcast lParam is the record, and
    // this pointer goes unused.
    auto* device = reinterpret_cast<RKWinDevice*>(lParam);
    if (manager) {
        switch (message) {
        case WM_DEVICECHANGE:
            // Returned directly, because the default procedure's answer would otherwise replace
            // the refusal.
            if (manager->onDeviceChange(wParam, lParam) == BROADCAST_QUERY_DENY) return BROADCAST_QUERY_DENY;
            break;
        case WM_DEVICE_RESTART:
            manager->onDeviceRestart(device);
            break;
        case WM_DEVICE_RATE_CHANGED:
            manager->onRateChanged(device, static_cast<uint32_t>(wParam));
            break;
        case WM_DEVICE_NOTIFY:
            manager->onDeviceNotify(device);
            break;
        default:
            break;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

DeviceRef DeviceRef::current(RKDeviceManager* manager) {
    if (!manager) return DeviceRef();
    // Held from reading the current device until its reference is taken, so a removal on another
    // thread cannot delete it in between.
    DeviceManagerLock hold(manager);
    return DeviceRef(manager, manager->currentDevice());
}

DeviceRef::DeviceRef(RKDeviceManager* manager, RKWinDevice* device) {
    if (!manager || !device) return;
    DeviceManagerLock hold(manager);
    mManager = manager;
    mDevice = device;
    mDevice->addRef();
}

DeviceRef& DeviceRef::operator=(DeviceRef&& other) noexcept {
    // Without this test a self-move would release the device and lose it. Otherwise the old
    // reference is given back and the other's is taken over without touching the count.
    if (this != &other) {
        reset();
        mManager = other.mManager;
        mDevice = other.mDevice;
        other.mManager = nullptr;
        other.mDevice = nullptr;
    }
    return *this;
}

void DeviceRef::reset() {
    if (!mDevice) return;
    // The release may run the device's destructor, so it happens under the mutex. The manager must
    // therefore outlive every DeviceRef that holds a device.
    DeviceManagerLock hold(mManager);
    mDevice->release();  // the last reference, after a removal, deletes it
    mDevice = nullptr;
    mManager = nullptr;
}
