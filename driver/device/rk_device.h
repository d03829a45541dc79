// RKDevice: the driver's model of one attached USB audio device and its
// streaming engine. The kernel device creates it at initialisation and
// deletes it at shutdown; every other driver subsystem reaches the device
// through it. Its methods run at PASSIVE_LEVEL under the kernel device's
// dispatch mutex unless they say otherwise.
#pragma once

#include "driver/frame/ke_ref.h"
#include "platform/kernel/wdm.h"

class RKKernelDevice;
class RkDriverSM;
class USBInterface;
class USBPipe;

class RKDevice : public KePoolObject {
public:
    RKDevice(RkDriverSM* driverSM, RKKernelDevice* kernelDevice, bool driverSetupActive);
    virtual ~RKDevice();

    // Device-descriptor intake: the 18 bytes read at start, whatever the
    // transfer's status.
    void setDeviceDescriptor(const UCHAR descriptor[18]);
    void setUSB2Device();
    void initRequestPools(CHAR stackSize);
    bool needsHighSpeedBus() const;
    void scanFirmwareVersion();
    bool writeClockCode();
    void waitMs(LONG ms);

    // Records a hardware failure: each new failure replaces the status, except
    // that a recorded STATUS_DEVICE_NOT_CONNECTED is never replaced; failures
    // during a driver setup run are ignored.
    void onHardwareDeviceFailure(NTSTATUS status);
    bool hasHardwareFailure() const { return mbDeviceHardwareFailure != 0; }
    NTSTATUS hardwareFailureStatus() const { return mHardwareFailureStatus; }

    bool isFirmwareProtocolDevice() const;
    bool isQvMidiDevice() const;
    bool isQvOnMidiInterface() const;
    bool hidesMidiInterface() const;

    void stopStreaming(bool wait);
    void stopServiceThread();
    void stopAndCloseFiles();
    void clearInterfaces();
    bool configurationSelected() const { return mSelectedConfiguration != nullptr; }

    UCHAR m_bStreamingStarted = 0;
    USBPipe* m_pcInPipeBulk = nullptr;
    USBPipe* m_pcOutPipeBulk = nullptr;
    USBPipe* m_pcInPipeIsoc = nullptr;
    USBPipe* m_pcInPipeFeedback = nullptr;
    USBPipe* m_pcOutPipeKeepAlive = nullptr;
    USBPipe* m_pcOutPipe = nullptr;
    USBPipe* m_pcInPipeInterrupt = nullptr;
    void* mSelectedConfiguration = nullptr;
    USBInterface* m_pcControlInterface = nullptr;
    USBInterface* m_pcInInterface = nullptr;
    USBInterface* m_pcOutInterface = nullptr;
    USBInterface* m_pcHidInterface = nullptr;
    USBInterface* m_pcMidiInterface = nullptr;
    UCHAR mbDeviceHardwareFailure = 0;
    NTSTATUS mHardwareFailureStatus = STATUS_SUCCESS;
    // Firmware-update mode, entered by RKIOCTL_ENTER_FIRMWARE_UPDATE(_RECONFIGURE)
    // and never left: while set, only \FW_UPDATE opens are accepted.
    UCHAR mFirmwareUpdateMode = 0;

private:
    RkDriverSM* mpDriverSM;
    RKKernelDevice* m_cKernelDevice;
    UCHAR mDriverSetupActive;
    UCHAR mRawDeviceDescriptor[18] = {};
    UCHAR mHighSpeed = 0;
};
