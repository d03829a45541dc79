// A machine in virtual time with the driver loaded as its USB function
// driver; the pool balance is checked when the machine has shut down.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/platform_checks.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/kernel_device.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry_store.h"
#include "platform/machine/machine.h"
#include "sim/default_interface.h"

namespace testing_support {

inline const std::u16string kServiceKey = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\HARLIX_QB17";

struct DriverMachine : ::testing::Test {
    std::unique_ptr<plat::Machine> machine;
    // Pool allocations outstanding before the machine was built, which teardown must find again.
    size_t poolBefore = 0;

    void SetUp() override {
        poolBefore = plat::poolOutstanding();
        machine = std::make_unique<plat::Machine>();
    }
    void TearDown() override {
        // The machine has to be gone before the count is compared, as what it still holds would
        // show up as a leak.
        machine.reset();
        EXPECT_EQ(plat::poolOutstanding(), poolBefore) << plat::poolReport();
        expectNoViolation();
    }
    // Boots the machine serving user processes on a socket of this test
    // process's own, on the given clock.
    std::string socket;
    // Stands in for the plain SetUp, as in PluggedMachine, so it takes its own pool reading before
    // building the machine.
    void bootServing(plat::ClockMode clock) {
        poolBefore = plat::poolOutstanding();
        // The process id keeps test processes running at the same time on separate sockets.
        socket = "/tmp/qb17-test-" + std::to_string(getpid()) + "/machine.sock";
        plat::MachineOptions o;
        o.socketPath = socket;
        o.clock = clock;
        machine = std::make_unique<plat::Machine>(o);
        ASSERT_TRUE(machine->serverError().empty()) << machine->serverError();
    }
    void loadDriver() { ASSERT_EQ(machine->loadDriver(u"HARLIX_QB17", DriverEntry), STATUS_SUCCESS); }
    void setServiceValue(const std::u16string& name, ULONG value, const std::u16string& subKey = u"") {
        // An empty subKey means the service key itself; u"Parameters" would give the service key
        // followed by \Parameters.
        std::u16string path = kServiceKey + (subKey.empty() ? u"" : u"\\" + subKey);
        // The key path is created before the value is written, so a test can set values before the
        // driver has loaded.
        plat::registry().createKeyPath(path);
        plat::registry().setDword(path, name, value);
    }
    std::optional<ULONG> serviceValue(const std::u16string& name, const std::u16string& subKey = u"") {
        auto v = plat::registry().getValue(kServiceKey + (subKey.empty() ? u"" : u"\\" + subKey), name);
        // A missing value, another type or a size other than four bytes all read as no value.
        if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
        ULONG x;
        // Copied because the data is a plain byte buffer, not a ULONG.
        memcpy(&x, v->data.data(), 4);
        return x;
    }
    bool log(const std::string& fragment) { return plat::debugSink().contains(fragment); }
};

}  // namespace testing_support
