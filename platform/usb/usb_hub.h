// The hubs of the simulated bus: the root hub every bus has and the hubs
// plugged into a hub's port, each a device object of the hub driver with an
// enabled GUID_DEVINTERFACE_USB_HUB interface that answers the hub node
// requests, and the configuration manager's view of the tree they make
// (device instance ids and parents). Hubs are made and freed by the bus
// (busStart, busPlugHub, busStop) at PASSIVE_LEVEL; the queries take the
// bus lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel/io.h"
#include "platform/usb/usbioctl.h"

namespace plat::usb {

struct Hub;
struct Port;

// The root hub: a USB 2.0 hub of the host controller; busPlug plugs into it.
Hub* busRootHub();
// Plugs a hub with these ids, bcdUSB (0x0200, 0x0110) and ports into the
// next free port of `parent`.
Hub* busPlugHub(Hub* parent, uint16_t bcdUsb, uint16_t vendorId, uint16_t productId, int ports);
uint32_t busHubDevInst(const Hub* hub);

// The configuration manager's view of the USB tree: the device instance
// id and the parent of a device instance that is a hub, the host controller
// or a device plugged into a hub's port. False for any other.
bool busDeviceInstanceId(uint32_t devInst, std::u16string* id);
bool busDeviceParent(uint32_t devInst, uint32_t* parent);
// The device instance of a hub's device object, or 0 when it is none.
uint32_t busHubDevInstOf(PDEVICE_OBJECT device);

}  // namespace plat::usb
