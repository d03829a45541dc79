// The identity of a USB device: vendor id, product id and release (bcdDevice).
// Built on the stack for each product question; every product rule of the
// driver, the ASIO library and the control panel starts from one.
#pragma once

#include <cstdint>

#include "common/product_catalogue.h"

struct RKDeviceId {
    uint16_t mVendorId;
    uint16_t mProductId;
    uint16_t mRelease;

    void set(uint16_t vendorId, uint16_t productId, uint16_t release) {
        mVendorId = vendorId;
        mProductId = productId;
        mRelease = release;
    }
    // Vendor and product equal; the release is not compared.
    bool matches(uint16_t vendorId, uint16_t productId) const {
        return mVendorId == vendorId && mProductId == productId;
    }
    // Vendor and product equal, and the release too unless kAnyRelease is given.
    bool isDevice(uint16_t vendorId, uint16_t productId, uint16_t release = kAnyRelease) const {
        return matches(vendorId, productId) && (release == kAnyRelease || mRelease == release);
    }
    // The catalogue name covers this device: its vendor, its product (or any
    // product of the vendor for a range key) and its release when it names one.
    bool is(const ProductKey& key) const {
        return mVendorId == key.vendorId && (key.anyProduct || mProductId == key.productId) &&
               (key.release == kAnyRelease || mRelease == key.release);
    }
};
static_assert(sizeof(RKDeviceId) == 6);
