// The driver's shared memory as a client reaches it: the generic request
// maps the head into the calling process (read-only pages shared with the
// driver), answers the same view twice and only to that process, and the
// close unmaps it where it was made; a process that goes away with an open,
// mapped, registered file leaves nothing behind.
#include <gtest/gtest.h>

#include "tests/driver/frame/open_files_fixture.h"

namespace {

using open_files_test::OpenFilesTest;
using open_files_test::viewBook;

using SharedMemoryTest = OpenFilesTest;

TEST_F(SharedMemoryTest, MapAnswersAViewOfTheHeadAndTheSameAddressAgain) {
    plat::Process* p = newProcess();
    PFILE_OBJECT file = openOk(p);
    uint64_t address = 0;
    ASSERT_EQ(mapSharedMemory(p, file, &address), STATUS_SUCCESS);
    ASSERT_NE(address, 0u);
    EXPECT_TRUE(log("RkDriverSM::mapToUser\n"));
    ASSERT_EQ(viewBook().views.size(), 1u);
    EXPECT_EQ(viewBook().views.begin()->second.first, RK_DRIVER_SM_MAPPED_BYTES);  // the head, nothing more
    EXPECT_EQ(viewBook().views.begin()->second.second, p);

    // The client's view shows the driver's pages, not a copy.
    const auto* view = reinterpret_cast<const RkDriverSMHead*>(address);
    EXPECT_EQ(view->version, RK_INTERFACE_VERSION);
    EXPECT_TRUE(viewBook().readOnly) << "the client only reads the shared memory";
    EXPECT_EQ(view->reserved, 0u);
    EXPECT_EQ(view->input.mChannelsPerFrame, 2u);
    EXPECT_EQ(view->input.mSampleRate, 44100);
    driverSM()->head()->input.mOwnerClientValue = 0x1234;
    EXPECT_EQ(view->input.mOwnerClientValue, 0x1234u);
    EXPECT_NE(reinterpret_cast<const void*>(view), driverSM()->head());

    uint64_t again = 0;
    ASSERT_EQ(mapSharedMemory(p, file, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, address);
    EXPECT_TRUE(log("RkDriverSM::mapToUser - already mapped"));
    EXPECT_EQ(viewBook().views.size(), 1u);
}

TEST_F(SharedMemoryTest, WrongRecordsAreRefusedAndMapNothing) {
    plat::Process* p = newProcess();
    PFILE_OBJECT file = openOk(p);
    struct Case {
        const char* what;
        LuIOCTL record;
    };
    const Case cases[] = {
        {"size one short", {24, LUIOCTL_MAP_SHARED_MEMORY, 1, RK_DRIVER_SM_MAPPED_BYTES - 1, 0xDEADBEEF}},
        {"size one long", {24, LUIOCTL_MAP_SHARED_MEMORY, 1, RK_DRIVER_SM_MAPPED_BYTES + 1, 0xDEADBEEF}},
        {"memory type 2", {24, LUIOCTL_MAP_SHARED_MEMORY, 2, RK_DRIVER_SM_MAPPED_BYTES, 0xDEADBEEF}},
        {"record size 20", {20, LUIOCTL_MAP_SHARED_MEMORY, 1, RK_DRIVER_SM_MAPPED_BYTES, 0xDEADBEEF}},
        {"unknown command", {24, 3, 1, RK_DRIVER_SM_MAPPED_BYTES, 0xDEADBEEF}},
    };
    for (const Case& c : cases) {
        LuIOCTL* record = ownedRecord(p);
        *record = c.record;
        ULONG_PTR info = 99;
        EXPECT_EQ(ioctl(p, file, RKIOCTL_GENERIC_REQUEST, nullptr, 0, record, sizeof *record, &info),
                  STATUS_INVALID_PARAMETER)
            << c.what;
        EXPECT_EQ(info, 0u) << c.what;
        EXPECT_EQ(record->mResult, 0xDEADBEEFu) << c.what;  // no answer
    }
    EXPECT_TRUE(log("RkDriverSM::mapToUser size mismatch pBuffer->mParam2:528575 cSize:528576"));
    EXPECT_TRUE(log("RkDriverSM::mapToUser - unknown memory type 2"));
    EXPECT_TRUE(log("RKKernelDevice::onGenericRequest - pBuffer->mSize(20) != sizeof(LuIOCTL)(24)"));
    EXPECT_TRUE(viewBook().views.empty());
    // Only a plain file maps: another kind gets success, no answer, no view.
    PFILE_OBJECT updater = openOk(p, u"\\FW_UPDATE");
    uint64_t address = 0;
    EXPECT_EQ(mapSharedMemory(p, updater, &address), STATUS_SUCCESS);
    EXPECT_EQ(address, 0xDEADBEEFu);
    EXPECT_TRUE(viewBook().views.empty());
}

TEST_F(SharedMemoryTest, TheViewIsAnsweredOnlyToItsProcessAndUnmappedThere) {
    plat::Process* a = newProcess();
    plat::Process* b = newProcess();
    PFILE_OBJECT file = openOk(a);
    uint64_t address = 0;
    ASSERT_EQ(mapSharedMemory(a, file, &address), STATUS_SUCCESS);
    ASSERT_NE(address, 0u);
    // The same file used from another process (an inherited handle).
    uint64_t other = 0;
    EXPECT_EQ(mapSharedMemory(b, file, &other), STATUS_ACCESS_DENIED);
    EXPECT_EQ(other, 0xDEADBEEFu);
    // Its last close arrives in the other process.
    files.back().second = b;
    close(file);
    EXPECT_TRUE(log("..need to unmap memory"));
    ASSERT_EQ(viewBook().unmappedIn.size(), 1u);
    EXPECT_EQ(viewBook().unmappedIn[0], a);
    EXPECT_TRUE(viewBook().views.empty());
    EXPECT_EQ(driverSM()->slotsInUse(), 0);
}

TEST_F(SharedMemoryTest, AFailedMappingAnswersZeroAndKeepsNothing) {
    plat::Process* p = newProcess();
    PFILE_OBJECT file = openOk(p);
    size_t pool = plat::poolOutstanding();
    plat::setUserMemoryHooks(nullptr);  // no way into the process
    uint64_t address = 1;
    EXPECT_EQ(mapSharedMemory(p, file, &address), STATUS_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_TRUE(log("...MmMapLockedPagesSpecifyCache exception"));
    EXPECT_EQ(plat::poolOutstanding(), pool);
    plat::setUserMemoryHooks(&open_files_test::kHooks);
    ASSERT_EQ(mapSharedMemory(p, file, &address), STATUS_SUCCESS);  // a later request maps
    EXPECT_NE(address, 0u);
}

TEST_F(SharedMemoryTest, AProcessThatGoesAwayWithAnOpenMappedRegisteredFileLeavesNothing) {
    LONG ioBaseline = kd()->getIoCount();
    size_t pool = plat::poolOutstanding();
    plat::Process* p = newProcess();
    HANDLE threadHandle = nullptr, eventHandle = nullptr;
    KTHREAD* thread = newThread(p, &threadHandle);
    newEvent(p, &eventHandle);
    PFILE_OBJECT file = openOk(p);
    uint64_t address = 0;
    ASSERT_EQ(mapSharedMemory(p, file, &address), STATUS_SUCCESS);
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_BS, 0, threadHandle, reinterpret_cast<uint64_t>(eventHandle)),
              STATUS_SUCCESS);
    ASSERT_EQ(registerTarget(p, file, RKIOCTL_REGISTER_APC_Notify, 11, threadHandle, routineOf(p)), STATUS_SUCCESS);
    EXPECT_EQ(plat::threadPriority(thread), 31);
    driverSM()->stcNotify(STC_STREAM_STARTED, 44100);  // an APC waits in the thread's queue
    ASSERT_TRUE(plat::userApcPending(thread));
    giveHandle(p, file);

    plat::runDownUserProcess(p);
    EXPECT_TRUE(viewBook().views.empty());
    EXPECT_EQ(driverSM()->slotsInUse(), 0);
    EXPECT_EQ(kd()->getIoCount(), ioBaseline);
    EXPECT_EQ(plat::poolOutstanding(), pool) << plat::poolReport();
}

}  // namespace
