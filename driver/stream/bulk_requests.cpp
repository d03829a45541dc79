// The bulk engine's operations as the streaming lifecycle uses them. The
// bulk transfers, their keep-alive clock and their service passes come with
// the bulk engine; in this build bulk streaming does not start (logged, false)
// and so no bulk transfer is ever in flight to be cancelled.
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"

bool RKDevice::startBulkStreaming() {
    reportUnavailable("RKDevice::startBulkStreaming");
    return false;
}

bool RKDevice::cancelBulkTransfers(bool) {
    if (mBulkIn.m_pcInPipeBulk || mBulkOut.m_pcOutPipeBulk) reportUnavailable("RKDevice::cancelBulkTransfers");
    return true;
}

// No bulk transfer is in flight in this build, so these passes and
// re-issues have nothing to do; each says so once per stream start.
bool RKDevice::rtsProcessBulkIn(AudioSM*) {
    reportUnavailableOnce(StandIn::BulkPasses, "RKDevice::rtsProcessBulkIn");
    return false;
}

bool RKDevice::rtsProcessBulkOut() {
    reportUnavailableOnce(StandIn::BulkPasses, "RKDevice::rtsProcessBulkOut");
    return false;
}

void RKDevice::bulkAudioIn() { reportUnavailableOnce(StandIn::BulkInReissue, "RKDevice::bulkAudioIn"); }

void RKDevice::bulkAudioOut() { reportUnavailableOnce(StandIn::BulkOutReissue, "RKDevice::bulkAudioOut"); }
