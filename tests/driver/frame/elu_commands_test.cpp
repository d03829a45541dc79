// The generic commands through the real dispatcher on a configured device,
// and the per-file commands on client files attached to the device the way
// the stream-file tests attach them.
#include <gtest/gtest.h>

#include <cstring>

#include "common/control_interface.h"
#include "common/driver_shared_memory.h"
#include "common/shared_word.h"
#include "driver/device/rk_device_file.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/ke_registry.h"
#include "driver/frame/rk_driver_sm.h"
#include "tests/driver/device/usb_control_fixture.h"

namespace {

// The fill is not zero, so an answer that clears bytes past its own end is caught just like one
// that writes data there.
constexpr uint8_t kUnsent = 0xAB;

// Plugs in a simulated device, waits for it to start and opens one handle with an empty suffix.
// Tests send records through that handle with send() and then compare the answer with the state
// read straight from dev().
struct EluCommandTest : UsbControlTest {
    PFILE_OBJECT file = nullptr;

    void SetUp() override {
        UsbControlTest::SetUp();
        plug("PROD_V24_P01");
        ASSERT_TRUE(started());
        ASSERT_EQ(plat::ioCreateFile(plat::pnpTop(node), u"", KernelMode, &file), STATUS_SUCCESS);
        // This product lists no formats of its own.
        ASSERT_EQ(dev()->formatCount(), 0u);
        // These entries make index 0 valid for ELU_GetFormat and give a nonzero count. 48000 is
        // also the rate that the configuration test switches to.
        dev()->addFormatEntry(44100, 2, 24, 2, 24);
        dev()->addFormatEntry(48000, 2, 24, 2, 24);
    }
    void TearDown() override {
        // The handle goes before the unplug because removal waits for open files. The pointer is
        // still null when SetUp stopped before the open succeeded.
        if (file) plat::ioCloseFile(file);
        machine->unplug(port);
        UsbControlTest::TearDown();
    }

