// Notifications of open files: pending bits and value read and cleared, the
// status target signalled by event or by user APC, the buffer-switch
// target's priority raise and its restore, the refusal of bad registrations,
// and the life of an APC object whose insert fails or whose target lets go
// of it while it is queued.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/frame/ke_file.h"
#include "tests/driver/frame/ke_test_kernel.h"
#include "tests/driver/frame/open_files_fixture.h"

namespace {

using open_files_test::OpenFilesTest;
using ke_test::IrqlScope;

// One process with an open file, a thread and an event. The handles are what the process passes in
// its requests; the object pointers let a test look at the same thread and event from the kernel
// side.
struct NotificationTest : OpenFilesTest {
    plat::Process* p = nullptr;
    PFILE_OBJECT file = nullptr;
    KTHREAD* thread = nullptr;
    HANDLE threadHandle = nullptr;
    KEVENT* event = nullptr;
    HANDLE eventHandle = nullptr;

    void SetUp() override {
        OpenFilesTest::SetUp();
        p = newProcess();
        file = openOk(p);
        thread = newThread(p, &threadHandle);
        event = newEvent(p, &eventHandle);
    }
    // Valid only while the file is open, so not after close(file).
    KeFile* keFile() { return static_cast<KeFile*>(file->FsContext); }
    void notifyAtDispatch(ULONG bits, ULONG value) {
        IrqlScope dispatch(DISPATCH_LEVEL);
        driverSM()->stcNotify(bits, value);
    }
};

// Pending bits are joined while the value is overwritten: after 44100 and then 48000 the reader
// sees one bit and 48000, and the first rate is gone. Reading clears both.
TEST_F(NotificationTest, BitsAccumulateUntilReadAndTheValueIsTheLastOne) {
    notifyAtDispatch(STC_STREAM_STARTED, 44100);
    notifyAtDispatch(STC_STREAM_STARTED, 48000);
    RK_NOTIFICATION_ANSWER a = readNotification(p, file);
    EXPECT_EQ(a.mBits, STC_STREAM_STARTED);
    EXPECT_EQ(a.mValue, 48000u);
    a = readNotification(p, file);
    EXPECT_EQ(a.mBits, 0u);
    EXPECT_EQ(a.mValue, 0u);

    notifyAtDispatch(STC_STREAM_BROKEN, 0);
    // The bits of the two notifications add up, but the value 0 of the first gives way to 3.
    notifyAtDispatch(STC_PERFORMANCE_MODE_CHANGED, 3);
    // The same word through the generic request: bits low, value high.
    LuIOCTL* record = ownedRecord(p);
    *record = LuIOCTL{sizeof(LuIOCTL), LUIOCTL_GET_NOTIFICATION, 0, 0, 0};
    ULONG_PTR info = 0;
    EXPECT_EQ(ioctl(p, file, RKIOCTL_GENERIC_REQUEST, nullptr, 0, record, sizeof *record, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, sizeof(LuIOCTL));
    EXPECT_EQ(record->mResult, (uint64_t{3} << 32) | (STC_STREAM_BROKEN | STC_PERFORMANCE_MODE_CHANGED));
    EXPECT_TRUE(log("KeFile::getNotificationCode returned :10"));
    // The generic request has cleared the same pending bits that this request reads, so a client
    // using both gets each notification through one of them only.
    EXPECT_EQ(readNotification(p, file).mBits, 0u);
}

// Each file keeps pending bits of its own: reading them through the first file leaves those of the
// second in place.
TEST_F(NotificationTest, EveryPlainFileIsToldAndTheUpdatersFileIsNot) {
    PFILE_OBJECT second = openOk(p);
    PFILE_OBJECT updater = openOk(p, u"\\FW_UPDATE");
    notifyAtDispatch(KWLP_OpenCPL, 0);
    EXPECT_EQ(readNotification(p, file).mBits, KWLP_OpenCPL);
    EXPECT_EQ(readNotification(p, second).mBits, KWLP_OpenCPL);
    EXPECT_EQ(readNotification(p, updater).mBits, 0u);
}

TEST_F(NotificationTest, EventTargetIsSetAtDispatchLevel) {
    // The context selects the method. With 0 the last argument is an event handle; with another
    // value it is the address of a user routine, to be called by APC.
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_Notify, 0, threadHandle, reinterpret_cast<uint64_t>(eventHandle)),
              STATUS_SUCCESS);
    EXPECT_TRUE(log("KeAPC_Info::registerAPC -use threaded method"));
    // Registering alone must not signal the target; only a notification does.
    EXPECT_EQ(KeReadStateEvent(event), 0);
    notifyAtDispatch(STC_STREAM_STARTED, 96000);
    EXPECT_EQ(KeReadStateEvent(event), 1);
    EXPECT_EQ(readNotification(p, file).mValue, 96000u);
    // The status target is not raised.
    EXPECT_EQ(plat::threadPriority(thread), 8);
    // Unregistered (thread handle 0): the event is left alone.
    KeResetEvent(event);
    // The event was reset first because reading its state does not clear it, and the 1 from the
    // earlier notification would hide whether this one was held back.
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_Notify, 0, nullptr, 0), STATUS_SUCCESS);
    notifyAtDispatch(STC_STREAM_STARTED, 44100);
    EXPECT_EQ(KeReadStateEvent(event), 0);
}

