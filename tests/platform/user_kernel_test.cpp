// What separates a user process from the kernel, tried from a real second
// process: it closes only its own handles, cannot make the driver's
// read-only view writable, its waits over its own events and threads wake as
// they should, and the driver's write probes ask for writable pages. (A
// client killed while the driver holds its pages locked is the stream
// client's test: its rundown bug-checks if any stay locked.)
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/wdm.h"
#include "platform/machine/client_process.h"
#include "platform/machine/machine_server.h"
#include "tests/support/driver_machine.h"
#include "tests/support/user_process.h"

namespace {

using testing_support::UserProcess;

struct UserKernelTest : testing_support::DriverMachine {
    plat::usb::Port* port = nullptr;

    void SetUp() override {}
    void TearDown() override {
        if (port) machine->unplug(port);
        DriverMachine::TearDown();
    }
    void plugStarted() {
        setServiceValue(u"FWUPDATER", 1);
        loadDriver();
        port = machine->plug(sim::makeDefaultInterface());
        ASSERT_EQ(plat::pnpState(plat::usb::busNode(port)), plat::DevNodeState::Started);
    }
};

KEVENT gStop;
void waitForStop(PVOID) { KeWaitForSingleObject(&gStop, Executive, KernelMode, FALSE, nullptr); }

TEST_F(UserKernelTest, AClientClosingAKernelHandleIsRefusedAndTheHandleStillWorks) {
    bootServing(plat::ClockMode::Virtual);
    KeInitializeEvent(&gStop, NotificationEvent, FALSE);
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, waitForStop, nullptr),
              STATUS_SUCCESS);
    UserProcess client(socket, {"close", std::to_string(reinterpret_cast<uintptr_t>(thread))});
    client.wait();
    EXPECT_EQ(client.value("close"), "6") << client.output();  // ERROR_INVALID_HANDLE
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    if (object) ObDereferenceObject(object);
    KeSetEvent(&gStop, IO_NO_INCREMENT, FALSE);
    plat::joinSystemThread(&thread);
}

TEST_F(UserKernelTest, TheReadOnlyViewCannotBeMadeWritable) {
    bootServing(plat::ClockMode::Virtual);
    plugStarted();
    UserProcess client(socket, {"map-tamper"});
    client.wait();
    ASSERT_NE(client.value("version"), "(none)") << client.output();
    EXPECT_EQ(client.value("mprotect"), "refused");
    EXPECT_EQ(client.value("remap"), "refused");
    EXPECT_EQ(client.value("version-after"), client.value("version"));
}

TEST_F(UserKernelTest, AMixedWaitOnTheRealClockWakesWhenTheClientSetsTheEvent) {
    bootServing(plat::ClockMode::Real);
    UserProcess client(socket, {"mixed-wait"});
    client.wait();
    EXPECT_EQ(client.value("mixed"), "1") << client.output();  // WAIT_OBJECT_0 + 1: the event
}

TEST_F(UserKernelTest, GetExitCodeThreadReportsWhatTheThreadReturned) {
    bootServing(plat::ClockMode::Virtual);
    UserProcess client(socket, {"exit-code"});
    client.wait();
    EXPECT_EQ(client.value("wait"), "0") << client.output();
    EXPECT_EQ(client.value("exit-code"), "7");
}

// A user process whose space is this process's own maps.
bool ownsByMaps(plat::Process*, const void* address, size_t length, bool write) {
    return plat::processOwnsRange(getpid(), reinterpret_cast<uint64_t>(address), length, write);
}

NTSTATUS probeStatus(const std::function<void()>& probe) {
    try {
        probe();
        return STATUS_SUCCESS;
    } catch (const NtRaisedStatus& raised) {
        return raised.status;
    }
}

TEST(ProbeTest, AWriteProbeAsksForARangeWritableInTheProcess) {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    plat::Process* process = plat::createUserProcess(0x4444);
    process->ownsRange = ownsByMaps;
    {
        plat::ProcessContext context(process);
        EXPECT_EQ(probeStatus([&] { ProbeForRead(page, 4096, 1); }), STATUS_SUCCESS);
        EXPECT_EQ(probeStatus([&] { ProbeForWrite(page, 4096, 1); }), STATUS_ACCESS_VIOLATION);
        ASSERT_EQ(mprotect(page, 4096, PROT_READ | PROT_WRITE), 0);
        EXPECT_EQ(probeStatus([&] { ProbeForWrite(page, 4096, 1); }), STATUS_SUCCESS);
    }
    munmap(page, 4096);
}

}  // namespace
