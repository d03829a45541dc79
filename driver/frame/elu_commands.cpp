// The generic command handler: the device-wide commands of
// RKIOCTL_ELU_COMMAND and the per-file commands of RKIOCTL_ELU_FILE_COMMAND
// on the 260-byte ELU_COMMAND record. Called by the control-code dispatcher
// at PASSIVE_LEVEL under the device's dispatch mutex, with the record in the
// system buffer; a handler that succeeds is answered with the whole record,
// so every byte that a command does not name goes back as it came. The
// setters a row calls do their own suspend, save and notification work.
#include <cstring>

#include "common/performance_mode.h"
#include "common/shared_word.h"
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"
#include "driver/device/unavailable.h"
#include "driver/device/usb_control.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"

namespace {

constexpr size_t kFormatEntryIndexLimit = 32;
constexpr size_t kFirmwareNameBytes = 16;
constexpr uint32_t kClockStateDigitalLocked = 2;
constexpr uint32_t kClockStateInternal = 1;

// Reads the payload as 32-bit words: index i starts at byte 4 * i, so word 2 is bytes 8 to 11. The
// memcpy avoids any alignment or aliasing demand on the byte buffer. Nothing checks i, so a caller
// must keep it inside the payload; the handlers here use 0 to 4.
uint32_t word(const ELU_COMMAND& record, size_t i) {
    uint32_t w;
    memcpy(&w, record.mPayload + 4 * i, sizeof w);
    return w;
}

// The counterpart of word(): it changes exactly four bytes, which is what lets the rest of the
// record go back as it came.
void setWord(ELU_COMMAND& record, size_t i, uint32_t w) { memcpy(record.mPayload + 4 * i, &w, sizeof w); }

// A zero-terminated text from offset 4, cut to the payload; only the text
// and its terminating zero are written.
void answerText(ELU_COMMAND& record, const char* text, size_t slotBytes) {
    size_t n = 0;
    // The smaller of the source's size and the payload bounds both the read and the write. The
    // loop tests n + 1, which keeps one byte for the zero: a 16-byte slot yields at most 15
    // characters, even when the source holds no terminator.
    const size_t limit = slotBytes < sizeof record.mPayload ? slotBytes : sizeof record.mPayload;
    while (n + 1 < limit && text[n]) ++n;
    memcpy(record.mPayload, text, n);
    record.mPayload[n] = 0;
}

// The payload order of a stream format (rate, input channels, input bits,
// output channels, output bits) against StreamFormat's own.
void answerFormat(ELU_COMMAND& record, size_t first, const StreamFormat& f) {
    // Here first counts words, not bytes; the five words from it on are overwritten, 20 bytes in
    // all. The order has to match formatOf, so that a client can send back a format it has read.
    setWord(record, first, f.Frequency);
    setWord(record, first + 1, f.InChannels);
    setWord(record, first + 2, f.InResolution);
    setWord(record, first + 3, f.OutChannels);
    setWord(record, first + 4, f.OutResolution);
}

StreamFormat formatOf(const ELU_COMMAND& record, uint32_t configuration) {
    // Value initialisation zeroes the fields that the payload does not carry. Words 48000, 2, 24,
    // 2, 24 become a rate of 48000 with two 24-bit channels each way; the configuration comes from
    // the caller.
    StreamFormat f{};
    f.Frequency = word(record, 0);
    f.InChannels = word(record, 1);
    f.InResolution = word(record, 2);
    f.OutChannels = word(record, 3);
    f.OutResolution = word(record, 4);
    f.uConfiguration = configuration;
    return f;
}

// A row whose routine comes with a later part of the driver.
NTSTATUS notInThisBuild(const char* routine) {
    reportUnavailable(routine);
    return STATUS_NOT_IMPLEMENTED;
}

}  // namespace