TEST_F(NotificationTest, ApcTargetDeliversItsContextOnceWhileQueued) {
    uint64_t routine = routineOf(p);
    // A nonzero context, so the last argument is taken as a routine and the 5 comes back as the
    // routine's context.
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_Notify, 5, threadHandle, routine), STATUS_SUCCESS);
    EXPECT_TRUE(log("KeAPCData::create - success"));
    notifyAtDispatch(STC_STREAM_STARTED, 44100);
    notifyAtDispatch(STC_STREAM_BROKEN, 0);  // still queued: dropped
    auto calls = plat::takeUserApcs(thread);
    // Two notifications, one call: the target has a single APC object, and that can be queued only
    // once at a time.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(calls[0].routine), routine);
    // The call carries the registered context and two fixed arguments but not the 44100, so the
    // client still has to read the notification itself.
    EXPECT_EQ(reinterpret_cast<uint64_t>(calls[0].context), 5u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(calls[0].argument1), 1u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(calls[0].argument2), 2u);
    // Delivered: idle again, so the next trigger queues again.
    notifyAtDispatch(STC_MODE_SWITCH_CHANGED, 0);
    // Taking the calls delivers them and empties the queue, which is why the second take finds
    // nothing.
    EXPECT_EQ(plat::takeUserApcs(thread).size(), 1u);
    EXPECT_TRUE(plat::takeUserApcs(thread).empty());
    // The bits of all three wait for the reader.
    EXPECT_EQ(readNotification(p, file).mBits, STC_STREAM_STARTED | STC_STREAM_BROKEN | STC_MODE_SWITCH_CHANGED);
}

TEST_F(NotificationTest, BufferSwitchRaisesTheThreadAndUnregistrationRestoresIt) {
    // Set to something other than the usual 8, so that the checks for 10 below prove the earlier
    // priority was remembered and not just reset to a default.
    KeSetPriorityThread(thread, 10);
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_BS, 0, threadHandle, reinterpret_cast<uint64_t>(eventHandle)),
              STATUS_SUCCESS);
    EXPECT_EQ(plat::threadPriority(thread), 31);
    {
        IrqlScope dispatch(DISPATCH_LEVEL);
        // The buffer-switch target has its own trigger; stcNotify serves the status target.
        keFile()->triggerAPC_BS();
    }
    EXPECT_EQ(KeReadStateEvent(event), 1);
    // A second registration leaves the first in place.
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_BS, 7, threadHandle, routineOf(p)), STATUS_SUCCESS);
    EXPECT_TRUE(log("KeAPC_Info::registerAPC already registered - exit"));
    EXPECT_EQ(keFile()->bufferSwitchTarget().event(), event);
    // Here the thread handle is good and the last argument is 0, which unregisters just as a null
    // thread handle does.
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_BS, 0, threadHandle, 0), STATUS_SUCCESS);
    EXPECT_EQ(plat::threadPriority(thread), 10);
    EXPECT_FALSE(keFile()->bufferSwitchTarget().isRegistered());

    // Closing a registered file restores it too.
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_BS, 0, threadHandle, reinterpret_cast<uint64_t>(eventHandle)),
              STATUS_SUCCESS);
    EXPECT_EQ(plat::threadPriority(thread), 31);
    // The thread outlives the file, so without the restore in the close it would stay at 31. From
    // here on keFile() must not be used.
    close(file);
    EXPECT_EQ(plat::threadPriority(thread), 10);
}

