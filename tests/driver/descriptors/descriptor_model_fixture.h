// Parses descriptor sets into the model and checks, when the test ends, that
// deleting the model gave every pool allocation back.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "driver/descriptors/usb_configuration.h"
#include "tests/support/platform_checks.h"
#include "platform/kernel/pool.h"

struct DescriptorModelTest : ::testing::Test {
    void SetUp() override { mPoolAtStart = plat::poolOutstanding(); }
    void TearDown() override {
        for (USBConfiguration* c : mConfigurations) delete c;
        mConfigurations.clear();
        EXPECT_EQ(plat::poolOutstanding(), mPoolAtStart) << plat::poolReport();
        testing_support::expectNoViolation();
    }

    // The parsed configuration, or null when the parse failed. The bytes
    // stay alive for the reader position checks.
    USBConfiguration* parse(const std::vector<uint8_t>& bytes, RKDeviceId id = {0x1234, 0x5678, 0x0100}) {
        mBytes.push_back(bytes);
        const std::vector<uint8_t>& kept = mBytes.back();
        mReader.reset(kept.data(), static_cast<uint32_t>(kept.size()));
        auto* configuration = new USBConfiguration;
        if (!configuration->parse(mReader, id)) {
            delete configuration;
            return nullptr;
        }
        mConfigurations.push_back(configuration);
        return configuration;
    }

    DescriptorReader mReader;
    std::deque<std::vector<uint8_t>> mBytes;
    std::vector<USBConfiguration*> mConfigurations;
    size_t mPoolAtStart = 0;
};