    // A record whose payload bytes are all kUnsent but the words given.
    static ELU_COMMAND record(uint32_t code, std::initializer_list<uint32_t> words = {}) {
        ELU_COMMAND r;
        r.mCommand = code;
        memset(r.mPayload, kUnsent, sizeof r.mPayload);
        size_t i = 0;
        // Word i goes to byte 4 * i. With {1, 33}, bytes 0 to 3 hold 1, bytes 4 to 7 hold 33, and
        // byte 8 onwards stays 0xAB. Nothing checks the list against the payload size, so callers
        // must keep it short.
        for (uint32_t w : words) memcpy(r.mPayload + 4 * i++, &w, 4);
        return r;
    }
    static uint32_t word(const ELU_COMMAND& r, size_t i) {
        uint32_t w;
        memcpy(&w, r.mPayload + 4 * i, 4);
        return w;
    }
    // Sends the record in and out, as the library and the panel do.
    NTSTATUS send(ELU_COMMAND& r, ULONG_PTR* answered = nullptr, ULONG code = RKIOCTL_ELU_COMMAND) {
        ULONG_PTR n = 0;
        // The same record is both input and output buffer, so the answer overwrites the request in
        // place. Tests that need the request afterwards copy it first.
        NTSTATUS s = plat::ioDeviceControl(file, code, &r, sizeof r, &r, sizeof r, &n, KernelMode);
        if (answered) *answered = n;
        return s;
    }
    // Payload bytes from `from` on are as sent.
    static bool unsentFrom(const ELU_COMMAND& r, size_t from) {
        // A `from` at or past the payload's end passes without looking at a byte, and an answer
        // byte that happens to equal 0xAB counts as unsent.
        for (size_t i = from; i < sizeof r.mPayload; ++i)
            if (r.mPayload[i] != kUnsent) return false;
        return true;
    }
};

// Each row is one request with its expected status and at most one answered word. Per-file
// commands appear here as refusals, because the device-wide control code does not serve them.
TEST_F(EluCommandTest, CommandTable) {
    struct Row {
        uint32_t code;
        // This is only a view of an array that lives as long as `rows`, thanks to aggregate
        // initialisation. A Row copied somewhere that outlives the table would dangle.
        std::initializer_list<uint32_t> words;
        NTSTATUS status;
        int answerWord;  // index of the word answered, -1 for none
        uint32_t answer;
    };
    // Makes the two routing tables differ at entry 1. The rows ask for index 33, which wraps to 33
    // - 32 = 1: first word 1 selects the input table and reads 7, first word 0 selects the output
    // table and reads its unchanged 1.
    dev()->mInputPostProcessor.map[1] = 7;
    // Taken from the device so that the same number serves as the expected count and as the first
    // index ELU_GetFormat must refuse.
    const uint32_t formats = dev()->formatCount();
    ASSERT_GT(formats, 0u);
    // Expected values are read here, before the first command is sent. The performance rows fix
    // the range: index 5 answers mode 6, index 6 is refused, and modes 0 and 7 have no name.
    const Row rows[] = {
        {ELU_Ignore, {}, STATUS_SUCCESS, -1, 0},
        {ELU_Ignore + 1, {}, STATUS_INVALID_PARAMETER, -1, 0},
        {46, {}, STATUS_INVALID_PARAMETER, -1, 0},
        {4710, {}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_IsSharedMemoryOwner, {}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_SetSharedMemoryOwner, {1, 0}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_IsExclusiveOutput, {}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_SetExclusiveOutput, {1}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_GetPerformanceModeCount, {}, STATUS_SUCCESS, 0, 6},
        {ELU_GetPerformanceModeByIndex, {5}, STATUS_SUCCESS, 0, 6},
        {ELU_GetPerformanceModeByIndex, {6}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_GetPerformanceModeName, {0}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_GetPerformanceModeName, {7}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_GetFormatCount, {}, STATUS_SUCCESS, 0, formats},
        {ELU_GetFormat, {formats}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_GetFormat, {32}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_GetDeviceTrait, {3}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_GetDeviceTrait, {0}, STATUS_SUCCESS, 0, dev()->mDeviceSpecific.mTrait[0]},
        {ELU_GetRoutingEntry, {1, 33}, STATUS_SUCCESS, 2, 7},
        {ELU_GetRoutingEntry, {0, 33}, STATUS_SUCCESS, 2, 1},
        {ELU_SetRoutingEntry, {0, 3, 32}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_SetRoutingEntry, {0, 3, 0xFFFFFFFF}, STATUS_INVALID_PARAMETER, -1, 0},
        {ELU_GetDriverVersion, {}, STATUS_SUCCESS, 0, RK_DRIVER_VERSION},
        {ELU_GetHighSpeed, {}, STATUS_SUCCESS, 0, 1},
        {ELU_GetClockState, {}, STATUS_SUCCESS, 0, 1},
        {ELU_GetClockSource, {}, STATUS_NOT_IMPLEMENTED, -1, 0},
        {ELU_GetFootSwitch, {}, STATUS_NOT_IMPLEMENTED, -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "code " << row.code << " w0 " << (row.words.size() ? *row.words.begin() : 0));
        ELU_COMMAND r = record(row.code, row.words);
        const ELU_COMMAND sent = r;
        ULONG_PTR n = 99;
        EXPECT_EQ(send(r, &n), row.status);
        if (!NT_SUCCESS(row.status)) {
            // A refused command reports no bytes, while a successful one reports the whole record,
            // even if it answers nothing.
            EXPECT_EQ(n, 0u);
            continue;
        }
        EXPECT_EQ(n, sizeof(ELU_COMMAND));
        if (row.answerWord < 0) {
            // With no answer word, success must hand back the code and the payload exactly as
            // sent.
            EXPECT_EQ(memcmp(&r, &sent, sizeof r), 0);
            continue;
        }
        EXPECT_EQ(word(r, row.answerWord), row.answer);
        // Everything after the answer must still be fill. A routing entry answers in word 2, so
        // the check starts at 4 * 3 = 12. ELU_GetClockState also writes a rate in word 1, which
        // moves its start from 4 to 8.
        EXPECT_TRUE(unsentFrom(r, 4 * (row.answerWord + 1) + (row.code == ELU_GetClockState ? 4 : 0)));
    }
    // Written by the ELU_GetClockSource row, which also has to come back as not implemented.
    EXPECT_TRUE(log("ALERT RKDevice::getClockSource is not available in this build"));
    EXPECT_EQ(dev()->mOutputPostProcessor.map[3], 3);  // refused values changed nothing
}

TEST_F(EluCommandTest, TextsAndRecordsComeBackInTheirPlaceAndTheRestAsSent) {
    ELU_COMMAND r = record(ELU_GetProductString);
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.mPayload), "V24 P01");
    // sizeof counts the terminator, so the answer owns bytes 0 to 7 and byte 8 must still be fill.
    EXPECT_TRUE(unsentFrom(r, sizeof "V24 P01"));
    r = record(ELU_GetSerialNumberString);
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.mPayload), "QB17-0001");
    // A slot filled to its end still comes back terminated within the payload.
    memset(dev()->mManufacturerString, 'x', sizeof dev()->mManufacturerString);
    r = record(ELU_GetManufacturerString);
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    // The text keeps 255 characters, and the last of its 256 bytes is given up for the terminator.
    EXPECT_EQ(r.mPayload[254], 'x');
    EXPECT_EQ(r.mPayload[255], 0);
    // The word is a mode from 1 to 6, not an index from 0 to 5.
    r = record(ELU_GetPerformanceModeName, {4});
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.mPayload), "normal");
    EXPECT_TRUE(unsentFrom(r, sizeof "normal"));
    r = record(ELU_GetDeviceDescriptorIds);
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(r.mPayload, &dev()->mDeviceDescriptor, sizeof(DeviceDescriptorRecord)), 0);
    EXPECT_TRUE(unsentFrom(r, sizeof(DeviceDescriptorRecord)));
    r = record(ELU_GetFormat, {0});
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(r.mPayload, dev()->formatAt(0), sizeof(FormatEntry)), 0);
    EXPECT_TRUE(unsentFrom(r, sizeof(FormatEntry)));
    // The firmware name: a bounded copy, zero-filled after a shorter name.
    memcpy(dev()->mFirmwareName, "FW1", 4);
    r = record(ELU_GetFirmwareName);
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.mPayload), "FW1");
    EXPECT_EQ(r.mPayload[15], 0);
    // This answer has a fixed width of 16 bytes whatever the name's length, so the untouched part
    // starts at 16 and not just after the terminator.
    EXPECT_TRUE(unsentFrom(r, 16));
}

