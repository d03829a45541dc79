// A device object fed the descriptors of a simulated product, as device
// start feeds them (device descriptor, high speed, each configuration, the
// end of intake), on a booted kernel without a USB stack. The pool balance
// is checked when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/platform_checks.h"
#include "common/product_catalogue.h"
#include "driver/device/rk_device.h"
#include "driver/descriptors/usb_configuration.h"
#include "driver/frame/driver_entry.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry_store.h"
#include "sim/descriptor_set.h"
#include "sim/products.h"

struct RKDeviceTest : ::testing::Test {
    void SetUp() override {
        plat::kernelBoot(plat::ClockMode::Virtual, true);
        plat::registry().reset();
        plat::registry().createKeyPath(kParametersKeyPath);
        plat::debugSink().clear();
        poolBefore = plat::poolOutstanding();
    }
    void TearDown() override {
        delete device;
        device = nullptr;
        EXPECT_EQ(plat::poolOutstanding(), poolBefore) << plat::poolReport();
        testing_support::expectNoViolation();
        plat::kernelShutdown();
    }

    // The device object after intake of the set; `prepare` runs after the
    // device descriptor (where a firmware scan would set channel counts).
    RKDevice* intake(const sim::DescriptorSet& set, bool highSpeed, void (*prepare)(RKDevice&) = nullptr) {
        delete device;
        device = new RKDevice(nullptr, nullptr, false);
        DescriptorReader reader(set.device.data(), static_cast<uint32_t>(set.device.size()));
        device->setDeviceDescriptor(reader);
        if (highSpeed) device->setUSB2Device();
        if (prepare) prepare(*device);
        for (const auto& configuration : set.configurations) {
            DescriptorReader r(configuration.data(), static_cast<uint32_t>(configuration.size()));
            device->addConfigurationDescriptor(r);
        }
        device->onDescriptorsRead();
        return device;
    }
    RKDevice* intake(const std::string& product, bool highSpeed, void (*prepare)(RKDevice&) = nullptr) {
        const CatalogueEntry* entry = findCatalogueEntry(product);
        EXPECT_NE(entry, nullptr) << product;
        if (!entry) return nullptr;
        return intake(sim::productDescriptorSet(*entry, highSpeed), highSpeed, prepare);
    }

    // A device descriptor of that product with `configurations` configurations.
    static std::vector<uint8_t> deviceDescriptor(const ProductKey& product, uint8_t configurations = 1) {
        const uint16_t release = defaultRelease(product);
        return {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                static_cast<uint8_t>(product.vendorId), static_cast<uint8_t>(product.vendorId >> 8),
                static_cast<uint8_t>(product.productId), static_cast<uint8_t>(product.productId >> 8),
                static_cast<uint8_t>(release), static_cast<uint8_t>(release >> 8), 1, 2, 3, configurations};
    }

    static bool logged(const std::string& fragment) { return plat::debugSink().contains(fragment); }

    RKDevice* device = nullptr;
    size_t poolBefore = 0;
};