// Each of the nine bad registrations is tried on both targets. A refusal must undo whatever was
// done before the fault was found, so besides the status the test compares priorities, reference
// counts and pool use.
TEST_F(NotificationTest, BadRegistrationsAreRefusedAndRegisterNothing) {
    plat::Process* other = newProcess();
    HANDLE otherThreadHandle = nullptr;
    KTHREAD* otherThread = newThread(other, &otherThreadHandle);
    HANDLE foreignThread = nullptr, weakThread = nullptr, weakEvent = nullptr;
    {
        // Handles are entered in the table of the current process, and the requests below are made
        // as p.
        plat::ProcessContext ctx(p);
        // A handle of this process to the other process's thread.
        ASSERT_EQ(plat::obInsertHandle(otherThread, THREAD_ALL_ACCESS, false, &foreignThread), STATUS_SUCCESS);
        // The same thread and event register well through their other handles, so the rights
        // granted here are all that differs.
        ASSERT_EQ(plat::obInsertHandle(thread, THREAD_QUERY_LIMITED_INFORMATION, false, &weakThread), STATUS_SUCCESS);
        ASSERT_EQ(plat::obInsertHandle(event, EVENT_QUERY_STATE, false, &weakEvent), STATUS_SUCCESS);
    }
    // Only its address is used, as a number; nothing is meant to be called there.
    uint8_t kernelSpace[16];  // no user address of the process
    auto h = [](HANDLE x) { return reinterpret_cast<uint64_t>(x); };
    // The field third is an event handle or a routine address, depending on whether context is 0,
    // just as in the request.
    struct Case {
        const char* what;
        uint64_t context;
        HANDLE thread;
        uint64_t third;
        NTSTATUS status;
    };
    // The all-ones context is refused because an APC object uses that value to say that it is not
    // queued. A client's APC with this context would look idle while it still sat in the thread's
    // queue.
    const Case cases[] = {
        {"event as thread", 0, eventHandle, h(eventHandle), STATUS_INVALID_PARAMETER},
        {"thread as event", 0, threadHandle, h(threadHandle), STATUS_INVALID_PARAMETER},
        {"no such handle", 0, reinterpret_cast<HANDLE>(0x4000), h(eventHandle), STATUS_INVALID_PARAMETER},
        {"thread of another process", 0, foreignThread, h(eventHandle), STATUS_ACCESS_DENIED},
        {"thread without set access", 0, weakThread, h(eventHandle), STATUS_ACCESS_DENIED},
        {"event without modify access", 0, threadHandle, h(weakEvent), STATUS_ACCESS_DENIED},
        {"routine in kernel space", 3, threadHandle, reinterpret_cast<uint64_t>(kernelSpace), STATUS_INVALID_PARAMETER},
        {"context is the idle mark", ~uint64_t(0), threadHandle, routineOf(p), STATUS_INVALID_PARAMETER},
        {"APC to another process's thread", 3, foreignThread, routineOf(p), STATUS_ACCESS_DENIED},
    };
    // Taken after the extra handles were made, since each open handle holds a reference of its
    // own.
    LONG_PTR threadRefs = plat::obReferenceCount(thread);
    LONG_PTR eventRefs = plat::obReferenceCount(event);
    LONG_PTR otherRefs = plat::obReferenceCount(otherThread);
    size_t pool = plat::poolOutstanding();
    for (const Case& c : cases) {
        // Both codes are needed: only the buffer-switch target raises the priority, so only there
        // could a late refusal leave a thread raised.
        for (ULONG code : {RKIOCTL_REGISTER_APC_BS, RKIOCTL_REGISTER_APC_Notify}) {
            EXPECT_EQ(registerTarget(p, file, code, c.context, c.thread, c.third), c.status) << c.what;
            EXPECT_FALSE(keFile()->bufferSwitchTarget().isRegistered()) << c.what;
            EXPECT_FALSE(keFile()->statusTarget().isRegistered()) << c.what;
        }
        EXPECT_EQ(plat::threadPriority(thread), 8) << c.what;
        EXPECT_EQ(plat::threadPriority(otherThread), 8) << c.what;
        // A reference left behind would keep the object alive after its process has closed every
        // handle.
        EXPECT_EQ(plat::obReferenceCount(thread), threadRefs) << c.what;
        EXPECT_EQ(plat::obReferenceCount(event), eventRefs) << c.what;
        EXPECT_EQ(plat::obReferenceCount(otherThread), otherRefs) << c.what;
        EXPECT_EQ(plat::poolOutstanding(), pool) << c.what;
    }
    // Checks the effect as well as the state: a notification reaches neither the event nor either
    // thread.
    notifyAtDispatch(STC_STREAM_STARTED, 44100);
    EXPECT_EQ(KeReadStateEvent(event), 0);
    EXPECT_FALSE(plat::userApcPending(thread));
    EXPECT_FALSE(plat::userApcPending(otherThread));
    // Nothing is left half-registered: a good registration still goes in.
    EXPECT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_Notify, 0, threadHandle, h(eventHandle)), STATUS_SUCCESS);
    EXPECT_TRUE(keFile()->statusTarget().isRegistered());
}

TEST_F(NotificationTest, AFailedInsertLeavesTheApcIdleAndUnregistrationFreesIt) {
    size_t pool = plat::poolOutstanding();
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_Notify, 9, threadHandle, routineOf(p)), STATUS_SUCCESS);
    plat::endUserThread(thread);  // the thread can take no APC any more
    plat::debugSink().clear();
    // Sent twice, because a failed insert has to set the object back to idle. If the first left it
    // marked as queued, the unregistration below would take the path for an APC still in a queue.
    notifyAtDispatch(STC_STREAM_STARTED, 44100);
    notifyAtDispatch(STC_STREAM_STARTED, 48000);
    EXPECT_FALSE(plat::userApcPending(thread));
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_Notify, 0, nullptr, 0), STATUS_SUCCESS);
    // Idle, so freed at once rather than handed over as still queued.
    EXPECT_FALSE(log("pKAPC2Term->NormalContext != (PVOID)-1"));
    // The count from before the registration, so the APC object was freed although it never
    // reached a queue.
    EXPECT_EQ(plat::poolOutstanding(), pool);
}

