// Dispatcher objects, waits, IRQL rules and the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/platform_checks.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/wdm.h"

namespace {

// Exercises the simulated kernel's events, mutexes, DPCs, system threads and waits, mostly on a
// virtual clock that moves by itself while the threads taking part are waiting. The fixture boots
// a fresh kernel for each test and checks for recorded violations before shutting it down. Two
// tests switch the automatic advance off and step time by hand, and the last one boots on the real
// clock without the fixture. Threads are handed pointers to variables on the test's stack, so a
// test must see their last access before it returns.
struct KernelFixture : ::testing::Test {
    void SetUp() override {
        plat::debugSink().clear();
        plat::kernelBoot(plat::ClockMode::Virtual, true);
    }
    void TearDown() override {
        testing_support::expectNoViolation();
        plat::kernelShutdown();
    }
};

// Negative kernel timeouts are relative and count units of 100 ns, so 5 ms becomes -50000. A
// negative argument would yield a positive value, which the kernel reads as an absolute time.
LARGE_INTEGER relativeMs(int64_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// One instance serves all three threads; its pointers lead to the test's locals, which must
// outlive them.
struct ThreadArgs {
    KEVENT* ready;
    KEVENT* go;
    std::atomic<int>* counter;
};

// Sets ready before blocking on go, so the creator learns that the thread runs, not that it
// already waits. That gap is harmless because go is a notification event and stays signalled for a
// late waiter.
void waitThenCount(PVOID p) {
    auto* a = static_cast<ThreadArgs*>(p);
    KeSetEvent(a->ready, 0, FALSE);
    KeWaitForSingleObject(a->go, Executive, KernelMode, FALSE, nullptr);
    a->counter->fetch_add(1);
}

using DispatcherTest = KernelFixture;

TEST_F(DispatcherTest, TimedWaitCostsNoRealTimeAndAdvancesTheClock) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    int64_t before = plat::clockNow();
    auto realStart = std::chrono::steady_clock::now();
    LARGE_INTEGER t = relativeMs(5000);
    // Nobody sets the event, so the timeout alone can end this wait.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_EQ(plat::clockNow() - before, 5000 * plat::kTicksPerMs);
    // The bound lies well below the 5 s waited, so a wait that really slept would fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(2));
}

TEST_F(DispatcherTest, NotificationEventReleasesAllWaitersAndStaysSignalled) {
    KEVENT ready, go;
    // A synchronization event is consumed by each wait, which makes the loop below meet one new
    // thread per round. A notification event would let the second round pass at once.
    KeInitializeEvent(&ready, SynchronizationEvent, FALSE);
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::atomic<int> counter{0};
    ThreadArgs args{&ready, &go, &counter};
    HANDLE h[3];
    for (auto& handle : h) {
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, waitThenCount, &args),
                  STATUS_SUCCESS);
        KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, nullptr);
    }
    KeSetEvent(&go, 0, FALSE);
    for (auto handle : h) {
        PVOID thread;
        // The wait needs an object, not a handle. The reference taken here and the handle are
        // separate claims on the thread, so both are given up below.
        ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        ObDereferenceObject(thread);
        ZwClose(handle);
    }
    // A thread object is signalled when its thread ends, so after the three waits no increment can
    // be outstanding.
    EXPECT_EQ(counter.load(), 3);
    EXPECT_EQ(KeReadStateEvent(&go), 1);
}

TEST_F(DispatcherTest, SynchronizationEventResetsOnSatisfiedWait) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, TRUE);
    // A zero timeout makes the wait a poll: it takes the signal if there is one and otherwise
    // returns STATUS_TIMEOUT at once.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
    KMUTEX m;
    KeInitializeMutex(&m, 1);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // Ownership belongs to a thread, so exclusion can only be seen from another one. It polls,
    // because an unlimited wait would hang the join while this thread holds the mutex.
    std::thread other([&] {
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    });
    other.join();
    KeReleaseMutex(&m, FALSE);
    // Two acquisitions need two releases: after the first the state is 0, still owned, and after
    // the second it is 1, free.
    EXPECT_EQ(KeReadStateMutex(&m), 0);
    KeReleaseMutex(&m, FALSE);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
}

using DispatcherDeathTest = KernelFixture;

TEST_F(DispatcherDeathTest, AMutexReleasedByAThreadThatDoesNotOwnItStopsTheMachine) {
    // In this style the child process runs the test binary anew instead of continuing from a fork
    // of a process that may have several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KMUTEX m;
    KeInitializeMutex(&m, 1);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_DEATH(std::thread([&] { KeReleaseMutex(&m, FALSE); }).join(),
                 "BUGCHECK 0x00000011 THREAD_NOT_MUTEX_OWNER: KeReleaseMutex of mutex .* which does not own it");
    // The death statement ran in the child only, so the parent still owns the mutex.
    KeReleaseMutex(&m, FALSE);
}

