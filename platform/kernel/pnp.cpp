/*
 * Runs a tree of device nodes through the Plug and Play life cycle: enumeration, driver start,
 * stop and removal. Requests are queued as actions and executed one after another on a single PnP
 * thread; most public calls wait for their action, while file-close notices and
 * IoInvalidateDeviceRelations only queue one. Starting a node asks its driver for child devices,
 * which are enumerated in turn, and removal works from the children upwards. A surprise-removed
 * node gets its final REMOVE only when its children are gone and no file is open on its stack.
 * pnpStart must come first, and pnpStop frees the nodes.
 */
#include "platform/kernel/pnp.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/kernel/dbg.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/object_manager.h"

namespace plat {

// A node outlives its device: removal marks it gone and clears `pdo`, but the memory stays until
// pnpStop. Pointers held by callers or by queued actions therefore remain valid, and `gone` has to
// be tested before the device is used.
struct DevNode {
    PDEVICE_OBJECT pdo = nullptr;  // referenced while the node is live
    DevNode* parent = nullptr;
    std::vector<DevNode*> children;
    std::vector<std::u16string> hardwareIds;
    DevNodeState state = DevNodeState::Enumerated;
    NTSTATUS startStatus = STATUS_SUCCESS;
    bool gone = false;
    uint32_t devInst = 0;  // set at creation, never changed
};

namespace {

// `lock` guards the queue and the stop flag. The node lists have no lock of their own: they are
// changed on the PnP thread, and by pnpStop once that thread has ended.
struct PnpState {
    std::mutex lock;
    std::deque<std::function<void()>> queue;
    bool running = false;
    bool busy = false;
    bool stop = false;
    KEVENT work;
    KEVENT idle;  // notification: set while nothing is queued or running
    HANDLE thread = nullptr;
    DriverResolver resolver;
    std::vector<DevNode*> nodes;  // every node ever made, freed at stop
    std::vector<DevNode*> roots;
};

PnpState& P() {
    static PnpState* p = new PnpState;
    return *p;
}

void pnpThread(PVOID) {
    PnpState& p = P();
    for (;;) {
        // `work` resets itself when a wait is satisfied, and several posts may merge into one
        // signal, so the inner loop empties the whole queue per wake-up.
        KeWaitForSingleObject(&p.work, Executive, KernelMode, FALSE, nullptr);
        for (;;) {
            std::function<void()> action;
            {
                std::lock_guard<std::mutex> g(p.lock);
                if (p.queue.empty()) {
                    p.busy = false;
                    // Set under the lock that post holds while it resets `idle` and adds an
                    // action, so the event cannot end up set with work still queued.
                    KeSetEvent(&p.idle, 0, FALSE);
                    break;
                }
                action = std::move(p.queue.front());
                p.queue.pop_front();
                p.busy = true;
            }
            // Runs without the lock, so an action may itself post further ones.
            action();
        }
        std::lock_guard<std::mutex> g(p.lock);
        // Leaves only with an empty queue: actions posted before the stop are still carried out.
        if (p.stop && p.queue.empty()) break;
    }
}

void post(std::function<void()> action) {
    PnpState& p = P();
    {
        std::lock_guard<std::mutex> g(p.lock);
        if (!p.running) {
            DbgPrint("ALERT Plug and Play request while the PnP manager is not running\n");
            return;
        }
        KeResetEvent(&p.idle);
        p.queue.push_back(std::move(action));
    }
    KeSetEvent(&p.work, 0, FALSE);
}

// Runs the action on the PnP thread and waits for it with a kernel wait, so
// that the machine clock can move while it runs.
void runAndWait(std::function<void()> action) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    post([&] {
        action();
        KeSetEvent(&done, 0, FALSE);
    });
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

// Sends one PnP request to the top of the node's device stack and waits for its result. `pdo` must
// not be null. STATUS_NOT_SUPPORTED is the status Windows gives such a request before any driver
// has handled it.
NTSTATUS sendPnp(DevNode* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& prepare,
                 ULONG_PTR* information) {
    PDEVICE_OBJECT top = ioStackTop(node->pdo);
    return ioSendSynchronous(
        top, STATUS_NOT_SUPPORTED,
        [&](PIO_STACK_LOCATION s) {
            s->MajorFunction = IRP_MJ_PNP;
            s->MinorFunction = minor;
            if (prepare) prepare(s);
        },
        information);
}

// Splits a list of zero-terminated strings that ends with an empty one: "A", "BC" moves `p` by 2,
// then by 3, and stops at the final zero. A null pointer gives an empty list.
std::vector<std::u16string> parseMultiSz(const WCHAR* p) {
    std::vector<std::u16string> out;
    while (p && *p) {
        std::u16string s(p);
        out.push_back(s);
        p += s.size() + 1;
    }
    return out;
}

// The driver hands over a pool block, which is copied and freed here. A failed query and a missing
// text both come back as an empty string.
std::u16string queryText(DevNode* node, BUS_QUERY_ID_TYPE type) {
    ULONG_PTR info = 0;
    NTSTATUS s = sendPnp(
        node, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = type; }, &info);
    if (!NT_SUCCESS(s) || !info) return {};
    auto* text = reinterpret_cast<WCHAR*>(info);
    std::u16string out(text);
    ExFreePool(text);
    return out;
}

void queryIdentity(DevNode* node) {
    // A child of a function driver names itself: its instance path comes
    // from its device and instance ids.
    if (node->pdo->Impl->instancePath.empty()) {
        std::u16string device = queryText(node, BusQueryDeviceID);
        std::u16string instance = queryText(node, BusQueryInstanceID);
        // Device id "BUS\DEV" and instance id "0" give "BUS\DEV\0". Without a device id the path
        // stays empty.
        if (!device.empty()) node->pdo->Impl->instancePath = device + u"\\" + instance;
    }
    ULONG_PTR info = 0;
    NTSTATUS s = sendPnp(
        node, IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION st) { st->Parameters.QueryId.IdType = BusQueryHardwareIDs; },
        &info);
    if (NT_SUCCESS(s) && info) {
        auto* ids = reinterpret_cast<WCHAR*>(info);
        node->hardwareIds = parseMultiSz(ids);
        ExFreePool(ids);
    }
}

