// The library's device manager in a real user process against the driver's
// devices on a machine with simulated interfaces: the remembered device,
// removals found by the rescan a broadcast starts, the window's records and
// requests, and the performance mode with and without a device.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/machine/machine_server.h"
#include "tests/support/driver_machine.h"
#include "tests/support/user_process.h"

namespace {

using testing_support::UserProcess;

struct Listed {
    std::string devInst, vendor, product, name;
};

struct RKDeviceManagerTest : testing_support::DriverMachine {
    std::vector<plat::usb::Port*> ports;

    void SetUp() override {
        bootServing(plat::ClockMode::Virtual);
        loadDriver();
    }
    void TearDown() override {
        EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
        for (auto* p : ports)
            if (p) machine->unplug(p);
        DriverMachine::TearDown();
    }
    plat::usb::Port* plug(const char* product) {
        plat::usb::Port* port = machine->plug(sim::makeProductInterface(product));
        EXPECT_EQ(plat::pnpState(plat::usb::busNode(port)), plat::DevNodeState::Started) << product;
        ports.push_back(port);
        return port;
    }
    void unplug(plat::usb::Port* port) {
        machine->unplug(port);
        for (auto*& p : ports)
            if (p == port) p = nullptr;
    }
    static std::string devInstOf(plat::usb::Port* port) {
        return std::to_string(plat::pnpDevInst(plat::usb::busNode(port)));
    }
    static std::vector<Listed> listed(const UserProcess& p) {
        std::vector<Listed> out;
        for (auto& line : p.values("device")) {
            std::istringstream in(line);
            Listed l;
            in >> l.devInst >> l.vendor >> l.product;
            std::getline(in >> std::ws, l.name);
            out.push_back(l);
        }
        return out;
    }
    // What a manager lists in a process of its own: the ids and names the
    // remembered values are made of.
    std::vector<Listed> listDevices() {
        UserProcess names(socket, {"manager-list"});
        names.wait();
        return listed(names);
    }
};

TEST_F(RKDeviceManagerTest, TheRememberedDeviceIsFoundByItsNodeOrElseByItsIdsAndName) {
    auto* x1 = plug("PROD_V24_P01");
    auto* x2 = plug("PROD_V24_P01");
    auto* y = plug("PROD_MORLA_P02");
    UserProcess first(socket, {"manager-list"});
    first.wait();
    auto devices = listed(first);
    ASSERT_EQ(devices.size(), 3u) << first.output();
    EXPECT_EQ(devices[0].devInst, devInstOf(x1));
    EXPECT_EQ(devices[1].devInst, devInstOf(x2));
    EXPECT_EQ(devices[2].devInst, devInstOf(y));
    // Nothing remembered: the first listed device, remembered from now on.
    EXPECT_EQ(first.value("current"), devInstOf(x1));
    EXPECT_EQ(first.value("saved"), devInstOf(x1));
    EXPECT_EQ(first.value("window"), "1");

    const Listed& x = devices[0];
    const Listed& other = devices[2];
    struct Case {
        const char* what;
        std::vector<std::string> remembered;  // vid pid devinst name
        std::string expected;
    } cases[] = {
        {"exact, of two identical devices", {x.vendor, x.product, devInstOf(x2), x.name}, devInstOf(x2)},
        {"on a new node", {other.vendor, other.product, "999", other.name}, devInstOf(y)},
        {"its node reused by another product", {other.vendor, other.product, devInstOf(x2), other.name}, devInstOf(y)},
        {"the name differs at its node", {x.vendor, x.product, devInstOf(x2), "Another Name"}, devInstOf(x1)},
        {"no such product", {"4660", "22136", devInstOf(y), other.name}, devInstOf(x1)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"manager-list"};
        args.insert(args.end(), c.remembered.begin(), c.remembered.end());
        UserProcess p(socket, args);
        p.wait();
        EXPECT_EQ(p.value("current"), c.expected) << c.what << "\n" << p.output();
        EXPECT_EQ(p.value("saved"), c.expected) << c.what;
        EXPECT_EQ(p.values("changed").size(), 1u) << c.what << "\n" << p.output();
    }
}

TEST_F(RKDeviceManagerTest, UnpluggingTheCurrentDeviceSelectsTheRememberedProductOrElseTheFirstLeft) {
    auto* y = plug("PROD_MORLA_P02");
    auto* x1 = plug("PROD_V24_P01");
    auto* x2 = plug("PROD_V24_P01");
    auto devices = listDevices();
    ASSERT_EQ(devices.size(), 3u);
    const Listed& x = devices[1];
    UserProcess p(socket, {"manager-follow", "1", x.vendor, x.product, devInstOf(x2), x.name});
    ASSERT_TRUE(p.waitForLine("ready")) << p.output();
    EXPECT_EQ(p.value("current"), devInstOf(x2));
    // The broadcast's rescan finds x2 gone; the other device of its product
    // is taken, not the first listed.
    unplug(x2);
    ASSERT_TRUE(p.waitForLine("changed " + devInstOf(x1))) << p.output();
    // Now no device of that product is left: the first remaining one.
    unplug(x1);
    p.wait();
    auto changes = p.values("changed");
    EXPECT_EQ(changes, (std::vector<std::string>{devInstOf(x2), devInstOf(x1), devInstOf(y)}))
        << p.output();
    EXPECT_EQ(p.values("count").back(), "1");
    EXPECT_EQ(p.values("current").back(), devInstOf(y));
}

TEST_F(RKDeviceManagerTest, APluggedDeviceIsListedByTheRescanAndTheCurrentOneStays) {
    auto* first = plug("PROD_V24_P01");
    UserProcess p(socket, {"manager-follow", "2"});
    ASSERT_TRUE(p.waitForLine("ready")) << p.output();
    auto* second = plug("PROD_MORLA_P02");
    p.wait();
    EXPECT_EQ(p.value("timed-out"), "(none)") << p.output();
    auto devices = listed(p);
    ASSERT_EQ(devices.size(), 3u) << p.output();  // once before, twice after
    EXPECT_EQ(devices[2].devInst, devInstOf(second));
    EXPECT_EQ(p.values("current").back(), devInstOf(first));
    EXPECT_EQ(p.values("changed").size(), 1u);
}

TEST_F(RKDeviceManagerTest, DeviceChangeRecordsActOnlyOnDeviceNodes) {
    auto* port = plug("PROD_V24_P01");
    UserProcess p(socket, {"manager-records"});
    p.wait();
    const std::string deny = std::to_string(0x424D5144);
    EXPECT_EQ(p.value("current"), devInstOf(port)) << p.output();
    EXPECT_EQ(p.value("query-open"), deny);   // its control handle is open
    EXPECT_EQ(p.value("query-other"), "1");   // not a listed device
    // A record that is not a device node, or too short to be one, names
    // nothing: a rescan, and the query is granted.
    EXPECT_EQ(p.value("query-not-a-node"), "1");
    EXPECT_EQ(p.value("query-short"), "1");
    EXPECT_EQ(p.value("query-null"), "1");
    EXPECT_EQ(p.value("listed"), "1");
    EXPECT_EQ(p.value("after-not-a-node"), "1 " + devInstOf(port));
    EXPECT_EQ(p.value("after-remove"), "0 0");
    EXPECT_EQ(p.value("after-arrival"), "1 " + devInstOf(port));
    EXPECT_EQ(p.value("query-closed"), "1");
}

TEST_F(RKDeviceManagerTest, RequestsForADeviceNotCurrentOrNoLongerListed) {
    // Most products stay stopped after a restart of the current device until
    // the host starts again; the firmware-protocol products and two others
    // start the driver object again themselves.
    struct Case {
        const char* product;
        const char* afterCurrent;  // running, streaming wanted, still current
    } cases[] = {{"PROD_V24_P01", "0 0 1"}, {"PROD_ORVANE_QRC2", "1 1 1"}};
    for (const Case& c : cases) {
        auto* a = plug(c.product);
        auto* b = plug(c.product);
        UserProcess p(socket, {"manager-requests"});
        p.wait();
        ASSERT_EQ(p.value("count"), "2") << c.product << "\n" << p.output();
        EXPECT_EQ(p.value("running"), "1 1") << c.product;
        // The rate change of the current device reaches the driver object; the
        // unknown pointer's requests touch nothing.
        EXPECT_EQ(p.values("rate").size(), 1u) << c.product << "\n" << p.output();
        // Only the other device's stream stopped; the current one streams on.
        EXPECT_EQ(p.value("after-other"), "1 0 1") << c.product;
        EXPECT_EQ(p.value("after-current"), c.afterCurrent) << c.product;
        unplug(a);
        unplug(b);
    }
}

TEST_F(RKDeviceManagerTest, AHostThreadKeepsTheDeviceItHoldsWhileTheWindowThreadRemovesIt) {
    auto* port = plug("PROD_V24_P01");
    UserProcess p(socket, {"manager-concurrent", "30"});
    p.wait();
    EXPECT_EQ(p.value("host-done"), "1") << p.output();
    EXPECT_EQ(p.value("count"), "1");
    EXPECT_EQ(p.value("current"), devInstOf(port));
}

TEST_F(RKDeviceManagerTest, TheDriverObjectStreamsOnThroughTheRememberedProductWhenItsDeviceIsUnplugged) {
    auto* x1 = plug("PROD_V24_P01");
    auto* x2 = plug("PROD_V24_P01");
    auto devices = listDevices();
    ASSERT_EQ(devices.size(), 2u);
    const Listed& x = devices[0];
    UserProcess p(socket, {"manager-driver", x.vendor, x.product, devInstOf(x2), x.name});
    ASSERT_TRUE(p.waitForLine("ready")) << p.output();
    EXPECT_EQ(p.value("init"), "1");
    EXPECT_EQ(p.value("window"), "1");
    EXPECT_EQ(p.value("count"), "2");
    EXPECT_EQ(p.value("current"), devInstOf(x2));
    EXPECT_EQ(p.value("buffers"), "0");
    EXPECT_EQ(p.value("start"), "0");
    EXPECT_EQ(p.value("streaming"), "1");
    unplug(x2);
    p.wait();
    // The stream was wanted: the next device of the product takes it up.
    EXPECT_EQ(p.value("current-after"), devInstOf(x1)) << p.output();
    EXPECT_EQ(p.value("streaming-after"), "1");
    EXPECT_EQ(p.value("released"), "0");
}

TEST_F(RKDeviceManagerTest, PerformanceModeWithoutADeviceIsTheStoredOneOrFour) {
    UserProcess none(socket, {"manager-performance"});
    none.wait();
    EXPECT_EQ(none.value("without-manager"), "4") << none.output();
    EXPECT_EQ(none.value("no-device"), "4");
    setServiceValue(u"PerformanceMode", 9, u"Parameters");
    UserProcess stored9(socket, {"manager-performance"});
    stored9.wait();
    EXPECT_EQ(stored9.value("without-manager"), "4") << stored9.output();
    // Written without a device, for the driver's next load.
    UserProcess set(socket, {"manager-performance", "3"});
    set.wait();
    EXPECT_EQ(set.value("set-without"), "3") << set.output();
    EXPECT_EQ(serviceValue(u"PerformanceMode", u"Parameters"), 3u);
    EXPECT_EQ(set.value("no-device"), "3");
    // With a device the device answers.
    plug("PROD_V24_P01");
    UserProcess device(socket, {"manager-performance"});
    device.wait();
    EXPECT_EQ(device.value("count"), "1") << device.output();
    EXPECT_EQ(device.value("with-device"), "3");
}

}  // namespace
