// RKDevice: the driver's model of one attached USB audio device and its
// streaming engine. The kernel device creates it at initialisation and
// deletes it at shutdown; every other driver subsystem reaches the device
// through it. It owns the parsed configuration tree (mConfigurations), the
// description record, the settings and the interface and pipe choices, which
// point into that tree and are cleared before the tree goes. Its methods run
// at PASSIVE_LEVEL under the kernel device's dispatch mutex unless they say
// otherwise.
#pragma once

#include <cstddef>

#include "common/descriptor_reader.h"
#include "common/descriptor_snapshot.h"
#include "common/device_descriptor_record.h"
#include "common/device_settings.h"
#include "common/device_specific.h"
#include "common/format_entry.h"
#include "common/rk_device_id.h"
#include "driver/device/channel_post_processor.h"
#include "driver/device/dev_io.h"
#include "driver/device/format_fallback.h"
#include "driver/device/iso_converter_choice.h"
#include "driver/device/km2xx_data.h"
#include "driver/frame/ke_ref.h"
#include "platform/kernel/wdm.h"

class RKKernelDevice;
class RkDriverSM;
class USBConfiguration;
class USBInterface;
class USBPipe;

class RKDevice : public KePoolObject {
public:
    static constexpr size_t kStringBytes = 256;

    RKDevice(RkDriverSM* driverSM, RKKernelDevice* kernelDevice, bool driverSetupActive);
    virtual ~RKDevice();

    // Identity and product traits, from mDeviceDescriptor (the bus-speed
    // traits from the high-speed flag of mDeviceSpecific).
    RKDeviceId deviceId() const { return mDeviceDescriptor.id(); }
    bool isDevice(const ProductKey& product) const { return deviceId().is(product); }
    bool isDevice(uint16_t vendorId, uint16_t productId, uint16_t release = kAnyRelease) const {
        return deviceId().isDevice(vendorId, productId, release);
    }
    bool isHighSpeed() const { return mDeviceSpecific.isHighSpeed(); }
    bool isLenientInputDevice() const { return isLenientInputProduct(deviceId()); }
    bool allowsRequestsWhileStreaming() const { return allowsRequestsWhileStreamingProduct(deviceId()); }
    bool isFirmwareProtocolDevice() const { return isFirmwareProtocolProduct(deviceId()); }
    bool isQvMidiDevice() const { return isQvMidiProduct(deviceId()); }
    bool isQvOnMidiInterface() const { return isQvOnMidiInterfaceProduct(deviceId()); }
    bool isBulkStreamingDevice() const { return isBulkStreamingProduct(deviceId(), isHighSpeed()); }
    bool isMixedIsoBulkDevice() const { return isMixedIsoBulkProduct(deviceId(), isHighSpeed()); }
    bool needsHighSpeedBus() const { return mDeviceSpecific.mRequiresHighSpeed != 0; }
    bool hidesMidiInterface() const { return mDeviceSpecific.mHideMidiInterface != 0; }

    // Descriptor intake, called by device start in this order: the device
    // descriptor, each configuration descriptor set, then onDescriptorsRead.
    //
    // The 18 bytes read at start, whatever the transfer's status. The first
    // call for this object also sets up the capability record; every call
    // initialises the settings and, outside a setup run, loads them.
    void setDeviceDescriptor(DescriptorReader& reader);
    // One whole configuration descriptor set: product repairs of the raw
    // bytes, the parse into mConfigurations, the format fix-ups. False when
    // the reader is empty or the parse fails.
    bool addConfigurationDescriptor(DescriptorReader& reader);
    // The format list, the display names and the description record; false
    // when the device has no description record.
    bool onDescriptorsRead();
    // Drops the configuration tree and everything that points into it; before
    // the descriptors are read again.
    void releaseConfigurations();
    void fillDescriptorSnapshot(DescriptorSnapshot& record) const;
    // The device's own record, or null when it could not be allocated.
    const DescriptorSnapshot* getDescriptorSnapshot() const { return mDescriptorSnapshot; }
    USBConfiguration* configurationAt(int index) const;
    int configurationCount() const { return mConfigurations.count(); }

    // The format list.
    bool addFormatEntry(uint32_t rate, uint32_t inChannels, uint32_t inResolution, uint32_t outChannels,
                        uint32_t outResolution);
    uint32_t formatCount() const { return mFormatCount; }
    const FormatEntry* formatAt(uint32_t index) const { return index < mFormatCount ? &mFormats[index] : nullptr; }

    // Format clean-ups over every streaming alternate setting of every
    // configuration; a cleared descriptor is no longer Format Type I.
    void removeFormatsWithBits(uint32_t bits);
    void removeRate(uint32_t rate);
    void presentMonoAsStereo();
    void removeFormatsWithChannels(uint32_t channels);

    void setUSB2Device();
    // Blocks the calling thread for that long (PASSIVE_LEVEL).
    void waitMs(LONG ms);
    // The clock code of the one product that takes it; false for every other.
    bool writeClockCode(UCHAR code);

    // Interface and format choice, run by configure-device and select
    // configuration. False while the device is being removed or without a
    // configuration; a format that cannot be found is not a failure.
    bool findInterfacesInConfig();
    // One search with the fallback order of FormatFallback. The in/out
    // arguments hold the format to try and, afterwards, the format found (or
    // the last one tried).
    bool tryFindInterfaces(USBInterface** inAlternate, USBInterface** outAlternate, StreamTry& format);
    void clearInterfaces();
    // After select configuration has bound the pipes; stackSize is the IRP
    // stack size for the device's own requests.
    void configurationDone(CHAR stackSize);
    void chooseIsoOutEncoder();
    void chooseIsoInDecoder();
    void chooseInputPostprocessor();
    bool configurationSelected() const { return mSelectedConfiguration != nullptr; }

