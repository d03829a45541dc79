// A user process whose machine goes away under it ends at once with the
// machine-gone exit code, whatever it was doing: an ASIO host streaming
// through the library (whose stop waits for its notification thread before
// the library is unloaded), and threads waiting and sleeping without end.
// Neither may carry on as if its failed requests had been answered.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/win32/machine_client.h"
#include "sim/default_interface.h"
#include "tests/support/plugged_machine.h"
#include "tests/support/user_process.h"

namespace {

using testing_support::UserProcess;

struct MachineGoneTest : testing_support::PluggedMachine {};

TEST_F(MachineGoneTest, AProcessEndsWithItsMachine) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* readyLine;
    } rows[] = {
        // A minute of streaming outlasts the shutdown that follows its start;
        // the host keeps every frame of its run, so not much longer.
        {"host streaming", {"host-session", QB17_ASIO_LIBRARY, "48000", "60", "24", "48"}, "start: ASE_OK"},
        {"endless waits", {"wait-forever"}, "ready"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (!machine) {
            bootServing(plat::ClockMode::Virtual);
            loadDriver();
        }
        plug(sim::makeDefaultInterface());
        sim->iso().setLoopback(true, 48);
        UserProcess p(socket, row.args);
        ASSERT_TRUE(p.waitForLine(row.readyLine)) << p.output();
        machine->shutdown();
        port = nullptr;
        int status = p.wait();
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                       << p.output();
        EXPECT_EQ(WEXITSTATUS(status), win32::kMachineGoneExitCode) << p.output();
        // What the host reports after its stop would have come from failed requests.
        EXPECT_EQ(p.value("exit"), "(none)") << p.output();
        machine.reset();
    }
}

}  // namespace
