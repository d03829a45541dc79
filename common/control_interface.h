// The driver's private control interface as user mode sees it: the file-name
// suffixes that select a file kind, the 41 buffered control codes, the
// records they carry, the versions and the status-notification bits. The
// driver, the ASIO library and the control panel build and read these
// records, so every size and offset is fixed and checked below.
//
// All codes are METHOD_BUFFERED, device type 0x22, any access:
// 0x220000 + 4 x function, function 0 to 64. The driver checks the output
// length only; a request that travels as input is sent with an output buffer
// of the record's size too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Versions answered by RKIOCTL_GET_DRIVER_VERSION and
// RKIOCTL_GET_INTERFACE_VERSION; the interface version is also the first
// word of the driver's shared memory.
constexpr uint32_t RK_DRIVER_VERSION = 0x02094000;     // 2.9.64.0
constexpr uint32_t RK_INTERFACE_VERSION = 0x001FFD10;  // 2,096,400

// File kinds, chosen by the file name after the device-interface path,
// compared exactly (case-sensitive, whole name).
enum RK_CREATE_FILE_KIND : uint32_t {
    CREATE_FILE_UNKNOWN = 0,          // any other name: refused
    CREATE_FILE_GENERIC = 1,          // empty name: the plain (shared-memory) file
    CREATE_FILE_ASIO = 2,             // "\IO_ASIO": a client stream file
    CREATE_FILE_SINGLE_INSTANCE = 3,  // "\IO_SINGLE_INSTANCE": the device's single-instance client
    CREATE_FILE_CONTROL = 4,          // "\CONTROL": a control file
    CREATE_FILE_FW_UPDATE = 5,        // "\FW_UPDATE": the firmware updater's file
};
constexpr char16_t RK_SUFFIX_IO_ASIO[] = u"\\IO_ASIO";
constexpr char16_t RK_SUFFIX_SINGLE_INSTANCE[] = u"\\IO_SINGLE_INSTANCE";
constexpr char16_t RK_SUFFIX_CONTROL[] = u"\\CONTROL";
constexpr char16_t RK_SUFFIX_FW_UPDATE[] = u"\\FW_UPDATE";

