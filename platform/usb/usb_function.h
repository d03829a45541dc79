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

// One isochronous IN packet as the device sends it.
struct IsoPacketResult {
    ULONG length = 0;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

// What the device answers to one poll of an interrupt IN endpoint: nothing
// yet (a NAK, polled again at the endpoint's interval), or a packet.
struct InterruptInResult {
    bool nak = true;
    ULONG length = 0;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

// What the device makes of a whole isochronous transfer, asked when the
// stack accepts it.
struct IsoTransferPlan {
    USBD_STATUS failAll = USBD_STATUS_SUCCESS;  // an error fails every packet with it
    int64_t extraDelay = 0;                     // 100 ns units added to its completion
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

    // Isochronous packets, on the bus thread at DISPATCH_LEVEL under the bus
    // lock, one call per packet at its (micro)frame: they must not call into
    // the bus. `frame` is the bus frame number, `microframe` 0 to 7 at high
    // speed. An endpoint the device does not stream on takes nothing and
    // sends nothing.
    virtual IsoTransferPlan isoTransferStarts(uint8_t /*endpoint*/, ULONG /*startFrame*/, ULONG /*packets*/) {
        return {};
    }
    // An OUT packet: the device takes the bytes as they are now.
    virtual USBD_STATUS isoOut(uint8_t /*endpoint*/, ULONG /*frame*/, unsigned /*microframe*/,
                               const uint8_t* /*data*/, ULONG /*length*/) {
        return USBD_STATUS_SUCCESS;
    }
    // An IN packet: the device writes up to `room` bytes (more is babble).
    virtual IsoPacketResult isoIn(uint8_t /*endpoint*/, ULONG /*frame*/, unsigned /*microframe*/, uint8_t* /*data*/,
                                  ULONG /*room*/) {
        return {};
    }
    // One poll of an interrupt IN endpoint, on the bus thread at
    // DISPATCH_LEVEL without the bus lock: the device writes up to `room`
    // bytes (more is babble) or NAKs.
    virtual InterruptInResult interruptIn(uint8_t /*endpoint*/, uint8_t* /*data*/, ULONG /*room*/) { return {}; }
};

}  // namespace plat::usb
