// The control-code dispatcher: the length, open-file and transport checks of
// every code with the status of each failure letter, unlisted codes, the
// not-ready device, requests to other device objects, the untrusted output
// address, the zeroed system buffer, and the rows with checks of their own.
#include <gtest/gtest.h>

#include <vector>

#include "driver/frame/control_handlers.h"
#include "driver/frame/ke_file.h"
#include "tests/driver/frame/open_files_fixture.h"

namespace {

using open_files_test::OpenFilesTest;

enum Transport { None, In, Out };
enum Rule { NoLength, OutputBuffer, Exact, AtLeast, NonZero };
enum Need { AnyFile, KeFileNeeded, GenericFile, ClientFile };

constexpr NTSTATUS A = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS B = STATUS_INVALID_PARAMETER_3;
constexpr NTSTATUS C = STATUS_SUCCESS;  // no answer, no effect
constexpr NTSTATUS NI = STATUS_NOT_IMPLEMENTED;
constexpr NTSTATUS NoFile = STATUS_NO_SUCH_FILE;
constexpr NTSTATUS Own = 1;  // checked by a test of its own (it re-enumerates the device)

struct Code {
    ULONG code;
    Transport transport;
    Rule rule;
    ULONG length;
    NTSTATUS failure;
    Need need;
    // With the right length, a zeroed record and a plain file.
    NTSTATUS ok;
    ULONG_PTR okAnswer;
};

// The interface as clients know it.
const Code kCodes[] = {
    {0x220000, None, OutputBuffer, 16, B, AnyFile, C, 1},  // an unconfigured device's empty text
    {0x220004, None, OutputBuffer, 16, B, AnyFile, C, 1},
    {0x220008, In, AtLeast, 8, B, AnyFile, A, 0},  // a zeroed header asks for a standard request
    {0x22000C, None, Exact, 98584, B, AnyFile, C, 98584},
    {0x220010, Out, Exact, 24, C, GenericFile, A, 0},  // a zeroed record has mSize 0
    {0x220014, None, Exact, 76, B, AnyFile, C, 76},
    {0x220018, None, NoLength, 0, C, AnyFile, C, 0},
    {0x22001C, None, NoLength, 0, C, AnyFile, Own, 0},
    {0x220024, Out, Exact, 24, C, AnyFile, C, 0},
    {0x220028, None, Exact, 1376, A, AnyFile, NI, 0},
    {0x22002C, In, Exact, 1376, A, AnyFile, NI, 0},
    {0x220030, Out, Exact, 16, A, ClientFile, A, 0},  // a plain file has no client file
    {0x220038, None, Exact, 8, A, KeFileNeeded, C, 8},
    {0x22004C, None, Exact, 4, C, AnyFile, C, 4},
    {0x220064, Out, Exact, 3844, C, AnyFile, C, 0},  // an unconfigured device: nothing to apply
    {0x220068, None, Exact, 3844, C, AnyFile, C, 3844},
    {0x220070, None, Exact, 4, C, AnyFile, C, 4},
    {0x220094, None, NoLength, 0, C, AnyFile, C, 0},
    {0x220098, None, Exact, 16, C, AnyFile, C, 16},
    {0x22009C, None, Exact, 4, C, AnyFile, C, 4},
    {0x2200A0, None, NoLength, 0, C, AnyFile, C, 0},  // the mode is already on: nothing to do
    {0x2200A4, None, Exact, 4, C, AnyFile, C, 4},
    {0x2200B0, Out, Exact, 4, A, ClientFile, A, 0},
    {0x2200B4, None, Exact, 4, A, AnyFile, C, 4},  // no client file: 0
    {0x2200B8, None, Exact, 4, A, AnyFile, C, 4},
    {0x2200BC, None, Exact, 8, A, AnyFile, C, 8},  // no interrupt pipe: answered at once
    {0x2200C0, Out, NonZero, 12, A, AnyFile, NI, 0},
    {0x2200C4, Out, NonZero, 12, A, AnyFile, NI, 0},
    {0x2200C8, None, NonZero, 12, A, AnyFile, NI, 0},
    {0x2200CC, None, Exact, 64, A, AnyFile, C, 64},
    {0x2200D0, In, Exact, 260, C, AnyFile, C, 260},  // command 0: nothing
    {0x2200D4, In, Exact, 260, C, AnyFile, NoFile, 0},  // a plain file has no client file
    {0x2200E0, None, NoLength, 0, C, AnyFile, C, 0},
    {0x2200E4, Out, Exact, 24, A, KeFileNeeded, C, 0},  // a zeroed record unregisters
    {0x2200E8, Out, Exact, 24, A, KeFileNeeded, C, 0},
    {0x2200EC, None, NoLength, 0, C, KeFileNeeded, C, 0},
    {0x2200F0, None, NoLength, 0, C, KeFileNeeded, C, 0},  // nothing attached: nothing to detach
    {0x2200F4, None, Exact, 256, A, AnyFile, C, 256},
    {0x2200F8, None, Exact, 320, A, AnyFile, C, 320},
    {0x2200FC, Out, Exact, 4100, A, AnyFile, NI, 0},
    {0x220100, Out, Exact, 4100, A, AnyFile, NI, 0},
};
static_assert(sizeof kCodes / sizeof kCodes[0] == 41);

std::vector<ULONG> wrongLengths(const Code& c) {
    switch (c.rule) {
    case Exact:
        return c.length ? std::vector<ULONG>{0, c.length - 1, c.length + 1} : std::vector<ULONG>{1};
    case AtLeast:
        return {0, c.length - 1};
    case NonZero:
    case OutputBuffer:
        return {0};
    default:
        return {};
    }
}

struct ControlDispatchTest : OpenFilesTest {
    plat::Process* p = nullptr;
    PFILE_OBJECT plain = nullptr;
    std::vector<uint8_t> user = std::vector<uint8_t>(128 * 1024);  // the process's buffer
    std::vector<uint8_t> kernel = std::vector<uint8_t>(128 * 1024);  // no user address of it
    void SetUp() override {
        OpenFilesTest::SetUp();
        p = newProcess();
        own(p, user.data(), user.size());
        plain = openOk(p);
    }
    // Sends `code` with `length` bytes of the process's zeroed buffer as output.
    NTSTATUS send(PFILE_OBJECT file, ULONG code, ULONG length, ULONG_PTR* info, void* output = nullptr) {
        std::fill(user.begin(), user.end(), 0);
        *info = 0xBAD;
        return ioctl(p, file, code, nullptr, 0, output ? output : user.data(), length, info);
    }
};

TEST_F(ControlDispatchTest, EveryCodeChecksItsLengthFileAndTransport) {
    PFILE_OBJECT updater = openOk(p, u"\\FW_UPDATE");
    for (const Code& c : kCodes) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        ULONG_PTR info;
        ULONG right = c.rule == NoLength ? 0 : c.length;
        for (ULONG wrong : wrongLengths(c)) {
            EXPECT_EQ(send(plain, c.code, wrong, &info), c.failure) << std::dec << wrong << " bytes";
            EXPECT_EQ(info, 0u);
        }
        if (c.rule == OutputBuffer) {
            EXPECT_EQ(ioctl(p, plain, c.code, nullptr, 0, nullptr, right, &info), c.failure) << "no address";
        }
        if (c.need == GenericFile) {
            EXPECT_EQ(send(updater, c.code, right, &info), c.failure);  // not a plain file
            EXPECT_EQ(info, 0u);
        }
        if (c.transport == Out) {
            // The record's address is present, readable and the caller's own.
            EXPECT_EQ(ioctl(p, plain, c.code, nullptr, 0, nullptr, right, &info), c.failure) << "no address";
            if (c.need != ClientFile) {
                EXPECT_EQ(ioctl(p, plain, c.code, nullptr, 0, kernel.data(), right, &info), A) << "kernel space";
                uint8_t* straddling = user.data() + user.size() - right / 2;
                EXPECT_EQ(ioctl(p, plain, c.code, nullptr, 0, straddling, right, &info), A) << "partly the caller's";
                EXPECT_EQ(info, 0u);
            }
        }
        if (c.ok == Own) continue;
        EXPECT_EQ(send(plain, c.code, right, &info), c.ok) << "right length";
        EXPECT_EQ(info, c.okAnswer);
    }
}

