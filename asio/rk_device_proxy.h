// What the library knows of one device of the driver (names, ids, the
// description record, the current stream format) and the operations that
// need no Win32 handle. RKWinDevice adds the handles, the shared rings and
// the threads.
#pragma once

#include <cstdint>

#include "asio/rk_object.h"
#include "asio/rk_string.h"
#include "common/descriptor_snapshot.h"
#include "common/device_settings.h"
#include "common/mixer_control_layout.h"
#include "common/stream_format.h"
#include "platform/win32/windows.h"

class AsioRegistry;
struct RKFormatMatrix;

// The driver's device interface class.
void rkDeviceInterfaceClass(void* out16);

class RKDeviceProxy : public RKObject {
public:
    RKDeviceProxy();
    ~RKDeviceProxy() override = default;

    // Slot 4: frames the device adds in `direction`; the base adds none.
    virtual uint32_t extraLatency(uint32_t frames, int direction);
    virtual bool readMixerLayout(MixerControlLayout* layout) = 0;
    virtual bool writeMixerLayout(const MixerControlLayout* layout) = 0;
    virtual bool open();
    virtual bool openHandles(bool withStreaming) = 0;
    virtual bool handlesValid(bool withStreaming) const = 0;
    virtual HANDLE controlHandle() const = 0;
    virtual uint32_t otherClientsInProcess() = 0;
    virtual uint32_t clientCount() = 0;
    virtual int32_t readInterruptByte(uint8_t* out) = 0;
    virtual uint32_t hubCount() const = 0;

    // Vendor id, product id and release from the head of the description.
    void usbIds(uint16_t* vendor, uint16_t* product, uint16_t* release) const;
    bool isHighSpeed() const { return mHighSpeed != 0; }
    uint32_t devInst() const { return mDevInst; }
    bool matchesIds(uint16_t vendor, uint16_t product) const;
    // The names, with the fixed names of the products that need them.
    const RKString& vendorName();
    const RKString& productName();
    const RKString& serialNumber() const { return mSerialNumber; }
    const DescriptorSnapshot& description() const { return mDescription; }
    uint32_t driverVersion() const { return mDriverVersion; }

    const StreamFormat& currentFormat() const { return mCurrentFormat; }
    void setCurrentFormat(const DeviceSettings& settings) { mCurrentFormat = settings.mStreamFormat; }
    // "Last_<rate>" below the settings key: the current format's five words.
    bool saveFormatForRate(const AsioRegistry& settings) const;
    // What the description record says the device streams (rk_stream_format.h).
    void buildFormatMatrix(RKFormatMatrix* matrix) const;

    bool canInputMonitor();
    // The channel is not used: the device monitors all inputs or none.
    bool setInputMonitor(int32_t channel, bool on);

protected:
    // The mixer layout when it allows the ASIO client to switch monitoring.
    bool monitorLayout(MixerControlLayout* layout);
    void applyProductNames();

    RKString mVendorName;
    RKString mProductName;
    RKString mSerialNumber;
    DescriptorSnapshot mDescription{};
    uint32_t mDevInst = 0;
    StreamFormat mCurrentFormat{};
    uint32_t mExtraLatencyFactor = 0;
    uint8_t mBehindHub = 0;
    uint8_t mHighSpeed = 0;
    uint32_t mDriverVersion = 0;
};
