// The simulated products: for each catalogue name, the descriptor set that
// product presents at full and at high speed, so a machine can plug any
// product by name.
//
// A product's layout comes from its family, the way the driver treats it:
// class-compliant USB Audio 1.0 or 2.0 (with or without feedback, input- or
// output-only, with MIDI, HID or several configurations), the vendor bulk
// family with its keep-alive endpoint, the mixed isochronous-output and
// bulk-input family, isochronous input with bulk output, the firmware-protocol
// products with their auxiliary pipe pair, the two-interface vendor products
// with the pipe pair on a MIDI interface, and the products whose descriptors
// intake repairs. Every product has its own row, written from what the
// product is; nothing here asks the driver's tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/product_catalogue.h"
#include "sim/descriptor_set.h"
#include "sim/sim_interface.h"

namespace sim {

// Every catalogue product name, in catalogue order.
std::vector<std::string> catalogueProductNames();

// The audio frame of a vendor alternate setting that carries no format
// descriptors, as the product defines it.
struct VendorAlternateFrame {
    uint8_t interfaceNumber;
    uint8_t alternate;
    uint8_t channels;
    uint8_t subframeBytes;
};

// The channel pairs that the firmware's channel-count request reports;
// 0 and 0 for a product whose firmware does not answer it.
struct FirmwareChannels {
    uint8_t inChannels = 0;
    uint8_t outChannels = 0;
};

// What a simulated interface needs to present one product.
struct SimProduct {
    SimIdentity identity;
    DescriptorSet descriptors;
    std::vector<VendorAlternateFrame> vendorFrames;
    FirmwareChannels firmware;
};

// False, leaving `out` alone, for a name that is not in the catalogue.
bool makeSimProduct(std::string_view name, bool highSpeed, SimProduct& out);
// The descriptor set of a catalogue entry at that speed.
DescriptorSet productDescriptorSet(const CatalogueEntry& entry, bool highSpeed);

}  // namespace sim