NTSTATUS queryCapabilities(DevNode* node) {
    // The request only borrows this local record, which works because sendPnp does not return
    // before the request is done. The answers are not kept.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    return sendPnp(
        node, IRP_MN_QUERY_CAPABILITIES,
        [&](PIO_STACK_LOCATION st) { st->Parameters.DeviceCapabilities.Capabilities = &caps; }, nullptr);
}

void enumerate(DevNode* node);
void surpriseRemove(DevNode* node);

DevNode* findChild(DevNode* node, PDEVICE_OBJECT pdo) {
    for (DevNode* c : node->children)
        if (c->pdo == pdo && !c->gone) return c;
    return nullptr;
}

// The lowest number no live node holds: a number goes back to use once its
// node is gone, as the configuration manager's device instance handles do.
uint32_t freeDevInst() {
    for (uint32_t candidate = 1;; ++candidate) {
        bool taken = false;
        for (DevNode* n : P().nodes)
            if (!n->gone && n->devInst == candidate) taken = true;
        if (!taken) return candidate;
    }
}

// Takes its own reference on the device, which forget drops. The number is chosen before the node
// joins the list that freeDevInst searches.
DevNode* newNode(PDEVICE_OBJECT pdo, DevNode* parent) {
    auto* n = new DevNode;
    n->devInst = freeDevInst();
    n->pdo = pdo;
    n->parent = parent;
    ObReferenceObject(pdo);
    pdo->Impl->devnode = n;
    P().nodes.push_back(n);
    if (parent)
        parent->children.push_back(n);
    else
        P().roots.push_back(n);
    return n;
}

