// The hub probe of the ASIO library in a real user process over the
// machine's device tree: the device on the root hub, behind a USB 2.0 hub
// and behind a USB 1.1 hub, and the configuration manager and hub node
// requests it rests on.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/product_catalogue.h"
#include "platform/usb/usb_hub.h"
#include "sim/default_interface.h"
#include "tests/support/plugged_machine.h"
#include "tests/support/user_process.h"

namespace {

using testing_support::UserProcess;

struct HubProbeTest : testing_support::PluggedMachine {
    void plugDefault(plat::usb::Hub* hub) { plug(sim::makeDefaultInterface(), hub); }
    std::unique_ptr<UserProcess> run(std::vector<std::string> args) {
        auto p = std::make_unique<UserProcess>(socket, args);
        p->wait();
        return p;
    }
};

struct Topology {
    const char* what;
    // Hubs between the root hub and the device, nearest the root first.
    std::vector<uint16_t> hubVersions;
    std::vector<std::string> ids;  // the walk's instance ids above the device
    const char* behind;
    const char* hubs;
};

const char* kRoot = "USB\\ROOT_HUB20\\4&1A2B3C4D&0";
const char* kController = "PCI\\CC_0C0320\\3&2411E6FE&0&D0";
const char* kFirstHub = "USB\\VID_0424&PID_2514\\5&10001&0&1";
const char* kSecondHub = "USB\\VID_0424&PID_2514\\5&10002&0&1";

const Topology kTopologies[] = {
    {"OnTheRootHub", {}, {kRoot, kController}, "0", "0"},
    {"BehindAUsb2Hub", {0x0200}, {kFirstHub, kRoot, kController}, "1", "1"},
    {"BehindAUsb11Hub", {0x0110}, {kFirstHub, kRoot, kController}, "0", "1"},
    {"BehindAUsb11HubOnAUsb2Hub", {0x0200, 0x0110}, {kSecondHub, kFirstHub, kRoot, kController}, "1", "2"},
};

struct HubTopologyTest : HubProbeTest, ::testing::WithParamInterface<Topology> {};

TEST_P(HubTopologyTest, TheProbeWalksToTheRootAndFindsTheHubs) {
    const Topology& c = GetParam();
    plat::usb::Hub* hub = plat::usb::busRootHub();
    for (uint16_t version : c.hubVersions) hub = plat::usb::busPlugHub(hub, version, 0x0424, 0x2514, 4);
    plugDefault(hub);
    char vendor[8], product[8];
    std::snprintf(vendor, sizeof vendor, "%04X", PROD_V24_P01.vendorId);
    std::snprintf(product, sizeof product, "%04X", PROD_V24_P01.productId);
    auto p = run({"hub-probe", vendor, product});
    EXPECT_EQ(p->value("device"), "found") << p->output();
    auto ids = p->values("id");
    ASSERT_EQ(ids.size(), c.ids.size() + 1) << p->output();
    EXPECT_EQ(ids.front().rfind(std::string("USB\\VID_") + vendor + "&PID_" + product + "\\", 0), 0u) << ids.front();
    EXPECT_EQ(std::vector<std::string>(ids.begin() + 1, ids.end()), c.ids);
    EXPECT_EQ(p->value("parent-end"), "13");  // CR_NO_SUCH_DEVNODE above the controller
    EXPECT_EQ(p->value("behind"), c.behind);
    EXPECT_EQ(p->value("hubs"), c.hubs);
}

INSTANTIATE_TEST_SUITE_P(Trees, HubTopologyTest, ::testing::ValuesIn(kTopologies),
                         [](const ::testing::TestParamInfo<Topology>& info) { return std::string(info.param.what); });

// The device's open runs the probe through the configuration manager it
// loads, and asks the driver for the extra latency only behind a hub.
TEST_F(HubProbeTest, OpenProbesThroughTheLoadedConfigurationManager) {
    plat::usb::Hub* hub = plat::usb::busPlugHub(plat::usb::busRootHub(), 0x0200, 0x0424, 0x2514, 4);
    plugDefault(plat::usb::busPlugHub(hub, 0x0200, 0x0424, 0x2515, 4));
    auto p = run({"asio-identity"});
    EXPECT_EQ(p->value("open"), "1") << p->output();
    EXPECT_EQ(p->value("hubs"), "1");
    // The driver's factor, in thousandths of the output frames.
    EXPECT_EQ(p->value("extra-latency-1000"), std::to_string(1000 * RKDevice::kExtraLatency / 1000));
}

TEST_F(HubProbeTest, ConfigurationManagerAndNodeRequestsRefuseWhatTheyCannotAnswer) {
    plugDefault(nullptr);
    auto p = run({"hub-requests"});
    const UserProcess& q = *p;
    struct Expected {
        const char* key;
        const char* value;
    } cases[] = {
        {"cm-null-buffer", "3"},     // CR_INVALID_POINTER
        {"cm-small", "26"},          // CR_BUFFER_SMALL
        {"cm-unknown", "13"},        // CR_NO_SUCH_DEVNODE
        {"cm-null-parent", "3"},
        {"cm-unknown-parent", "13"},
        {"open", "1"},
        {"ports", "8"},
        {"node-short", "0 122"},     // ERROR_INSUFFICIENT_BUFFER
        // success, error, bytes, then the answer's bLength and bDeviceClass
        {"port-0", "0 1167 0 0 0"},  // ERROR_DEVICE_NOT_CONNECTED
        {"port-1", "1 0 30 18 0"},
        {"port-9", "0 1167 0 0 0"},
        {"config", "0 1 0 0 0"},    // ERROR_INVALID_FUNCTION: only device descriptors
        {"short-out", "1 0 20 18 0"},
        {"head-only", "0 122 0 0 0"},
    };
    for (const Expected& c : cases) EXPECT_EQ(q.value(c.key), c.value) << c.key << "\n" << q.output();
}

}  // namespace
