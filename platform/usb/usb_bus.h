// The simulated USB bus: ports with plugged devices, each a PDO of the hub
// driver that carries the function driver's URBs to the device on the bus
// thread, and the frame counter that the machine clock drives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/pnp.h"
#include "platform/usb/usb_function.h"

namespace plat::usb {

struct Port;
struct Hub;

// Starts the hub driver and the bus thread; the PnP manager must run.
void busStart();
// Removes what is still plugged (surprise removal) and stops the bus thread.
void busStop();

// Plugs a device into a new port of `hub` (null: the root hub, see
// usb_hub.h); the PnP manager enumerates and starts it before this returns.
Port* busPlug(std::shared_ptr<UsbFunction> device, Hub* hub = nullptr);
// Pulls the device out: surprise removal now, REMOVE after the last close.
void busUnplug(Port* port);
// Orderly removal (the user ejects it): query-remove, remove, then the port
// is gone. Returns the refusing status when a driver refused.
NTSTATUS busRemove(Port* port);

DevNode* busNode(Port* port);
PDEVICE_OBJECT busPdo(Port* port);
UsbFunction* busDevice(Port* port);
bool busConnected(Port* port);
std::vector<Port*> busPorts();
// References that function drivers hold on the port's bus interfaces.
int busInterfaceReferences(Port* port);
// Requests queued on the bus: waiting for their frame, or parked until cancelled.
int busPendingTransfers(Port* port);

// Waits until no port cycle is under way and the PnP manager is idle.
void busSettle();

// The hub's driver object: the driver of every PDO the bus made.
PDRIVER_OBJECT busHubDriver();

// The current USB frame (1 ms) of the bus. Read without a lock: from the
// machine clock's published value.
ULONG busCurrentFrame();
// Sets the frame counter so that it reads `frame` now (a test starts it just
// below the 2^32 wrap).
void busSetFrameNumber(ULONG frame);
// What one isochronous pipe of a port has carried: transfers and packets
// completed and failed, with the first few statuses they failed with.
struct IsoPipeCounters {
    static constexpr int kStatuses = 4;
    uint8_t endpoint = 0;
    uint64_t transfers = 0;        // completed with success
    uint64_t failedTransfers = 0;  // completed with an error (cancelled included)
    uint64_t packets = 0;          // packets served with success
    uint64_t failedPackets = 0;
    struct Count {
        LONG status = 0;
        uint64_t count = 0;
    } transferErrors[kStatuses], packetErrors[kStatuses];  // USBD statuses; the rest count under the last
};
// The port's pipes that carried isochronous transfers, by endpoint.
std::vector<IsoPipeCounters> busIsochCounters(Port* port);

// Extra time every isochronous transfer takes to complete after its last
// frame, in 100 ns units.
void busSetIsochCompletionDelay(int64_t ticks);

// Holds the isochronous schedule back, as a host controller running late:
// while held no packet is served; on release the backlog is served at once.
void busHoldIsochSchedule(bool held);

}  // namespace plat::usb