// Compares the children the driver reports now with the known ones: new devices get nodes, and
// missing ones are surprise-removed. A failed query or a null answer changes nothing, but a list
// with a count of 0 removes every child.
void queryBusRelations(DevNode* node) {
    if (node->state != DevNodeState::Started) return;
    ULONG_PTR info = 0;
    NTSTATUS s = sendPnp(
        node, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION st) { st->Parameters.QueryDeviceRelations.Type = BusRelations; }, &info);
    if (!NT_SUCCESS(s) || !info) return;
    auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(info);
    std::vector<DevNode*> fresh;
    std::vector<DevNode*> seen;
    for (ULONG i = 0; i < rel->Count; ++i) {
        PDEVICE_OBJECT child = rel->Objects[i];
        if (!child) continue;
        // A device listed twice finds the node made for its first entry, so it is not enumerated
        // twice.
        DevNode* known = findChild(node, child);
        if (known) {
            seen.push_back(known);
        } else {
            DevNode* n = newNode(child, node);
            fresh.push_back(n);
            seen.push_back(n);
        }
        // The driver referenced each device it reported.
        ObDereferenceObject(child);
    }
    ExFreePool(rel);
    for (DevNode* c : std::vector<DevNode*>(node->children))
        if (!c->gone && std::find(seen.begin(), seen.end(), c) == seen.end()) surpriseRemove(c);
    // New children start only after the missing ones were dealt with; each of them may report
    // children of its own, so this recurses down the tree.
    for (DevNode* n : fresh) enumerate(n);
}

void forget(DevNode* node) {
    node->gone = true;
    node->state = DevNodeState::Removed;
    if (node->pdo) {
        // The back pointer is cleared before the reference is dropped, since that may delete the
        // device.
        if (node->pdo->Impl && node->pdo->Impl->devnode == node) node->pdo->Impl->devnode = nullptr;
        ObDereferenceObject(node->pdo);
    }
    node->pdo = nullptr;
}

// REMOVE to the stack; the function driver deletes its device objects, the
// bus driver its PDO when the device is gone.
void sendRemove(DevNode* node) {
    for (DevNode* c : std::vector<DevNode*>(node->children))
        if (!c->gone) sendRemove(c);
    if (node->pdo) sendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    forget(node);
}

// Identifies the device, lets the resolver pick a driver, then calls AddDevice and sends START.
// Without a driver, or if AddDevice fails, the node stays Enumerated; `startStatus` tells the two
// apart, because only the failure changes it.
void enumerate(DevNode* node) {
    queryIdentity(node);
    queryCapabilities(node);
    PnpState& p = P();
    PDRIVER_OBJECT driver = p.resolver ? p.resolver(node->pdo, node->hardwareIds) : nullptr;
    if (!driver || !driver->DriverExtension || !driver->DriverExtension->AddDevice) {
        node->state = DevNodeState::Enumerated;
        return;
    }
    NTSTATUS s = driver->DriverExtension->AddDevice(driver, node->pdo);
    if (!NT_SUCCESS(s)) {
        DbgPrint("PnP: AddDevice failed %08X\n", static_cast<ULONG>(s));
        node->startStatus = s;
        node->state = DevNodeState::Enumerated;
        return;
    }
    node->state = DevNodeState::Added;
    s = sendPnp(node, IRP_MN_START_DEVICE, nullptr, nullptr);
    node->startStatus = s;
    if (!NT_SUCCESS(s)) {
        DbgPrint("PnP: START failed %08X, removing the device\n", static_cast<ULONG>(s));
        node->state = DevNodeState::StartFailed;
        // Lets the drivers undo AddDevice. The node is not forgotten: it stays in the tree as
        // StartFailed with its device still referenced.
        sendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
        return;
    }
    node->state = DevNodeState::Started;
    // Asked again because a started driver may answer differently from the bare bus device.
    queryCapabilities(node);
    queryBusRelations(node);
}

bool stackHasOpenFiles(DevNode* node) {
    if (!node->pdo) return false;
    for (PDEVICE_OBJECT d = node->pdo; d; d = d->AttachedDevice)
        if (ioOpenFileCount(d) > 0) return true;
    return false;
}

// Called after a surprise removal and again whenever a file on the stack closes. It does nothing
// until the last condition is met, then sends REMOVE and tries the parent, which may have been
// waiting for just this child.
void tryFinishRemove(DevNode* node) {
    if (node->gone || node->state != DevNodeState::SurpriseRemoved) return;
    for (DevNode* c : node->children)
        if (!c->gone) return;
    if (stackHasOpenFiles(node)) return;
    sendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    forget(node);
    if (node->parent) tryFinishRemove(node->parent);
}