TEST_F(DispatcherTest, APollAtDispatchLevelIsAllowed) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    // A poll never blocks, which is why it is permitted at DISPATCH_LEVEL.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(DispatcherDeathTest, AWaitWithATimeoutAtDispatchLevelStopsTheMachine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    // The level is not lowered again because the wait is expected not to return; only the child
    // process raises it.
    auto wait = [&](KIRQL level, LARGE_INTEGER* timeout) {
        KIRQL old;
        KeRaiseIrql(level, &old);
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, timeout);
    };
    LARGE_INTEGER t = relativeMs(5);
    LARGE_INTEGER zero{};
    EXPECT_DEATH(wait(DISPATCH_LEVEL, &t),
                 "BUGCHECK 0x0000000A IRQL_NOT_LESS_OR_EQUAL: KeWaitForSingleObject at IRQL 2 without a zero timeout");
    EXPECT_DEATH(wait(DISPATCH_LEVEL, nullptr), "KeWaitForSingleObject at IRQL 2 without a zero timeout");
    // Above DISPATCH_LEVEL even a zero timeout does not excuse the wait.
    EXPECT_DEATH(wait(HIGH_LEVEL, &zero), "BUGCHECK 0x0000000A IRQL_NOT_LESS_OR_EQUAL: KeWaitForSingleObject at IRQL");
}

// The initial 0xFF matches no level in use, so a DPC that never ran cannot be mistaken for one
// that ran at PASSIVE_LEVEL. The test initialises the event before queueing.
struct DpcProbe {
    KIRQL irql = 0xFF;
    KEVENT done;
    int runs = 0;
};

// Sets the event last, so a released waiter finds both fields written.
void probeDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
    auto* p = static_cast<DpcProbe*>(ctx);
    p->irql = KeGetCurrentIrql();
    p->runs++;
    KeSetEvent(&p->done, 0, FALSE);
}

TEST_F(DispatcherTest, DpcRunsOnItsThreadAtDispatchLevelOncePerQueueing) {
    DpcProbe p;
    KeInitializeEvent(&p.done, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, probeDpc, &p);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeWaitForSingleObject(&p.done, Executive, KernelMode, FALSE, nullptr);
    // The event is set while the routine is still running. The flush waits until it has finished,
    // so the run count is final and the locals it uses can go out of scope.
    KeFlushQueuedDpcs();
    EXPECT_EQ(p.irql, DISPATCH_LEVEL);
    EXPECT_EQ(p.runs, 1);
}

// A machine thread holds virtual time from its first instruction: while it
// works, before it has ever waited, another thread's 1 ms sleeps cannot make
// time pass.
TEST_F(DispatcherTest, ABusyMachineThreadThatHasNotWaitedYetHoldsVirtualTime) {
    std::atomic<bool> stop{false};
    std::atomic<int> sleeps{0};
    struct Sleeper {
        std::atomic<bool>* stop;
        std::atomic<int>* sleeps;
    } sleeper{&stop, &sleeps};
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                                   [](PVOID p) {
                                       auto* s = static_cast<Sleeper*>(p);
                                       LARGE_INTEGER t = relativeMs(1);
                                       while (!s->stop->load()) {
                                           KeDelayExecutionThread(KernelMode, FALSE, &t);
                                           s->sleeps->fetch_add(1);
                                       }
                                   },
                                   &sleeper),
              STATUS_SUCCESS);
    // Let the sleeper run freely first: time moves while nobody works (this
    // thread, if an earlier test made it take part, stands aside).
    {
        plat::IdleScope idle;
        while (sleeps.load() < 5) std::this_thread::yield();
    }
    int64_t before = 0, after = 0;
    // The two times are plain variables: the busy thread writes them, and this one reads them only
    // after the join.
    std::thread busy = plat::clockThread([&] {
        before = plat::clockNow();
        // These 20 ms are real time, ample for the sleeper to take many virtual 1 ms steps if the
        // clock did not hold.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        // Volatile keeps the compiler from dropping a loop whose result is unused.
        volatile uint64_t work = 0;
        while (std::chrono::steady_clock::now() < until) work = work + 1;
        after = plat::clockNow();
    });
    {
        // A join is not a kernel wait, so the scope marks this thread as idle for the clock
        // meanwhile.
        plat::IdleScope idle;
        busy.join();
    }
    EXPECT_EQ(after, before);
    stop = true;
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    // While this thread waits, virtual time can move again, so the sleeper's last delay ends and
    // it sees the stop flag. Its context lives on this stack, so the test must not return earlier.
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    ZwClose(h);
}

