// The USBD library routines a function driver links: descriptor parsing and
// the configuration request.
#include <cstring>

#include "platform/usb/usb.h"

namespace {
// Walks the descriptors of a USB configuration and builds the request that selects it.
// USBD_ParseDescriptors is the plain walk by type; USBD_ParseConfigurationDescriptorEx repeats it
// to find an interface that fits the caller's criteria. The interfaces found go into a list, from
// which USBD_CreateConfigurationRequestEx sizes, allocates and fills one URB. The two
// configuration routines take their limits from bounds.
constexpr ULONG kUrbTag = 0x20627255;  // "Urb "

// The bytes of the configuration that may be walked: its wTotalLength.
bool bounds(USB_CONFIGURATION_DESCRIPTOR* c, const uint8_t** begin, const uint8_t** end) {
    // A total shorter than the configuration descriptor itself is refused, and begin and end are
    // then left unset. The total is taken as given, so the caller's block must hold that many
    // bytes.
    if (!c || c->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return false;
    *begin = reinterpret_cast<const uint8_t*>(c);
    *end = *begin + c->wTotalLength;
    return true;
}
}  // namespace

USB_COMMON_DESCRIPTOR* USBD_ParseDescriptors(PVOID buffer, ULONG length, PVOID start, LONG descriptorType) {
    auto* begin = static_cast<uint8_t*>(buffer);
    uint8_t* end = begin + length;
    auto* p = static_cast<uint8_t*>(start);
    // The walk may begin at any descriptor inside the block, but not at its end.
    if (!buffer || p < begin || p >= end) return nullptr;
    while (p + 2 <= end) {
        auto* d = reinterpret_cast<USB_COMMON_DESCRIPTOR*>(p);
        // A length below 2 cannot cover the length and type bytes, and 0 would keep the loop in
        // place forever.
        if (d->bLength < 2 || p + d->bLength > end) return nullptr;
        // The descriptor at start can itself match. With lengths 9, 9 and 7, a search from offset
        // 0 for the second one's type returns offset 9.
        if (d->bDescriptorType == descriptorType) return d;
        p += d->bLength;
    }
    return nullptr;
}

USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                                              PVOID start, LONG interfaceNumber, LONG alternateSetting,
                                                              LONG interfaceClass, LONG interfaceSubClass,
                                                              LONG interfaceProtocol) {
    const uint8_t *begin, *end;
    if (!bounds(configuration, &begin, &end)) return nullptr;
    PVOID at = start ? start : configuration;
    for (;;) {
        auto* d = USBD_ParseDescriptors(configuration, configuration->wTotalLength, at, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (!d) return nullptr;
        auto* i = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(d);
        // A criterion of -1 matches anything. A descriptor too short for the interface fields is
        // passed over before they are read.
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            (interfaceNumber == -1 || i->bInterfaceNumber == interfaceNumber) &&
            (alternateSetting == -1 || i->bAlternateSetting == alternateSetting) &&
            (interfaceClass == -1 || i->bInterfaceClass == interfaceClass) &&
            (interfaceSubClass == -1 || i->bInterfaceSubClass == interfaceSubClass) &&
            (interfaceProtocol == -1 || i->bInterfaceProtocol == interfaceProtocol))
            return i;
        // Resume behind the rejected descriptor, since searching from it again would return it
        // again.
        at = reinterpret_cast<uint8_t*>(d) + d->bLength;
        if (static_cast<const uint8_t*>(at) >= end) return nullptr;
    }
}

PURB USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                       PUSBD_INTERFACE_LIST_ENTRY list) {
    const uint8_t *begin, *end;
    if (!bounds(configuration, &begin, &end) || !list) return nullptr;
    // The structure already contains one interface record; it is taken off because the loop adds
    // the size of each listed one.
    size_t size = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    for (PUSBD_INTERFACE_LIST_ENTRY e = list; e->InterfaceDescriptor; ++e) {
        auto* d = reinterpret_cast<const uint8_t*>(e->InterfaceDescriptor);
        // Each entry must point into this configuration. This is checked before its endpoint count
        // is read.
        if (d < begin || d + sizeof(USB_INTERFACE_DESCRIPTOR) > end) return nullptr;
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    }
    // The URB header keeps its length in a USHORT, so a larger size would be cut.
    if (size > 0xFFFF) return nullptr;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUrbTag));
    if (!urb) return nullptr;
    memset(urb, 0, size);
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY e = list; e->InterfaceDescriptor; ++e) {
        USB_INTERFACE_DESCRIPTOR* d = e->InterfaceDescriptor;
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG p = 0; p < d->bNumEndpoints; ++p) info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // The caller's list entry points into the URB, so it is good only as long as the URB is.
        e->Interface = info;
        // Records lie back to back and vary in size with their pipes, so the step is the record's
        // own Length and not an array index.
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(info) + info->Length);
    }
    return urb;
}