void surpriseRemove(DevNode* node) {
    for (DevNode* c : std::vector<DevNode*>(node->children))
        if (!c->gone) surpriseRemove(c);
    if (node->state == DevNodeState::Started || node->state == DevNodeState::Stopped) {
        sendPnp(node, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
        node->state = DevNodeState::SurpriseRemoved;
        tryFinishRemove(node);
    } else if (node->state == DevNodeState::Added) {
        sendRemove(node);
    } else {
        // Never started (no driver, or a failed start already removed the
        // function driver): REMOVE goes to what is left of the stack.
        for (DevNode* c : node->children)
            if (!c->gone) sendRemove(c);
        if (node->pdo) sendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
        forget(node);
    }
}

// QUERY_REMOVE over the subtree, children first; on a refusal CANCEL_REMOVE
// to those that agreed.
NTSTATUS queryRemove(DevNode* node, std::vector<DevNode*>& agreed) {
    for (DevNode* c : node->children) {
        if (c->gone) continue;
        NTSTATUS s = queryRemove(c, agreed);
        if (!NT_SUCCESS(s)) return s;
    }
    if (node->state != DevNodeState::Started) return STATUS_SUCCESS;
    NTSTATUS s = sendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr);
    if (!NT_SUCCESS(s)) return s;
    agreed.push_back(node);
    return STATUS_SUCCESS;
}

// Accepts any device of a stack, because the node hangs on the bottom one. Null if there is no
// node.
DevNode* nodeOfDevice(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT bottom = ioStackBottom(device);
    if (!bottom || !bottom->Impl) return nullptr;
    return static_cast<DevNode*>(bottom->Impl->devnode);
}

}  // namespace

const char* devNodeStateName(DevNodeState state) {
    switch (state) {
    case DevNodeState::Enumerated: return "enumerated";
    case DevNodeState::Added: return "added";
    case DevNodeState::Started: return "started";
    case DevNodeState::StartFailed: return "start failed";
    case DevNodeState::Stopped: return "stopped";
    case DevNodeState::SurpriseRemoved: return "surprise-removed";
    case DevNodeState::Removed: return "removed";
    }
    return "?";
}

// A second call while running has no effect, and its resolver is dropped. The events are set up
// before the thread exists because the thread waits on `work` at once; `idle` starts set, so
// pnpSettle returns immediately if nothing was posted.
void pnpStart(DriverResolver resolver) {
    PnpState& p = P();
    if (p.running) return;
    p.resolver = std::move(resolver);
    KeInitializeEvent(&p.work, SynchronizationEvent, FALSE);
    KeInitializeEvent(&p.idle, NotificationEvent, TRUE);
    p.stop = false;
    NTSTATUS s = PsCreateSystemThread(&p.thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, pnpThread, nullptr);
    if (!NT_SUCCESS(s)) {
        DbgPrint("ALERT the PnP manager has no thread (%08X)\n", static_cast<ULONG>(s));
        return;
    }
    p.running = true;
    ioSetFileClosedListener([](PDEVICE_OBJECT device) {
        // Posted rather than handled in place, so that the node tree is walked on the PnP thread.
        // `device` is only compared, not dereferenced.
        post([device] {
            // The device may be freed by now; find its node by walking ours.
            for (DevNode* n : P().nodes) {
                if (n->gone || !n->pdo) continue;
                for (PDEVICE_OBJECT d = n->pdo; d; d = d->AttachedDevice)
                    if (d == device) {
                        tryFinishRemove(n);
                        return;
                    }
            }
        });
    });
}

void pnpStop() {
    PnpState& p = P();
    if (!p.running) return;
    // Detached first, so that files closing during shutdown post nothing new.
    ioSetFileClosedListener(nullptr);
    {
        std::lock_guard<std::mutex> g(p.lock);
        p.stop = true;
    }
    KeSetEvent(&p.work, 0, FALSE);
    joinSystemThread(&p.thread);
    p.running = false;
    // Nodes still present lose their device reference but get no REMOVE request. After this loop
    // every DevNode pointer a caller kept is dangling.
    for (DevNode* n : p.nodes) {
        if (!n->gone && n->pdo) {
            DbgPrint("ALERT PnP manager stopped with a device node still present\n");
            forget(n);
        }
        delete n;
    }
    p.nodes.clear();
    p.roots.clear();
    p.resolver = nullptr;
}

// Returns a node even if no driver was found or the start failed; pnpState and pnpStartStatus tell
// the outcome.
DevNode* pnpDeviceArrived(PDEVICE_OBJECT pdo) {
    DevNode* node = nullptr;
    runAndWait([&] {
        node = newNode(pdo, nullptr);
        enumerate(node);
    });
    return node;
}