// Command 9 carries no configuration: it keeps the current one, so the
// format read with command 8 and sent back changes nothing.
TEST_F(EluCommandTest, CurrentConfigReadAndSentBackDoesNotReconfigure) {
    // getStreamFormat() gives access to the device's own record, so this assignment changes the
    // device's current configuration.
    dev()->getStreamFormat().uConfiguration = 0;
    ELU_COMMAND r = record(ELU_GetCurrentConfig);
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    // A copy, so it keeps the old values for building the second request after the device has
    // moved on.
    const StreamFormat f = dev()->getStreamFormat();
    // The payload order is rate, input channels, input resolution, output channels, output
    // resolution: five words, hence untouched from byte 20.
    EXPECT_EQ(word(r, 0), f.Frequency);
    EXPECT_EQ(word(r, 1), f.InChannels);
    EXPECT_EQ(word(r, 2), f.InResolution);
    EXPECT_EQ(word(r, 3), f.OutChannels);
    EXPECT_EQ(word(r, 4), f.OutResolution);
    EXPECT_TRUE(unsentFrom(r, 20));
    // Both logs are emptied after the read, so whatever they hold later comes from the set command
    // alone.
    device->clearRequestLog();
    plat::debugSink().clear();
    // Only the code changes; the answer just received becomes the request.
    r.mCommand = ELU_SetCurrentConfig;
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    // Proves that the command was reached, so the empty request log below means there was nothing
    // to send and not that the record got lost.
    EXPECT_TRUE(log("ELU_SetCurrentConfig\n"));
    EXPECT_EQ(device->requestLog().size(), 0u);
    EXPECT_FALSE(log("CALLING RESTART DEVICE"));
    // A new rate in the payload order goes to the device with the current
    // configuration.
    dev()->getStreamFormat().uConfiguration = 0;
    r = record(ELU_SetCurrentConfig, {48000, f.InChannels, f.InResolution, f.OutChannels, f.OutResolution});
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_EQ(dev()->getStreamFormat().Frequency, 48000u);
    EXPECT_EQ(dev()->getStreamFormat().uConfiguration, 0u);
}

