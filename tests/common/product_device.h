// The capability record of a device of a catalogue product, as it reports
// itself (the product's default release), at high speed unless asked
// otherwise.
#pragma once

#include "common/device_specific.h"
#include "common/product_catalogue.h"

inline DeviceSpecific deviceSpecificOf(const ProductKey& product, bool highSpeed = true) {
    DeviceSpecific d;
    d.initDevSpec(product.vendorId, product.productId, defaultRelease(product));
    if (highSpeed) d.setHighSpeed();
    return d;
}
