// The hub probe that RKWinDevice::open runs for a device: beginning at the
// device, it walks up the device tree with the configuration manager and,
// at each hub, looks on the hub's ports for a hub with the ids of the level
// below; a USB 2.0 hub found that way means the device is connected through
// such a hub below another hub. Free functions of the caller's thread; they
// open each hub only for the time of its probe.
#pragma once

#include <cstdint>

#include "platform/win32/cfgmgr32.h"

// The configuration manager's two routines, as the caller loaded them.
struct RKConfigManager {
    CM_Get_Device_IDA_Routine getDeviceId;
    CM_Get_Parent_Routine getParent;
};

// Walks from `devInst` to the root; `behindHub` is set when a USB 2.0 hub
// with the ids of the level below is found, `hubCount` counts the hubs with
// those ids. Nothing when the flag is already set.
void probeHubChain(const RKConfigManager& cm, DEVINST devInst, uint8_t* behindHub, uint16_t vendorId,
                   uint16_t productId, uint32_t* hubCount);
// The hubs of the device with that instance id (none for a device that is
// no hub): their ports 0 to N inclusive; the looked-for ids become the ids
// the hub's interface path names.
void probeHub(const char* instanceId, uint16_t* vendorId, uint16_t* productId, uint8_t* behindHub,
              uint32_t* hubCount);
// The hub's port count, 0 when the request fails.
uint32_t hubPortCount(HANDLE hub);
// Whether a USB 2.0 hub with the looked-for ids is plugged into `port`; such
// a hub of any USB version is counted.
bool hubPortHasHub(HANDLE hub, uint32_t port, uint16_t vendorId, uint16_t productId, uint32_t* hubCount);
