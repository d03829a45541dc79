// A user thread's priority reaches its host thread on the real clock, as a
// Windows thread at time-critical or real-time priority preempts every
// normal one: SCHED_FIFO where the host permits it, the normal class again
// below time-critical. A join that names a thread of another process
// reschedules nothing.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/ipc/ipc.h"
#include "platform/machine/machine_server.h"
#include "tests/support/driver_machine.h"
#include "tests/support/raw_client.h"

namespace {

using plat::ipc::Msg;
using plat::ipc::Writer;

struct UserThreadPriorityTest : testing_support::DriverMachine {
    void SetUp() override { bootServing(plat::ClockMode::Real); }
    void TearDown() override {
        EXPECT_TRUE(plat::machineServerWaitForNoProcesses(10000));
        DriverMachine::TearDown();
    }
    // Whether this host lets a thread into SCHED_FIFO at all.
    static bool fifoPermitted() {
        bool permitted = false;
        std::thread([&] {
            sched_param p{};
            p.sched_priority = sched_get_priority_min(SCHED_FIFO);
            permitted = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
        }).join();
        return permitted;
    }
    NTSTATUS setPriority(testing_support::RawClient& raw, int thread, uint64_t self, int32_t priority) {
        Writer w;
        w.put<uint64_t>(self).put<int32_t>(priority);
        return raw.call(thread, Msg::SetThreadPriority, w).status;
    }
};

TEST_F(UserThreadPriorityTest, TimeCriticalRunsTheHostThreadAboveNormalThreads) {
    if (!fifoPermitted()) GTEST_SKIP() << "the host refuses SCHED_FIFO";
    std::promise<pid_t> tidOf;
    std::promise<void> done;
    std::thread host([&] {
        tidOf.set_value(gettid());
        done.get_future().wait();
    });
    const pid_t tid = tidOf.get_future().get();
    testing_support::RawClient raw(socket);
    ASSERT_EQ(raw.hello(), STATUS_SUCCESS);
    testing_support::RawReply joined;
    const int thread = raw.join(&joined, 0, static_cast<uint64_t>(tid));
    ASSERT_GE(thread, 0);
    const uint64_t self = joined.at<uint64_t>(4);
    struct Case {
        int32_t priority;
        int policy;
    };
    for (Case c : {Case{15, SCHED_FIFO}, Case{10, SCHED_OTHER}, Case{15, SCHED_FIFO}, Case{8, SCHED_OTHER}}) {
        ASSERT_EQ(setPriority(raw, thread, self, c.priority), STATUS_SUCCESS);
        EXPECT_EQ(sched_getscheduler(tid), c.policy) << c.priority;
    }
    done.set_value();
    host.join();
}

TEST_F(UserThreadPriorityTest, AJoinNamingAnotherProcesssThreadReschedulesNothing) {
    // Where the host refuses SCHED_FIFO nothing is rescheduled anyway.
    if (!fifoPermitted()) GTEST_SKIP() << "the host refuses SCHED_FIFO";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    testing_support::RawClient raw(socket);
    ASSERT_EQ(raw.hello(), STATUS_SUCCESS);
    testing_support::RawReply joined;
    const int thread = raw.join(&joined, 0, static_cast<uint64_t>(child));
    ASSERT_GE(thread, 0);
    EXPECT_EQ(setPriority(raw, thread, joined.at<uint64_t>(4), 15), STATUS_SUCCESS);
    EXPECT_EQ(sched_getscheduler(child), SCHED_OTHER);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
