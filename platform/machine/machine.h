// The machine: the kernel substitute with its clock, registry, PnP manager
// and USB bus, into which a driver is loaded and simulated interfaces are
// plugged. It runs as the program qb17-machine or embedded in a test or tool
// process, with the same code. One machine per process at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/pnp.h"
#include "platform/machine/folder_map.h"
#include "platform/usb/usb_bus.h"

namespace plat {

struct MachineOptions {
    ClockMode clock = ClockMode::Virtual;
    bool autoAdvance = true;
    // Loaded at boot and saved at shutdown when set. A damaged file is refused
    // and left as it is; the machine then starts with an empty registry.
    std::string registryFile;
    bool echoDebugOutput = false;  // print the debug output as it comes
    // Write the full debug output to this file (the sink keeps only the most
    // recent lines); empty: none.
    std::string logFile;
    // Serve user processes on a Unix-domain socket at this path (empty: none).
    std::string socketPath;
    // What GetWindowsDirectory answers, and the Linux directories that
    // stand for Windows folders (the programs CreateProcess can start).
    std::u16string windowsDirectory = u"C:\\Windows";
    std::vector<FolderMapping> folders;
};

class Machine {
public:
    explicit Machine(const MachineOptions& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Loads the function driver of the plugged USB devices: creates its
    // service key and calls its entry routine with the key's path.
    NTSTATUS loadDriver(const std::u16string& serviceName, PDRIVER_INITIALIZE entry);
    // Unloads it; every device must be gone first.
    void unloadDriver();
    PDRIVER_OBJECT driver() const { return mDriver; }
    const std::u16string& serviceKeyPath() const { return mServiceKeyPath; }

    usb::Port* plug(std::shared_ptr<usb::UsbFunction> device);
    void unplug(usb::Port* port);
    NTSTATUS remove(usb::Port* port);

    // Unplugs what is left, unloads the driver and stops the services; the
    // destructor does it too.
    void shutdown();
    // The message of a socket that could not be made, empty when serving.
    const std::string& serverError() const { return mServerError; }
    // The message of a log file that could not be opened, empty otherwise.
    const std::string& logFileError() const { return mLogError; }
    // The message of a refused registry file, empty when it loaded.
    const std::string& registryLoadError() const { return mRegistryError; }

private:
    MachineOptions mOptions;
    PDRIVER_OBJECT mDriver = nullptr;
    std::u16string mServiceKeyPath;
    std::string mRegistryError;
    std::string mServerError;
    std::string mLogError;
    bool mRunning = false;
};

}  // namespace plat