// Answers in place: the argument words and the answer share the payload, so each row must read its
// arguments before it writes over them. Rows that refuse their input return before touching the
// record or the device state.
NTSTATUS RKDevice::onEluCommand(ELU_COMMAND& record) {
    StreamFormat& format = getStreamFormat();
    DeviceModeSettings& mode = getDeviceModeSettings();
    const uint32_t code = record.mCommand;
    // ELU_Ignore is the upper bound of the command codes and is itself accepted without effect.
    // Codes below it that have no row in the switch end in the default case and are refused as
    // well.
    if (code > ELU_Ignore) return STATUS_INVALID_PARAMETER;
    if (code == ELU_Ignore) return STATUS_SUCCESS;

    switch (code) {
    case ELU_Nop:
        return STATUS_SUCCESS;
    case ELU_ResetDevice:
        // Both steps below need the kernel device. The old configuration is taken down before the
        // device is configured again with the same mDeviceSpecific data.
        if (!m_cKernelDevice) return STATUS_INVALID_DEVICE_STATE;
        m_cKernelDevice->deconfigure();
        configureDevice(m_cKernelDevice, false, mDeviceSpecific);
        return STATUS_SUCCESS;
    case ELU_GetDigitalOutSelector:
        return notInThisBuild("RKDevice::getDigitalOutSelector");
    case ELU_SetDigitalOutSelector:
        return notInThisBuild("RKDevice::setDigitalOutSelector");
    case ELU_GetCPLDByte:
        return notInThisBuild("RKDevice::getCpldByte");
    case ELU_SetCPLDByte:
        return notInThisBuild("RKDevice::setCpldByte");
    case ELU_GetFormatCount:
        setWord(record, 0, mFormatCount);
        return STATUS_SUCCESS;
    case ELU_GetFormat: {
        const uint32_t index = word(record, 0);
        // The index must pass both limits: entries at or beyond mFormatCount are not filled in for
        // the client, and the fixed limit holds whatever the count says. The entry then overwrites
        // the index from payload offset 0.
        if (index >= mFormatCount || index >= kFormatEntryIndexLimit) return STATUS_INVALID_PARAMETER;
        memcpy(record.mPayload, &mFormats[index], sizeof(FormatEntry));
        return STATUS_SUCCESS;
    }
    case ELU_GetCurrentConfig:
        answerFormat(record, 0, format);
        return STATUS_SUCCESS;
    case ELU_SetCurrentConfig: {
        DbgPrint("ELU_SetCurrentConfig\n");
        // The command carries no configuration: the current one stays, so
        // the format already in force changes nothing.
        StreamFormat wanted = formatOf(record, format.uConfiguration);
        // The record keeps the requested words; a client that wants the format in force afterwards
        // asks with ELU_GetCurrentConfig.
        setCurrentConfig(wanted);
        return STATUS_SUCCESS;
    }
    case ELU_GetPerformanceModeCount:
        setWord(record, 0, ELU_PERFORMANCE_MODE_COUNT);
        return STATUS_SUCCESS;
    case ELU_GetPerformanceModeByIndex: {
        const uint32_t index = word(record, 0);
        if (index >= ELU_PERFORMANCE_MODE_COUNT) return STATUS_INVALID_PARAMETER;
        // Mode numbers start at 1 while indexes start at 0: index 0 answers 1, and the last valid
        // index answers ELU_PERFORMANCE_MODE_COUNT.
        setWord(record, 0, index + 1);
        return STATUS_SUCCESS;
    }
    case ELU_GetPerformanceModeName: {
        const char* name = performanceModeName(word(record, 0));
        // A null name means that the number in word 0 has no mode; the refusal comes before any
        // text is written.
        if (!name) return STATUS_INVALID_PARAMETER;
        answerText(record, name, sizeof record.mPayload);
        return STATUS_SUCCESS;
    }
    case ELU_GetPerformanceMode:
        setWord(record, 0, mSettings.getPerformanceMode());
        return STATUS_SUCCESS;
    case ELU_SetPerformanceMode:
        setPerformanceMode(word(record, 0));
        saveSettings();
        // The answer is read back from the settings instead of echoing the request, so the client
        // sees the mode that is actually stored.
        setWord(record, 0, mSettings.getPerformanceMode());
        return STATUS_SUCCESS;
    case ELU_GetDeviceTrait: {
        const uint32_t index = word(record, 0);
        if (index >= sizeof mDeviceSpecific.mTrait) return STATUS_INVALID_PARAMETER;
        setWord(record, 0, mDeviceSpecific.mTrait[index]);
        return STATUS_SUCCESS;
    }
    case ELU_GetClockSource:
        return notInThisBuild("RKDevice::getClockSource");
    case ELU_SetClockSource:
        return notInThisBuild("RKDevice::setClockSource");
    case ELU_GetClockState: {
        const uint32_t measured = mode.mDigitalInputRate;
        // A measured rate of 0 stands for no digital input, and the stream's own rate is reported.
        // For example, a measured 44100 answers state 2 and 44100; a measured 0 with a 48000
        // stream answers state 1 and 48000.
        setWord(record, 0, measured ? kClockStateDigitalLocked : kClockStateInternal);
        setWord(record, 1, measured ? measured : format.Frequency);
        return STATUS_SUCCESS;
    }
    case ELU_GetManufacturerString:
        answerText(record, mManufacturerString, sizeof mManufacturerString);
        return STATUS_SUCCESS;
    case ELU_GetProductString:
        answerText(record, mProductString, sizeof mProductString);
        return STATUS_SUCCESS;
    case ELU_GetHighSpeed:
        setWord(record, 0, isHighSpeed() ? 1 : 0);
        return STATUS_SUCCESS;
    case ELU_GetDeviceDescriptorIds:
        memcpy(record.mPayload, &mDeviceDescriptor, sizeof mDeviceDescriptor);
        return STATUS_SUCCESS;
    case ELU_GetDriverVersion:
        setWord(record, 0, RK_DRIVER_VERSION);
        return STATUS_SUCCESS;
    case ELU_GetFirmwareVersion:
        setWord(record, 0, mFirmwareVersion);
        return STATUS_SUCCESS;
    case ELU_GetFirmwareName: {
        // A bounded copy: zeros after a shorter name, no terminator after a
        // name of all 16 bytes.
        size_t n = 0;
        while (n < kFirmwareNameBytes && mFirmwareName[n]) ++n;
        // The whole field is cleared first, so a 5-character name is followed by 11 zeros and no
        // request bytes remain in it.
        memset(record.mPayload, 0, kFirmwareNameBytes);
        memcpy(record.mPayload, mFirmwareName, n);
        return STATUS_SUCCESS;
    }
    case ELU_GetUSB1Mode:
        return notInThisBuild("RKDevice::getUSB1Mode");
    case ELU_SetUSB1Mode:
        return notInThisBuild("RKDevice::setUSB1Mode");
    case ELU_GetDigitalOutMode:
        return notInThisBuild("RKDevice::getDigitalOutMode");
    case ELU_SetDigitalOutMode:
        return notInThisBuild("RKDevice::setDigitalOutMode");
    case ELU_IsSharedMemoryOwner:
    case ELU_SetSharedMemoryOwner:
    case ELU_IsExclusiveOutput:
    case ELU_SetExclusiveOutput:
        return STATUS_INVALID_PARAMETER;  // per file: RKIOCTL_ELU_FILE_COMMAND
    case ELU_ReadInterruptIn:
        return notInThisBuild("RKDevice::readInterruptPacket");
    case ELU_ClearInterruptIn:
        return notInThisBuild("RKDevice::clearInterruptData");
    case ELU_GetRoutingEntry: {
        // Any nonzero word 0 selects the input table, zero the output table. Word 1 is the entry
        // and wraps around, so kRoutingEntries addresses entry 0 again; the answer goes to word 2
        // and leaves both selectors in place.
        const ChannelPostProcessor& table = word(record, 0) ? mInputPostProcessor : mOutputPostProcessor;
        setWord(record, 2, static_cast<uint32_t>(table.map[word(record, 1) % kRoutingEntries]));
        return STATUS_SUCCESS;
    }
    case ELU_SetRoutingEntry: {
        // An entry names a source channel of the frame the map indexes.
        const uint32_t value = word(record, 2);
        // Unlike the entry index, the value is refused rather than wrapped. The comparison is
        // unsigned, so a negative number sent by a client is out of range too, and the cast to
        // int32_t below cannot turn negative.
        if (value >= kRoutingEntries) return STATUS_INVALID_PARAMETER;
        const bool input = word(record, 0) != 0;
        ChannelPostProcessor& table = input ? mInputPostProcessor : mOutputPostProcessor;
        table.map[word(record, 1) % kRoutingEntries] = static_cast<int32_t>(value);
        // The choice of the output encoder is made again after an output entry changes; an input
        // entry has no part in it.
        if (!input) chooseIsoOutEncoder();
        return STATUS_SUCCESS;
    }
    case ELU_WM8776Get:
        return notInThisBuild("RKDevice::WM8776Get");
    case ELU_WM8776Set:
        return notInThisBuild("RKDevice::WM8776Set");
    case ELU_GetSerialNumberString:
        answerText(record, mSerialNumberString, sizeof mSerialNumberString);
        return STATUS_SUCCESS;
    case ELU_GetKm2xxStatus:
        return notInThisBuild("RKDevice::km2xxReadSwitches");
    case ELU_GetFootSwitch:
        return notInThisBuild("QV::getFootSwitch");
    case ELU_SetFootSwitch:
        return notInThisBuild("QV::setFootSwitch");
    case ELU_GetStereoMixWord: {
        uint32_t stereoMix;
        // Copies the bits of the setting unchanged, with no numeric conversion.
        memcpy(&stereoMix, &mode.mStereoMixWord, sizeof stereoMix);
        setWord(record, 0, stereoMix);
        return STATUS_SUCCESS;
    }
    case ELU_SetStereoMixWord:
        return notInThisBuild("RKDevice::setStereoMixWord");
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Each setter falls through into its query, so the answer in word 0 is the state after the change,
// as seen by this file. A set that had no effect is therefore answered with 0 and STATUS_SUCCESS.
NTSTATUS RKDevice::onEluFileCommand(RKDeviceFile* file, ELU_COMMAND& record) {
    if (!file) return STATUS_NO_SUCH_FILE;
    switch (record.mCommand) {
    case ELU_Nop:
        return STATUS_SUCCESS;
    case ELU_SetSharedMemoryOwner: {
        uint64_t value;
        // The client value is 64 bits wide and fills words 0 and 1. The answer replaces word 0
        // only, so word 1 returns as sent.
        memcpy(&value, record.mPayload, sizeof value);
        if (value)
            setInputRingOwner(file, value);
        else
            clearInputRingOwner();
        [[fallthrough]];
    }
    case ELU_IsSharedMemoryOwner:
        setWord(record, 0, ownsInputRing(file) ? 1 : 0);
        return STATUS_SUCCESS;
    case ELU_SetExclusiveOutput:
        // The stored pointer serves as the holder's identity, and a nonzero word replaces an
        // earlier holder. It must not outlive the file, which is what forgetClientFile is for.
        mExclusiveOutputFile = word(record, 0) ? file : nullptr;
        [[fallthrough]];
    case ELU_IsExclusiveOutput:
        setWord(record, 0, mExclusiveOutputFile == file ? 1 : 0);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

bool RKDevice::ownsInputRing(const RKDeviceFile* file) const {
    // Token 0 marks a ring without an owner. A file whose token is 0 has to be turned away here,
    // or it would match an unowned ring and pass for its owner.
    if (!mpDriverSM || !file || !file->mOwnerToken) return false;
    // This acquire load pairs with the release stores of the token in setInputRingOwner and
    // clearInputRingOwner.
    return sharedLoad(mpDriverSM->inputRing()->mOwnerFile, std::memory_order_acquire) == file->mOwnerToken;
}

void RKDevice::setInputRingOwner(const RKDeviceFile* file, uint64_t clientValue) {
    // Without shared memory or a token nothing is stored; onEluFileCommand then reports through
    // ownsInputRing that the file is not the owner.
    if (!mpDriverSM || !file || !file->mOwnerToken) return;
    AudioSM* ring = mpDriverSM->inputRing();
    // The library tests the token first: the value it then reads is ours.
    sharedStore(ring->mOwnerClientValue, clientValue, std::memory_order_release);
    // The token is stored last, with release order: a reader that loads this token with acquire
    // order also sees the client value stored before it. Swapping the two stores would let it pair
    // the new token with an old value.
    sharedStore(ring->mOwnerFile, file->mOwnerToken, std::memory_order_release);
}

void RKDevice::clearInputRingOwner() {
    if (!mpDriverSM) return;
    AudioSM* ring = mpDriverSM->inputRing();
    // The reverse of the order in setInputRingOwner: the token goes first, so the ring already
    // reads as unowned when its client value is wiped.
    sharedStore(ring->mOwnerFile, uint64_t{0}, std::memory_order_release);
    sharedStore(ring->mOwnerClientValue, uint64_t{0}, std::memory_order_release);
}

// Drops only what this file holds; another file's ownership of the ring or of the exclusive output
// stays. A pointer left behind could later match a new file placed at the same address, which
// would then appear to hold the exclusive output.
void RKDevice::forgetClientFile(const RKDeviceFile* file) {
    if (ownsInputRing(file)) clearInputRingOwner();
    if (mExclusiveOutputFile == file) mExclusiveOutputFile = nullptr;
}