TEST_F(ControlDispatchTest, UnlistedCodesAreRefused) {
    for (ULONG code : {0x21FFFCu, 0x220001u, 0x220002u, 0x220003u, 0x220020u, 0x220034u, 0x22003Cu, 0x220040u,
                       0x2200D8u, 0x2200DCu, 0x220101u, 0x220104u, 0x22FFFCu, 0x230000u}) {
        ULONG_PTR info;
        EXPECT_EQ(send(plain, code, 64, &info), STATUS_INVALID_PARAMETER) << std::hex << code;
        EXPECT_EQ(info, 0u);
    }
}

TEST_F(ControlDispatchTest, ADeviceThatIsNotStartedAnswersDeletePendingToEveryCode) {
    ASSERT_EQ(plat::pnpSendIrp(node, IRP_MN_STOP_DEVICE, nullptr), STATUS_SUCCESS);
    ASSERT_FALSE(kd()->isReady());
    for (const Code& c : kCodes) {
        ULONG_PTR info;
        EXPECT_EQ(send(plain, c.code, c.length, &info), STATUS_DELETE_PENDING) << std::hex << c.code;
        EXPECT_EQ(info, 0u);
    }
    ULONG_PTR info;
    EXPECT_EQ(send(plain, 0x220104, 4, &info), STATUS_DELETE_PENDING);
}

