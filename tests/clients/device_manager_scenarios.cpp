#include "tests/clients/device_manager_scenarios.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "asio/asio_registry.h"
#include "asio/rk_asio_driver.h"
#include "asio/rk_device_manager.h"
#include "platform/win32/dbt.h"
#include "platform/win32/windows.h"
#include "tests/clients/asio_host.h"
#include "tests/clients/client_output.h"

namespace {

using client_output::say;

constexpr char kSettingsKey[] = "SOFTWARE\\ASIO\\QB17 Test\\Settings";

// The driver object as far as the manager sees it: it says what it is told
// and keeps started and stopped as the driver object does.
class TestOwner : public RKDeviceManagerOwner {
public:
    const AsioRegistry& settings() const override { return mRegistry; }
    const DeviceSettings& streamSettings() const override { return mStream; }
    RKAsioDriver* streamingDriver() override { return nullptr; }
    void onDeviceChanged() override {
        RKWinDevice* d = manager->currentDevice();
        say("changed", d ? d->devInst() : 0);
        if (d) d->readStreamSettings(&mStream);
    }
    void syncStreaming() override {
        if (manager->currentDevice() && started) {
            manager->startStreaming(mStream, false);
        } else {
            started = false;  // the driver object's stop
            manager->stopStreaming();
        }
    }
    void onSampleRateChanged(RKWinDevice* d, uint32_t rate) override {
        say("rate", std::to_string(d->devInst()) + " " + std::to_string(rate));
    }
    ASIOError start() override {
        started = true;
        manager->startStreaming(mStream, false);
        return ASE_OK;
    }

    RKDeviceManager* manager = nullptr;
    bool started = false;

private:
    AsioRegistry mRegistry{kSettingsKey};
    DeviceSettings mStream{};
};

struct Session {
    TestOwner owner;
    std::unique_ptr<RKDeviceManager> manager;

    Session() {
        manager = std::make_unique<RKDeviceManager>(&owner);
        owner.manager = manager.get();
    }
    ~Session() { manager.reset(); }
};

uint32_t currentDevInst(RKDeviceManager* m) {
    RKWinDevice* d = m->currentDevice();
    return d ? d->devInst() : 0;
}

void sayDevices(RKDeviceManager* m) {
    for (int32_t i = 0; i < m->deviceCount(); ++i) {
        RKWinDevice* d = m->deviceAt(i);
        uint16_t vendor = 0, product = 0, release = 0;
        d->usbIds(&vendor, &product, &release);
        say("device", std::to_string(d->devInst()) + " " + std::to_string(vendor) + " " + std::to_string(product) +
                          " " + d->productName().c_str());
    }
    say("count", m->deviceCount());
    say("current", currentDevInst(m));
}

// Arguments "vid pid devinst name" are written as the remembered device
// before the manager starts.
void remember(int argc, char** argv) {
    if (argc < 4) return;
    AsioRegistry r(kSettingsKey);
    r.setDword(kCurrentDevVid, static_cast<uint32_t>(strtoul(argv[0], nullptr, 0)));
    r.setDword(kCurrentDevPid, static_cast<uint32_t>(strtoul(argv[1], nullptr, 0)));
    r.setDword(kCurrentDevDevInst, static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)));
    r.setString(kCurrentDevName, argv[3]);
}

// The devices, the one made current and what was remembered of it.
int list(int argc, char** argv) {
    remember(argc, argv);
    Session s;
    say("window", s.manager->window() ? 1 : 0);
    s.manager->firstScan();
    sayDevices(s.manager.get());
    AsioRegistry r(kSettingsKey);
    uint32_t devInst = 0;
    r.getDword(kCurrentDevDevInst, &devInst, 0);
    say("saved", devInst);
    return 0;
}

// Pumps the calling thread's messages until `done` holds, for at most ten
// seconds. Broadcasts are sent messages: PeekMessage delivers them and
// returns, so `done` is looked at again after each.
template <typename Done>
void pumpUntil(Done done) {
    MSG m;
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > 10000) {
            say("timed-out", 1);
            return;
        }
        if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        else
            Sleep(5);
    }
}

// Pumps the manager's window until `argv[0]` devices are left, saying the
// current device after every device change.
int follow(int argc, char** argv) {
    if (argc < 1) return 2;
    int32_t until = atoi(argv[0]);
    remember(argc - 1, argv + 1);
    Session s;
    s.manager->firstScan();
    sayDevices(s.manager.get());
    say("ready", 1);
    pumpUntil([&] { return s.manager->deviceCount() == until; });
    sayDevices(s.manager.get());
    return 0;
}

