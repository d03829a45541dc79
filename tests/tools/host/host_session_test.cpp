// The host program's session (the main job's ASIO host) in a real user
// process against a machine in virtual time with an interface in loopback:
// it must stream, hear its own signal back and exit 0 where a user would
// expect it to, including a performance mode whose rate change asks for a
// reset and a wire wider than a client's output.
#include <gtest/gtest.h>

#include <string>

#include "sim/default_interface.h"
#include "tests/support/plugged_machine.h"
#include "tests/support/user_process.h"

namespace {

using testing_support::UserProcess;

struct HostSessionTest : testing_support::PluggedMachine {};

TEST_F(HostSessionTest, StreamsAndHearsItsLoopback) {
    constexpr uint32_t kLoopDelay = 48;
    const struct {
        const char* product;
        uint32_t mode;
        const char* rate;
        uint32_t wireBits;
        bool reset;             // the rate change asks for a new driver object
        long long writeOffset;  // the geometry's at that rate; -1: no loop
    } rows[] = {
        // Each row changes the rate the driver kept from the one before.
        {"PROD_V24_P01", 4, "48000", 24, false, 1544},
        // Mode 1 asks for a reset at every rate change, before the host
        // has given any callbacks to ask through: start is refused.
        {"PROD_V24_P01", 1, "44100", 24, true, 305},
        // A 32-bit wire carries the 24 bits of a client's output.
        {"PROD_V22_P01", 4, "48000", 32, false, 1544},
        // Output only: nothing to loop back through, and a clean run, the
        // sample position stepping by the buffer (the format chosen for the
        // rate differs, so the driver asks for a reset).
        {"PROD_V16_P02", 4, "48000", 24, true, -1},
        // A firmware-protocol product: a vendor alternate without formats,
        // whose wire frames the interface knows from its own packets.
        {"PROD_MORLA_P01", 4, "44100", 24, false, 1407},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.product) + " mode " + std::to_string(row.mode));
        plug(sim::makeProductInterface(row.product));
        ASSERT_TRUE(sim);
        sim->iso().setLoopback(true, kLoopDelay);
        device()->setPerformanceMode(row.mode);
        ASSERT_NE(std::to_string(device()->getStreamFormat().Frequency), row.rate);
        UserProcess p(socket, {"host-session", QB17_ASIO_LIBRARY, row.rate, "1", std::to_string(row.wireBits),
                               std::to_string(kLoopDelay)});
        p.wait();
        const std::string out = p.output();
        EXPECT_EQ(p.value("exit"), "0") << out;
        EXPECT_EQ(out.find("start: ASE_NotPresent") != std::string::npos, row.reset) << out;
        EXPECT_EQ(out.find("start: ASE_OK") != std::string::npos, true) << out;
        const std::string measured =
            row.writeOffset < 0 ? "measured round trip: none, the device has no inputs"
                                : "measured round trip (loopback): " + std::to_string(row.writeOffset + kLoopDelay) +
                                      " frames";
        EXPECT_NE(out.find(measured), std::string::npos) << out;
        EXPECT_NE(out.find("dropouts: 0 "), std::string::npos) << out;
        ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
        machine->unplug(port);
        port = nullptr;
    }
}

}  // namespace
