// Client stream files joining and leaving the stream. Called by the client
// stream file's attach request at PASSIVE_LEVEL under the dispatch mutex;
// the list itself changes under its spin lock, which the service pass holds
// while it walks it.
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"

// The file is listed before the attach-pending flag is raised, both under the
// list's lock: a service pass that clears the flag has either already seen
// the file or runs after it is listed, so no file is left waiting with the
// flag clear. A file that is already listed (a second run request without a
// stop) is not listed twice; its block was set up again, so it waits for the
// handshake again.
//
// Streaming starts when the attach leaves the stream not running with a
// file listed: on the first attach, and also when the stream was stopped
// while files stayed attached (a rate change made in place, a stop after a
// hardware error); startStreaming does nothing while the stream runs or is
// suspended. The last detach does not stop streaming.
void RKDevice::attachStreamFile(RKDeviceFile* file) {
    if (!file) return;
    bool listed;
    bool added = false;
    {
        KeSpinLockHold hold(mStreamFilesLock);
        listed = mStreamFiles.contains(file);
        if (!listed) listed = added = mStreamFiles.add(file);
        if (listed) mAttachPending = 1;
    }
    if (!listed) return;
    const bool first = added && mAttachCounter.increment() == 1;
    if (first || !m_bStreamingStarted) startStreaming();
}

void RKDevice::detachStreamFile(RKDeviceFile* file) {
    if (!file) return;
    bool removed;
    {
        KeSpinLockHold hold(mStreamFilesLock);
        removed = mStreamFiles.remove(file) != nullptr;
    }
    if (removed) mAttachCounter.decrement();
}