TEST_F(ControlDispatchTest, RequestsToAnotherDeviceObjectAreInvalid) {
    PDEVICE_OBJECT child = nullptr;
    ASSERT_EQ(IoCreateDevice(machine->driver(), 0, nullptr, RK_DEVICE_TYPE_MIDI, FILE_AUTOGENERATED_DEVICE_NAME,
                             FALSE, &child),
              STATUS_SUCCESS);
    uint32_t word = 0;
    IO_STATUS_BLOCK iosb{};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(RKIOCTL_GET_DRIVER_VERSION, child, nullptr, 0, &word, sizeof word, FALSE,
                                             &done, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(child, irp), STATUS_INVALID_PARAMETER);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log("RKKernelDevice::DISPIOCTL - !bValidRequest"));
    IoDeleteDevice(child);
}

TEST_F(ControlDispatchTest, AnswersCarryOnlyTheInputAndZeros) {
    // The child re-enumeration answers the output length from the system
    // buffer, which it does not write: past the input the pool's bytes must
    // not show.
    uint8_t in[4] = {1, 2, 3, 4};
    std::fill(user.begin(), user.begin() + 64, 0xAA);
    ULONG_PTR info = 0;
    ASSERT_EQ(ioctl(p, plain, RKIOCTL_IoInvalidateDeviceRelations, in, sizeof in, user.data(), 64, &info),
              STATUS_SUCCESS);
    EXPECT_EQ(info, 64u);
    EXPECT_EQ(0, memcmp(user.data(), in, 4));
    for (int i = 4; i < 64; ++i) ASSERT_EQ(user[i], 0) << i;
    EXPECT_TRUE(log("RKIOCTL_IoInvalidateDeviceRelations mDriverSetupActive:0"));
}

