// Stopping a stream: stop with and without waiting, the suspension around a
// device write, the stream-broken hand-off, and the device's stop and
// removal steps. Every stop clears m_bStreamingStarted before it waits, so
// that no completion re-arms while the requests drain. The isochronous
// requests are not cancelled: they end at their scheduled frames.
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"
#include "driver/frame/ke_wait.h"

namespace {

constexpr int kStopPolls = 100;
constexpr LONG kStopPollMs = 10;
constexpr LONG kSuspendPollMs = 5;
// The suspension waits as long as a stop does (about a second), then goes
// on: a request that has not ended by then is left to end on its own, and
// its slot is kept out of use until it has (RKIsocRB::reset).
constexpr int kSuspendPolls = 200;
constexpr LONG kSuspendSettleMs = 50;

}  // namespace

void RKDevice::stopStreaming(bool wait) {
    mBank.setRtsFunc(nullptr);
    m_bStreamingStarted = 0;
    if (!wait) return;
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL) {
        DbgPrint("RKDevice::stopStreaming() - invalid IRQ Level %d", irql);
        return;
    }
    if (isQvMidiDevice()) mQV.stop();
    stopAudioRequests();
    stopMidi();
}

int RKDevice::busyRequestSlots() const {
    int busy = 0;
    for (const RKIsocRBPool* pool : requestPools()) busy += pool->countPending();
    return busy;
}

void RKDevice::stopAudioRequests() {
    cancelBulkTransfers(true);
    m_bStreamingStarted = 0;
    for (int poll = 0; poll < kStopPolls; ++poll) {
        const int used = busyRequestSlots();
        DbgPrint("RKDevice::stopAudioRequests countUsed:%d\n", used);
        if (used <= 0) break;
        DbgPrint("...pending isoc countUsed:%d\n", used);
        KeSleep(kStopPollMs);
    }
}

bool RKDevice::suspendStreaming() {
    if (!m_bStreamingStarted || StreamingSuspended) return false;
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL) {
        DbgPrint("RKDevice::suspendStreaming() - invalid IRQ Level %d", irql);
        return false;
    }
    StreamingSuspended = 1;
    m_bStreamingStarted = 0;
    mBank.setRtsFunc(nullptr);
    stopAudioRequests();
    auto anyPending = [this] {
        for (const RKIsocRBPool* pool : requestPools())
            if (pool->anyPending()) return true;
        return false;
    };
    int poll = 0;
    while (anyPending() && poll++ < kSuspendPolls) KeSleep(kSuspendPollMs);
    if (poll > kSuspendPolls) DbgPrint("ALERT RKDevice::suspendStreaming - requests still pending\n");
    stopMidi();
    KeSleep(kSuspendSettleMs);
    return true;
}

void RKDevice::irqlOnStreamBroken(const char* source) {
    DbgPrint("RKDevice::irqlOnStreamBroken from %s\n", source ? source : "");
    const KIRQL irql = KeGetCurrentIrql();
    if (irql < DISPATCH_LEVEL)
        DbgPrint("RKDevice::irqlOnStreamBroken() - IRQ Level %d below DISPATCH_LEVEL\n", irql);
    stopStreaming(false);
    mBank.queueHandleStreamBroken();
}

void RKDevice::stopMidi() { mQV.stop(); }

void RKDevice::stopAndCloseFiles() {
    stopStreaming(true);
    if (!mAllFiles) return;
    for (int i = 0; i < mAllFiles->count(); ++i) static_cast<RKDeviceFile*>(mAllFiles->get(i))->dropClientBuffer();
}

void RKDevice::stopServiceThread() { mBank.stopThread(); }

bool RKDevice::startServiceThread() { return mBank.startThread(); }
