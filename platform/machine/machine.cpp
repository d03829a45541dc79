/*
 * Boots the simulated machine in a fixed order, holds its one driver, and takes everything down
 * again. A log file, registry file or socket that fails is reported and its message kept, but boot
 * goes on. The driver slot filled by loadDriver is what PnP consults for devices on the USB bus,
 * so devices and driver meet there.
 */
#include "platform/machine/machine.h"

#include <cstdio>

#include "platform/kernel/debug_sink.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/registry_store.h"
#include "platform/machine/machine_server.h"
#include "platform/machine/window_station.h"

namespace plat {

namespace {
constexpr char16_t kServicesPath[] = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\";
}

Machine::Machine(const MachineOptions& options) : mOptions(options) {
    debugSink().clear();
    debugSink().setEcho(options.echoDebugOutput);
    if (!debugSink().setLogFile(options.logFile, &mLogError)) std::fprintf(stderr, "machine: %s\n", mLogError.c_str());
    registry().reset();
    if (!options.registryFile.empty()) {
        std::string error;
        if (!registry().loadFile(options.registryFile, &error)) {
            mRegistryError = error;
            std::fprintf(stderr, "machine: %s\n", error.c_str());
        }
    }
    kernelBoot(options.clock, options.autoAdvance);
    folderMapConfigure(options.windowsDirectory, options.folders);
    // Reads mDriver at each call, so a driver loaded after boot is found; until then the answer is
    // null. The captured pointer ties the callback to this object's lifetime.
    pnpStart([this](PDEVICE_OBJECT pdo, const std::vector<std::u16string>&) -> PDRIVER_OBJECT {
        // The function driver serves the devices the USB bus enumerates; the
        // driver's own children find no driver until one is installed for them.
        return pdo->DriverObject == usb::busHubDriver() ? mDriver : nullptr;
    });
    // Windows tells every top-level window when a device comes or goes.
    ioSetInterfaceListener([](const DeviceInterfaceInfo&) { windowStationDeviceChange(); });
    usb::busStart();
    if (!options.socketPath.empty() && !machineServerStart(options.socketPath, &mServerError))
        std::fprintf(stderr, "machine: %s\n", mServerError.c_str());
    mRunning = true;
}

Machine::~Machine() { shutdown(); }

NTSTATUS Machine::loadDriver(const std::u16string& serviceName, PDRIVER_INITIALIZE entry) {
    // One driver at a time: a second load is refused until unloadDriver clears the slot.
    if (mDriver) return STATUS_OBJECT_NAME_COLLISION;
    mServiceKeyPath = kServicesPath + serviceName;
    // The key must exist before the entry routine runs, because that routine receives its path.
    registry().createKeyPath(mServiceKeyPath);
    return ioLoadDriver(serviceName, mServiceKeyPath, entry, &mDriver);
}

void Machine::unloadDriver() {
    if (!mDriver) return;
    ioUnloadDriver(mDriver);
    mDriver = nullptr;
}

usb::Port* Machine::plug(std::shared_ptr<usb::UsbFunction> device) { return usb::busPlug(std::move(device)); }

void Machine::unplug(usb::Port* port) { usb::busUnplug(port); }

NTSTATUS Machine::remove(usb::Port* port) { return usb::busRemove(port); }

void Machine::shutdown() {
    // Makes a repeated call harmless, such as the destructor's after an explicit shutdown.
    if (!mRunning) return;
    mRunning = false;
    // Connected processes run down while the driver still serves them.
    machineServerStop();
    // The driver may be unloaded only once its devices are gone, so the bus stops and PnP settles
    // first.
    usb::busStop();
    pnpSettle();
    unloadDriver();
    pnpStop();
    ioSetInterfaceListener(nullptr);
    kernelShutdown();
    // After a refused load the registry in memory lacks the file's contents, and saving would
    // overwrite the file that was to be left alone.
    if (!mOptions.registryFile.empty() && mRegistryError.empty()) {
        std::string error;
        if (!registry().saveFile(mOptions.registryFile, &error)) std::fprintf(stderr, "machine: %s\n", error.c_str());
    }
    debugSink().setEcho(false);
    debugSink().setLogFile("");
}

}  // namespace plat