// May return before the node is gone: with a file still open it stays SurpriseRemoved until the
// close arrives.
void pnpDeviceGone(DevNode* node) {
    runAndWait([&] {
        if (!node->gone) surpriseRemove(node);
    });
}

NTSTATUS pnpRemoveDevice(DevNode* node) {
    NTSTATUS result = STATUS_SUCCESS;
    runAndWait([&] {
        if (node->gone) return;
        std::vector<DevNode*> agreed;
        result = queryRemove(node, agreed);
        if (!NT_SUCCESS(result)) {
            // Children agreed before their parents, so going backwards cancels the parents first.
            // Nothing has been removed at this point, and the caller gets the refusal's status.
            for (auto it = agreed.rbegin(); it != agreed.rend(); ++it)
                sendPnp(*it, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
            return;
        }
        sendRemove(node);
    });
    return result;
}

// Only a started node can be stopped. With `restart` the result is that of the new START, which is
// also kept as `startStatus`.
NTSTATUS pnpStopDevice(DevNode* node, bool restart) {
    NTSTATUS result = STATUS_SUCCESS;
    runAndWait([&] {
        if (node->gone || node->state != DevNodeState::Started) {
            result = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        result = sendPnp(node, IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr);
        if (!NT_SUCCESS(result)) {
            sendPnp(node, IRP_MN_CANCEL_STOP_DEVICE, nullptr, nullptr);
            return;
        }
        result = sendPnp(node, IRP_MN_STOP_DEVICE, nullptr, nullptr);
        node->state = DevNodeState::Stopped;
        if (restart && NT_SUCCESS(result)) {
            result = sendPnp(node, IRP_MN_START_DEVICE, nullptr, nullptr);
            node->startStatus = result;
            node->state = NT_SUCCESS(result) ? DevNodeState::Started : DevNodeState::StartFailed;
        }
    });
    return result;
}

void pnpRefreshRelations(DevNode* node) {
    runAndWait([&] {
        if (!node->gone) queryBusRelations(node);
    });
}

NTSTATUS pnpSendIrp(DevNode* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& prepare,
                    ULONG_PTR* information) {
    NTSTATUS result = STATUS_NO_SUCH_DEVICE;
    runAndWait([&] {
        if (node->gone || !node->pdo) return;
        result = sendPnp(node, minor, prepare, information);
        // After a REMOVE the node no longer has a usable stack, so it is retired here. Other minor
        // codes leave the node's state as it was, even START or STOP.
        if (minor == IRP_MN_REMOVE_DEVICE) forget(node);
    });
    return result;
}

void pnpSettle() {
    PnpState& p = P();
    if (!p.running) return;
    // Returns once the queue is empty and the last action has finished, including actions posted
    // by other actions. Like runAndWait, it must not be called on the PnP thread.
    KeWaitForSingleObject(&p.idle, Executive, KernelMode, FALSE, nullptr);
}

DevNodeState pnpState(const DevNode* node) { return node->state; }
PDEVICE_OBJECT pnpTop(const DevNode* node) { return node->pdo ? ioStackTop(node->pdo) : nullptr; }
std::vector<DevNode*> pnpChildren(const DevNode* node) { return node->children; }
std::vector<std::u16string> pnpHardwareIds(const DevNode* node) { return node->hardwareIds; }
NTSTATUS pnpStartStatus(const DevNode* node) { return node->startStatus; }
bool pnpIsGone(const DevNode* node) { return node->gone; }
uint32_t pnpDevInst(const DevNode* node) { return node->devInst; }
DevNode* pnpNodeOf(PDEVICE_OBJECT device) { return nodeOfDevice(device); }

}  // namespace plat

void IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
    if (type != BusRelations) return;
    plat::DevNode* node = plat::nodeOfDevice(pdo);
    if (!node) {
        DbgPrint("ALERT IoInvalidateDeviceRelations: %p belongs to no device node\n", static_cast<void*>(pdo));
        return;
    }
    // Queued without waiting, so a driver may call this while handling a request on the PnP
    // thread. The node can be removed before the action runs, hence the test inside it.
    plat::post([node] {
        if (!node->gone) plat::queryBusRelations(node);
    });
}
