// The device's client files as the control interface shows them: the
// single-instance file, the limits of 64 client files and four control
// files with the outstanding-I/O count balanced, owner tokens, client ids,
// status notifications reaching control files, and the level meters.
#include <gtest/gtest.h>

#include "driver/device/rk_device_file.h"
#include "driver/frame/ke_file.h"
#include "driver/frame/rk_control_file.h"
#include "tests/driver/frame/open_files_fixture.h"

namespace {

using open_files_test::OpenFilesTest;

// Each test opens files in one simulated user process, sends control codes through them and checks
// the answers against the fields of the RKDevice behind the interface. Requests and answers pass
// through the words array, which SetUp registers as the process's own memory, so a new request
// overwrites what an earlier one left there. Files come from the base fixture's open and close
// helpers, and the tests rely on those opens and closes to move the device's slots, counts and
// references.
struct ClientFilesTest : OpenFilesTest {
    void SetUp() override {
        OpenFilesTest::SetUp();
        p = newProcess();
        own(p, words, sizeof words);
    }
    RKDevice* dev() { return kd()->m_pDevice; }
    RKDeviceFile* clientFileOf(PFILE_OBJECT f) { return static_cast<KeFile*>(f->FsContext)->clientFile(); }
    // A 32-bit request or answer in the process's own buffer.
    NTSTATUS word(PFILE_OBJECT f, ULONG code, uint32_t* value, ULONG_PTR* info = nullptr) {
        // The caller's variable is a local that the process does not own, so the value travels
        // through words[0] and is copied back whatever the status.
        words[0] = *value;
        NTSTATUS s = ioctl(p, f, code, nullptr, 0, &words[0], sizeof words[0], info);
        *value = words[0];
        return s;
    }
    uint32_t answer(PFILE_OBJECT f, ULONG code) {
        // The prefill makes a request that succeeds without writing an answer show up as
        // 0xEEEEEEEE instead of a believable 0.
        uint32_t value = 0xEEEEEEEE;
        ULONG_PTR info = 0;
        EXPECT_EQ(word(f, code, &value, &info), STATUS_SUCCESS);
        EXPECT_EQ(info, 4u);
        return value;
    }