TEST_F(ControlDispatchTest, VersionsAreAnswered) {
    uint32_t words[2] = {};
    own(p, words, sizeof words);
    ULONG_PTR info = 0;
    EXPECT_EQ(ioctl(p, plain, RKIOCTL_GET_DRIVER_VERSION, nullptr, 0, &words[0], 4, &info), STATUS_SUCCESS);
    EXPECT_EQ(words[0], RK_DRIVER_VERSION);
    EXPECT_EQ(ioctl(p, plain, RKIOCTL_GET_INTERFACE_VERSION, nullptr, 0, &words[1], 4, &info), STATUS_SUCCESS);
    EXPECT_EQ(words[1], RK_INTERFACE_VERSION);
    // (c): a 2-byte buffer succeeds and answers nothing.
    EXPECT_EQ(ioctl(p, plain, RKIOCTL_GET_INTERFACE_VERSION, nullptr, 0, &words[1], 2, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 0u);
}

TEST_F(ControlDispatchTest, VendorRequestLongerThanASetupPacketIsRefused) {
    ULONG_PTR info;
    EXPECT_EQ(send(plain, RKIOCTL_STD_VENDOR_REQUEST, 8 + 65536, &info), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log("data bytes do not fit a setup packet"));
    plat::debugSink().clear();
    // The longest one is carried to deviceRequest (which refuses the zeroed
    // header's standard type).
    EXPECT_EQ(send(plain, RKIOCTL_STD_VENDOR_REQUEST, 8 + 65535, &info), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(log("do not fit a setup packet"));
    EXPECT_TRUE(log("RKIOCTL_STD_VENDOR_REQUEST deviceRequest returned:C000000D"));
}

TEST_F(ControlDispatchTest, LevelInfoDetachTakesOnlyWhatTheFileAttached) {
    auto* file = static_cast<KeFile*>(plain->FsContext);
    PFILE_OBJECT other = openOk(p);
    RKDevice* device = kd()->m_pDevice;
    ULONG_PTR info;
    EXPECT_EQ(send(other, RKIOCTL_LEVELINFO_ATTACH, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(send(plain, RKIOCTL_LEVELINFO_ATTACH, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(file->mLevelInfoCount, 1);
    EXPECT_EQ(device->mLevelInfoExCount, 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(send(plain, RKIOCTL_LEVELINFO_DETACH, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(file->mLevelInfoCount, 0);
    // The other file's attachment keeps the meters running until it closes.
    EXPECT_EQ(device->mLevelInfoExCount, 1);
    close(other);
    EXPECT_EQ(device->mLevelInfoExCount, 0);
}

std::atomic<bool> gHold{false};
void holdRoutine(PKDPC, PVOID, PVOID, PVOID) {
    while (gHold.load()) {
    }
}

// On a device that does not stream the DPC checks no client, and still gives
// back the reference that queueing took.
TEST_F(ControlDispatchTest, PositionRequestTakesItsReferenceOnlyForADpcItQueued) {
    ULONG_PTR info;
    RKKernelDevice* device = kd();
    LONG baseline = device->getIoCount();
    // Keep the DPC thread busy so that the position DPC stays queued.
    KDPC hold;
    KeInitializeDpc(&hold, holdRoutine, nullptr);
    gHold = true;
    KeInsertQueueDpc(&hold, nullptr, nullptr);
    EXPECT_EQ(send(plain, RKIOCTL_QUEUE_POSITION_DPC, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(device->getIoCount(), baseline + 1);
    EXPECT_EQ(send(plain, RKIOCTL_QUEUE_POSITION_DPC, 0, &info), STATUS_SUCCESS);  // already queued
    EXPECT_EQ(device->getIoCount(), baseline + 1);
    gHold = false;
    KeFlushQueuedDpcs();
    EXPECT_EQ(device->getIoCount(), baseline);
}

TEST_F(ControlDispatchTest, AKernelModeRecordOutsideAnyUserSpaceIsRefused) {
    REGISTER_APC_REQUEST request{};
    ULONG_PTR info = 0;
    // In the system process's context there is no user space to read from.
    EXPECT_EQ(plat::ioDeviceControl(plain, RKIOCTL_REGISTER_APC_BS, nullptr, 0, &request, sizeof request, &info,
                                    KernelMode),
              STATUS_INVALID_PARAMETER);
    uint32_t version = 0;
    EXPECT_EQ(plat::ioDeviceControl(plain, RKIOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, 4, &info, KernelMode),
              STATUS_SUCCESS);
    EXPECT_EQ(version, RK_DRIVER_VERSION);
}

TEST(DeviceTextAnswer, CutsAndTerminatesTheText) {
    uint8_t buffer[255];
    memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(control_handlers::answerDeviceText(buffer, 1, "Harlix"), 1u);
    EXPECT_EQ(buffer[0], 0);
    memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(control_handlers::answerDeviceText(buffer, 255, "0123456789"), 11u);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "0123456789");
    EXPECT_EQ(buffer[254], 0);  // the whole buffer is cleared
    EXPECT_EQ(control_handlers::answerDeviceText(buffer, 5, "Harlix"), 5u);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "Harl");
    EXPECT_EQ(control_handlers::answerDeviceText(buffer, 0, "Harlix"), 0u);
}

}  // namespace