LRESULT change(RKDeviceManager* m, WPARAM event, const void* record) {
    return deviceManagerWndProc(m->window(), WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record));
}

// Device-change records handed to the window procedure directly, as Windows
// would send them to a registered window.
int records(int, char**) {
    Session s;
    RKDeviceManager* m = s.manager.get();
    m->firstScan();
    uint32_t devInst = currentDevInst(m);
    say("current", devInst);
    DEV_BROADCAST_DEVNODE node{sizeof node, DBT_DEVTYP_DEVNODE, 0, devInst};
    DEV_BROADCAST_DEVNODE other{sizeof other, DBT_DEVTYP_DEVNODE, 0, devInst + 100};
    DEV_BROADCAST_DEVNODE notANode{sizeof notANode, DBT_DEVTYP_DEVICEINTERFACE, 0, devInst};
    DEV_BROADCAST_DEVNODE shortRecord{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVNODE, 0, devInst};
    say("query-open", change(m, DBT_DEVICEQUERYREMOVE, &node));
    say("query-other", change(m, DBT_DEVICEQUERYREMOVE, &other));
    say("query-not-a-node", change(m, DBT_DEVICEQUERYREMOVE, &notANode));
    say("query-short", change(m, DBT_DEVICEQUERYREMOVE, &shortRecord));
    say("query-null", change(m, DBT_DEVICEQUERYREMOVE, nullptr));
    say("listed", m->deviceCount());
    // A removal named by a record that is not a node rescans: the present
    // device stays.
    change(m, DBT_DEVICEREMOVECOMPLETE, &notANode);
    say("after-not-a-node", std::to_string(m->deviceCount()) + " " + std::to_string(currentDevInst(m)));
    change(m, DBT_DEVICEREMOVECOMPLETE, &node);
    say("after-remove", std::to_string(m->deviceCount()) + " " + std::to_string(currentDevInst(m)));
    change(m, DBT_DEVICEARRIVAL, &node);
    say("after-arrival", std::to_string(m->deviceCount()) + " " + std::to_string(currentDevInst(m)));
    // Closed control handles: nothing holds the removal up any more.
    RKWinDevice* d = m->currentDevice();
    d->close(false);
    say("query-closed", change(m, DBT_DEVICEQUERYREMOVE, &node));
    return 0;
}

// Restart and rate requests as a notify thread posts them: for the current
// device, for a listed device that is not current, and for one that is no
// longer listed (its pointer may be anything by then).
int requests(int, char**) {
    Session s;
    RKDeviceManager* m = s.manager.get();
    m->firstScan();
    say("count", m->deviceCount());
    if (m->deviceCount() < 2) return 1;
    RKWinDevice* current = m->currentDevice();
    RKWinDevice* other = m->deviceAt(0) == current ? m->deviceAt(1) : m->deviceAt(0);
    s.owner.start();
    other->openHandles(true);
    DeviceSettings settings{};
    other->readStreamSettings(&settings);
    other->setStreaming(nullptr, &settings, false);
    say("running", std::to_string(current->running()) + " " + std::to_string(other->running()));
    HWND w = m->window();
    PostMessageW(w, WM_DEVICE_RATE_CHANGED, 96000, reinterpret_cast<LPARAM>(current));
    PostMessageW(w, WM_DEVICE_RATE_CHANGED, 88200, static_cast<LPARAM>(0x5a5a5a50));
    PostMessageW(w, WM_DEVICE_RESTART, 0, static_cast<LPARAM>(0x5a5a5a50));
    PostMessageW(w, WM_DEVICE_RESTART, 0, reinterpret_cast<LPARAM>(other));
    PostMessageW(w, WM_DEVICE_NOTIFY, 0, reinterpret_cast<LPARAM>(current));
    PostMessageW(w, WM_USER + 99, 0, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_USER + 99) DispatchMessageW(&msg);
    say("after-other", std::to_string(current->running()) + " " + std::to_string(other->running()) + " " +
                           std::to_string(currentDevInst(m) == current->devInst()));
    // The current device restarts: selecting none stops the driver object,
    // and it stays stopped until the host starts again.
    PostMessageW(w, WM_DEVICE_RESTART, 0, reinterpret_cast<LPARAM>(current));
    PostMessageW(w, WM_USER + 99, 0, 0);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_USER + 99) DispatchMessageW(&msg);
    say("after-current", std::to_string(current->running()) + " " + std::to_string(m->streamingWanted()) + " " +
                             std::to_string(currentDevInst(m) == current->devInst()));
    return 0;
}

