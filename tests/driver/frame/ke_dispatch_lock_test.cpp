// The per-device guards: KeDispatchLock (dispatch mutex and an
// outstanding-I/O reference) and KeDispatchIOIncDec (the reference only), on
// a kernel device built on zeroed memory without init().
#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "driver/frame/kernel_device.h"
#include "tests/driver/frame/ke_test_kernel.h"

namespace {

using ke_test::IrqlScope;
using ke_test::SystemThread;

// Drives the two per-device guards against one device and checks what each takes and gives back.
// The fixture readies the device's mutex and two events; the tests then build guards, some on a
// second system thread, and read the mutex state, the reference count, the events and the debug
// log. Both guards move the same count: a fall to 1 signals the idle event and a fall to 0 the
// removed event. The clock is virtual, so a test calls clockSettle() to let another thread reach
// its wait before it checks anything.
struct DispatchLockTest : ke_test::KernelTest {
    alignas(RKKernelDevice) unsigned char storage[sizeof(RKKernelDevice)] = {};
    RKKernelDevice* kd = nullptr;

    void SetUp() override {
        KernelTest::SetUp();
        // Placed into the fixture's own zeroed bytes, so there is no allocation to free; TearDown
        // has to run the destructor itself.
        kd = new (storage) RKKernelDevice();
        // The second argument is the mutex level, not its state. The mutex starts out free, which
        // mutexState() reports as 1.
        KeInitializeMutex(&kd->m_cDispatchMutex, 1);
        // Both events start unsignalled and, being notification events, stay signalled once set,
        // so a test can still see a signal given earlier.
        KeInitializeEvent(&kd->m_cIdleEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&kd->m_cRemovedEvent, NotificationEvent, FALSE);
    }
    void TearDown() override {
        // Must come before the base TearDown, which compares the pool balance and then shuts the
        // kernel down.
        kd->~RKKernelDevice();
        KernelTest::TearDown();
    }
    // Reads 1 when the mutex is free, 0 when it is held once, and one less for each further
    // acquisition by its owner.
    LONG mutexState() { return KeReadStateMutex(&kd->m_cDispatchMutex); }
    bool idle() { return KeReadStateEvent(&kd->m_cIdleEvent) != 0; }
    bool removed() { return KeReadStateEvent(&kd->m_cRemovedEvent) != 0; }
};

// With the device's own reference the count runs 1, 2, 3, 2, 1, 0, while the mutex state runs 1,
// 0, -1, 0, 1.
TEST_F(DispatchLockTest, RecursionOnOneThreadTakesTheMutexTwiceAndCountsTwoReferences) {
    kd->ioInc();  // the device's own reference, as AddDevice takes it
    {
        KeDispatchLock outer(kd, "outer");
        EXPECT_TRUE(outer.holdsMutex());
        EXPECT_EQ(mutexState(), 0);
        EXPECT_EQ(kd->m_cDispatchMutex.OwnerThread, KeGetCurrentThread());
        {
            KeDispatchLock inner(kd, "inner");
            EXPECT_TRUE(inner.holdsMutex());
            EXPECT_EQ(mutexState(), -1);  // acquired twice by its owner
            EXPECT_EQ(kd->getIoCount(), 3);
        }
        EXPECT_EQ(mutexState(), 0);
        EXPECT_EQ(kd->getIoCount(), 2);
        // Two references remain, the device's own and the outer guard's, so the idle event has not
        // been signalled yet.
        EXPECT_FALSE(idle());
    }
    EXPECT_EQ(mutexState(), 1);
    EXPECT_EQ(kd->m_cDispatchMutex.OwnerThread, nullptr);
    EXPECT_EQ(kd->getIoCount(), 1);
    EXPECT_TRUE(idle());  // the count fell to 1
    EXPECT_FALSE(removed());
    EXPECT_FALSE(logged("i'm waiting"));  // the owner takes it again at once
    // Gives back the device's own reference; the fall from 1 to 0 is what signals the removed
    // event.
    kd->ioDec();
    EXPECT_EQ(kd->getIoCount(), 0);
    EXPECT_TRUE(removed());
}

TEST_F(DispatchLockTest, SecondThreadWaitsForTheMutexAndLogsBothLines) {
    // Atomic because the second thread writes it while this one reads it.
    std::atomic<bool> secondHeld{false};
    KeDispatchLock first(kd, "first");
    ASSERT_TRUE(first.holdsMutex());
    SystemThread second([&] {
        KeDispatchLock lock(kd, "second");
        secondHeld = lock.holdsMutex() && kd->m_cDispatchMutex.OwnerThread == KeGetCurrentThread();
    });
    plat::clockSettle();  // the second thread now waits for the mutex
    EXPECT_TRUE(logged("KeDispatchLock::lock(second) - Mutex appears to be locked i'm waiting...\n"));
    EXPECT_FALSE(logged("done waiting"));
    EXPECT_FALSE(secondHeld);
    EXPECT_EQ(kd->getIoCount(), 2);  // the waiter's reference is taken before the wait
    // Released by hand rather than by scope: the second thread cannot finish until the mutex is
    // free, so a join before this would never return.
    first.unlock();
    EXPECT_FALSE(first.holdsMutex());
    second.join();
    EXPECT_TRUE(secondHeld);
    EXPECT_TRUE(logged("KeDispatchLock::lock(second) - done waiting\n"));
    EXPECT_FALSE(logged("KeDispatchLock::lock(first) - Mutex appears"));
    auto lines = plat::debugSink().lines();
    // Exactly the second guard's two lines: the first found the mutex free and logged nothing.
    ASSERT_EQ(lines.size(), 2u) << plat::debugSink().text();
    EXPECT_EQ(mutexState(), 1);
    EXPECT_EQ(kd->getIoCount(), 0);
    // No device reference was taken here, so the count fell from 2 to 1 at first.unlock() and to 0
    // when the second guard went, signalling both events.
    EXPECT_TRUE(idle());
    EXPECT_TRUE(removed());
}

// A waiter that may give up: whichever of the mutex and its event comes
// first ends the wait; given up, it holds neither the mutex nor a reference.
TEST_F(DispatchLockTest, LockOrEventEndsWithTheMutexOrWithTheEventFirst) {
    for (bool eventFirst : {false, true}) {
        SCOPED_TRACE(eventFirst);
        plat::debugSink().clear();
        // Lives on this stack frame while the other thread waits on it, so the join below must
        // come before the end of the pass.
        KEVENT stop;
        KeInitializeEvent(&stop, NotificationEvent, FALSE);
        // Starts at -1 so that a thread that has not answered yet differs from one that gave up,
        // which stores 0.
        std::atomic<int> answer{-1};
        std::atomic<bool> heldAfter{false};
        KeDispatchLock first(kd, "first");
        SystemThread second([&] {
            KeDispatchLock lock;
            answer = lock.lockOrEvent(kd, "second", &stop) ? 1 : 0;
            heldAfter = lock.holdsMutex();
        });
        plat::clockSettle();  // the second thread now waits
        EXPECT_TRUE(logged("KeDispatchLock::lock(second) - Mutex appears to be locked i'm waiting...\n"));
        EXPECT_EQ(kd->getIoCount(), 2);
        if (eventFirst) {
            KeSetEvent(&stop, IO_NO_INCREMENT, FALSE);
            // Lets the waiter wake and give up while the first guard still holds the mutex, so the
            // checks below see the event alone at work.
            plat::clockSettle();
            EXPECT_EQ(answer, 0);
            EXPECT_EQ(kd->getIoCount(), 1);  // its reference went with it
            EXPECT_EQ(mutexState(), 0);      // still the first guard's alone
            first.unlock();
        } else {
            first.unlock();
        }
        second.join();
        EXPECT_EQ(answer, eventFirst ? 0 : 1);
        EXPECT_EQ(heldAfter, !eventFirst);
        // The closing line belongs to a wait won by the mutex; a wait ended by the event leaves
        // only the opening line.
        EXPECT_EQ(logged("KeDispatchLock::lock(second) - done waiting\n"), !eventFirst);
        EXPECT_EQ(mutexState(), 1);
        EXPECT_EQ(kd->getIoCount(), 0);
    }
    // Free at once: taken without a wait, and without the event.
    plat::debugSink().clear();
    {
        KeDispatchLock lock;
        EXPECT_TRUE(lock.lockOrEvent(kd, "free", nullptr));
        EXPECT_EQ(mutexState(), 0);
    }
    EXPECT_EQ(plat::debugSink().text(), "");
    EXPECT_EQ(mutexState(), 1);
}

TEST_F(DispatchLockTest, AbovePassiveLevelOnlyTheReferenceIsTaken) {
    for (KIRQL level : {static_cast<KIRQL>(APC_LEVEL), static_cast<KIRQL>(DISPATCH_LEVEL)}) {
        // Cast to int because KIRQL is a character type and would be printed as a character.
        SCOPED_TRACE(static_cast<int>(level));
        plat::debugSink().clear();
        {
            // Declared before the guard, so it is destroyed after it: the guard also unlocks at
            // the raised level.
            IrqlScope raised(level);
            KeDispatchLock lock(kd, "RKKernelDevice::onPositionDpc");
            EXPECT_FALSE(lock.holdsMutex());
            EXPECT_EQ(mutexState(), 1);
            EXPECT_EQ(kd->getIoCount(), 1);
        }
        EXPECT_EQ(kd->getIoCount(), 0);
        // The level appears as a number, so DISPATCH_LEVEL gives "IRQ Level is 2".
        EXPECT_EQ(plat::debugSink().text(), "KeDispatchLock::lock - IRQ Level is " + std::to_string(level) +
                                                " - no Mutex RKKernelDevice::onPositionDpc\n");
    }
}

// The holder keeps the mutex throughout, so a raised guard that waited for it would keep join()
// from ever returning.
TEST_F(DispatchLockTest, RaisedGuardDoesNotWaitForAMutexHeldElsewhere) {
    KeDispatchLock holder(kd, "holder");
    std::atomic<bool> done{false};
    SystemThread dpcLike([&] {
        IrqlScope raised(DISPATCH_LEVEL);
        KeDispatchLock lock(kd, "dpc");
        done = !lock.holdsMutex();
    });
    dpcLike.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(logged("i'm waiting"));
    EXPECT_EQ(kd->getIoCount(), 1);
}

TEST_F(DispatchLockTest, NullDeviceAndSecondLockOfOneGuardChangeNothing) {
    {
        KeDispatchLock empty(nullptr, "nobody");
        EXPECT_FALSE(empty.holdsMutex());
        EXPECT_EQ(plat::debugSink().text(), "KeDispatchLock::lock - pKDEV is NULL\n");
    }
    plat::debugSink().clear();
    {
        KeDispatchLock lock(kd, "a");
        // The second lock is refused as a whole: it logs, but adds neither a reference nor a
        // recursive acquisition, so a single unlock() balances the guard.
        lock.lock(kd, "b");
        EXPECT_EQ(plat::debugSink().text(), "KeDispatchLock::lock - already locked\n");
        EXPECT_EQ(kd->getIoCount(), 1);
        EXPECT_EQ(mutexState(), 0);
        lock.unlock();
        EXPECT_EQ(kd->getIoCount(), 0);
        EXPECT_EQ(mutexState(), 1);
        // A second unlock, and the destructor's, touch nothing.
        lock.unlock();
    }
    EXPECT_EQ(kd->getIoCount(), 0);
    EXPECT_EQ(mutexState(), 1);
    // Above PASSIVE_LEVEL the guard holds a device but no mutex; that counts as locked too.
    plat::debugSink().clear();
    {
        IrqlScope raised(DISPATCH_LEVEL);
        KeDispatchLock lock(kd, "dpc");
        lock.lock(kd, "dpc again");
        EXPECT_TRUE(logged("KeDispatchLock::lock - already locked\n"));
        EXPECT_EQ(kd->getIoCount(), 1);
    }
    EXPECT_EQ(kd->getIoCount(), 0);
}

// The count runs 1, 2, 1 around the guard and the mutex state stays at 1 inside it.
TEST_F(DispatchLockTest, IoGuardCountsOnceAndNeverTakesTheMutex) {
    kd->ioInc();
    {
        KeDispatchIOIncDec io(kd, "RKKernelDevice::DISPInternalDeviceControl");
        EXPECT_EQ(kd->getIoCount(), 2);
        EXPECT_EQ(mutexState(), 1);
        io.lock(kd, "again");
        EXPECT_EQ(plat::debugSink().text(), "KeDispatchIOIncDec::lock - already locked\n");
        EXPECT_EQ(kd->getIoCount(), 2);
        io.unlock();
        EXPECT_EQ(kd->getIoCount(), 1);
        // The guard's unlock brought the count from 2 to 1, which signals idle just as a
        // KeDispatchLock does.
        EXPECT_TRUE(idle());
    }
    EXPECT_EQ(kd->getIoCount(), 1);  // the destructor's unlock found it empty
    plat::debugSink().clear();
    {
        KeDispatchIOIncDec none(nullptr, "nobody");
        EXPECT_EQ(plat::debugSink().text(), "KeDispatchIOIncDec::lock - pKDEV is NULL\n");
    }
    EXPECT_EQ(kd->getIoCount(), 1);
    kd->ioDec();
    EXPECT_TRUE(removed());
}

}  // namespace
