/*
 * Turns a catalogue name into a simulated device: the product's identity and descriptors go into
 * the device object, its vendor alternate settings then get their frame sizes, and firmware that
 * has channels gets a handler for one vendor request. An unknown name gives null before anything
 * is built.
 */
#include "sim/default_interface.h"

#include <cstring>

#include "platform/usb/usb_spec.h"
#include "sim/products.h"

namespace sim {

namespace {
constexpr uint8_t kFirmwareInfoRequest = 0x56;
constexpr ULONG kFirmwareChannelRecordBytes = 5;
}  // namespace

std::shared_ptr<SimInterface> makeProductInterface(std::string_view name, bool highSpeed) {
    SimProduct p;
    if (!makeSimProduct(name, highSpeed, p)) return nullptr;
    auto device = std::make_shared<SimInterface>(std::move(p.identity), std::move(p.descriptors));
    // Still valid after the moves above, which took only the identity and the descriptors out of
    // p.
    for (const VendorAlternateFrame& f : p.vendorFrames)
        device->iso().setAlternateFrame(f.interfaceNumber, f.alternate, f.channels, f.subframeBytes);
    if (p.firmware.inChannels || p.firmware.outChannels) {
        // Copied out of p, because the handler captures it by value and outlives this function's
        // locals.
        const FirmwareChannels firmware = p.firmware;
        // The firmware's information request, asked for its 5-byte channel
        // record: bytes 3 and 4 are the output and input pairs. Its other
        // records (version, name) are not given here and stall.
        device->setClassVendorHandler([firmware](const USB_SETUP_PACKET& s, uint8_t* data, ULONG length) {
            const bool channelRecord = s.bmRequestType == (USB_DIR_IN | USB_TYPE_VENDOR) &&
                                       s.bRequest == kFirmwareInfoRequest && s.wValue == 0 && s.wIndex == 0 &&
                                       length == kFirmwareChannelRecordBytes && data;
            if (!channelRecord) return plat::usb::ControlResult{USBD_STATUS_HALTED, 0, false};
            memset(data, 0, length);
            // Pairs, not channels: 8 outputs give 4, and an odd count is rounded down, 5 giving 2.
            data[3] = static_cast<uint8_t>(firmware.outChannels / 2);
            data[4] = static_cast<uint8_t>(firmware.inChannels / 2);
            return plat::usb::ControlResult{USBD_STATUS_SUCCESS, length, false};
        });
    }
    return device;
}

std::shared_ptr<SimInterface> makeDefaultInterface(bool highSpeed) {
    return makeProductInterface(kDefaultProduct, highSpeed);
}

}  // namespace sim