    // Settings.
    // Copies the 76-byte record; a measured digital-input rate replaces the
    // rate in the copy and in the device's own record.
    void getSettings(DeviceSettings* destination);
    DeviceSettings& settings() { return mSettings; }
    StreamFormat& getStreamFormat() { return mSettings.mStreamFormat; }
    DeviceModeSettings& getDeviceModeSettings() { return mSettings.mDeviceModeSettings; }
    // The defaults, after a failed selection.
    void setSettingsDefaults();

    // Device status.
    // Records a hardware failure: each new failure replaces the status, except
    // that a recorded STATUS_DEVICE_NOT_CONNECTED is never replaced; failures
    // during a driver setup run are ignored. Also called at DISPATCH_LEVEL.
    void onHardwareDeviceFailure(NTSTATUS status);
    bool hasHardwareFailure() const { return mbDeviceHardwareFailure != 0; }
    NTSTATUS hardwareFailureStatus() const { return mHardwareFailureStatus; }
    // Reads the device descriptor again; a failure is recorded.
    void checkDeviceConnected();
    bool updateQvInputSelector(UCHAR* selector, bool force);
    NTSTATUS writeSyncMode();
    void setCpldByte(UCHAR value);
    // The geometry for the current settings, then the audio-adapter client.
    void refreshGeometryAndNotify();
    void scanFirmwareVersion();

    // Streaming lifecycle.
    void initRequestPools(CHAR stackSize);
    void stopStreaming(bool wait);
    // True when it suspended a running stream.
    bool suspendStreaming();
    void startStream();
    void startStreaming();
    void selectIdleAlternates();
    void stopServiceThread();
    void stopAndCloseFiles();

    // Members, in the order of the device's data model where practical.
    KM2xxData mKm2xxData = {};
    ChannelPostProcessor mInputPostProcessor = {};
    ChannelPostProcessor mOutputPostProcessor = {};
    // The RIAA filter loops of the phono interface (input channels 1 and 2,
    // and 3 and 4); set only while a filter is in use.
    const void* mRiaaLoop[2] = {};
    RkDriverSM* mpDriverSM;
    DeviceData mDeviceData = {};
    DeviceSpecific mDeviceSpecific = {};
    uint32_t mFormatCount = 0;
    FormatEntry mFormats[kMaxFormatEntries] = {};
    UCHAR m_bStreamingStarted = 0;
    IsoEncoder mIsoOutEncoder = IsoEncoder::None;
    IsoDecoder mIsoInDecoder = IsoDecoder::None;
    DeviceDescriptorRecord mDeviceDescriptor = {};
    USBPipe* m_pcInPipeBulk = nullptr;
    USBPipe* m_pcOutPipeBulk = nullptr;
    USBPipe* m_pcInPipeIsoc = nullptr;
    USBPipe* m_pcInPipeFeedback = nullptr;
    USBPipe* m_pcOutPipeKeepAlive = nullptr;
    USBPipe* m_pcOutPipe = nullptr;
    USBPipe* m_pcInPipeInterrupt = nullptr;
    UCHAR StreamingSuspended = 0;
    USBConfiguration* mSelectedConfiguration = nullptr;
    USBInterface* m_pcControlInterface = nullptr;
    USBInterface* m_pcInInterface = nullptr;
    USBInterface* m_pcOutInterface = nullptr;
    USBInterface* m_pcHidInterface = nullptr;
    USBInterface* m_pcMidiInterface = nullptr;
    UCHAR mStartedOnce = 0;
    UCHAR mFirstDescriptorCall = 1;
    KeRefList mConfigurations;
    RKKernelDevice* m_cKernelDevice;
    // Firmware-update mode, entered by RKIOCTL_ENTER_FIRMWARE_UPDATE(_RECONFIGURE)
    // and never left: while set, only \FW_UPDATE opens are accepted.
    UCHAR mFirmwareUpdateMode = 0;
    ULONG mFirmwareVersion = 0;
    char mFirmwareName[16] = {};
    UCHAR mbDeviceHardwareFailure = 0;
    NTSTATUS mHardwareFailureStatus = STATUS_SUCCESS;
    DescriptorSnapshot* mDescriptorSnapshot = nullptr;
    // Manufacturer, product and serial number, zero-terminated ANSI.
    char mManufacturerString[kStringBytes] = {};
    char mProductString[kStringBytes] = {};
    char mSerialNumberString[kStringBytes] = {};
    DeviceSettings mSettings = {};
    // The per-device mixer control layout that follows the settings.
    std::byte mMixerControlLayout[kMixerControlLayoutBytes] = {};
    UCHAR VeyCPLDByte = 0;
    UCHAR mDriverSetupActive;

private:
    void applyProductChannelRules(StreamTry& working);
    bool searchRetryFormats(USBInterface** in, USBInterface** out, StreamTry& working);
    bool searchDescending(USBInterface** in, USBInterface** out, StreamTry& working);
    void logInterface(const char* label, const USBInterface* interface) const;
    void applyHardwareChannels(uint32_t& inHw, uint32_t& outHw) const;
};
