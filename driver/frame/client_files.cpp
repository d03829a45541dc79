// The device's lists of client stream files: every open client file
// (mAllFiles, at most 64) with the single-instance file, and the detach of
// all attached files but one. PASSIVE_LEVEL under the dispatch mutex; the
// stream list itself changes under its spin lock (RKDevice::attachStreamFile
// and detachStreamFile), which the service pass and the position DPC hold
// while they walk it.
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"

RKDeviceFile* RKDevice::createFile(KeFile* keFile, bool singleInstance) {
    if (singleInstance && mSingleInstanceFile) {
        DbgPrint("RKDevice::createFile single Instance file already created\n");
        return nullptr;
    }
    if (!mAllFiles) return nullptr;
    auto* file = new RKDeviceFile(this, keFile);
    if (!file) return nullptr;
    if (hasTrait(ProductTrait::VendorAlternateRequest)) selectStreamingAlternates();
    if (!mAllFiles->add(file)) {
        delete file;
        return nullptr;
    }
    if (singleInstance) {
        mSingleInstanceFile = file;
        DbgPrint("RKDevice::createFile assign single Instance file\n");
    }
    return file;
}

void RKDevice::deleteFile(RKDeviceFile* file) {
    if (!file || !mAllFiles || !mAllFiles->contains(file)) return;
    forgetClientFile(file);
    file->stop();
    detachStreamFile(file);
    mAllFiles->removeAndDelete(file);
    if (mSingleInstanceFile == file) {
        mSingleInstanceFile = nullptr;
        DbgPrint("RKDevice::deleteFile release single Instance file\n");
    }
}

// Each stop takes the file out of the list being walked, so the walk
// starts again from the front after every stop instead of keeping an index
// into a list that shrank. Every pass stops one file, so it ends.
void RKDevice::detachOtherFiles(RKDeviceFile* kept) {
    for (int pass = 0; pass <= KeRefList::kCapacity; ++pass) {
        RKDeviceFile* next = nullptr;
        {
            KeSpinLockHold hold(mStreamFilesLock);
            for (int i = 0; i < mStreamFiles.count() && !next; ++i) {
                auto* file = static_cast<RKDeviceFile*>(mStreamFiles.get(i));
                if (file != kept) next = file;
            }
        }
        if (!next) return;
        next->stop();
    }
}

bool RKDevice::isClientFile(const RKDeviceFile* file) const { return mAllFiles && mAllFiles->contains(file); }

ULONG RKDevice::countSameClientId(const RKDeviceFile* file) const {
    if (!file || !mAllFiles) return 0;
    ULONG same = 0;
    for (int i = 0; i < mAllFiles->count(); ++i) {
        auto* other = static_cast<const RKDeviceFile*>(mAllFiles->get(i));
        if (other != file && other->mClientId == file->mClientId) ++same;
    }
    return same;
}

ULONG RKDevice::clientFileCount() const { return mAllFiles ? static_cast<ULONG>(mAllFiles->count()) : 0; }

// A count read without the lock: one word, and what a caller learns from it
// may be out of date at once anyway.
ULONG RKDevice::attachedFileCount() const QB17_NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<ULONG>(mStreamFiles.count());
}