TEST_F(EluCommandTest, PerformanceModeIsSetSavedAndNotifiedOnceAndBadModesChangeNothing) {
    ELU_COMMAND r = record(ELU_SetPerformanceMode, {2});
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_EQ(word(r, 0), 2u);
    EXPECT_EQ(dev()->settings().BufferSize, 128u);
    EXPECT_EQ(registryGetLong(kParametersKeyPath, u"PerformanceMode", 0), 2u);
    RK_NOTIFICATION_ANSWER note{};
    ULONG_PTR n = 0;
    ASSERT_EQ(plat::ioDeviceControl(file, RKIOCTL_GET_NOTIFICATION, nullptr, 0, &note, sizeof note, &n, KernelMode),
              STATUS_SUCCESS);
    // Reading a notification also consumes it: the second read below finds no bits, although this
    // one reported the change.
    EXPECT_EQ(note.mBits, STC_PERFORMANCE_MODE_CHANGED);
    EXPECT_EQ(note.mValue, 2u);
    // 2 is already in force, while 0 and 7 lie outside 1 to 6. All three still succeed and answer
    // the mode in force, so a caller must compare the answer with its request to notice a refusal.
    for (uint32_t mode : {2u, 0u, 7u}) {
        r = record(ELU_SetPerformanceMode, {mode});
        ASSERT_EQ(send(r), STATUS_SUCCESS);
        EXPECT_EQ(word(r, 0), 2u) << mode;
    }
    note = {};
    ASSERT_EQ(plat::ioDeviceControl(file, RKIOCTL_GET_NOTIFICATION, nullptr, 0, &note, sizeof note, &n, KernelMode),
              STATUS_SUCCESS);
    EXPECT_EQ(note.mBits, 0u);  // the unchanged and the refused modes told nobody
    r = record(ELU_GetPerformanceMode);
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_EQ(word(r, 0), 2u);
}

TEST_F(EluCommandTest, RoutingEntryWrapsItsIndexAndTheOutputTableChoosesTheEncoderAgain) {
    // The words are table, index and value. Index 34 wraps to 34 - 32 = 2, so the 5 lands in entry
    // 2 of the output table.
    ELU_COMMAND r = record(ELU_SetRoutingEntry, {0, 34, 5});
    plat::debugSink().clear();
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_EQ(dev()->mOutputPostProcessor.map[2], 5);
    // 31 is the last index and also the largest value accepted. Values are not wrapped as indexes
    // are: CommandTable shows 32 being refused.
    r = record(ELU_SetRoutingEntry, {1, 31, 31});
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_EQ(dev()->mInputPostProcessor.map[31], 31);
    r = record(ELU_GetRoutingEntry, {0, 2});
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_EQ(word(r, 2), 5u);
}