TEST_F(DispatcherTest, ManualAdvanceStepsThroughTimeoutsInOrder) {
    // Switched off before the threads exist, so that neither delay can run out before the first
    // advance.
    plat::clockSetAutoAdvance(false);
    struct Sleeper {
        int64_t ms;
        std::atomic<int64_t>* wokeAt;
    };
    std::atomic<int64_t> a{-1}, b{-1};
    // The later timeout belongs to the thread created first, so waking in order of creation would
    // show.
    Sleeper sa{30, &a}, sb{10, &b};
    // Captures nothing, so it converts to the plain function pointer a system thread takes;
    // everything else arrives through the context pointer.
    auto body = [](PVOID p) {
        auto* s = static_cast<Sleeper*>(p);
        LARGE_INTEGER t;
        t.QuadPart = -s->ms * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        s->wokeAt->store(plat::clockNow());
    };
    HANDLE h1, h2;
    ASSERT_EQ(PsCreateSystemThread(&h1, 0, nullptr, nullptr, nullptr, body, &sa), STATUS_SUCCESS);
    ASSERT_EQ(PsCreateSystemThread(&h2, 0, nullptr, nullptr, nullptr, body, &sb), STATUS_SUCCESS);
    plat::clockAdvanceMs(20);
    plat::clockSettle();
    // The advance went to 20 ms, yet the thread must have woken at 10: the clock halts at each
    // timeout on its way instead of jumping to the target. The absolute figures count from a clock
    // that is at zero after boot.
    EXPECT_EQ(b.load(), 10 * plat::kTicksPerMs);
    EXPECT_EQ(a.load(), -1);
    plat::clockAdvanceMs(20);
    plat::clockSettle();
    // The second advance ends at 40 ms and passes the remaining timeout at 30.
    EXPECT_EQ(a.load(), 30 * plat::kTicksPerMs);
    ZwClose(h1);
    ZwClose(h2);
    plat::clockSetAutoAdvance(true);
}

// A thread that sleeps again at once, its timeout the earliest each time,
// steps the clock itself during an advance: it must stop at the target, at
// every millisecond on the way.
TEST_F(DispatcherTest, AnAdvanceStopsAThreadSteppingItsOwnTimeoutsAtTheTarget) {
    plat::clockSetAutoAdvance(false);
    struct Ticker {
        std::atomic<bool> stop{false};
        std::atomic<int> ticks{0};
        std::atomic<bool> onTime{true};
    } ticker;
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr,
                                   [](PVOID p) {
                                       auto* t = static_cast<Ticker*>(p);
                                       const int64_t start = plat::clockNow();
                                       LARGE_INTEGER ms = relativeMs(1);
                                       while (!t->stop.load()) {
                                           KeDelayExecutionThread(KernelMode, FALSE, &ms);
                                           // fetch_add returns the old count, so n starts at 1;
                                           // the third tick, for example, is due exactly 3 ms
                                           // after start.
                                           const int n = t->ticks.fetch_add(1) + 1;
                                           if (plat::clockNow() != start + n * plat::kTicksPerMs) t->onTime = false;
                                       }
                                   },
                                   &ticker),
              STATUS_SUCCESS);
    // Lets the ticker record its start time and enter its first delay before the baseline is read.
    plat::clockSettle();
    const int64_t before = plat::clockNow();
    plat::clockAdvanceMs(50);
    plat::clockSettle();
    EXPECT_EQ(plat::clockNow() - before, 50 * plat::kTicksPerMs);
    EXPECT_EQ(ticker.ticks.load(), 50);
    EXPECT_TRUE(ticker.onTime.load());
    // The flag is set before the extra millisecond, which ends the delay in progress; with
    // automatic advance off nothing else would, and the wait below would hang.
    ticker.stop = true;
    plat::clockAdvanceMs(1);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    ZwClose(h);
    plat::clockSetAutoAdvance(true);
}

// On the real clock a waiting thread sleeps on its own word: every end of a
// wait by another thread wakes it, whether the wait is timed or not, and one
// that nobody ends times out. A lost wake leaves the waiter asleep: the
// untimed case hangs and the timed one sleeps out 10 s a round, which the
// suite's timeout reports.
TEST(RealClockWaitTest, AWaitEndedByAnotherThreadWakesAndAnUnendedOneTimesOut) {
    plat::debugSink().clear();
    plat::kernelBoot(plat::ClockMode::Real, false);
    struct Case {
        const char* name;
        int64_t timeoutMs;  // -1: none
        bool set;           // another thread sets the event
        NTSTATUS expected;
    } cases[] = {
        {"timed, set", 10000, true, STATUS_WAIT_0},
        {"untimed, set", -1, true, STATUS_WAIT_0},
        {"timed, not set", 2, false, STATUS_TIMEOUT},
    };
    for (const Case& c : cases) {
        // Many rounds, so that sets land before, during and after the
        // waiter goes to sleep.
        for (int round = 0; round < (c.set ? 200 : 3); ++round) {
            KEVENT event;
            KeInitializeEvent(&event, SynchronizationEvent, FALSE);
            std::thread setter;
            if (c.set) setter = std::thread([&event] { KeSetEvent(&event, 0, FALSE); });
            // For the untimed case this holds a meaningless positive value, which is never used
            // because a null pointer is passed instead.
            LARGE_INTEGER timeout = relativeMs(c.timeoutMs);
            const NTSTATUS s = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE,
                                                     c.timeoutMs < 0 ? nullptr : &timeout);
            // Joins before the assertion, whose early return would destroy a joinable thread and
            // terminate the program, and before the event the setter uses goes out of scope.
            if (setter.joinable()) setter.join();
            ASSERT_EQ(s, c.expected) << c.name << ", round " << round;
        }
    }
    testing_support::expectNoViolation();
    plat::kernelShutdown();
}

}  // namespace