TEST_F(NotificationTest, AnApcQueuedWhenItsThreadEndsIsGivenBack) {
    size_t pool = plat::poolOutstanding();
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_Notify, 9, threadHandle, routineOf(p)), STATUS_SUCCESS);
    notifyAtDispatch(STC_STREAM_STARTED, 44100);
    // Makes sure that the insert worked; otherwise this would only repeat the failed-insert case.
    EXPECT_TRUE(plat::userApcPending(thread));
    plat::endUserThread(thread);  // runs the APC's rundown routine
    plat::debugSink().clear();
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_Notify, 0, nullptr, 0), STATUS_SUCCESS);
    // The line would mean that the object still counted as queued. Its absence shows that the
    // rundown set it back to idle, which lets the unregistration free it directly.
    EXPECT_FALSE(log("pKAPC2Term->NormalContext != (PVOID)-1"));
    EXPECT_EQ(plat::poolOutstanding(), pool);
}

TEST_F(NotificationTest, AnApcStillQueuedAtCloseIsDeliveredAndThenFreed) {
    PFILE_OBJECT second = openOk(p);
    // Taken after the open, so it includes the second file's own allocations, which is why it is
    // corrected after the close.
    size_t pool = plat::poolOutstanding();
    ASSERT_EQ(registerTarget(p, second, RKIOCTL_REGISTER_APC_Notify, 9, threadHandle, routineOf(p)), STATUS_SUCCESS);
    notifyAtDispatch(STC_STREAM_STARTED, 44100);
    auto before = plat::clockNow();
    // The queued object is still linked into the thread's APC queue, so the close cannot free it
    // and leaves that to the delivery.
    close(second);  // does not wait for the client thread
    pool -= 1;      // the file object went with the close
    EXPECT_EQ(plat::clockNow(), before);
    EXPECT_TRUE(log("pKAPC2Term->NormalContext != (PVOID)-1"));
    EXPECT_GT(plat::poolOutstanding(), pool);  // the queued object lives on
    auto calls = plat::takeUserApcs(thread);
    ASSERT_EQ(calls.size(), 1u);
    // The context registered through the closed file still arrives, so the object must not depend
    // on that file any more.
    EXPECT_EQ(reinterpret_cast<uint64_t>(calls[0].context), 9u);
    // Taking the call was enough to free the object; no file is left that could do it.
    EXPECT_EQ(plat::poolOutstanding(), pool);
}

// One thread notifies without pause while the other opens, registers and closes files, so a file
// may be closing just as its target is being triggered. An APC object freed too early or never
// would show as a crash or as a pool difference.
TEST_F(NotificationTest, NotificationsAtDispatchLevelRaceOpensRegistrationsAndCloses) {
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    RkDriverSM* sm = driverSM();
    size_t pool = plat::poolOutstanding();
    ke_test::SystemThread notifier([&] {
        while (!stop.load()) {
            // Inside the loop, so the level drops again after each notification and the thread
            // does not stay at DISPATCH_LEVEL for the whole test.
            IrqlScope dispatch(DISPATCH_LEVEL);
            sm->stcNotify(STC_SWITCH_STATE, 1);
            posted++;
        }
    });
    while (posted.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) {
        PFILE_OBJECT f = openOk(p);
        // Odd rounds register an APC with context 4 and even rounds the event with context 0, so
        // both kinds of target are closed under fire, 50 times each.
        uint64_t third = (i % 2) ? routineOf(p) : reinterpret_cast<uint64_t>(eventHandle);
        EXPECT_EQ(registerTarget(p, f, RKIOCTL_REGISTER_APC_Notify, i % 2 ? 4 : 0, threadHandle, third),
                  STATUS_SUCCESS);
        // Empties the queue before the close, but the notifier may queue the APC again in between.
        // Some closes thus meet an idle object and others a queued one.
        plat::takeUserApcs(thread);
        close(f);
    }
    stop = true;
    // The notifier has to be gone before the last take and the pool check, as both need a state
    // that no longer changes.
    notifier.join();
    // Frees the objects that were still queued when their files closed; without it they would
    // count as a difference in the pool.
    plat::takeUserApcs(thread);
    EXPECT_GT(posted.load(), 0);
    EXPECT_EQ(plat::poolOutstanding(), pool);
}

}  // namespace