TEST_F(EluCommandTest, ClockStateReportsAMeasuredDigitalRate) {
    // A nonzero rate turns the state from 1, as seen in CommandTable, into 2, and the rate follows
    // in word 1.
    dev()->getDeviceModeSettings().mDigitalInputRate = 96000;
    ELU_COMMAND r = record(ELU_GetClockState);
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    EXPECT_EQ(word(r, 0), 2u);
    EXPECT_EQ(word(r, 1), 96000u);
    dev()->getDeviceModeSettings().mDigitalInputRate = 0;
    r = record(ELU_GetStereoMixWord);
    ASSERT_EQ(send(r), STATUS_SUCCESS);
    const StereoMixWord& pair = dev()->getDeviceModeSettings().mStereoMixWord;
    // wValue fills the low 16 bits and wIndex the high ones: 1 and 2 would give 0x00020001.
    EXPECT_EQ(word(r, 0), uint32_t{pair.wValue} | uint32_t{pair.wIndex} << 16);
}

TEST_F(EluCommandTest, FileCommandsOnAPlainHandleHaveNoFile) {
    for (uint32_t code : {uint32_t{ELU_Nop}, uint32_t{ELU_IsSharedMemoryOwner}, uint32_t{ELU_SetSharedMemoryOwner}}) {
        // The value 1 would claim the ring if the command were served, which gives the owner check
        // after the loop its meaning.
        ELU_COMMAND r = record(code, {1, 0});
        const ELU_COMMAND sent = r;
        ULONG_PTR n = 99;
        EXPECT_EQ(send(r, &n, RKIOCTL_ELU_FILE_COMMAND), STATUS_NO_SUCH_FILE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(memcmp(&r, &sent, sizeof r), 0);
    }
    EXPECT_EQ(sharedLoad(kd()->m_pDriverSM->inputRing()->mOwnerFile), 0u);
    // The handle still serves ordinary device requests after the refusals.
    ULONG latency = 0;
    ULONG_PTR n = 0;
    ASSERT_EQ(plat::ioDeviceControl(file, RKIOCTL_GET_EXTRA_LATENCY, nullptr, 0, &latency, 4, &n, KernelMode),
              STATUS_SUCCESS);
    EXPECT_EQ(latency, 2u);
}

// Client files attached to the device directly, as the stream-file tests do.
struct EluFileCommandTest : EluCommandTest {
    // Remaining files are deleted while the device still exists, since the base TearDown unplugs
    // it. Each deletion takes the dispatch lock anew.
    void TearDown() override {
        for (RKDeviceFile* f : files) {
            KeDispatchLock lock(kd(), "test");
            delete f;
        }
        EluCommandTest::TearDown();
    }
    RKDeviceFile* newFile() {
        KeDispatchLock lock(kd(), "test");
        // The vector owns the file until closeFile() or TearDown deletes it.
        files.push_back(new RKDeviceFile(dev(), nullptr));
        return files.back();
    }
    void closeFile(RKDeviceFile* f) {
        KeDispatchLock lock(kd(), "test");
        // Taken off the list before the deletion, or TearDown would delete it a second time.
        std::erase(files, f);
        delete f;
    }
    NTSTATUS fileCommand(RKDeviceFile* f, ELU_COMMAND& r) {
        KeDispatchLock lock(kd(), "test");
        // Calls the device's handler directly under the lock, without the dispatcher, so no
        // control code or byte count is involved.
        return dev()->onEluFileCommand(f, r);
    }
    uint32_t ask(RKDeviceFile* f, uint32_t code, std::initializer_list<uint32_t> words = {}) {
        ELU_COMMAND r = record(code, words);
        EXPECT_EQ(fileCommand(f, r), STATUS_SUCCESS);
        // ELU_SetSharedMemoryOwner sends a two-word value, so its fill starts at byte 8. The other
        // commands asked this way use one word at most.
        EXPECT_TRUE(unsentFrom(r, code == ELU_SetSharedMemoryOwner ? 8 : 4));
        return word(r, 0);
    }
    AudioSM* ring() { return kd()->m_pDriverSM->inputRing(); }

    std::vector<RKDeviceFile*> files;
};

TEST_F(EluFileCommandTest, OwnershipIsSetTestedAndClearedByAnyFileAndEachFileHasItsOwnToken) {
    RKDeviceFile* a = newFile();
    RKDeviceFile* b = newFile();
    ASSERT_NE(a->mOwnerToken, 0u);
    ASSERT_NE(b->mOwnerToken, 0u);
    EXPECT_NE(a->mOwnerToken, b->mOwnerToken);
    // The token must not be the file's address, which a later allocation could receive again.
    EXPECT_NE(a->mOwnerToken, reinterpret_cast<uint64_t>(a));
    EXPECT_EQ(ask(a, ELU_IsSharedMemoryOwner), 0u);
    // The low word comes first: 0x89ABCDEF and 0x01234567 combine to 0x0123456789ABCDEF. The ring
    // stores this value beside the file's token.
    EXPECT_EQ(ask(a, ELU_SetSharedMemoryOwner, {0x89ABCDEF, 0x01234567}), 1u);
    EXPECT_EQ(sharedLoad(ring()->mOwnerFile), a->mOwnerToken);
    EXPECT_EQ(sharedLoad(ring()->mOwnerClientValue), 0x0123456789ABCDEFull);
    EXPECT_EQ(ask(a, ELU_IsSharedMemoryOwner), 1u);
    EXPECT_EQ(ask(b, ELU_IsSharedMemoryOwner), 0u);
    EXPECT_EQ(ask(b, ELU_SetSharedMemoryOwner, {7, 0}), 1u);  // another file takes the ring
    EXPECT_EQ(ask(a, ELU_IsSharedMemoryOwner), 0u);
    EXPECT_EQ(sharedLoad(ring()->mOwnerClientValue), 7u);
    // A zero value clears the pair, whoever sends it.
    EXPECT_EQ(ask(a, ELU_SetSharedMemoryOwner, {0, 0}), 0u);
    EXPECT_EQ(sharedLoad(ring()->mOwnerFile), 0u);
    EXPECT_EQ(sharedLoad(ring()->mOwnerClientValue), 0u);
    EXPECT_EQ(ask(b, ELU_IsSharedMemoryOwner), 0u);
    ELU_COMMAND r = record(ELU_Ignore);
    // The per-file handler refuses device-wide commands, the reverse of the refusals in
    // CommandTable.
    EXPECT_EQ(fileCommand(a, r), STATUS_INVALID_PARAMETER);
    r = record(ELU_GetDriverVersion);
    EXPECT_EQ(fileCommand(a, r), STATUS_INVALID_PARAMETER);
    r = record(ELU_Nop);
    const ELU_COMMAND sent = r;
    EXPECT_EQ(fileCommand(a, r), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&r, &sent, sizeof r), 0);
    // The file is required even for ELU_Nop, which succeeded just above with one.
    EXPECT_EQ(fileCommand(nullptr, r), STATUS_NO_SUCH_FILE);
}