struct HostLoop {
    RKDeviceManager* manager;
    int rounds;
    int used = 0;
};

// A host thread holding the current device by reference, and using the
// manager, while the window thread removes the device and finds it again.
DWORD hostThread(LPVOID p) {
    auto* loop = static_cast<HostLoop*>(p);
    for (int i = 0; i < loop->rounds; ++i) {
        DeviceRef d = DeviceRef::current(loop->manager);
        if (d && d->devInst() != 0 && !d->interfacePath().isEmpty()) loop->used++;
        RKDeviceManager::getPerformanceMode(loop->manager);
        loop->manager->stopStreaming();
    }
    return 0;
}

int concurrent(int argc, char** argv) {
    int rounds = argc > 0 ? atoi(argv[0]) : 20;
    Session s;
    RKDeviceManager* m = s.manager.get();
    m->firstScan();
    HostLoop loop{m, rounds};
    HANDLE h = CreateThread(nullptr, 0, hostThread, &loop, 0, nullptr);
    for (int i = 0; i < rounds; ++i) {
        m->onDeviceRemoved(currentDevInst(m));
        m->scanDevices(0, true);
    }
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    say("count", m->deviceCount());
    say("current", currentDevInst(m));
    say("host-done", 1);
    return 0;
}

// The driver object as a host drives it, its devices found by the manager
// that init creates: the remembered device "vid pid devinst name" is
// current; the host streams and pumps init's thread until one device is
// left, then says which one is current and whether it streams.
int driver(int argc, char** argv) {
    char key[256];
    asioSettingsKeyPath(key, sizeof key);
    if (argc >= 4) {
        AsioRegistry r(key);
        r.setDword(kCurrentDevVid, static_cast<uint32_t>(strtoul(argv[0], nullptr, 0)));
        r.setDword(kCurrentDevPid, static_cast<uint32_t>(strtoul(argv[1], nullptr, 0)));
        r.setDword(kCurrentDevDevInst, static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)));
        r.setString(kCurrentDevName, argv[3]);
    }
    HRESULT hr = E_FAIL;
    RKAsioDriver* object = RKAsioDriver::createInstance(nullptr, &hr);
    void* out = nullptr;
    if (!object || object->QueryInterface(CLSID_RKAsioDriver, &out) != S_OK) return 1;
    auto* asio = static_cast<IASIO*>(out);
    TestAsioHost host;
    say("init", asio->init(nullptr));
    RKDeviceManager* m = object->deviceManager();
    say("window", m && m->window() && FindWindowW(nullptr, u"RKDeviceManagerWnd") ? 1 : 0);
    say("count", m ? m->deviceCount() : -1);
    say("current", currentDevInst(m));
    int32_t frames = 0;
    asio->getBufferSize(nullptr, nullptr, &frames, nullptr);
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    say("buffers", asio->createBuffers(infos, 2, frames, host.callbacks()));
    say("start", asio->start());
    say("streaming", object->currentDevice() && object->currentDevice()->running() ? 1 : 0);
    say("ready", 1);
    pumpUntil([&] { return m->deviceCount() <= 1; });
    say("current-after", currentDevInst(m));
    say("streaming-after", object->currentDevice() && object->currentDevice()->running() ? 1 : 0);
    asio->stop();
    asio->disposeBuffers();
    say("released", asio->Release());
    return 0;
}

// The performance mode through the manager or without one.
int performance(int argc, char** argv) {
    say("without-manager", RKDeviceManager::getPerformanceMode(nullptr));
    if (argc > 0) say("set-without", RKDeviceManager::setPerformanceMode(nullptr, static_cast<uint32_t>(atoi(argv[0]))));
    Session s;
    say("no-device", RKDeviceManager::getPerformanceMode(s.manager.get()));
    s.manager->firstScan();
    say("count", s.manager->deviceCount());
    say("with-device", RKDeviceManager::getPerformanceMode(s.manager.get()));
    return 0;
}

struct Row {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Row kScenarios[] = {
    {"manager-list", list},         {"manager-follow", follow},
    {"manager-records", records},   {"manager-requests", requests},
    {"manager-performance", performance}, {"manager-concurrent", concurrent},
    {"manager-driver", driver},
};

}  // namespace

bool runDeviceManagerScenario(const std::string& name, int argc, char** argv, int* result) {
    for (const Row& row : kScenarios)
        if (name == row.name) {
            *result = row.run(argc, argv);
            return true;
        }
    return false;
}
