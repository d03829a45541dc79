// The ASIO driver interface a host program calls, declared from its published
// description: the records a host and a driver exchange, laid out with
// fixed-width types and 4-byte packing, the selectors and flags this library
// answers, and IASIO's operations in their published table order after
// IUnknown's three. Windows' `long` is 32 bits wide, hence int32_t throughout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asio/asio_error.h"
#include "platform/win32/objbase.h"

using ASIOBool = int32_t;
using ASIOSampleType = int32_t;
using ASIOSampleRate = double;

constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

// 32-bit little-endian integer samples, the only type this library offers.
constexpr ASIOSampleType ASIOSTInt32LSB = 18;

#pragma pack(push, 4)

// A 64-bit count kept as two 32-bit halves, as the published interface does.
struct ASIOSamples {
    uint32_t hi;
    uint32_t lo;
};
using ASIOTimeStamp = ASIOSamples;  // nanoseconds, same halves

struct ASIOClockSource {
    int32_t index;
    int32_t associatedChannel;
    int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    int32_t channel;  // in: channel number
    ASIOBool isInput; // in: direction
    ASIOBool isActive;
    int32_t channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;   // in
    int32_t channelNum; // in
    void* buffers[2];   // out: the two halves
};

// Time-info flags (AsioTimeInfo::flags).
constexpr uint32_t kSystemTimeValid = 1u << 0;
constexpr uint32_t kSamplePositionValid = 1u << 1;
constexpr uint32_t kSampleRateValid = 1u << 2;
constexpr uint32_t kSpeedValid = 1u << 3;
constexpr uint32_t kSampleRateChanged = 1u << 4;
constexpr uint32_t kClockSourceChanged = 1u << 5;

// Time-code flags (ASIOTimeCode::flags).
constexpr uint32_t kTcValid = 1u << 0;
constexpr uint32_t kTcRunning = 1u << 1;
constexpr uint32_t kTcReverse = 1u << 2;
constexpr uint32_t kTcOnspeed = 1u << 3;
constexpr uint32_t kTcStill = 1u << 4;
constexpr uint32_t kTcSpeedValid = 1u << 8;

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    uint32_t flags;
    char reserved[12];
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    uint32_t flags;
    char future[64];
};

struct ASIOTime {
    int32_t reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

// Host callbacks, given to createBuffers. Any of them may be null.
struct ASIOCallbacks {
    void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate rate);
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
};

// Parameters of future(kAsioSetInputMonitor).
struct ASIOInputMonitor {
    int32_t input;  // -1: all inputs
    int32_t output;
    int32_t gain;   // 0 .. 0x7fffffff, 0x20000000 = 0 dB
    ASIOBool state;
    int32_t pan;    // 0 left .. 0x7fffffff right
};

#pragma pack(pop)

static_assert(sizeof(ASIOSamples) == 8);
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(sizeof(ASIOChannelInfo) == 52);
static_assert(sizeof(ASIOBufferInfo) == 24);
static_assert(offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOCallbacks) == 32);
static_assert(sizeof(AsioTimeInfo) == 48);
static_assert(offsetof(AsioTimeInfo, flags) == 32);
static_assert(sizeof(ASIOTimeCode) == 84);
static_assert(offsetof(ASIOTimeCode, flags) == 16);
static_assert(sizeof(ASIOTime) == 148);
static_assert(offsetof(ASIOTime, timeInfo) == 16);
static_assert(offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOInputMonitor) == 20);

// Messages a driver sends the host through ASIOCallbacks::asioMessage.
constexpr int32_t kAsioSelectorSupported = 1;
constexpr int32_t kAsioEngineVersion = 2;
constexpr int32_t kAsioResetRequest = 3;
constexpr int32_t kAsioBufferSizeChange = 4;
constexpr int32_t kAsioResyncRequest = 5;
constexpr int32_t kAsioLatenciesChanged = 6;
constexpr int32_t kAsioSupportsTimeInfo = 7;
constexpr int32_t kAsioSupportsTimeCode = 8;
constexpr int32_t kAsioMMCCommand = 9;
constexpr int32_t kAsioSupportsInputMonitor = 10;
constexpr int32_t kAsioSupportsInputGain = 11;
constexpr int32_t kAsioSupportsInputMeter = 12;
constexpr int32_t kAsioSupportsOutputGain = 13;
constexpr int32_t kAsioSupportsOutputMeter = 14;
constexpr int32_t kAsioOverload = 15;

// Selectors of IASIO::future.
constexpr int32_t kAsioEnableTimeCodeRead = 1;
constexpr int32_t kAsioDisableTimeCodeRead = 2;
constexpr int32_t kAsioSetInputMonitor = 3;
constexpr int32_t kAsioTransport = 4;
constexpr int32_t kAsioSetInputGain = 5;
constexpr int32_t kAsioGetInputMeter = 6;
constexpr int32_t kAsioSetOutputGain = 7;
constexpr int32_t kAsioGetOutputMeter = 8;
constexpr int32_t kAsioCanInputMonitor = 9;
constexpr int32_t kAsioCanTimeInfo = 10;
constexpr int32_t kAsioCanTimeCode = 11;
constexpr int32_t kAsioCanTransport = 12;
constexpr int32_t kAsioCanInputGain = 13;
constexpr int32_t kAsioCanInputMeter = 14;
constexpr int32_t kAsioCanOutputGain = 15;
constexpr int32_t kAsioCanOutputMeter = 16;
// This library's own selectors, for programs that know them.
constexpr int32_t kAsioPrivateSetFormat = 4001;
constexpr int32_t kAsioPrivateCommand = 4097;

// The driver interface. Table slots 0-2 are IUnknown's, then these 21 in
// this order; a host calls through the table, so the order is the contract.
struct IASIO : public IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;  // 32 bytes
    virtual int32_t getDriverVersion() = 0;
    virtual void getErrorMessage(char* text) = 0;  // 124 bytes
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(int32_t* inputs, int32_t* outputs) = 0;
    virtual ASIOError getLatencies(int32_t* input, int32_t* output) = 0;
    virtual ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                    int32_t* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* rate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate rate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, int32_t* count) = 0;
    virtual ASIOError setClockSource(int32_t index) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(int32_t selector, void* parameters) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    ~IASIO() = default;
};

// 64-bit halves of ASIOSamples and ASIOTimeStamp.
inline uint64_t asioValue(const ASIOSamples& s) { return (uint64_t{s.hi} << 32) | s.lo; }
inline ASIOSamples asioSamples(uint64_t v) {
    return ASIOSamples{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}