    plat::Process* p = nullptr;
    // 1 + 320 / 4 gives 81 words, or 324 bytes, enough for the 320-byte level answer, the longest
    // one requested here.
    uint32_t words[1 + 320 / 4] = {};
};

TEST_F(ClientFilesTest, OnlyOneSingleInstanceFileIsOpenAtATime) {
    PFILE_OBJECT first = openOk(p, u"\\IO_SINGLE_INSTANCE");
    EXPECT_TRUE(log("RKDevice::createFile assign single Instance file"));
    PFILE_OBJECT f = nullptr;
    EXPECT_EQ(open(p, u"\\IO_SINGLE_INSTANCE", &f), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log("RKDevice::createFile single Instance file already created"));
    EXPECT_NE(openOk(p, u"\\IO_ASIO"), nullptr);  // plain stream files still open
    close(first);
    EXPECT_TRUE(log("RKDevice::deleteFile release single Instance file"));
    // The close has to clear this pointer, because the next open is refused as long as the device
    // still names a single-instance file.
    EXPECT_EQ(dev()->mSingleInstanceFile, nullptr);
    EXPECT_NE(openOk(p, u"\\IO_SINGLE_INSTANCE"), nullptr);
}

TEST_F(ClientFilesTest, The65thClientFileAndTheFifthControlFileAreRefusedWithTheCountBalanced) {
    // Both baselines are taken before the first open, so references and pool blocks of the fixture
    // itself drop out of the comparisons.
    const LONG baseline = kd()->getIoCount();
    const size_t pool = plat::poolOutstanding();
    std::vector<PFILE_OBJECT> stream;
    // The single-instance file takes one of the 64 slots: one of it and 63 ASIO files fill the
    // table.
    for (int i = 0; i < 64; ++i) stream.push_back(openOk(p, i ? u"\\IO_ASIO" : u"\\IO_SINGLE_INSTANCE"));
    EXPECT_EQ(dev()->clientFileCount(), 64u);
    EXPECT_EQ(answer(stream[0], RKIOCTL_GET_CLIENT_COUNT), 64u);
    PFILE_OBJECT f = nullptr;
    EXPECT_EQ(open(p, u"\\IO_ASIO", &f), STATUS_INVALID_PARAMETER);
    // The refused open must give back any reference it took; a leak would show here as baseline +
    // 65.
    EXPECT_EQ(kd()->getIoCount(), baseline + 64);

    // Each control file holds the file's reference and its own.
    std::vector<PFILE_OBJECT> control;
    for (int i = 0; i < 4; ++i) control.push_back(openOk(p, u"\\CONTROL"));
    EXPECT_EQ(kd()->getIoCount(), baseline + 64 + 8);
    EXPECT_EQ(open(p, u"\\CONTROL", &f), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kd()->getIoCount(), baseline + 64 + 8);

    // A freed slot takes the next open; everything closed gives it all back.
    close(control[1]);
    close(stream[7]);
    EXPECT_NE(openOk(p, u"\\CONTROL"), nullptr);
    EXPECT_NE(openOk(p, u"\\IO_ASIO"), nullptr);
    // The two vectors still name the closed files and lack their replacements, so the closing goes
    // by the fixture's own list. It walks a copy, which a close cannot change during the loop.
    for (auto& [file, process] : std::vector(files)) close(file);
    EXPECT_EQ(kd()->getIoCount(), baseline);
    EXPECT_EQ(dev()->clientFileCount(), 0u);
    for (RKControlFile* slot : dev()->mControlFiles) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(plat::poolOutstanding(), pool);
}

TEST_F(ClientFilesTest, OwnerTokensAreNonZeroUniqueAndNoAddress) {
    std::vector<uint64_t> tokens;
    for (int i = 0; i < 5; ++i) {
        PFILE_OBJECT f = openOk(p, u"\\IO_ASIO");
        RKDeviceFile* file = clientFileOf(f);
        EXPECT_NE(file->mOwnerToken, 0u);
        // The token is compared with both objects behind the handle, the client file and the
        // KeFile in FsContext.
        EXPECT_NE(file->mOwnerToken, reinterpret_cast<uint64_t>(file));
        EXPECT_NE(file->mOwnerToken, reinterpret_cast<uint64_t>(f->FsContext));
        // Files 1 and 3 are closed but their tokens stay in the list, so later files are checked
        // against them too, even if they get the same memory again.
        for (uint64_t t : tokens) EXPECT_NE(t, file->mOwnerToken);
        tokens.push_back(file->mOwnerToken);
        if (i % 2) close(f);  // a closed file's token is not given again
    }
}

// Two library instances in one process send the same process id.
TEST_F(ClientFilesTest, FilesOfTheSameClientCountEachOther) {
    PFILE_OBJECT a = openOk(p, u"\\IO_ASIO");
    PFILE_OBJECT b = openOk(p, u"\\IO_ASIO");
    PFILE_OBJECT c = openOk(p, u"\\IO_ASIO");
    PFILE_OBJECT plain = openOk(p);
    for (auto [file, id] : {std::pair{a, 4242u}, {b, 4242u}, {c, 17u}}) {
        uint32_t value = id;
        EXPECT_EQ(word(file, RKIOCTL_SET_CLIENT_ID, &value), STATUS_SUCCESS);
    }
    EXPECT_EQ(clientFileOf(a)->mClientId, 4242u);
    // The asking file does not count itself: two files carry 4242, so each of them is told 1, and
    // the only file with 17 is told 0.
    EXPECT_EQ(answer(a, RKIOCTL_COUNT_SAME_CLIENT_ID), 1u);
    EXPECT_EQ(answer(b, RKIOCTL_COUNT_SAME_CLIENT_ID), 1u);
    EXPECT_EQ(answer(c, RKIOCTL_COUNT_SAME_CLIENT_ID), 0u);
    EXPECT_EQ(answer(plain, RKIOCTL_COUNT_SAME_CLIENT_ID), 0u);  // no client file
    // Four files are open, but the plain one has no client file and is left out of the count.
    EXPECT_EQ(answer(plain, RKIOCTL_GET_CLIENT_COUNT), 3u);
    uint32_t value = 1;
    EXPECT_EQ(word(plain, RKIOCTL_SET_CLIENT_ID, &value), STATUS_INVALID_PARAMETER);
}

TEST_F(ClientFilesTest, StatusNotificationsReachPlainAndControlFilesOnly) {
    PFILE_OBJECT plain = openOk(p);
    PFILE_OBJECT control = openOk(p, u"\\CONTROL");
    PFILE_OBJECT stream = openOk(p, u"\\IO_ASIO");
    PFILE_OBJECT closedControl = openOk(p, u"\\CONTROL");
    close(closedControl);
    {
        KIRQL old;
        // At DISPATCH_LEVEL a thread must not wait, so the notification has to reach the files
        // without blocking.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        dev()->stcNotify(STC_PERFORMANCE_MODE_CHANGED, 3);
        KeLowerIrql(old);
    }
    // Two control files were opened and one was closed, so exactly one forwarding line proves that
    // the freed slot is skipped.
    EXPECT_EQ(plat::debugSink().count("mControlFiles[i]->mpKeFile->stcNotify(what,value);"), 1u);
    for (PFILE_OBJECT f : {plain, control}) {
        RK_NOTIFICATION_ANSWER a = readNotification(p, f);
        EXPECT_EQ(a.mBits, STC_PERFORMANCE_MODE_CHANGED);
        EXPECT_EQ(a.mValue, 3u);
    }
    EXPECT_EQ(readNotification(p, stream).mBits, 0u);
    auto* keFile = static_cast<KeFile*>(control->FsContext);
    EXPECT_EQ(keFile->controlFile()->mpKeFile, keFile);
}

TEST_F(ClientFilesTest, LevelMetersAreReadThenCleared) {
    RKDevice* d = dev();
    PFILE_OBJECT control = openOk(p, u"\\CONTROL");
    // The short form reports the top byte of each peak, 32 inputs and then 32 outputs: 0x7F000000
    // gives 0x7F, 0x00FFFFFF gives 0, and output 3 lands in byte 35.
    d->mInputPeaks[0] = 0x7F000000;
    d->mInputPeaks[31] = 0x00FFFFFF;
    d->mOutputPeaks[3] = static_cast<int32_t>(0x80000000);  // the shift keeps the sign
    ULONG_PTR info = 0;
    ASSERT_EQ(ioctl(p, control, RKIOCTL_GET_PEAK_LEVELS, nullptr, 0, words, 64, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 64u);
    auto* bytes = reinterpret_cast<uint8_t*>(words);
    EXPECT_EQ(bytes[0], 0x7F);
    EXPECT_EQ(bytes[31], 0x00);
    EXPECT_EQ(bytes[32 + 3], 0x80);
    for (int32_t peak : d->mInputPeaks) EXPECT_EQ(peak, 0);
    for (int32_t peak : d->mOutputPeaks) EXPECT_EQ(peak, 0);

    // The 320-byte form: the level block, then the frame not being written.
    d->mInputPeaks[5] = 1234;
    d->mOutputPeaks[6] = 5678;
    // Index 1 marks the frame being written, so the answer must carry frame 0, whose first byte is
    // 0xAA. It follows 64 full 32-bit peaks, at byte 256.
    d->mPanelSnapshots[0][0] = 0xAA;
    d->mPanelSnapshots[1][0] = 0xBB;
    d->mPanelSnapshotIndex = 1;
    ASSERT_EQ(ioctl(p, control, RKIOCTL_GET_LEVELINFO_EX, nullptr, 0, words, 320, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 320u);
    EXPECT_EQ(words[5], 1234u);
    EXPECT_EQ(words[32 + 6], 5678u);
    EXPECT_EQ(bytes[256], 0xAA);
    ASSERT_EQ(ioctl(p, control, RKIOCTL_GET_LEVELINFO, nullptr, 0, words, 256, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 256u);
    // The 320-byte read above already cleared input 5, so the 256-byte form finds 0 where 1234
    // was.
    EXPECT_EQ(words[5], 0u);
    // A null buffer does nothing.
    d->mInputPeaks[1] = 9;
    d->readLevelInfo(nullptr);
    d->readPeakLevels(nullptr);
    d->readPanelSnapshot(nullptr);
    EXPECT_EQ(d->mInputPeaks[1], 9);
}

TEST_F(ClientFilesTest, TheLevelInfoCountNeverFallsBelowZero) {
    RKDevice* d = dev();
    // Only the first call counts: attaching 0 or -4 leaves the count at 1, and so does detaching
    // 0.
    d->onLevelinfoExAttach(1);
    d->onLevelinfoExAttach(0);
    d->onLevelinfoExAttach(-4);
    EXPECT_EQ(d->mLevelInfoExCount, 1);
    d->onLevelinfoExDetach(0);
    EXPECT_EQ(d->mLevelInfoExCount, 1);
    // Taking 3 from 1 gives -2, which is logged before the count is set to 0.
    d->onLevelinfoExDetach(3);
    EXPECT_EQ(d->mLevelInfoExCount, 0);
    EXPECT_TRUE(log("RKDevice::onLevelinfoExDetach mLevelInfoExCount is -2"));
}

}  // namespace
