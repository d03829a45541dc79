// A machine in virtual time serving user processes on its socket, without a
// driver, with a Windows directory that the folder map leads to a temporary
// directory: "C:\Windows\Harlix\CPLHarlix_QB17" is the panel stand-in, and
// "True" and "False" there are programs that end at once. The pool balance
// is checked once the machine has shut down, so every object a process
// left behind must have gone with its rundown.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernel/clock.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/pool.h"
#include "platform/machine/machine.h"
#include "platform/machine/machine_server.h"
#include "platform/machine/window_station.h"
#include "tests/support/user_process.h"

namespace testing_support {

// A process's first value of each key against the one expected.
struct Expected {
    const char* key;
    std::string value;
};
inline void expectValues(const UserProcess& p, std::initializer_list<Expected> cases) {
    for (const Expected& c : cases) EXPECT_EQ(p.value(c.key), c.value) << c.key << "\n" << p.output();
}

struct UserMachine : ::testing::Test {
    std::unique_ptr<plat::Machine> machine;
    std::string socket;
    std::string windowsDir;
    size_t poolBefore = 0;

    void SetUp() override {
        std::string base = "/tmp/qb17-test-" + std::to_string(getpid());
        socket = base + "/machine.sock";
        windowsDir = base + "/windows";
        std::filesystem::remove_all(windowsDir);
        std::filesystem::create_directories(windowsDir + "/Harlix");
        std::filesystem::create_symlink(QB17_PANEL_STANDIN, windowsDir + "/Harlix/CPLHarlix_QB17");
        std::filesystem::create_symlink("/bin/true", windowsDir + "/True");
        std::filesystem::create_symlink("/bin/false", windowsDir + "/False");
        poolBefore = plat::poolOutstanding();
        plat::MachineOptions o;
        o.socketPath = socket;
        o.folders = {{u"C:\\Windows", windowsDir}};
        machine = std::make_unique<plat::Machine>(o);
        ASSERT_TRUE(machine->serverError().empty()) << machine->serverError();
    }
    void TearDown() override {
        machine.reset();
        EXPECT_EQ(plat::poolOutstanding(), poolBefore) << plat::poolReport();
        std::filesystem::remove_all(windowsDir);
    }

    // A test client running `args`, or another program.
    std::unique_ptr<UserProcess> start(const std::vector<std::string>& args, const std::string& program = "") {
        auto p = std::make_unique<UserProcess>(socket, args, program);
        EXPECT_TRUE(p->started());
        return p;
    }
    std::unique_ptr<UserProcess> startPanel(bool minimized = false) {
        return start(minimized ? std::vector<std::string>{"minimized"} : std::vector<std::string>{}, QB17_PANEL_STANDIN);
    }
    // Every process has gone and been run down.
    bool allRunDown() {
        plat::IdleScope idle;
        return plat::machineServerWaitForNoProcesses(30000);
    }
    // Polls the window station in real time (the test holds no clock meanwhile).
    std::optional<plat::WindowInfo> waitForWindow(const std::u16string& title, bool present = true) {
        plat::IdleScope idle;
        for (int i = 0; i < 3000; ++i) {
            auto w = plat::windowStationFind(title);
            if (w.has_value() == present) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return plat::windowStationFind(title);
    }
    bool log(const std::string& fragment) { return plat::debugSink().contains(fragment); }
};

}  // namespace testing_support
