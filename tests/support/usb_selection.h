// Selecting a simulated interface's streaming alternates straight at its
// PDO, as a function driver would: the URB and a walk over its interfaces.
#pragma once

#include <functional>
#include <vector>

#include "platform/usb/usb.h"
#include "sim/sim_interface.h"

namespace testing_support {

// SELECT_CONFIGURATION of the device's first configuration with alternate 1
// of every interface that has one (else 0), over the copy of its
// descriptors left in `config`; from pool, freed by the caller.
inline PURB streamingSelection(const sim::SimInterface& device, std::vector<uint8_t>& config) {
    config = device.descriptors().configurations.at(0);
    auto* cd = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (uint8_t i = 0; i < cd->bNumInterfaces; ++i) {
        USB_INTERFACE_DESCRIPTOR* d = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 1, -1, -1, -1);
        if (!d) d = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1);
        if (d) list.push_back({d, nullptr});
    }
    list.push_back({nullptr, nullptr});
    return USBD_CreateConfigurationRequestEx(cd, list.data());
}

// Each interface entry of a select-configuration URB, in order.
inline void forEachSelectedInterface(PURB urb, const std::function<void(USBD_INTERFACE_INFORMATION&)>& visit) {
    auto* base = reinterpret_cast<uint8_t*>(urb);
    size_t at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    while (at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= urb->UrbHeader.Length) {
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + at);
        if (!info->Length) break;
        visit(*info);
        at += info->Length;
    }
}

}  // namespace testing_support
