// The machine serving real user processes over its socket: device-interface
// enumeration, events, threads and waits in a second process, and the
// rundown of a process that goes away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/machine/machine_server.h"
#include "tests/support/driver_machine.h"
#include "tests/support/user_process.h"

namespace {

using testing_support::UserProcess;

// Both clocks: on the virtual one every user wait goes through the machine,
// in real time events wait and signal in the shared page.
struct MachineServerTest : testing_support::DriverMachine, ::testing::WithParamInterface<plat::ClockMode> {
    // GetParam() is the clock mode from the instantiation at the end, so each test body runs once
    // on the virtual clock and once in real time.
    void SetUp() override { bootServing(GetParam()); }
    // The service value is set before the driver loads and the device is plugged last. The ASSERT
    // inside ends this helper, not the test that called it.
    void plugStarted() {
        setServiceValue(u"FWUPDATER", 1);
        loadDriver();
        port = machine->plug(sim::makeDefaultInterface());
        ASSERT_EQ(plat::pnpState(plat::usb::busNode(port)), plat::DevNodeState::Started);
    }
    // Null until a test plugs a device. A test that sets it hands it to unplug() before it ends.
    plat::usb::Port* port = nullptr;
};

TEST_P(MachineServerTest, SocketIsTheUsersOwnWithMode0600) {
    struct stat st {};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // st_mode carries the file type next to the permission bits, so the mask is needed before
    // comparing with 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
}

TEST_P(MachineServerTest, SecondProcessListsAStartedInterfaceWithTheTwoCallProtocol) {
    plugStarted();
    UserProcess client(socket, {"list"});
    ASSERT_TRUE(client.started());
    client.wait();
    EXPECT_EQ(client.value("count"), "1") << client.output();
    // Searching backwards from position 0 can match only at index 0, which makes this a prefix
    // test. The remainder of the interface GUID is left unchecked.
    EXPECT_EQ(client.value("path").rfind("\\\\?\\USB#VID_3A24&PID_1001#1#{6A3C1F52", 0), 0u) << client.output();
    machine->unplug(port);
}

TEST_P(MachineServerTest, AnInterfaceWhoseDeviceDidNotStartIsNotListed) {
    loadDriver();
    auto device = sim::makeDefaultInterface();
    // The fault hits only a SET_CONFIGURATION with a nonzero wValue, the request that selects a
    // configuration.
    device->addFault({[](const USB_SETUP_PACKET& s) { return s.bRequest == USB_REQUEST_SET_CONFIGURATION && s.wValue; },
                      -1, USBD_STATUS_HALTED, false});
    port = machine->plug(device);
    UserProcess client(socket, {"list"});
    client.wait();
    EXPECT_EQ(client.value("count"), "0") << client.output();
    machine->unplug(port);
}

TEST_P(MachineServerTest, EventsInASecondProcess) {
    UserProcess client(socket, {"events"});
    client.wait();
    EXPECT_EQ(client.value("created"), "yes") << client.output();
    EXPECT_EQ(client.value("timeout"), "yes");
    // A manual-reset event stays set after a satisfied wait, so two waits in a row give 0. The
    // first wait on an auto-reset event consumes the signal, so its second wait times out.
    EXPECT_EQ(client.value("manual-1"), "0");
    EXPECT_EQ(client.value("manual-2"), "0");
    EXPECT_EQ(client.value("auto-1"), "0");
    EXPECT_EQ(client.value("auto-2"), "timeout");
    EXPECT_EQ(client.value("any"), "1");
    EXPECT_EQ(client.value("reset"), "yes");
    EXPECT_EQ(client.value("closed-wait"), "failed");
}

TEST_P(MachineServerTest, ThreadsSleepsAndWaitsFollowTheMachineClock) {
    auto before = plat::clockNow();
    UserProcess client(socket, {"thread"});
    client.wait();
    EXPECT_EQ(client.value("thread"), "yes") << client.output();
    EXPECT_EQ(client.value("event"), "0");
    EXPECT_EQ(client.value("thread-end"), "0");
    EXPECT_EQ(client.value("elapsed-ms-at-least-20"), "yes");
    // The first reading was taken before the client started, so the difference covers its whole
    // run and only a lower bound can be asserted.
    EXPECT_GE(plat::clockNow() - before, 20 * plat::kTicksPerMs);
}

TEST_P(MachineServerTest, AProcessThatExitsIsRunDown) {
    UserProcess client(socket, {"events"});
    client.wait();
    // The client's exit alone does not show that the server has finished with it, so the count is
    // read only after this wait.
    EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    EXPECT_EQ(plat::machineServerProcessCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, MachineServerTest,
                         ::testing::Values(plat::ClockMode::Virtual, plat::ClockMode::Real),
                         [](const auto& info) { return info.param == plat::ClockMode::Virtual ? "Virtual" : "Real"; });

}  // namespace