// Control codes.
constexpr uint32_t RKIOCTL_FIRST = 0x220000;
constexpr uint32_t RKIOCTL_LAST = 0x220100;
constexpr uint32_t RKIOCTL_GET_MANUFACTURER_STRING = 0x220000;
constexpr uint32_t RKIOCTL_GET_PRODUCT_STRING = 0x220004;
constexpr uint32_t RKIOCTL_STD_VENDOR_REQUEST = 0x220008;
constexpr uint32_t RKIOCTL_GET_DEVICE_DESCRIPTION = 0x22000C;
constexpr uint32_t RKIOCTL_GENERIC_REQUEST = 0x220010;
constexpr uint32_t RKIOCTL_GET_STREAM_FORMAT = 0x220014;
constexpr uint32_t RKIOCTL_QUEUE_POSITION_DPC = 0x220018;
constexpr uint32_t RKIOCTL_CYCLE_PORT = 0x22001C;
constexpr uint32_t RKIOCTL_SET_STREAM_FORMAT = 0x220024;
constexpr uint32_t RKIOCTL_READ_MIXER_DATA = 0x220028;
constexpr uint32_t RKIOCTL_WRITE_MIXER_DATA = 0x22002C;
constexpr uint32_t RKIOCTL_ATTACH_CLIENT_BUFFER = 0x220030;
constexpr uint32_t RKIOCTL_GET_NOTIFICATION = 0x220038;
constexpr uint32_t RKIOCTL_GET_INTERFACE_VERSION = 0x22004C;
constexpr uint32_t RKIOCTL_SET_MIXER_LAYOUT = 0x220064;
constexpr uint32_t RKIOCTL_GET_MIXER_LAYOUT = 0x220068;
constexpr uint32_t RKIOCTL_GET_EXTRA_LATENCY = 0x220070;
constexpr uint32_t RKIOCTL_ENTER_FIRMWARE_UPDATE = 0x220094;
constexpr uint32_t RKIOCTL_GET_DEVICE_IDS = 0x220098;
constexpr uint32_t RKIOCTL_GET_HIGH_SPEED = 0x22009C;
constexpr uint32_t RKIOCTL_ENTER_FIRMWARE_UPDATE_RECONFIGURE = 0x2200A0;
constexpr uint32_t RKIOCTL_GET_DRIVER_VERSION = 0x2200A4;
constexpr uint32_t RKIOCTL_SET_CLIENT_ID = 0x2200B0;
constexpr uint32_t RKIOCTL_COUNT_SAME_CLIENT_ID = 0x2200B4;
constexpr uint32_t RKIOCTL_GET_CLIENT_COUNT = 0x2200B8;
constexpr uint32_t RKIOCTL_READ_INTERRUPT_IN = 0x2200BC;
constexpr uint32_t RKIOCTL_QV_SEND_CONTROL = 0x2200C0;
constexpr uint32_t RKIOCTL_SET_OMBRINO_PARAMETERS = 0x2200C4;
constexpr uint32_t RKIOCTL_GET_OMBRINO_PARAMETERS = 0x2200C8;
constexpr uint32_t RKIOCTL_GET_PEAK_LEVELS = 0x2200CC;
constexpr uint32_t RKIOCTL_ELU_COMMAND = 0x2200D0;
constexpr uint32_t RKIOCTL_ELU_FILE_COMMAND = 0x2200D4;
constexpr uint32_t RKIOCTL_IoInvalidateDeviceRelations = 0x2200E0;
constexpr uint32_t RKIOCTL_REGISTER_APC_BS = 0x2200E4;
constexpr uint32_t RKIOCTL_REGISTER_APC_Notify = 0x2200E8;
constexpr uint32_t RKIOCTL_LEVELINFO_ATTACH = 0x2200EC;
constexpr uint32_t RKIOCTL_LEVELINFO_DETACH = 0x2200F0;
constexpr uint32_t RKIOCTL_GET_LEVELINFO = 0x2200F4;
constexpr uint32_t RKIOCTL_GET_LEVELINFO_EX = 0x2200F8;
constexpr uint32_t RKIOCTL_WRITE_USER_FLASH = 0x2200FC;
constexpr uint32_t RKIOCTL_READ_USER_FLASH = 0x220100;

// The generic request record of RKIOCTL_GENERIC_REQUEST; it travels in the
// caller's output buffer and is answered whole.
constexpr uint32_t LUIOCTL_MAP_SHARED_MEMORY = 1;
constexpr uint32_t LUIOCTL_GET_NOTIFICATION = 2;
constexpr uint32_t LUIOCTL_MEMORY_TYPE_DRIVER_SM = 1;  // mParam1 of LUIOCTL_MAP_SHARED_MEMORY

struct LuIOCTL {
    uint32_t mSize;     // must be 24
    uint32_t mCommand;  // LUIOCTL_MAP_SHARED_MEMORY or LUIOCTL_GET_NOTIFICATION
    uint32_t mParam1;   // map: memory type, must be 1
    uint32_t mParam2;   // map: size, must be the 528,576 bytes of the driver's shared memory head
    // Map: the user-mode address of the view in the calling process (0 on
    // failure). Notification: pending bits in bytes 16-19, value in 20-23.
    uint64_t mResult;
};
static_assert(std::is_standard_layout_v<LuIOCTL> && std::is_trivially_copyable_v<LuIOCTL>);
static_assert(sizeof(LuIOCTL) == 24);
static_assert(offsetof(LuIOCTL, mSize) == 0);
static_assert(offsetof(LuIOCTL, mCommand) == 4);
static_assert(offsetof(LuIOCTL, mParam1) == 8);
static_assert(offsetof(LuIOCTL, mParam2) == 12);
static_assert(offsetof(LuIOCTL, mResult) == 16);

// The registration of one notification target (RKIOCTL_REGISTER_APC_BS for
// the buffer switch, RKIOCTL_REGISTER_APC_Notify for status); it travels in
// the caller's output buffer. A thread handle or third word of 0 unregisters.
struct REGISTER_APC_REQUEST {
    uint64_t mUserContext;    // 0: event method; else APC method, passed to the APC routine
    uint64_t mThreadHandle;   // the client thread to notify (and, for the buffer switch, to raise)
    uint64_t mEventOrRoutine; // event handle (event method) or user-mode APC routine (APC method)
};
static_assert(std::is_standard_layout_v<REGISTER_APC_REQUEST> &&
              std::is_trivially_copyable_v<REGISTER_APC_REQUEST>);
