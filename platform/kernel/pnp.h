// The Plug and Play manager of the kernel substitute. It keeps one node per
// device stack, sends AddDevice and the Plug and Play requests in Windows'
// order from its own thread, builds child stacks from bus relations and binds
// their drivers by hardware id. Tests can also send a request straight to a
// stack.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/io.h"

namespace plat {

struct DevNode;

enum class DevNodeState {
    Enumerated,       // known, no function driver yet (or none found)
    Added,            // AddDevice succeeded
    Started,
    StartFailed,      // START failed; the stack was removed
    Stopped,
    SurpriseRemoved,  // waiting for the last close before REMOVE
    Removed,
};
const char* devNodeStateName(DevNodeState state);

// Chooses the function driver for a new node from its PDO and hardware ids;
// null leaves the node without a driver.
using DriverResolver =
    std::function<PDRIVER_OBJECT(PDEVICE_OBJECT pdo, const std::vector<std::u16string>& hardwareIds)>;

void pnpStart(DriverResolver resolver);
void pnpStop();

// The bus reports a new device: a node is made for the PDO, its driver
// added and started, its capabilities and bus relations queried. Waits until
// that is done and returns the node (also when the start failed).
DevNode* pnpDeviceArrived(PDEVICE_OBJECT pdo);
// The device left without warning: SURPRISE_REMOVAL to the children and the
// device now, REMOVE once the last file on each stack is closed. Waits for
// the surprise removal, not for the REMOVE.
void pnpDeviceGone(DevNode* node);
// Orderly removal: QUERY_REMOVE (children first), then REMOVE, or
// CANCEL_REMOVE when one refuses. Returns the refusing status or success.
NTSTATUS pnpRemoveDevice(DevNode* node);
// QUERY_STOP, then STOP and a new START, or CANCEL_STOP when refused.
NTSTATUS pnpStopDevice(DevNode* node, bool restart = true);
// Queries bus relations now and waits (IoInvalidateDeviceRelations queues it).
void pnpRefreshRelations(DevNode* node);
// Sends one Plug and Play request to the top of the node's stack and waits.
NTSTATUS pnpSendIrp(DevNode* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& prepare,
                    ULONG_PTR* information = nullptr);
// Waits until the PnP thread has nothing queued.
void pnpSettle();

DevNodeState pnpState(const DevNode* node);
PDEVICE_OBJECT pnpTop(const DevNode* node);  // null once removed
std::vector<DevNode*> pnpChildren(const DevNode* node);
std::vector<std::u16string> pnpHardwareIds(const DevNode* node);
NTSTATUS pnpStartStatus(const DevNode* node);
// Whether the node has been removed and forgotten by the PnP manager; its
// record stays valid for these queries until pnpStop.
bool pnpIsGone(const DevNode* node);
// The node's device instance number: the lowest that no live node held when
// it was made (a gone node's number is given again).
uint32_t pnpDevInst(const DevNode* node);
// The node of a device object's stack, or null.
DevNode* pnpNodeOf(PDEVICE_OBJECT device);

}  // namespace plat