TEST_F(EluFileCommandTest, ExclusiveOutputIsClearedByAnyFile) {
    RKDeviceFile* a = newFile();
    RKDeviceFile* b = newFile();
    EXPECT_EQ(ask(a, ELU_SetExclusiveOutput, {1}), 1u);
    EXPECT_EQ(dev()->mExclusiveOutputFile, a);
    // The answer is about the asking file: b gets 0 although a holds the output.
    EXPECT_EQ(ask(b, ELU_IsExclusiveOutput), 0u);
    EXPECT_EQ(ask(b, ELU_SetExclusiveOutput, {0}), 0u);
    EXPECT_EQ(dev()->mExclusiveOutputFile, nullptr);
    EXPECT_EQ(ask(a, ELU_IsExclusiveOutput), 0u);
}

TEST_F(EluFileCommandTest, AFileThatGoesTakesItsOwnershipAndExclusiveOutputWithIt) {
    RKDeviceFile* a = newFile();
    RKDeviceFile* b = newFile();
    ask(a, ELU_SetSharedMemoryOwner, {5, 0});
    ask(a, ELU_SetExclusiveOutput, {1});
    closeFile(b);  // not the owner: nothing changes
    EXPECT_NE(sharedLoad(ring()->mOwnerFile), 0u);
    EXPECT_EQ(dev()->mExclusiveOutputFile, a);
    closeFile(a);
    EXPECT_EQ(sharedLoad(ring()->mOwnerFile), 0u);
    EXPECT_EQ(sharedLoad(ring()->mOwnerClientValue), 0u);
    EXPECT_EQ(dev()->mExclusiveOutputFile, nullptr);
    // A later file gets a token no earlier file had.
    RKDeviceFile* c = newFile();
    // Two files came before, so tokens counted upwards from 1 make this one at least 3. Reusing a
    // closed file's token would give 1 or 2.
    EXPECT_GT(c->mOwnerToken, 2u);
}

}  // namespace

