// The hub node requests of the USB stack as user mode sends them to a hub's
// GUID_DEVINTERFACE_USB_HUB interface: their control codes and records.
// Plain declarations, for the hub of the USB substitute and its callers.
#pragma once

#include <cstddef>

#include "platform/kernel/nt.h"

// The hub node requests (METHOD_BUFFERED, FILE_DEVICE_USB).
constexpr ULONG IOCTL_USB_GET_NODE_INFORMATION = 0x220408;
constexpr ULONG IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION = 0x220410;

#pragma pack(push, 1)
struct USB_HUB_DESCRIPTOR {
    UCHAR bDescriptorLength;
    UCHAR bDescriptorType;
    UCHAR bNumberOfPorts;
    USHORT wHubCharacteristics;
    UCHAR bPowerOnToPowerGood;
    UCHAR bHubControlCurrent;
    UCHAR bRemoveAndPowerMask[64];
};
struct USB_HUB_INFORMATION {
    USB_HUB_DESCRIPTOR HubDescriptor;
    BOOLEAN HubIsBusPowered;
};
struct USB_MI_PARENT_INFORMATION {
    ULONG NumberOfInterfaces;
};
enum USB_HUB_NODE : int32_t { UsbHub = 0, UsbMIParent = 1 };
struct USB_NODE_INFORMATION {
    USB_HUB_NODE NodeType;
    union {
        USB_HUB_INFORMATION HubInformation;
        USB_MI_PARENT_INFORMATION MiParentInformation;
    } u;
};
struct USB_DESCRIPTOR_REQUEST {
    ULONG ConnectionIndex;
    struct {
        UCHAR bmRequest;
        UCHAR bRequest;
        USHORT wValue;
        USHORT wIndex;
        USHORT wLength;
    } SetupPacket;
    UCHAR Data[1];  // wLength bytes
};
#pragma pack(pop)
static_assert(sizeof(USB_HUB_DESCRIPTOR) == 71);
static_assert(sizeof(USB_NODE_INFORMATION) == 76);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, Data) == 12);

// {F18A0E88-C30C-11D0-8815-00A0C906BED8}
inline constexpr GUID GUID_DEVINTERFACE_USB_HUB = {
    0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};

