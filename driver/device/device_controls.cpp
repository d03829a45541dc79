// The device's own controls that the vendor family writes (sync mode, the
// S/PDIF channel status, the register byte, the QV input selector). They
// come with the vendor family; until then each logs that it is not available
// and answers a failure or nothing.
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"

bool RKDevice::updateQvInputSelector(UCHAR* selector, bool) {
    if (selector) *selector = 0;
    reportUnavailable("RKDevice::updateQvInputSelector");
    return false;
}

NTSTATUS RKDevice::writeSyncMode() {
    reportUnavailable("RKDevice::writeSyncMode");
    return STATUS_NOT_IMPLEMENTED;
}

void RKDevice::setCpldByte(UCHAR) { reportUnavailable("RKDevice::setCpldByte"); }

NTSTATUS RKDevice::writeSpdifChannelStatus() {
    reportUnavailable("RKDevice::writeSpdifChannelStatus");
    return STATUS_NOT_IMPLEMENTED;
}
