// What the USB stack substitute asks of a device plugged into one of its
// ports. The simulated interfaces implement it; the stack carries requests to
// it as the real stack carries them to the wire.
#pragma once

#include <cstdint>

#include "platform/usb/usb.h"

namespace plat::usb {

struct ControlResult {
    USBD_STATUS status = USBD_STATUS_SUCCESS;  // the URB status the host controller reports
    ULONG length = 0;                           // bytes moved in the data stage
    bool neverCompletes = false;                // the transfer stays pending until it is cancelled
};

class UsbFunction {
public:
    virtual ~UsbFunction() = default;
    virtual uint16_t vendorId() const = 0;
    virtual uint16_t productId() const = 0;
    virtual uint16_t release() const = 0;
    virtual bool highSpeed() const = 0;
    virtual const char* name() const = 0;
    // A control transfer on the default pipe, run on the bus thread at the
    // transfer's frame. For a device-to-host request `data` has room for
    // `length` bytes (at most wLength); for host-to-device it holds them.
    virtual ControlResult control(const USB_SETUP_PACKET& setup, uint8_t* data, ULONG length) = 0;
    // The port was reset (RESET_PORT, CYCLE_PORT): back to the default state.
    virtual void portReset() {}
};

}  // namespace plat::usb