namespace {

// Runs the ownership commands through create, control and close on a real handle, where the tests
// above call the handler and delete the files themselves.
TEST_F(EluCommandTest, OwnershipThroughAClientHandleEndsWhenTheHandleCloses) {
    PFILE_OBJECT asio = nullptr;
    ASSERT_EQ(plat::ioCreateFile(plat::pnpTop(node), u"\\IO_ASIO", KernelMode, &asio), STATUS_SUCCESS);
    ELU_COMMAND r = record(ELU_SetSharedMemoryOwner, {42, 0});
    ULONG_PTR n = 0;
    ASSERT_EQ(plat::ioDeviceControl(asio, RKIOCTL_ELU_FILE_COMMAND, &r, sizeof r, &r, sizeof r, &n, KernelMode),
              STATUS_SUCCESS);
    EXPECT_EQ(n, sizeof r);
    EXPECT_EQ(word(r, 0), 1u);
    // The ring belongs to the driver's shared memory and not to this handle, so the pointer can
    // still be read after the close.
    AudioSM* ring = kd()->m_pDriverSM->inputRing();
    EXPECT_NE(sharedLoad(ring->mOwnerFile), 0u);
    EXPECT_EQ(sharedLoad(ring->mOwnerClientValue), 42u);
    r = record(ELU_SetExclusiveOutput, {1});
    ASSERT_EQ(plat::ioDeviceControl(asio, RKIOCTL_ELU_FILE_COMMAND, &r, sizeof r, &r, sizeof r, &n, KernelMode),
              STATUS_SUCCESS);
    EXPECT_NE(dev()->mExclusiveOutputFile, nullptr);
    // The plain handle is no client file, and the device-wide code does not
    // serve the per-file commands.
    r = record(ELU_IsSharedMemoryOwner);
    EXPECT_EQ(send(r, &n, RKIOCTL_ELU_FILE_COMMAND), STATUS_NO_SUCH_FILE);
    EXPECT_EQ(plat::ioDeviceControl(asio, RKIOCTL_ELU_COMMAND, &r, sizeof r, &r, sizeof r, &n, KernelMode),
              STATUS_INVALID_PARAMETER);
    // Neither claim is given up beforehand, so the close alone must clear the owner, its value and
    // the exclusive output.
    plat::ioCloseFile(asio);
    EXPECT_EQ(sharedLoad(ring->mOwnerFile), 0u);
    EXPECT_EQ(sharedLoad(ring->mOwnerClientValue), 0u);
    EXPECT_EQ(dev()->mExclusiveOutputFile, nullptr);
}

}  // namespace
