// The bus's own records, shared by its files: ports with their device and
// configuration state, validated handles, and the queue of transfers that
// the bus thread serves at their frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/usb_bus.h"

namespace plat::usb {

struct Hub;

struct Port {
    int number = 0;
    Hub* hub = nullptr;   // the hub it is plugged into
    int connection = 0;   // its port number on that hub
    std::shared_ptr<UsbFunction> device;
    PDEVICE_OBJECT pdo = nullptr;
    DevNode* node = nullptr;
    // Written under the bus lock; read without it by submissions on any thread.
    std::atomic<bool> connected{true};
    bool pdoDeleted = false;
    int interfaceRefs = 0;
    // The selected configuration's descriptor as the driver handed it; empty
    // while the device is unconfigured.
    std::vector<uint8_t> configuration;
    // Isochronous counters by endpoint number, OUT 0-15, IN 16-31; under the bus lock.
    IsoPipeCounters iso[32];
};

// A hub of the tree (usb_hub.cpp); lives from its plug to busStop.
struct Hub {
    Hub* parent = nullptr;  // null: the root hub
    int connection = 0;     // its port number on the parent
    uint16_t bcdUsb = 0x0200;
    uint16_t vendorId = 0, productId = 0;
    int ports = 0;          // the root hub reports at least its highest port in use
    int nextConnection = 1;
    uint32_t devInst = 0;
    std::u16string instanceId;
    PDEVICE_OBJECT device = nullptr;  // serves create, close and the node requests
    UNICODE_STRING link{};            // its GUID_DEVINTERFACE_USB_HUB interface
};

// The extension of every device object of the hub driver: a port's PDO has
// its port, a hub's device object its hub.
struct PdoExtension {
    Port* port;
    Hub* hub;
};

// One request waiting for its frame on the bus thread.
struct Transfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    Port* port = nullptr;
    uintptr_t pipe = 0;  // the pipe handle it runs on, 0 for the default pipe
    // Runs on the bus thread at DISPATCH_LEVEL: talks to the device, fills the
    // URB and answers its status; sets neverCompletes when the device does
    // not answer, which leaves the request pending until it is cancelled.
    std::function<USBD_STATUS(Transfer&, bool* neverCompletes)> work;
    // Set by a work that found the device not ready (a NAK): the transfer
    // is queued again this many ticks after its last poll was due, and its
    // work runs again.
    int64_t repollTicks = 0;
    // Set by the bus thread under its lock as it takes the transfer: the
    // pipe it runs on is gone (a new configuration or a reset).
    bool pipeGone = false;
};

struct BusState {
    std::mutex lock;
    bool running = false;
    bool stop = false;
    PDRIVER_OBJECT hub = nullptr;
    HANDLE thread = nullptr;
    KEVENT work;
    // When the bus thread next looks at its schedule: a submission due
    // before it wakes the thread, one due at or after it waits for it.
    // INT64_MIN while the thread is about to look again anyway, INT64_MAX
    // while it sleeps with nothing scheduled. Under the lock.
    int64_t wakeAt = INT64_MAX;
    // Due time -> transfer; INT64_MAX: parked. A transfer polled again
    // keeps its node, so a poll allocates nothing.
    using Queue = std::multimap<int64_t, Transfer*>;
    Queue queue;
    // Isochronous transfers in flight, chained through their IRPs (no
    // allocation per transfer); see usb_isoch.cpp.
    LIST_ENTRY iso{&iso, &iso};
    int64_t isoCompletionDelay = 0;  // ticks added to every isochronous completion
    bool isoHeld = false;            // busHoldIsochSchedule
    bool realTime = false;           // the clock's mode, fixed from busStart to busStop
    std::vector<Port*> ports;
    int nextPort = 1;  // the root hub's next port number
    std::vector<Hub*> hubs;  // hubs[0] is the root hub
    // Handles the stack gave out: value -> what they name.
    struct HandleRecord {
        enum Kind { Configuration, Interface, Pipe } kind;
        Port* port;
        uint8_t interfaceNumber;
        uint8_t endpoint;  // of a pipe
        uint8_t type = 0;         // USB_ENDPOINT_TYPE_* of a pipe
        uint8_t interval = 0;     // bInterval of a pipe
        USHORT maxPacket = 0;     // bytes per (micro)frame of a pipe
    };
    std::map<uintptr_t, HandleRecord> handles;
    uintptr_t nextHandle = 0x5B000000;
    // Port cycles under way on their own threads.
    int cycling = 0;
    std::condition_variable cycleDone;
};