static_assert(sizeof(REGISTER_APC_REQUEST) == 24);
static_assert(offsetof(REGISTER_APC_REQUEST, mUserContext) == 0);
static_assert(offsetof(REGISTER_APC_REQUEST, mThreadHandle) == 8);
static_assert(offsetof(REGISTER_APC_REQUEST, mEventOrRoutine) == 16);

// The header of RKIOCTL_STD_VENDOR_REQUEST, a USB setup packet; the data (to
// send, or room for the answer) follows it. The driver takes the data length
// from the output length (output length - 8), not from wLength.
struct VENDOR_OR_CLASS_REQUEST {
    uint8_t bmRequestType;  // bit 7 direction (1: device to host), bits 5-6 type, bits 0-4 recipient
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;       // as the caller filled it; not read
};
static_assert(std::is_standard_layout_v<VENDOR_OR_CLASS_REQUEST> &&
              std::is_trivially_copyable_v<VENDOR_OR_CLASS_REQUEST>);
static_assert(sizeof(VENDOR_OR_CLASS_REQUEST) == 8);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST, bmRequestType) == 0);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST, bRequest) == 1);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST, wValue) == 2);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST, wIndex) == 4);
static_assert(offsetof(VENDOR_OR_CLASS_REQUEST, wLength) == 6);
// Largest data stage a setup packet can describe.
constexpr uint32_t RK_VENDOR_REQUEST_MAX_DATA = 65535;

// The attach request of RKIOCTL_ATTACH_CLIENT_BUFFER; it travels in the
// caller's output buffer.
struct CLIENT_ATTACH_REQUEST {
    uint8_t mRun;          // 1: attach and run the client's stream; 0: stop it
    uint8_t mPadding[7];   // not read
    uint64_t mAddress;     // user-mode address of the caller's RkClientSM block, or 0
};
static_assert(std::is_standard_layout_v<CLIENT_ATTACH_REQUEST> &&
              std::is_trivially_copyable_v<CLIENT_ATTACH_REQUEST>);
static_assert(sizeof(CLIENT_ATTACH_REQUEST) == 16);
static_assert(offsetof(CLIENT_ATTACH_REQUEST, mRun) == 0);
static_assert(offsetof(CLIENT_ATTACH_REQUEST, mAddress) == 8);

// The generic command record of RKIOCTL_ELU_COMMAND and
// RKIOCTL_ELU_FILE_COMMAND: request and answer in the same 260 bytes.
struct ELU_COMMAND {
    uint32_t mCommand;
    uint8_t mPayload[256];  // mostly 32-bit words w0 (offset 4), w1 (offset 8), ...; texts from offset 4
};
static_assert(std::is_standard_layout_v<ELU_COMMAND> && std::is_trivially_copyable_v<ELU_COMMAND>);
static_assert(sizeof(ELU_COMMAND) == 260);
static_assert(offsetof(ELU_COMMAND, mCommand) == 0);
static_assert(offsetof(ELU_COMMAND, mPayload) == 4);

