// Window classes and procedures in real user processes, messages sent
// across threads and processes, and the device-change broadcast that a
// device interface coming or going sends to every top-level window.
#include <gtest/gtest.h>

#include "platform/machine/machine_server.h"
#include "tests/support/driver_machine.h"
#include "tests/support/user_machine.h"
#include "tests/support/user_process.h"

namespace {

using testing_support::expectValues;
using testing_support::UserMachine;
using testing_support::UserProcess;

// Runs small user programs against the simulated machine and judges window behaviour by the lines
// they print. Where two parties are involved, the receiving program starts first and must print
// its ready line before a sender runs or a device is plugged. A got line holds a running count,
// the message number, a parameter and the word owner; an answer line holds the call's result and
// its error code.
struct WindowStationTest : UserMachine {};

TEST_F(WindowStationTest, ClassesUserDataAndCallsToOwnWindows) {
    auto p = start({"window-classes"});
    p->wait();
    // Two numbers are a call's result and its error code: 0 1410 is a refusal with
    // ERROR_CLASS_ALREADY_EXISTS, and 0 1412 refuses to unregister a class that still has windows.
    expectValues(*p, {
                         {"bad-size", "0 87"},
                         {"no-procedure", "0 87"},
                         {"registered", "1"},
                         {"again", "0 1410"},  // class names fold case
                         {"unknown-class", "0 1407"},
                         {"created", "1"},
                         {"visible", "0"},
                         {"has-windows", "0 1412"},
                         {"user-data-old", "0"},
                         {"user-data", "1234"},
                         {"bad-index", "0 1413"},
                         {"bad-window", "0 1400"},
                         {"send-own", "42"},
                         {"default-device-change", "1"},
                         {"unregistered", "1"},
                         {"unregistered-again", "0 1411"},
                         {"registered-anew", "1"},
                     });
    // The own-thread send is a plain call on the owner.
    EXPECT_EQ(p->value("got"), "1 " + std::to_string(0x400 + 5) + " 21 owner");
    EXPECT_TRUE(allRunDown());
}

TEST_F(WindowStationTest, SentMessagesRunOnTheOwningThreadAndAnswer) {
    auto receiver = start({"window-receiver", "target"});
    // The sender is given only the title, so the window must exist before the sender starts.
    ASSERT_TRUE(receiver->waitForLine("ready 1 ")) << receiver->output();
    auto sender = start({"window-sender", "target"});
    sender->wait();
    // The answer is twice the parameter, 21 giving 42 here and 50 giving 100 below, so it can only
    // have come from the receiving procedure.
    EXPECT_EQ(sender->value("answer"), "42 0") << sender->output();
    receiver->wait();
    auto got = receiver->values("got");
    ASSERT_EQ(got.size(), 2u) << receiver->output();
    EXPECT_EQ(got[0], "1 " + std::to_string(0x400 + 5) + " 21 owner");
    EXPECT_EQ(got[1], "2 " + std::to_string(0x400 + 9) + " 0 owner");

    auto threads = start({"window-threads"});
    threads->wait();
    EXPECT_EQ(threads->value("thread-answer"), "100") << threads->output();
    EXPECT_EQ(threads->value("got"), "1 " + std::to_string(0x400 + 5) + " 50 owner");
    EXPECT_TRUE(allRunDown());
}

TEST_F(WindowStationTest, ASenderWaitingOnAProcessThatDiesGetsAnError) {
    auto deaf = start({"window-deaf", "deaf"});
    ASSERT_TRUE(deaf->waitForLine("ready 1 ")) << deaf->output();
    auto sender = start({"window-sender", "deaf", "stay"});
    // The kill has to come after the sender reaches its send; earlier, the error could stem from a
    // window that was not found.
    ASSERT_TRUE(sender->waitForLine("sending")) << sender->output();
    deaf->kill();
    deaf->wait();
    sender->wait();
    EXPECT_EQ(sender->value("answer"), "0 1400") << sender->output();
    EXPECT_TRUE(allRunDown());
}

struct DeviceChangeBroadcastTest : testing_support::DriverMachine {
    void SetUp() override {
        bootServing(plat::ClockMode::Virtual);
        // The driver must be running before a device is plugged, or no device interface would
        // arrive to be broadcast.
        loadDriver();
    }
};

TEST_F(DeviceChangeBroadcastTest, EveryTopLevelWindowOfEveryProcessHearsOfAnArrivalAndARemoval) {
    UserProcess hidden(socket, {"window-receiver", "hidden"});
    UserProcess shown(socket, {"window-receiver", "shown", "visible"});
    ASSERT_TRUE(hidden.waitForLine("ready 1 ")) << hidden.output();
    ASSERT_TRUE(shown.waitForLine("ready 1 ")) << shown.output();
    const std::string change = std::to_string(0x0219) + " 7 owner";  // WM_DEVICECHANGE, DBT_DEVNODES_CHANGED
    plat::usb::Port* port = machine->plug(sim::makeDefaultInterface());
    // Both processes must report the arrival before the unplug, so that message 1 is the arrival
    // and message 2 the removal. With 0x0219 being 537, the lines read "1 537 7 owner" and "2 537
    // 7 owner".
    ASSERT_TRUE(hidden.waitForLine("got 1 ")) << hidden.output();
    ASSERT_TRUE(shown.waitForLine("got 1 ")) << shown.output();
    machine->unplug(port);
    for (UserProcess* p : {&hidden, &shown}) {
        ASSERT_TRUE(p->waitForLine("got 2 ")) << p->output();
        EXPECT_EQ(p->values("got"), (std::vector<std::string>{"1 " + change, "2 " + change})) << p->output();
    }
    for (const char* title : {"hidden", "shown"}) {
        UserProcess quit(socket, {"window-sender", title});
        quit.wait();
    }
    hidden.wait();
    shown.wait();
    EXPECT_EQ(hidden.value("done"), "1");
    EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
}

}  // namespace