BusState& B();
// Plain ASCII text as the UTF-16 the PnP manager takes.
std::u16string ascii(const char* s);
NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
NTSTATUS statusForUrb(USBD_STATUS s);
// Completes a request the bus gave up before or while it was queued as
// cancelled, at DISPATCH_LEVEL as every bus completion runs.
void completeCancelled(PIRP irp, PURB urb);
// The time the bus thread serves what is due at `due`: in real time the
// (micro)frames of a frame are served together once it has ended.
int64_t busServiceTime(int64_t due);
// Under the lock: whether a submission due at `due` must wake the bus
// thread (after the lock is released, through B().work).
bool busWakeNeededLocked(int64_t due);
// Queues a transfer of the URB, due at the next (micro)frame, whose work runs
// on the bus thread; the IRP is pending.
NTSTATUS queueTransfer(Port* port, PIRP irp, PURB urb,
                       std::function<USBD_STATUS(Transfer&, bool* neverCompletes)> work, uintptr_t pipe = 0);
// Under the bus lock: the record of a pipe handle the stack gave out for the
// port, or null.
const BusState::HandleRecord* pipeRecordLocked(Port* port, uintptr_t handle);
// Bulk and interrupt transfers (usb_interrupt.cpp).
NTSTATUS submitBulkOrInterrupt(Port* port, PIRP irp, PURB urb);
// The IRP of a URB submission to the port.
NTSTATUS submitUrb(Port* port, PIRP irp, PURB urb);
NTSTATUS portRequest(Port* port, PIRP irp, ULONG code, PIO_STACK_LOCATION stack);
// Under the bus lock: forgets every handle of the port and its configuration
// (a new configuration, a reset or the device's removal).
void dropHandlesLocked(Port* port);
// Completes every queued transfer of the port (or of one pipe) with the
// status, from the caller's thread.
void failTransfers(Port* port, uintptr_t pipe, USBD_STATUS urbStatus, NTSTATUS irpStatus);
// Re-enumerates the device of the port: the old stack goes, a new one comes.
void cyclePortAsync(Port* port);

// Hubs (usb_hub.cpp), at PASSIVE_LEVEL: the root hub at the bus's start,
// every hub freed at its stop; the hub driver's entry points of a hub.
void hubsStart();
void hubsStop();
NTSTATUS hubCreateClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS hubDeviceControl(PDEVICE_OBJECT device, PIRP irp);

// Isochronous transfers (usb_isoch.cpp).
NTSTATUS submitIsoch(Port* port, PIRP irp, PURB urb);
// Bus thread, under the bus lock: serves every packet due at `now`, moves
// the transfers whose completion is due onto `done` (chained through their
// IRPs) and answers the time the next event is due (INT64_MAX: none).
int64_t serveIsochLocked(int64_t now, LIST_ENTRY* done);
// Completes the transfers of a `done` chain; at DISPATCH_LEVEL, without the lock.
void completeIsochChain(LIST_ENTRY* done);
// Under the bus lock: moves the port's (or one pipe's) transfers onto `out`
// with their final URB status set (the IRP's follows from it).
void takeIsochLocked(Port* port, uintptr_t pipe, USBD_STATUS urbStatus, LIST_ENTRY* out);
// Added to the machine's frame (clock / 1 ms) to give the bus frame number.
int64_t busFrameOffset();
int isochPendingLocked(Port* port);

}  // namespace plat::usb
