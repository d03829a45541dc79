// The work thread: codes run in posting order on the thread, a full queue
// refuses the 257th code, a post after stop or without a thread fails, and
// codes still queued at stop are dropped.
#include <gtest/gtest.h>

#include <vector>

#include "driver/frame/ke_wait.h"
#include "driver/frame/ke_work_thread.h"
#include "tests/driver/frame/ke_test_kernel.h"

namespace {

using ke_test::IrqlScope;

constexpr UCHAR kBlocker = 0xFF;  // holds the thread until released
constexpr UCHAR kLast = 0xFE;     // signals that everything before it ran

struct WorkThreadTest : ke_test::KernelTest {
    void SetUp() override {
        KernelTest::SetUp();
        current = this;
        KeInitializeEvent(&entered, NotificationEvent, FALSE);
        KeInitializeEvent(&release, NotificationEvent, FALSE);
        KeInitializeEvent(&done, NotificationEvent, FALSE);
    }
    void TearDown() override {
        worker.stop();
        current = nullptr;
        KernelTest::TearDown();
    }
    static void handler(UCHAR code, RKKernelDevice* owner) {
        WorkThreadTest* self = current;
        self->owners.push_back(owner);
        if (code == kBlocker) {
            KeSetEvent(&self->entered, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&self->release, Executive, KernelMode, FALSE, nullptr);
            return;
        }
        if (code == kLast) {
            KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
            return;
        }
        self->codes.push_back(code);
    }
    void waitFor(KEVENT& event) { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }
    // Posts the blocker and waits until the thread holds it.
    void blockThread() {
        ASSERT_TRUE(worker.post(kBlocker));
        waitFor(entered);
    }

    static inline WorkThreadTest* current = nullptr;
    KeWorkThread worker;
    KEVENT entered, release, done;
    // Written by the work thread only; read after an event it set.
    std::vector<UCHAR> codes;
    std::vector<RKKernelDevice*> owners;
    RKKernelDevice* const owner = reinterpret_cast<RKKernelDevice*>(0x1000);
};

TEST_F(WorkThreadTest, TheFirst256CodesRunInPostingOrderAndThe257thIsRefused) {
    ASSERT_TRUE(worker.create(handler, owner));
    blockThread();
    for (int i = 0; i < KeWorkThread::kQueueCodes; ++i) {
        // From DISPATCH_LEVEL too, as a completion routine posts.
        IrqlScope raised(i % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
        ASSERT_TRUE(worker.post(static_cast<UCHAR>(i % 200))) << i;
    }
    EXPECT_FALSE(worker.post(1));
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    // Room again once the thread reads: the marker goes in behind the rest.
    while (!worker.post(kLast)) KeSleep(1);
    waitFor(done);
    ASSERT_EQ(codes.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(codes[i], i % 200) << i;
    for (RKKernelDevice* o : owners) EXPECT_EQ(o, owner);
}

TEST_F(WorkThreadTest, StopDropsQueuedCodesAndLaterPostsFail) {
    ASSERT_TRUE(worker.create(handler, owner));
    blockThread();
    for (UCHAR c = 1; c <= 5; ++c) ASSERT_TRUE(worker.post(c));
    {
        // The stop sets its flag and waits for the thread; only then (the
        // virtual clock moves once every thread waits) the thread finishes
        // its code, finds the flag and ends without reading the queue.
        ke_test::SystemThread stopper([&] { worker.stop(); });
        KeSleep(10);
        KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    }
    EXPECT_FALSE(worker.running());
    EXPECT_TRUE(codes.empty());
    EXPECT_FALSE(worker.post(1));
    worker.stop();  // a second stop has nothing to end
}

TEST_F(WorkThreadTest, WithoutAThreadEveryPostFails) {
    const int threads = plat::liveSystemThreads();
    KeWorkThread never;
    EXPECT_FALSE(never.post(WORK_RESTART_STREAM));
    never.stop();
    {
        IrqlScope raised(DISPATCH_LEVEL);
        EXPECT_FALSE(worker.create(handler, owner));
    }
    EXPECT_FALSE(worker.running());
    EXPECT_FALSE(worker.post(WORK_RESTART_STREAM));
    EXPECT_EQ(plat::liveSystemThreads(), threads);
}

}  // namespace
