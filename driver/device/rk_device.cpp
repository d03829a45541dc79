#include "driver/device/rk_device.h"

#include "driver/frame/ke_wait.h"

namespace {
// A routine of a later build step that this build does not have yet.
void unavailable(const char* what) { DbgPrint("ALERT RKDevice::%s is not available in this build\n", what); }
}  // namespace

RKDevice::RKDevice(RkDriverSM* driverSM, RKKernelDevice* kernelDevice, bool driverSetupActive)
    : mpDriverSM(driverSM), m_cKernelDevice(kernelDevice), mDriverSetupActive(driverSetupActive ? 1 : 0) {}

RKDevice::~RKDevice() = default;

void RKDevice::setDeviceDescriptor(const UCHAR descriptor[18]) { memcpy(mRawDeviceDescriptor, descriptor, 18); }

void RKDevice::setUSB2Device() { mHighSpeed = 1; }

void RKDevice::initRequestPools(CHAR) { unavailable("initRequestPools"); }

bool RKDevice::needsHighSpeedBus() const { return false; }

void RKDevice::scanFirmwareVersion() { unavailable("scanFirmwareVersion"); }

bool RKDevice::writeClockCode() { return false; }

void RKDevice::waitMs(LONG ms) { KeSleep(ms); }

void RKDevice::onHardwareDeviceFailure(NTSTATUS status) {
    if (mDriverSetupActive) return;
    if (mbDeviceHardwareFailure && mHardwareFailureStatus == STATUS_DEVICE_NOT_CONNECTED) return;
    mbDeviceHardwareFailure = 1;
    mHardwareFailureStatus = status;
}

bool RKDevice::isFirmwareProtocolDevice() const { return false; }
bool RKDevice::isQvMidiDevice() const { return false; }
bool RKDevice::isQvOnMidiInterface() const { return false; }
bool RKDevice::hidesMidiInterface() const { return false; }

// Streaming never starts in this build, so there is nothing to stop.
void RKDevice::stopStreaming(bool) {}
void RKDevice::stopServiceThread() {}
void RKDevice::stopAndCloseFiles() {}

void RKDevice::clearInterfaces() {
    m_pcControlInterface = m_pcInInterface = m_pcOutInterface = m_pcHidInterface = m_pcMidiInterface = nullptr;
    m_pcInPipeBulk = m_pcOutPipeBulk = m_pcInPipeIsoc = m_pcInPipeFeedback = nullptr;
    m_pcOutPipeKeepAlive = m_pcOutPipe = m_pcInPipeInterrupt = nullptr;
}
