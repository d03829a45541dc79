// Create and close of the function device object: the file kinds chosen by
// the suffix, the 16 plain-file slots, the refusals while a hardware failure
// is recorded or in firmware-update mode, and a device whose removal gave up
// waiting for its open files.
#include <gtest/gtest.h>

#include "driver/frame/file_dispatch.h"
#include "driver/frame/ke_file.h"
#include "tests/driver/frame/open_files_fixture.h"

namespace {

using open_files_test::OpenFilesTest;

using FileOpenTest = OpenFilesTest;

TEST_F(FileOpenTest, SuffixSelectsTheFileKind) {
    plat::Process* p = newProcess();
    struct Case {
        std::u16string suffix;
        NTSTATUS status;
    };
    const Case cases[] = {
        {u"", STATUS_SUCCESS},                                 // plain file
        {u"\\FW_UPDATE", STATUS_SUCCESS},                      // the firmware updater's file
        {u"\\IO_ASIO", STATUS_SUCCESS},                      // a client stream file
        {u"\\IO_SINGLE_INSTANCE", STATUS_SUCCESS},           // the single-instance client
        {u"\\IO_SINGLE_INSTANCE", STATUS_INVALID_PARAMETER}, // only one of them
        {u"\\CONTROL", STATUS_SUCCESS},                      // a control file
        {u"\\io_asio", STATUS_INVALID_PARAMETER},              // compared case-sensitively
        {u"\\FW_UPDATE\\", STATUS_INVALID_PARAMETER},          // whole name
        {u"\\FW_UPDAT", STATUS_INVALID_PARAMETER},
        {u"\\SOMETHING_ELSE", STATUS_INVALID_PARAMETER},
    };
    LONG baseline = kd()->getIoCount();
    int opened = 0;
    for (const Case& c : cases) {
        PFILE_OBJECT f = nullptr;
        EXPECT_EQ(open(p, c.suffix, &f), c.status) << std::string(c.suffix.begin(), c.suffix.end());
        if (NT_SUCCESS(c.status)) ++opened;
    }
    // Each open file holds one outstanding-I/O reference, a control file one
    // more; refused opens none.
    EXPECT_EQ(kd()->getIoCount(), baseline + opened + 1);
    EXPECT_EQ(kd()->m_pDevice->clientFileCount(), 2u);
    EXPECT_EQ(driverSM()->slotsInUse(), 1);
    EXPECT_TRUE(log("CreateFile Name: \\io_asio"));
    EXPECT_TRUE(log("Driver Opened**************************"));
}

TEST_F(FileOpenTest, FileNamePrintsByItsLength) {
    // A name buffer that is not terminated after its counted length: what
    // follows must not reach the log line.
    plat::debugSink().clear();
    std::u16string padded = u"\\CONTROLXYZ";
    FILE_OBJECT probe{};
    probe.FileName.Buffer = padded.data();
    probe.FileName.Length = 8 * sizeof(char16_t);
    probe.FileName.MaximumLength = probe.FileName.Length;
    EXPECT_EQ(classifyCreateFileName(&probe), CREATE_FILE_CONTROL);
    EXPECT_TRUE(log("CreateFile Name: \\CONTROL\n"));
    EXPECT_FALSE(log("XYZ"));
    probe.FileName.Length = 3;  // an odd byte count names nothing
    EXPECT_EQ(classifyCreateFileName(&probe), CREATE_FILE_UNKNOWN);
}

TEST_F(FileOpenTest, SeventeenthPlainOpenIsRefusedAndAClosedSlotIsReused) {
    plat::Process* p = newProcess();
    std::vector<PFILE_OBJECT> plain;
    for (int i = 0; i < 16; ++i) plain.push_back(openOk(p));
    EXPECT_EQ(driverSM()->slotsInUse(), 16);
    PFILE_OBJECT extra = nullptr;
    EXPECT_EQ(open(p, u"", &extra), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log("RkDriverSM::fileCreate -no free entries"));
    void* freed = plain[5]->FsContext;
    close(plain[5]);
    EXPECT_TRUE(log("Closing Generic File"));
    EXPECT_TRUE(log("RkDriverSM::fileClose found file"));
    EXPECT_EQ(driverSM()->slotsInUse(), 15);
    PFILE_OBJECT again = openOk(p);
    EXPECT_EQ(again->FsContext, freed);
    EXPECT_EQ(driverSM()->slotsInUse(), 16);
}

TEST_F(FileOpenTest, HardwareFailureRefusesStreamAndFirmwareFilesOnly) {
    plat::Process* p = newProcess();
    kd()->m_pDevice->onHardwareDeviceFailure(STATUS_NOT_SUPPORTED);
    size_t pool = plat::poolOutstanding();
    PFILE_OBJECT f = nullptr;
    EXPECT_EQ(open(p, u"\\IO_ASIO", &f), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(open(p, u"\\IO_SINGLE_INSTANCE", &f), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(open(p, u"\\FW_UPDATE", &f), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(plat::poolOutstanding(), pool);  // refused records are freed
    // Control files and plain files still open.
    EXPECT_NE(openOk(p, u"\\CONTROL"), nullptr);
    EXPECT_NE(openOk(p), nullptr);
}

TEST_F(FileOpenTest, FirmwareUpdateModeAcceptsOnlyTheUpdatersFile) {
    plat::Process* p = newProcess();
    PFILE_OBJECT plain = openOk(p);
    EXPECT_EQ(ioctl(p, plain, RKIOCTL_ENTER_FIRMWARE_UPDATE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(kd()->m_pDevice->mFirmwareUpdateMode);
    EXPECT_TRUE(kd()->isReady());
    PFILE_OBJECT f = nullptr;
    for (const char16_t* suffix : {u"", u"\\IO_ASIO", u"\\CONTROL", u"\\nonsense"})
        EXPECT_EQ(open(p, suffix, &f), STATUS_DELETE_PENDING);
    EXPECT_NE(openOk(p, u"\\FW_UPDATE"), nullptr);
    // A second entry changes nothing; the files already open keep working.
    EXPECT_EQ(ioctl(p, plain, RKIOCTL_ENTER_FIRMWARE_UPDATE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    uint32_t version = 0;
    EXPECT_EQ(ioctl(p, plain, RKIOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, 4), STATUS_SUCCESS);
    EXPECT_EQ(version, RK_DRIVER_VERSION);
}

TEST_F(FileOpenTest, ClosingGivesBackEveryReferenceAndRecord) {
    plat::Process* p = newProcess();
    LONG baseline = kd()->getIoCount();
    size_t pool = plat::poolOutstanding();
    PFILE_OBJECT a = openOk(p);
    PFILE_OBJECT b = openOk(p, u"\\FW_UPDATE");
    auto* updater = static_cast<KeFile*>(b->FsContext);
    EXPECT_EQ(updater->mFirmwareUpdater, 1u);
    EXPECT_EQ(static_cast<KeFile*>(a->FsContext)->mGeneric, 1);
    EXPECT_EQ(kd()->getIoCount(), baseline + 2);
    close(a);
    close(b);
    EXPECT_EQ(kd()->getIoCount(), baseline);
    EXPECT_EQ(driverSM()->slotsInUse(), 0);
    EXPECT_EQ(plat::poolOutstanding(), pool);
}

TEST_F(FileOpenTest, ADeviceWhoseRemovalGaveUpAnswersErrorsAndFreesWhatIsLeft) {
    plat::Process* p = newProcess();
    PFILE_OBJECT plain = openOk(p);
    PFILE_OBJECT updater = openOk(p, u"\\FW_UPDATE");
    uint64_t view = 0;
    ASSERT_EQ(mapSharedMemory(p, plain, &view), STATUS_SUCCESS);
    ASSERT_NE(view, 0u);
    // What the removal does once its waits for the open files ran out.
    RKKernelDevice* device = kd();
    {
        KeDispatchLock lock(device, "test");
        device->m_bRemoving = 1;
        device->shutdownOnRemove();
        device->m_bRemoved = 1;
    }
    EXPECT_EQ(device->m_pDriverSM, nullptr);
    EXPECT_TRUE(open_files_test::viewBook().views.empty());  // the shared memory went with its views
    uint32_t version = 0;
    EXPECT_EQ(ioctl(p, plain, RKIOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, 4), STATUS_DELETE_PENDING);
    EXPECT_EQ(ioctl(p, updater, RKIOCTL_GET_NOTIFICATION, nullptr, 0, &version, 8), STATUS_DELETE_PENDING);
    PFILE_OBJECT f = nullptr;
    EXPECT_EQ(open(p, u"", &f), STATUS_DELETE_PENDING);
    close(plain);
    close(updater);
    EXPECT_TRUE(log("DISPClose - the device is gone"));
}

}  // namespace