// Command codes of ELU_COMMAND. RKIOCTL_ELU_COMMAND serves 0 to 29, 34 to 45
// and ELU_Ignore; RKIOCTL_ELU_FILE_COMMAND serves ELU_Nop and 30 to 33, each
// about the caller's client file.
enum ELU_COMMAND_CODE : uint32_t {
    ELU_Nop = 0,
    ELU_ResetDevice = 1,
    ELU_GetDigitalOutSelector = 2,
    ELU_SetDigitalOutSelector = 3,
    ELU_GetCPLDByte = 4,
    ELU_SetCPLDByte = 5,
    ELU_GetFormatCount = 6,
    ELU_GetFormat = 7,
    ELU_GetCurrentConfig = 8,
    ELU_SetCurrentConfig = 9,
    ELU_GetPerformanceModeCount = 10,
    ELU_GetPerformanceModeByIndex = 11,
    ELU_GetPerformanceModeName = 12,
    ELU_GetPerformanceMode = 13,
    ELU_SetPerformanceMode = 14,
    ELU_GetDeviceTrait = 15,
    ELU_GetClockSource = 16,
    ELU_SetClockSource = 17,
    ELU_GetClockState = 18,
    ELU_GetManufacturerString = 19,
    ELU_GetProductString = 20,
    ELU_GetHighSpeed = 21,
    ELU_GetDeviceDescriptorIds = 22,
    ELU_GetDriverVersion = 23,
    ELU_GetFirmwareVersion = 24,
    ELU_GetFirmwareName = 25,
    ELU_GetUSB1Mode = 26,
    ELU_SetUSB1Mode = 27,
    ELU_GetDigitalOutMode = 28,
    ELU_SetDigitalOutMode = 29,
    ELU_IsSharedMemoryOwner = 30,    // w0 = 1 when this file owns the driver's input ring
    ELU_SetSharedMemoryOwner = 31,   // bytes 0-7: u64 client value; 0 clears the owner
    ELU_IsExclusiveOutput = 32,      // w0 = 1 when this file is the exclusive output
    ELU_SetExclusiveOutput = 33,     // w0 non-zero: this file; 0: none
    ELU_ReadInterruptIn = 34,
    ELU_ClearInterruptIn = 35,
    ELU_GetRoutingEntry = 36,        // w0 table (non-zero input), w1 index: w2 = entry (w1 mod 32)
    ELU_SetRoutingEntry = 37,        // w0 table, w1 index, w2 value 0 to 31
    ELU_WM8776Get = 38,
    ELU_WM8776Set = 39,
    ELU_GetSerialNumberString = 40,
    ELU_GetKm2xxStatus = 41,
    ELU_GetFootSwitch = 42,
    ELU_SetFootSwitch = 43,
    ELU_GetStereoMixWord = 44,
    ELU_SetStereoMixWord = 45,
    ELU_Ignore = 4711,
};
// Performance modes that ELU_GetPerformanceModeCount reports.
constexpr uint32_t ELU_PERFORMANCE_MODE_COUNT = 6;

// The 8-byte answer of RKIOCTL_GET_NOTIFICATION; the same word is the
// mResult of LUIOCTL_GET_NOTIFICATION.
struct RK_NOTIFICATION_ANSWER {
    uint32_t mBits;   // pending notification bits, accumulated since the last read
    uint32_t mValue;  // the value sent with the last notification
};
static_assert(std::is_standard_layout_v<RK_NOTIFICATION_ANSWER> &&
              std::is_trivially_copyable_v<RK_NOTIFICATION_ANSWER>);
static_assert(sizeof(RK_NOTIFICATION_ANSWER) == 8);
static_assert(offsetof(RK_NOTIFICATION_ANSWER, mBits) == 0);
static_assert(offsetof(RK_NOTIFICATION_ANSWER, mValue) == 4);

// The 8-byte answer of RKIOCTL_READ_INTERRUPT_IN: the interrupt-IN
// transfer's status and the byte it read.
struct RK_INTERRUPT_STATUS_ANSWER {
    uint32_t mStatus;  // NTSTATUS of the transfer
    uint32_t mData;    // the byte read, in the low byte
};
static_assert(std::is_standard_layout_v<RK_INTERRUPT_STATUS_ANSWER> &&
              std::is_trivially_copyable_v<RK_INTERRUPT_STATUS_ANSWER>);
static_assert(sizeof(RK_INTERRUPT_STATUS_ANSWER) == 8);
static_assert(offsetof(RK_INTERRUPT_STATUS_ANSWER, mStatus) == 0);
static_assert(offsetof(RK_INTERRUPT_STATUS_ANSWER, mData) == 4);

// Status-notification bits, each posted with a 32-bit value.
constexpr uint32_t STC_STREAM_STARTED = 1;             // value: sample rate
constexpr uint32_t STC_STREAM_BROKEN = 2;
constexpr uint32_t STC_MODE_SWITCH_CHANGED = 4;
constexpr uint32_t STC_PERFORMANCE_MODE_CHANGED = 8;   // value: new performance mode
constexpr uint32_t STC_DEVICE_DATA_CHANGED = 16;
constexpr uint32_t KWLP_OpenCPL = 4096;
constexpr uint32_t STC_SWITCH_STATE = 8192;
