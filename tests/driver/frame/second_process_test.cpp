// The driver's files, shared memory and notifications as a second, real
// process meets them through the machine's socket.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/control_interface.h"
#include "driver/frame/rk_driver_sm.h"
#include "platform/kernel/process.h"
#include "platform/machine/machine_server.h"
#include "tests/driver/frame/second_process_fixture.h"

namespace {

using testing_support::SecondProcessTest;
using testing_support::UserProcess;

// The fixture leaves `configured` false here, so the device is started in firmware-updater mode
// without a configuration; mapping has to work in that state too.
TEST_F(SecondProcessTest, MapsTheSharedMemoryAndReadsTheVersionWordThroughIt) {
    UserProcess client(socket, {"map"});
    client.wait();
    EXPECT_EQ(client.value("map"), "ok") << client.output();
    EXPECT_EQ(client.value("returned"), "24");
    EXPECT_EQ(client.value("version"), std::to_string(RK_INTERFACE_VERSION));
    EXPECT_EQ(client.value("ring-channels"), "2");
    EXPECT_EQ(client.value("same-address"), "yes");
    // The client's exit and the machine's release of its process are separate events. Reading the
    // slot count before the machine reports no processes could still find this client's slot
    // taken.
    EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    EXPECT_EQ(kernelDevice()->m_pDriverSM->slotsInUse(), 0);
}

TEST_F(SecondProcessTest, AWriteThroughTheViewIsRefused) {
    UserProcess client(socket, {"map-write"});
    // This is the raw wait status, so it has to be taken apart with the WIF macros below; a normal
    // exit with code 0 is the outcome that must not occur.
    int status = client.wait();
    EXPECT_EQ(client.value("writing"), "now") << client.output();
    // The client reports "writing" but never "wrote", which places its end at the store itself and
    // not at an earlier failure to map.
    EXPECT_EQ(client.value("wrote"), "(none)");
    // The fault kills the process; a sanitizer build reports it, then exits or aborts.
    bool faulted = (WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGABRT)) ||
                   (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_TRUE(faulted) << status;
    // Read from the driver's side after the client has died: the version word still holds its
    // value, so the refused store did not reach the shared page.
    EXPECT_EQ(kernelDevice()->m_pDriverSM->head()->version, RK_INTERFACE_VERSION);
}

// The test posts two notifications while the client waits; the client reads
// the accumulated bits and the value sent last, then finds them cleared.
void postTwoNotifications(RKKernelDevice* kd) {
    kd->m_pDriverSM->stcNotify(STC_STREAM_STARTED, 44100);
    // The order matters to the event test: bits accumulate but the value is replaced, so 44100
    // followed by 48000 reads back as 48000.
    kd->m_pDriverSM->stcNotify(STC_PERFORMANCE_MODE_CHANGED, 48000);
}

TEST_F(SecondProcessTest, NotificationsByEventArriveInTheSecondProcess) {
    UserProcess client(socket, {"notify-event"});
    // Posting before the client has registered its event would leave nothing to signal, so the
    // test holds back until the client says it is ready.
    ASSERT_TRUE(client.waitForLine("ready", true)) << client.output();
    EXPECT_EQ(client.value("registered"), "yes");
    postTwoNotifications(kernelDevice());
    client.wait();
    EXPECT_EQ(client.value("event"), "signalled") << client.output();
    EXPECT_EQ(client.value("bits"), std::to_string(STC_STREAM_STARTED | STC_PERFORMANCE_MODE_CHANGED));
    EXPECT_EQ(client.value("value"), "48000");
    // A second read by the client gives 0 because the first one took the accumulated bits.
    EXPECT_EQ(client.value("bits-after"), "0");
}

TEST_F(SecondProcessTest, NotificationsByApcArriveInTheSecondProcessWithTheirContext) {
    UserProcess client(socket, {"notify-apc"});
    ASSERT_TRUE(client.waitForLine("ready", true)) << client.output();
    EXPECT_EQ(client.value("registered"), "yes");
    postTwoNotifications(kernelDevice());
    client.wait();
    EXPECT_EQ(client.value("sleep"), "apc") << client.output();
    // The second post finds the first APC still queued: one delivery.
    EXPECT_EQ(client.values("apc-context"), std::vector<std::string>{"5"});
    // One APC ran, yet both bits are there: the post that queued no APC of its own still added its
    // bit.
    EXPECT_EQ(client.value("bits"), std::to_string(STC_STREAM_STARTED | STC_PERFORMANCE_MODE_CHANGED));
    EXPECT_EQ(client.value("bits-after"), "0");
}

TEST_F(SecondProcessTest, AKilledProcessWithAnOpenMappedRegisteredFileLeavesNothing) {
    size_t poolIdle = plat::poolOutstanding();
    // Both baselines are taken before the client exists, since its open file and mapping raise
    // them; taken later, they would hide a leak.
    LONG ioIdle = kernelDevice()->getIoCount();
    {
        UserProcess client(socket, {"hold"});
        ASSERT_TRUE(client.waitForLine("ready", true)) << client.output();
        EXPECT_EQ(client.value("mapped"), "yes") << client.output();
        // Shows that the client really holds a slot, so that the zero after the kill means a
        // release.
        EXPECT_EQ(kernelDevice()->m_pDriverSM->slotsInUse(), 1);
        EXPECT_GT(kernelDevice()->getIoCount(), ioIdle);
        // SIGKILL cannot be caught, so the client closes nothing itself and the cleanup rests on
        // the machine's rundown of the process.
        client.kill(SIGKILL);
        client.wait();
    }
    ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    plat::pnpSettle();
    EXPECT_EQ(kernelDevice()->m_pDriverSM->slotsInUse(), 0);
    EXPECT_EQ(kernelDevice()->getIoCount(), ioIdle);
    EXPECT_EQ(plat::poolOutstanding(), poolIdle) << plat::poolReport();
}

}  // namespace
